// Fuzz target for the faster JSON reader: wherever it gives a value, the library's own reader must
// give the same value with the same JSON types all the way down, and the whole reader must agree
// with the library on every text, errors included.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json.h"
#include "testing/same_json.h"

namespace {

using zq::server::Json;
using zq::server::testing::same_json;

using zq::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> fast = zq::server::parse_json_fast(text);
  std::optional<Json> reference;
  try {
    reference = Json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
  }
  if (fast) {
    check(reference.has_value(), "the faster reader took a text the library refuses");
    check(same_json(*fast, *reference), "the faster reader's value differs from the library's");
  }
  // Through the size threshold: white space after the value changes nothing for either reader.
  std::string padded(text);
  padded.append(4096, ' ');
  auto whole = zq::server::parse_json(padded);
  std::optional<Json> padded_reference;
  try {
    padded_reference = Json::parse(padded.begin(), padded.end());
  } catch (const std::exception&) {
  }
  check(std::holds_alternative<Json>(whole) == padded_reference.has_value(),
        "parse_json and the library disagree");
  if (padded_reference)
    check(same_json(std::get<Json>(whole), *padded_reference), "parse_json's value differs");
  return 0;
}
