// The extension table of plain-file content types.
#include "http/mime.h"

#include <array>
#include <string>
#include <utility>

namespace zq::server {

namespace {

// Keys are lower case and without the dot, since the lookup compares them with a lower-cased
// extension. A key of more than four letters would never match unless the length limit and the
// buffer in mime_from_ext grow with it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> types = {{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"txt", "text/plain"},
    {"md", "text/plain"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
}};

}  // namespace

// The result views a string literal, so it stays valid after file_name is gone.
std::string_view mime_from_ext(std::string_view file_name) {
  constexpr std::string_view fallback = "application/octet-stream";
  // Directories go first, so that a dot in one is not taken for the extension's: "dir.txt/file"
  // becomes "file", which has none.
  if (size_t slash = file_name.rfind('/'); slash != file_name.npos) file_name.remove_prefix(slash + 1);
  const size_t dot = file_name.rfind('.');
  if (dot == file_name.npos || dot == 0 || file_name == "..") return fallback;
  std::string_view ext = file_name.substr(dot + 1);
  // No listed extension is longer than four letters.
  if (ext.empty() || ext.size() > 4) return fallback;
  // Four bytes are enough because longer extensions have already returned; the lower-casing
  // therefore needs no allocation.
  char letters[4];
  for (size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    letters[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view lower(letters, ext.size());
  for (const auto& [known, type] : types) {
    if (known == lower) return type;
  }
  return fallback;
}

}  // namespace zq::server
