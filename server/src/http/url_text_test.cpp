#include "http/url_text.h"

#include <gtest/gtest.h>

namespace zq::server {
namespace {

TEST(UrlTextTest, PercentDecodingKeepsMalformedEscapesAndRepairsUtf8) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"plain/path.txt", "plain/path.txt"},
      {"a%20b", "a b"},
      {"%2e%2E/%2F", "../\x2f"},
      {"x%20y%", "x y%"},            // a "%" at the end stays
      {"%4", "%4"},                  // one digit is not an escape
      {"%zz%4g", "%zz%4g"},          // neither are non-hex digits
      {"%%41", "%A"},                // the first "%" is literal, the second starts an escape
      {"caf%C3%A9", "caf\xC3\xA9"},  // UTF-8 sequences pass through
      {"%FF.txt", "\xEF\xBF\xBD.txt"},
      {"%C3", "\xEF\xBF\xBD"},       // a cut-off sequence becomes one replacement character
      {"a+b", "a+b"},                // "+" is not a space in paths
      {"%00", std::string_view("\0", 1)},
      {"\xFF" "a\xC3\xA9", "\xEF\xBF\xBD" "a\xC3\xA9"},  // no escape: raw bytes checked all the same
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(percent_decode_lossy(in), out);
  }
}

TEST(UrlTextTest, PercentEncodingKeepsOnlyUnreservedAndSlash) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"a/b-c_d.e~f", "a/b-c_d.e~f"},
      {"x y", "x%20y"},
      {"x%20y", "x%2520y"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"a&b<c>\"'", "a%26b%3Cc%3E%22%27"},
      {"?#", "%3F%23"},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(percent_encode_path(in), out);
    EXPECT_EQ(percent_decode_lossy(out), in);
  }
}

}  // namespace
}  // namespace zq::server
