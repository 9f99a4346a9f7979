/*
 * Holds parse_json to the JSON library's own reader and pins which texts the faster reader takes.
 * The first test pads each sample until it is large, reads it both ways and wants the same
 * outcome: an equal value or an identical error text. The second calls parse_json_fast directly,
 * since the result of parse_json does not show which reader produced it.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/same_json.h"

namespace zq::server {
namespace {

using testing::same_json;

// What the library's reader alone makes of a text.
std::variant<Json, JsonSyntaxError> reference(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The library's message starts with a bracketed exception name and number; the text kept
    // begins just past the first "] ".
    std::string what = e.what();
    return JsonSyntaxError{what.substr(what.find("] ") + 2)};
  } catch (const std::exception& e) {
    // A number too large for a double, such as 1e400, arrives as another exception type, and its
    // message is kept whole, prefix included.
    return JsonSyntaxError{e.what()};
  }
}

std::string nested(size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Large enough for the faster reader: white space after the value.
std::string large(const std::string& text) { return text + std::string(5000, ' '); }

TEST(ParseJson, LargeTextsReadAsTheLibraryReadsThem) {
  // The length 7 given with "[1]\0[2]" keeps the zero byte and what follows; without it the sample
  // would be just "[1]".
  const std::vector<std::string> texts = {
      R"({"jsonrpc":"2.0","method":"repo.commit","id":7,"params":{"files":{"a.txt":"line\n\ttab \"q\" \\ \/ \u00e9 \ud83d\ude00 \u0000 end","b/c.txt":""}}})",
      R"([0, 1, -1, 18446744073709551615, 9223372036854775808, -9223372036854775808, true, false, null, {}, []])",
      R"({"b":1,"a":2,"b":3,"\u00ff":4,"é":5})",
      R"(["x", -0])",
      R"(["2026-12-16", 0])",
      R"([1.5, 0])",
      R"([1e400])",
      R"([18446744073709551616, -9223372036854775809])",
      "\xEF\xBB\xBF{\"bom\":true}",
      std::string("[1]\0[2]", 7),
      nested(40, "\"deep\""),
      nested(20, "1"),
      R"(["\ud800"])",
      R"(["\udc00x"])",
      "[\"\xed\xa0\x80\"]",
      "[\"\xc0\xaf\"]",
      "[\"\x01\"]",
      R"([1,])",
      R"({"a":1} // comment)",
      R"({"a":1}{"b":2})",
      R"([01])",
      R"(nul)",
      "",
  };
  for (const std::string& small : texts) {
    const std::string text = large(small);
    SCOPED_TRACE(small);
    std::variant<Json, JsonSyntaxError> want = reference(text);
    std::variant<Json, JsonSyntaxError> got = parse_json(text);
    ASSERT_EQ(got.index(), want.index());
    if (const Json* value = std::get_if<Json>(&want)) {
      EXPECT_TRUE(same_json(std::get<Json>(got), *value)) << std::get<Json>(got).dump();
    } else {
      EXPECT_EQ(std::get<JsonSyntaxError>(got).text, std::get<JsonSyntaxError>(want).text);
    }
  }
}

TEST(ParseJson, FasterReaderTakesPlainTextsAndLeavesDoubtfulOnes) {
  std::string body = R"({"params":{"files":{)";
  for (int i = 0; i < 200; ++i) body += (i ? "," : "") + ("\"f" + std::to_string(i) + "\":\"text\\n\"");
  body += "},\"limit\":0,\"skip\":-3}}";
  std::optional<Json> fast = parse_json_fast(body);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ((*fast)["params"]["files"].size(), 200u);
  EXPECT_TRUE((*fast)["params"]["limit"].is_number_unsigned());
  // is_number_integer is also true for unsigned values, so the second half is what shows that -3
  // is stored as signed.
  EXPECT_TRUE((*fast)["params"]["skip"].is_number_integer() &&
              !(*fast)["params"]["skip"].is_number_unsigned());

  // Absent does not mean invalid: of these texts the library rejects only the last, for its
  // trailing comma.
  for (const std::string& text : {std::string("[-0]"), std::string("[0.5]"), std::string("[1e3]"),
                                  nested(40, "1"), std::string("\xEF\xBB\xBF[1]"), std::string("[1,]")}) {
    EXPECT_FALSE(parse_json_fast(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace zq::server
