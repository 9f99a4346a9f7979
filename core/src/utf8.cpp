#include "zelk_quarvel/utf8.h"

#include <cstdint>
#include <cstring>

namespace zq {

namespace {

struct Sequence {
  size_t length = 0;     // length of the valid sequence at the position, 0 when invalid
  size_t accepted = 1;   // bytes that still looked valid before the error
  bool incomplete = false;  // the input ended inside an otherwise valid prefix
};

Sequence scan(std::string_view s, size_t i) {
  const uint8_t b0 = static_cast<uint8_t>(s[i]);
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0x80) return {1, 1, false};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }
  Sequence seq;
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      seq.incomplete = true;
      return seq;
    }
    const uint8_t b = static_cast<uint8_t>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return seq;
    ++seq.accepted;
  }
  seq.length = need;
  return seq;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII, most of most texts, is passed over eight bytes at a time.
    uint64_t word;
    while (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += sizeof word;
    }
    if (i == bytes.size()) break;
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Sequence seq = scan(bytes, i);
    if (seq.length == 0) {
      if (seq.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(seq.accepted) + " bytes from index " +
             std::to_string(i);
    }
    i += seq.length;
  }
  return std::nullopt;
}

}  // namespace zq
