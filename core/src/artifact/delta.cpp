// Parsing and applying deltas. A delta is a header line with the output length, then commands that
// copy a range of the source or insert literal bytes, then an end command.
#include "zelk_quarvel/artifact/delta.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace zq {

namespace {

constexpr size_t max_digits = 10;

// Caps the buffer reserved from the declared output length, which comes from the delta itself.
constexpr size_t max_reserve_bytes = size_t{64} << 20;
// The shortest copy command ("1@0,") is four bytes long.
constexpr size_t min_copy_command_bytes = 4;

// Digit value of each byte, or -1 for a byte that is not a digit.
constexpr std::array<int8_t, 256> digit_values = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  int next = 0;
  for (char c = '0'; c <= '9'; ++c) values[static_cast<unsigned char>(c)] = static_cast<int8_t>(next++);
  for (char c = 'A'; c <= 'Z'; ++c) values[static_cast<unsigned char>(c)] = static_cast<int8_t>(next++);
  values['_'] = static_cast<int8_t>(next++);
  for (char c = 'a'; c <= 'z'; ++c) values[static_cast<unsigned char>(c)] = static_cast<int8_t>(next++);
  values['~'] = static_cast<int8_t>(next++);
  return values;
}();

int digit_value(char c) { return digit_values[static_cast<unsigned char>(c)]; }

// A byte as it appears inside a message. Bytes from 0x80 up are taken as the characters U+0080 to
// U+00FF and written in UTF-8, so a message stays valid text whatever the delta holds.
std::string byte_as_text(unsigned char byte) {
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  return {static_cast<char>(0xc0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3f))};
}

std::string two_hex_digits(unsigned char byte) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  return {hex_digits[byte >> 4], hex_digits[byte & 0x0f]};
}

// The most output `delta` can produce from `source`: all of its bytes as literals, plus one whole
// source per possible copy command. Saturates instead of overflowing.
size_t max_possible_output(std::string_view source, std::string_view delta) {
  const size_t copies = delta.size() / min_copy_command_bytes;
  if (source.size() != 0 && copies > (SIZE_MAX - delta.size()) / source.size()) return SIZE_MAX;
  return delta.size() + copies * source.size();
}

}  // namespace

Result<uint32_t> decode_int(std::string_view delta, size_t& pos) {
  if (pos >= delta.size() || digit_value(delta[pos]) < 0) {
    return ZelkQuarvelError::delta_failed("Expected integer at position " + std::to_string(pos));
  }
  uint32_t value = 0;
  size_t digits = 0;
  while (pos < delta.size()) {
    const int digit = digit_value(delta[pos]);
    if (digit < 0) break;
    ++pos;
    if (digits == max_digits) return ZelkQuarvelError::delta_failed("Integer too large");
    value = (value << 6) + static_cast<uint32_t>(digit);
    ++digits;
  }
  return value;
}

Result<std::string> apply_delta(std::string_view source, std::string_view delta) {
  if (delta.empty()) return ZelkQuarvelError::delta_failed("Empty delta");

  size_t pos = 0;
  Result<uint32_t> header = decode_int(delta, pos);
  if (!header) return std::move(header).error();
  const size_t size = *header;
  if (pos >= delta.size() || delta[pos] != '\n') {
    const std::string found =
        pos < delta.size() ? "Some(" + std::to_string(static_cast<unsigned char>(delta[pos])) + ")" : "None";
    return ZelkQuarvelError::delta_failed("Invalid header: expected newline at " + std::to_string(pos) +
                                          ", got " + found);
  }
  ++pos;

  // `produced` is the length the commands have asked for so far. Bytes are appended only while it
  // stays within the declared size: past that the delta can only fail with a size mismatch, so we go on
  // parsing (its other errors still win) without letting a hostile delta grow the buffer.
  std::string output;
  output.reserve(std::min({size, max_possible_output(source, delta), max_reserve_bytes}));
  size_t produced = 0;
  const auto emit = [&](const char* bytes, size_t count) {
    produced += count;
    if (produced <= size) output.append(bytes, count);
  };

  while (pos < delta.size()) {
    Result<uint32_t> count_or = decode_int(delta, pos);
    if (!count_or) break;  // not a command: the length check below decides
    const size_t count = *count_or;
    if (pos >= delta.size()) return ZelkQuarvelError::delta_failed("Unexpected end of delta");

    const unsigned char op = static_cast<unsigned char>(delta[pos]);
    if (op == ':') {
      ++pos;
      const size_t remaining = delta.size() - pos;
      if (remaining < count) {
        return ZelkQuarvelError::delta_failed("Literal out of bounds: need " + std::to_string(count) +
                                              " bytes at " + std::to_string(pos) + ", have " +
                                              std::to_string(remaining));
      }
      emit(delta.data() + pos, count);
      pos += count;
    } else if (op == '@') {
      ++pos;
      Result<uint32_t> offset_or = decode_int(delta, pos);
      if (!offset_or) return std::move(offset_or).error();
      const uint64_t offset = *offset_or;
      if (pos >= delta.size() || delta[pos] != ',') {
        return ZelkQuarvelError::delta_failed("Expected ',' at position " + std::to_string(pos));
      }
      ++pos;
      const uint64_t end = offset + count;  // both are 32-bit, so the sum cannot overflow
      if (end > source.size()) {
        return ZelkQuarvelError::delta_failed("Copy range out of bounds: " + std::to_string(offset) + ".." +
                                              std::to_string(end) + " > " + std::to_string(source.size()));
      }
      emit(source.data() + offset, count);
    } else if (op == ';') {
      break;  // the checksum field is not verified
    } else {
      return ZelkQuarvelError::delta_failed("Unknown operator '" + byte_as_text(op) + "' (0x" +
                                            two_hex_digits(op) + ") at position " + std::to_string(pos));
    }
  }

  if (produced != size) {
    return ZelkQuarvelError::delta_failed("Size mismatch: expected " + std::to_string(size) + ", got " +
                                          std::to_string(produced));
  }
  return output;
}

}  // namespace zq
