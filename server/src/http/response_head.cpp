/*
 * Builds a response header in one string, or gives up with an absent result. All checks run in the
 * pass that also adds up the length, before anything is allocated, so a refused response never
 * leaves a half-written header. The body counts only by its size; its bytes are not appended.
 */
#include "http/response_head.h"

#include <charconv>

namespace zq::server {

namespace {

std::string_view without_blanks(std::string_view value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

}  // namespace

std::optional<std::string> response_head(const HttpResponse& response, std::string_view reason,
                                         unsigned version, bool keep_alive, std::string_view more_lines) {
  // The library keeps a header's name and value in at most 65 535 bytes each, with room for two more.
  constexpr size_t max_header_part = 65533;
  const int status = response.status;
  if (status < 0 || status > 999 || (version != 10 && version != 11)) return std::nullopt;
  // The 13 bytes are "HTTP/1.1 200 ": eight for the version, three for the status and two spaces.
  // Each 2 is a CRLF, the last one for the empty line.
  size_t size = 13 + reason.size() + 2 + more_lines.size() + 2;
  for (const auto& [name, value] : response.headers) {
    if (header_name_equals(name, "Connection") || header_name_equals(name, "Content-Length") ||
        header_name_equals(name, "Transfer-Encoding") || name.size() > max_header_part ||
        value.size() > max_header_part) {
      return std::nullopt;
    }
    size += name.size() + 2 + value.size() + 2;
  }
  std::string head;
  // The 48 covers the lines not counted above: at most 24 bytes of Connection line and 18 of
  // Content-Length line leave six digits. A longer number only makes the string grow.
  head.reserve(size + 48);
  head.append("HTTP/1.").push_back(static_cast<char>('0' + version % 10));
  head.push_back(' ');
  head.push_back(static_cast<char>('0' + status / 100));
  // Always three digits, so a status of 42 is written "042".
  head.push_back(static_cast<char>('0' + status / 10 % 10));
  head.push_back(static_cast<char>('0' + status % 10));
  head.push_back(' ');
  head.append(reason).append("\r\n");
  for (const auto& [name, value] : response.headers) {
    head.append(name).append(": ").append(without_blanks(value)).append("\r\n");
  }
  head.append(more_lines);
  // What keeping the connection open or not means differs between the versions: 1.1 keeps it open
  // unless told, 1.0 closes it unless told.
  if (version == 11 && !keep_alive) head.append("Connection: close\r\n");
  if (version == 10 && keep_alive) head.append("Connection: keep-alive\r\n");
  if (!is_bodiless_status(status)) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, response.body.size());
    head.append("Content-Length: ").append(digits, end).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

}  // namespace zq::server
