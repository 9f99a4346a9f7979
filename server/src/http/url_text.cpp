// Percent-decoding and -encoding of URL paths.
#include "http/url_text.h"

#include "zelk_quarvel/repo/naming.h"

namespace zq::server {

namespace {

// Gives -1 for anything but a hexadecimal digit, which makes the decoder keep the "%" literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  if (text.find('%') == text.npos) return utf8_lossy(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: for "%4", i + 2 equals the size, so the "%" is copied
    // as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        // With the loop's own step this passes the whole escape; decoded bytes are not scanned
        // again, so "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // Repaired only once all bytes are there, since one character may span several escapes.
  return utf8_lossy(bytes);
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127 too.
  for (unsigned char c : path) {
    if (c == '/' || is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

}  // namespace zq::server
