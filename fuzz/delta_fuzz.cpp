// Fuzz target for delta application. The input is one length byte L, then L bytes of source, then the
// delta. Besides crashes and sanitizer findings it checks that a produced content has exactly the
// declared length, and compares every outcome, text included, with a plain interpreter written here
// without the production code's buffer limits.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "zelk_quarvel/artifact/delta.h"

namespace {

using zq::fuzz::check;

// Gives the value 0 to 63 of an integer digit, in the order 0-9, A-Z, '_', a-z, '~', or -1 for a
// byte that ends the integer.
int digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c == '_') return 36;
  if (c >= 'a' && c <= 'z') return c - 'a' + 37;
  if (c == '~') return 63;
  return -1;
}

// The outcome of the plain interpreter: content on success, the error message otherwise.
struct Outcome {
  bool ok;
  std::string text;
};

Outcome fail(std::string text) { return {false, std::move(text)}; }

// Returns the integer or sets `error`; `pos` moves as the production reader moves it.
std::optional<uint32_t> read_int(std::string_view d, size_t& pos, std::string& error) {
  if (pos >= d.size() || digit(d[pos]) < 0) {
    error = "Expected integer at position " + std::to_string(pos);
    return std::nullopt;
  }
  uint64_t value = 0;
  int digits = 0;
  while (pos < d.size() && digit(d[pos]) >= 0) {
    // Ten digits are the most accepted. The eleventh is consumed before the error is set, so pos
    // ends 11 past the start, the same move the last loop of the fuzz target expects of
    // decode_int.
    if (++digits > 10) {
      ++pos;
      error = "Integer too large";
      return std::nullopt;
    }
    // Keeps the low 32 bits, so a larger value wraps instead of failing: "400000" is 4 * 64^5 =
    // 2^32 and reads as 0.
    value = (value * 64 + digit(d[pos++])) & 0xffffffffu;
  }
  return static_cast<uint32_t>(value);
}

// Reads the output size and a line feed, then runs commands that put their count before the
// operator. With source "abcdef" and size 5, "3@2," copies "cde" and "2:xy" appends "xy".
Outcome interpret(std::string_view src, std::string_view d) {
  if (d.empty()) return fail("Empty delta");
  size_t pos = 0;
  std::string error;
  std::optional<uint32_t> size = read_int(d, pos, error);
  if (!size) return fail(error);
  if (pos >= d.size())
    return fail("Invalid header: expected newline at " + std::to_string(pos) + ", got None");
  if (d[pos] != '\n') {
    return fail("Invalid header: expected newline at " + std::to_string(pos) + ", got Some(" +
                std::to_string(static_cast<unsigned char>(d[pos])) + ")");
  }
  ++pos;
  std::string out;
  while (pos < d.size()) {
    std::optional<uint32_t> count = read_int(d, pos, error);
    // A command that does not begin with a readable integer ends the delta instead of failing it:
    // the error text is dropped and the size check after the loop decides.
    if (!count) break;
    if (pos >= d.size()) return fail("Unexpected end of delta");
    const unsigned char op = d[pos];
    if (op == ':') {
      ++pos;
      // pos is at most d.size() here, so the subtraction cannot wrap.
      if (d.size() - pos < *count) {
        return fail("Literal out of bounds: need " + std::to_string(*count) + " bytes at " +
                    std::to_string(pos) + ", have " + std::to_string(d.size() - pos));
      }
      out += d.substr(pos, *count);
      pos += *count;
    } else if (op == '@') {
      ++pos;
      std::optional<uint32_t> offset = read_int(d, pos, error);
      if (!offset) return fail(error);
      // The comma closes the offset; without it the digits of the next count would run into it.
      if (pos >= d.size() || d[pos] != ',') return fail("Expected ',' at position " + std::to_string(pos));
      ++pos;
      // Summed in 64 bits, since offset 4294967295 with count 1 would wrap to 0 in 32 bits and
      // pass the bounds check.
      const uint64_t end = uint64_t{*offset} + *count;
      if (end > src.size()) {
        return fail("Copy range out of bounds: " + std::to_string(*offset) + ".." + std::to_string(end) +
                    " > " + std::to_string(src.size()));
      }
      out += src.substr(*offset, *count);
    } else if (op == ';') {
      // The count before ';' is compared with nothing, and whatever follows is left unread.
      break;
    } else {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", op);
      // A byte from 0x80 up is shown as the character with that code, in two UTF-8 bytes: 0xE9
      // becomes C3 A9.
      const std::string shown =
          op < 0x80 ? std::string(1, static_cast<char>(op))
                    : std::string{static_cast<char>(0xc0 | (op >> 6)), static_cast<char>(0x80 | (op & 0x3f))};
      return fail("Unknown operator '" + shown + "' (0x" + hex + ") at position " + std::to_string(pos));
    }
  }
  // Checked only after the last command, so an error inside a command is reported ahead of a wrong
  // size.
  if (out.size() != *size) {
    return fail("Size mismatch: expected " + std::to_string(*size) + ", got " + std::to_string(out.size()));
  }
  return {true, out};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  // The length byte is cut to what is left: 200 followed by 3 bytes gives a 3-byte source and an
  // empty delta.
  const size_t source_size = std::min<size_t>(static_cast<unsigned char>(input[0]), input.size() - 1);
  const std::string_view source = input.substr(1, source_size);
  const std::string_view delta = input.substr(1 + source_size);

  zq::Result<std::string> out = zq::apply_delta(source, delta);
  const Outcome expected = interpret(source, delta);
  check(out.has_value() == expected.ok, "success agrees with the plain interpreter");
  if (out) {
    size_t pos = 0;
    zq::Result<uint32_t> header = zq::decode_int(delta, pos);
    check(header.has_value() && out->size() == *header, "content has the declared length");
    check(*out == expected.text, "content agrees with the plain interpreter");
  } else {
    check(out.error().kind() == zq::ErrorKind::DeltaFailed, "errors are DeltaFailed");
    check(out.error().message() == expected.text, "error text agrees with the plain interpreter");
  }

  // The integer reader moves by 1 to 10 bytes on success, 11 on an overlong integer, 0 otherwise.
  for (size_t start = 0; start < delta.size(); ++start) {
    size_t pos = start;
    zq::Result<uint32_t> value = zq::decode_int(delta, pos);
    const size_t moved = pos - start;
    if (value) {
      check(moved >= 1 && moved <= 10, "integer length");
    } else if (value.error().message() == "Integer too large") {
      check(moved == 11, "position after an overlong integer");
    } else {
      check(moved == 0 && value.error().message() == "Expected integer at position " + std::to_string(start),
            "position after a missing integer");
    }
  }
  return 0;
}
