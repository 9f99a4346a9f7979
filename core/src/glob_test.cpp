// Tests of the glob matcher: every wildcard form against paths that do and do not match, and the
// patterns it must refuse.
#include "zelk_quarvel/glob.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(GlobTest, MatchesWholePaths) {
  struct Row {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Row rows[] = {
      // Literals match the whole path only, case-sensitively.
      {"README.md", "README.md", true},
      {"README.md", "docs/README.md", false},
      {"README.md", "README.mdx", false},
      {"readme.md", "README.md", false},
      {"", "", true},
      {"", "a", false},
      // "*" crosses "/" and may be empty.
      {"*.md", "README.md", true},
      {"*.md", "docs/a.md", true},
      {"*.md", "docs/sub/b.md", true},
      {"*.md", ".md", true},
      {"*.md", "a.mdx", false},
      {"*.tmp", "x/y.tmp", true},
      {"docs/*", "docs/a.md", true},
      {"docs/*", "docs/sub/b.md", true},
      {"docs/*", "docs", false},
      {"*/x", "x", false},
      {"*/x", "a/b/x", true},
      {"a*b*c", "a/b/c", true},
      {"a*b*c", "acb", false},
      {"*", "", true},
      // "?" is exactly one character, "/" included; a multi-byte character counts once.
      {"a?c", "abc", true},
      {"a?c", "a/c", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"?", "\xc3\xa9", true},
      {"??", "\xc3\xa9", false},
      // Classes, ranges and negation.
      {"[abc].txt", "b.txt", true},
      {"[abc].txt", "d.txt", false},
      {"[a-c].txt", "c.txt", true},
      {"[a-c].txt", "C.txt", false},
      {"[!a-c].txt", "d.txt", true},
      {"[!a-c].txt", "a.txt", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[*?]", "*", true},
      {"[*?]", "x", false},
      {"[/]", "/", true},
      {"[^a]", "^", true},
      {"[^a]", "b", false},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
      {"[\xc3\xa0-\xc3\xbf]", "e", false},
      // A leading dot needs no literal match.
      {"*rc", ".bashrc", true},
      {"?bashrc", ".bashrc", true},
      {"docs/*", "docs/.hidden", true},
      {"**/*", ".git/config", true},
      // "**" is any number of whole components, none included.
      {"**/x", "x", true},
      {"**/x", "a/x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "ax", false},
      {"**/x", "a/bx", false},
      {"a/**", "a/b", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a/**", "ab/c", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**/b", "ab", false},
      {"**", "anything/at/all", true},
      {"**", "", true},
      {"**/*.md", "README.md", true},
      {"**/*.md", "docs/sub/b.md", true},
      {"a/**/**/b", "a/b", true},
      // A backslash is an ordinary character.
      {"a\\*", "a\\bc", true},
      {"a\\*", "a*", false},
      // Bytes that are not UTF-8 match only themselves.
      {"?", "\xff", true},
      {"\xff*", "\xff/x", true},
      {"\xff", "\xfe", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " vs " + row.path);
    Result<GlobPattern> pattern = GlobPattern::compile(row.pattern);
    ASSERT_TRUE(pattern) << pattern.error().display();
    EXPECT_EQ(pattern->matches(row.path), row.matches);
  }
}

TEST(GlobTest, RefusesMalformedPatterns) {
  struct Row {
    const char* pattern;
    const char* display;
  };
  const char* const stars = "Invalid artifact format: glob pattern has a run of three or more '*'";
  const char* const shared = "Invalid artifact format: glob pattern has '**' inside a path component";
  const char* const unclosed = "Invalid artifact format: glob pattern has an unclosed character class";
  const Row rows[] = {
      {"***", stars},    {"a/***/b", stars}, {"****", stars},     {"a**", shared},     {"**a", shared},
      {"a/**b", shared}, {"**.md", shared},  {"x/a**/y", shared}, {"[a-c]**", shared}, {"[abc", unclosed},
      {"[", unclosed},   {"[!", unclosed},   {"[]", unclosed},    {"[!]", unclosed},   {"a/[b/c", unclosed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    Result<GlobPattern> pattern = GlobPattern::compile(row.pattern);
    ASSERT_FALSE(pattern);
    EXPECT_EQ(pattern.error().display(), row.display);
  }
}

}  // namespace
}  // namespace zq
