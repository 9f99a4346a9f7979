// Glob patterns over repository paths, used to find files and to delete every file that matches.
// A pattern is matched against the whole "/"-separated path, case-sensitively:
//   *      any run of characters, "/" included (so "*.md" matches "docs/a.md")
//   ?      any one character, "/" included
//   [...]  one character of the class; [!...] one character not in it; "a-z" is a range, a "]" right
//          after the opening "[" or "[!" and a "-" at either end are literal
//   **     a whole path component ("**/x", "a/**", "a/**/b", "**"): any number of whole components,
//          none included, so "**/x" matches "x" and "a/b/x" but not "ax"
// Everything else, a leading "." and a backslash included, matches itself.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "zelk_quarvel/error.h"

namespace zq {

class GlobPattern {
 public:
  // InvalidArtifact for a malformed pattern: an unclosed class, a run of three or more "*", or a "**"
  // that shares its path component with other characters.
  static Result<GlobPattern> compile(std::string_view pattern);

  // True when the whole of `path` matches. Paths are read as UTF-8; a byte that is not part of a valid
  // sequence counts as one character of its own. Safe to call from several threads at once.
  bool matches(std::string_view path) const;

 private:
  // One element of a compiled pattern.
  struct Token {
    enum class Kind {
      Char,     // `ch` itself
      AnyChar,  // ?
      Class,    // [...] or [!...]
      AnyRun,   // *
      AnyDirs,  // "**/": nothing, or any run that ends with "/"
      AnyRest,  // "**" at the end: everything that is left
    };
    Kind kind = Kind::Char;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive; single characters as (c, c)
  };
  static Token token_of(Token::Kind kind) {
    Token token;
    token.kind = kind;
    return token;
  }

  explicit GlobPattern(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::vector<Token> tokens_;
};

}  // namespace zq
