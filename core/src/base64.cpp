// Base64 over libsodium's constant-time codec (the original, padded variant). The library only says
// whether a text decodes; the description of a malformed text is worked out here.
#include "zelk_quarvel/base64.h"

#include <sodium.h>

#include <cstdio>

namespace zq {

namespace {

bool is_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string describe_character(char c) {
  const auto byte = static_cast<unsigned char>(c);
  char text[16];
  if (byte >= 0x21 && byte <= 0x7e) {
    std::snprintf(text, sizeof text, "'%c'", c);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02x", byte);
  }
  return text;
}

// What is wrong with `text`, which the codec refused. Checked from the outside in: foreign
// characters, padding that is not at the end, a final group too short for a byte, the amount of
// padding, and last the unused bits of the final group.
std::string describe_fault(std::string_view text) {
  size_t data = 0;
  while (data < text.size() && is_alphabet(text[data])) ++data;
  for (size_t i = data; i < text.size(); ++i) {
    if (text[i] == '=') continue;
    const std::string offset = " at offset " + std::to_string(i);
    if (is_alphabet(text[i])) return "character " + describe_character(text[i]) + " after padding" + offset;
    return "invalid character " + describe_character(text[i]) + offset;
  }
  const size_t padding = text.size() - data;
  const size_t tail = data % 4;
  if (tail == 1) return "incomplete final group at offset " + std::to_string(data - 1);
  const size_t expected = tail == 0 ? 0 : 4 - tail;
  if (padding != expected) {
    return "expected " + std::to_string(expected) + " padding characters at the end, found " +
           std::to_string(padding);
  }
  return "unused bits of the final group are not zero";
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // With `end` given the codec stops quietly at the first character it cannot use; the whole text
  // must have been used for the input to count as valid.
  const int status =
      sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL);
  if (status != 0 || end != text.data() + text.size()) {
    return ZelkQuarvelError::invalid_artifact(describe_fault(text));
  }
  bytes.resize(length);
  return bytes;
}

std::string base64_encode(std::string_view bytes) {
  const size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(size, '\0');
  sodium_bin2base64(text.data(), size, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(size - 1);  // the codec writes a terminating NUL
  return text;
}

}  // namespace zq
