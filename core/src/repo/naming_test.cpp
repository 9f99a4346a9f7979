/*
 * Checks how free text becomes a repository name, how a name is picked from a path, and how UTF-8
 * is validated and repaired. Each test walks a table of inputs and expected results, with a trace
 * that tells which row failed. The path cases build on the text cases, because the name picked
 * from a path goes through the same normalization.
 */
#include "zelk_quarvel/repo/naming.h"

#include <gtest/gtest.h>

#include <string>

namespace zq {
namespace {

struct NameCase {
  std::string input;
  std::string expected;
};

TEST(NormalizeRepoNameTest, MapsTrimsAndCollapses) {
  // In "a_-_b" the dash adds nothing after the first "_", but the second "_" is kept, giving
  // "a__b"; the final pass then collapses it to "a_b". Some literals are split because a following
  // "c" or "d" would be read as part of the hex escape.
  const NameCase cases[] = {
      {"My Repo", "my_repo"},
      {"Hello--World!", "hello_world"},
      {"__a__b__", "a_b"},
      {"a-_b", "a_b"},
      {std::string("\xC3\x9Cn\xC3\xAF") + "code", "n_code"},  // Ünïcode
      {"x.y.z", "x_y_z"},
      {"ABC", "abc"},
      {"---", ""},
      {"\xE6\x97\xA5\xE6\x9C\xAC", ""},  // 日本
      {"_", ""},
      {"____", ""},
      {"", ""},
      {"two  words", "two_words"},
      {"Zz09_", "zz09"},
      {std::string("a\tb\nc\x7F") + "d", "a_b_c_d"},
      {"a_-_b", "a_b"},
      {"caf\xC3\xA9 bar", "caf_bar"},
      {"\xFF\xFEx", "x"},  // bytes that are not UTF-8 count as separators too
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_repo_name(c.input), c.expected);
  }
}

TEST(DeriveRepoNameTest, TakesParentThenStemThenUnknown) {
  // The parent directory wins over the file name, so "/srv/repos/myrepo" gives "repos". A pick
  // that normalizes to nothing, such as "---", is returned unchanged. Only the last extension is
  // removed, so "/archive.tar.gz" gives "archive_tar".
  const NameCase cases[] = {
      {"db.quarvel", "db"},
      {"/db.quarvel", "db"},
      {"/data/Proj X/db.quarvel", "proj_x"},
      {"/srv/---/db.quarvel", "---"},
      {"myrepo/db.quarvel", "myrepo"},
      {"/srv/repos/myrepo", "repos"},
      {"/srv/repos/myrepo/", "repos"},
      {"./db.quarvel", "db"},
      {"../db.quarvel", "db"},
      {"/srv/./db.quarvel", "srv"},
      {"a/..", "a"},
      {"/", "unknown"},
      {"", "unknown"},
      {"..", "unknown"},
      {".", "unknown"},
      {"/.hidden", "hidden"},
      {"/archive.tar.gz", "archive_tar"},
      {"/---.db", "---"},
      {"/srv/\xFF/db.quarvel", "db"},  // parent name not UTF-8: fall back to the stem
      {"\xFF", "unknown"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(derive_repo_name(c.input), c.expected);
  }
}

TEST(Utf8Test, ValidityAndLossyReplacement) {
  struct Utf8Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // After E0 the next byte must be at least A0, so in E0 80 AF the lead is replaced alone and the
  // other two bytes each get their own replacement. E6 97 is a correct start cut short, so both
  // bytes share one.
  const Utf8Case cases[] = {
      {"plain", true, "plain"},
      {"", true, ""},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {std::string("a\xFF") + "b", false, "a" + fffd + "b"},
      {"\xC0\xAF", false, fffd + fffd},                        // overlong "/"
      {"\xE0\x80\xAF", false, fffd + fffd + fffd},             // overlong
      {"\xED\xA0\x80", false, fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE6\x97", false, fffd},                               // truncated: one maximal subpart
      {"\xE6\x97x", false, fffd + "x"},
      {"\xF0\x9F\x98", false, fffd},
      {"\x80\x80", false, fffd + fffd},
      {"ab\xC3\xA9" "cd\xFFz", false, "ab\xC3\xA9" "cd" + fffd + "z"},
  };
  for (const Utf8Case& c : cases) {
    // PrintToString escapes the bytes, so the trace stays readable for input that is not UTF-8.
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

}  // namespace
}  // namespace zq
