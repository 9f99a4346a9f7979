// Reading JSON text. nlohmann's reader takes a text one character at a time, which for a large body
// (a commit of many files is megabytes of JSON) is most of a request's work. Boost.JSON's reader,
// several times faster, reads such a text first and its value is carried over, but only where both
// readers are certain to give the same value: a number with a fraction or an exponent, or beyond
// 64 bits, is read as floating point by both with rounding of their own, and "-0" is a signed integer
// for nlohmann while Boost.JSON cannot tell it from "0", so a text with any of these is read by
// nlohmann's reader again. So is every text Boost.JSON refuses, so that errors keep their wording.
#include "json.h"

#include <boost/json/src.hpp>
#include <cstdint>

namespace zq::server {

namespace {

namespace bj = boost::json;

// Shorter texts go straight to nlohmann's reader: there a value costs microseconds either way.
constexpr size_t fast_read_min_bytes = 4096;

// Deeper texts are left to nlohmann's reader, which has no depth limit; this bounds the recursion below.
constexpr size_t fast_read_max_depth = 32;

// Builds the nlohmann value of a Boost.JSON value; false where the two readers could disagree.
class Carrier {
 public:
  bool carry(const bj::value& from, Json& to) {
    switch (from.kind()) {
      case bj::kind::null: to = nullptr; return true;
      case bj::kind::bool_: to = from.get_bool(); return true;
      case bj::kind::int64: {
        // nlohmann keeps a number without a sign as unsigned and one with a sign as signed.
        const int64_t n = from.get_int64();
        if (n == 0) saw_zero_ = true;
        if (n >= 0) {
          to = static_cast<uint64_t>(n);
        } else {
          to = n;
        }
        return true;
      }
      case bj::kind::uint64: to = from.get_uint64(); return true;
      case bj::kind::double_: return false;
      case bj::kind::string: {
        const bj::string& s = from.get_string();
        to = std::string(s.data(), s.size());
        return true;
      }
      case bj::kind::array: {
        const bj::array& items = from.get_array();
        to = Json::array();
        Json::array_t& out = to.get_ref<Json::array_t&>();
        out.reserve(items.size());
        for (const bj::value& item : items) {
          out.emplace_back();
          if (!carry(item, out.back())) return false;
        }
        return true;
      }
      case bj::kind::object: {
        // Boost.JSON keeps the last of repeated keys, as nlohmann does.
        to = Json::object();
        Json::object_t& out = to.get_ref<Json::object_t&>();
        for (const bj::key_value_pair& member : from.get_object()) {
          if (!carry(member.value(), out[std::string(member.key())])) return false;
        }
        return true;
      }
    }
    return false;
  }

  bool saw_zero() const { return saw_zero_; }

 private:
  bool saw_zero_ = false;
};

std::variant<Json, JsonSyntaxError> parse_json_thorough(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // The library prefixes its own exception id ("[json.exception.parse_error.101] "); clients get
    // only the description after it.
    std::string_view what = e.what();
    if (size_t close = what.find("] "); what.starts_with("[json.exception.") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return JsonSyntaxError{std::string(what)};
  } catch (const std::exception& e) {
    return JsonSyntaxError{e.what()};
  }
}

}  // namespace

std::optional<Json> parse_json_fast(std::string_view text) {
  try {
    bj::monotonic_resource resource;
    bj::parse_options options;
    options.max_depth = fast_read_max_depth;
    bj::error_code error;
    bj::value read = bj::parse(bj::string_view(text.data(), text.size()), error, &resource, options);
    if (error) return std::nullopt;
    Json value;
    Carrier carrier;
    if (!carrier.carry(read, value)) return std::nullopt;
    // A zero may have been "-0": any "-0" in the text, in a string too, sends it to nlohmann's reader.
    if (carrier.saw_zero() && text.find("-0") != std::string_view::npos) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::variant<Json, JsonSyntaxError> parse_json(std::string_view text) {
  if (text.size() >= fast_read_min_bytes) {
    if (std::optional<Json> value = parse_json_fast(text)) return std::move(*value);
  }
  return parse_json_thorough(text);
}

}  // namespace zq::server
