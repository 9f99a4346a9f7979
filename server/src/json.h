// The server's one JSON type and its two conversions to and from text. The only header that includes
// the JSON library; every other server file goes through these names.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zq::server {

// Objects are ordered maps whose keys compare bytewise as unsigned, so every object serialises with
// its keys in ascending byte order.
using Json = nlohmann::json;

// Compact text (no spaces, no line breaks). Never throws: a string holding bytes that are not UTF-8
// is written with U+FFFD in their place.
inline std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The reader's description of why a text is not one JSON value.
struct JsonSyntaxError {
  std::string text;
};

// Parses exactly one JSON value (surrounding white space allowed). Never throws. Large texts are
// read by a faster reader first; the value is the same either way, and a text that is not JSON
// always gets the library's own description of why.
std::variant<Json, JsonSyntaxError> parse_json(std::string_view text);

// The faster reader alone, whatever the text's size: the value where it is certain to be the one
// `parse_json` gives, absent otherwise (always for a text that is not JSON). Exposed for tests.
std::optional<Json> parse_json_fast(std::string_view text);

// Typed reads of one member of an object; absent when `object` is not an object, has no such
// member, or the member has another JSON type.
inline const std::string* json_string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

inline std::optional<bool> json_bool_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace zq::server
