// Glob patterns: compiling a pattern text into tokens and matching whole paths against them.
#include "zelk_quarvel/glob.h"

#include <cstdint>

namespace zq {

namespace {

// Stands in for a byte that does not start a valid UTF-8 sequence. Valid UTF-8 never encodes this
// surrogate range, so such a byte only ever equals the same byte of another text.
constexpr char32_t stray_byte_base = 0xDC00;

// The characters of `text`: code points of its valid UTF-8 sequences, and one unit per stray byte.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b0 = static_cast<uint8_t>(text[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 3;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;  // overlong forms
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 4;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    }
    bool valid = need != 0 && i + need <= text.size();
    for (size_t k = 1; valid && k < need; ++k) {
      const uint8_t b = static_cast<uint8_t>(text[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (valid) {
      out.push_back(cp);
      i += need;
    } else {
      out.push_back(stray_byte_base + b0);
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  const std::u32string p = decode(pattern);
  const size_t n = p.size();
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < n) {
    const char32_t c = p[i];
    if (c == U'*') {
      size_t run = 1;
      while (i + run < n && p[i + run] == U'*') ++run;
      if (run >= 3) return ZelkQuarvelError::invalid_artifact("glob pattern has a run of three or more '*'");
      if (run == 1) {
        tokens.push_back(token_of(Token::Kind::AnyRun));
        ++i;
        continue;
      }
      const size_t after = i + 2;
      const bool starts_component = i == 0 || p[i - 1] == U'/';
      const bool ends_component = after == n || p[after] == U'/';
      if (!starts_component || !ends_component) {
        return ZelkQuarvelError::invalid_artifact("glob pattern has '**' inside a path component");
      }
      if (after == n) {
        tokens.push_back(token_of(Token::Kind::AnyRest));
        i = after;
      } else {
        // The "/" that ends the component belongs to the token: "a/**/b" also matches "a/b".
        tokens.push_back(token_of(Token::Kind::AnyDirs));
        i = after + 1;
      }
    } else if (c == U'?') {
      tokens.push_back(token_of(Token::Kind::AnyChar));
      ++i;
    } else if (c == U'[') {
      Token token = token_of(Token::Kind::Class);
      size_t j = i + 1;
      if (j < n && p[j] == U'!') {
        token.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < n) {
        const char32_t member = p[j];
        if (member == U']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (j + 2 < n && p[j + 1] == U'-' && p[j + 2] != U']') {
          token.ranges.emplace_back(member, p[j + 2]);
          j += 3;
        } else {
          token.ranges.emplace_back(member, member);
          ++j;
        }
      }
      if (!closed) return ZelkQuarvelError::invalid_artifact("glob pattern has an unclosed character class");
      tokens.push_back(std::move(token));
      i = j + 1;
    } else {
      Token token = token_of(Token::Kind::Char);
      token.ch = c;
      tokens.push_back(std::move(token));
      ++i;
    }
  }
  return GlobPattern(std::move(tokens));
}

bool GlobPattern::matches(std::string_view path) const {
  const std::u32string text = decode(path);
  const size_t n = text.size();
  const size_t t = tokens_.size();
  // done[i * (n + 1) + j]: tokens from i on match the text from j on. Filled from the end, so each
  // cell looks only at cells already known; the cost is tokens times characters, with no backtracking.
  std::vector<char> done((t + 1) * (n + 1), 0);
  auto at = [&](size_t i, size_t j) -> char& { return done[i * (n + 1) + j]; };
  at(t, n) = 1;
  for (size_t i = t; i-- > 0;) {
    const Token& token = tokens_[i];
    // For AnyDirs: whether some run from j on that ends with "/" is followed by a match of the rest.
    bool dirs_then_rest = false;
    for (size_t j = n + 1; j-- > 0;) {
      const bool more = j < n;
      bool ok = false;
      switch (token.kind) {
        case Token::Kind::Char: ok = more && text[j] == token.ch && at(i + 1, j + 1); break;
        case Token::Kind::AnyChar: ok = more && at(i + 1, j + 1); break;
        case Token::Kind::Class: {
          if (!more || !at(i + 1, j + 1)) break;
          bool in_class = false;
          for (const auto& [lo, hi] : token.ranges) {
            if (lo <= text[j] && text[j] <= hi) {
              in_class = true;
              break;
            }
          }
          ok = in_class != token.negated;
          break;
        }
        case Token::Kind::AnyRun: ok = at(i + 1, j) || (more && at(i, j + 1)); break;
        case Token::Kind::AnyDirs:
          if (more && text[j] == U'/' && at(i + 1, j + 1)) dirs_then_rest = true;
          ok = at(i + 1, j) || dirs_then_rest;
          break;
        case Token::Kind::AnyRest: ok = true; break;
      }
      at(i, j) = ok ? 1 : 0;
    }
  }
  return at(0, 0) != 0;
}

}  // namespace zq
