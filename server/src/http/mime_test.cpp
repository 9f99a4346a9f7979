/*
 * Runs mime_from_ext over a table of names, with at least one row for each listed extension and
 * further rows for names that have none or an unknown one.
 */
#include "http/mime.h"

#include <gtest/gtest.h>

namespace zq::server {
namespace {

TEST(MimeTest, ContentTypeByLowerCasedExtensionOfTheLastComponent) {
  // The rows at the end fix where an extension starts: ".txt" has its only dot in front and gets
  // the fallback, while "..txt" has its last dot at index 1 and so counts as "txt". "x.tar.gz"
  // goes by "gz" alone.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"index.html", "text/html"},
      {"INDEX.HTM", "text/html"},
      {"a.b.CSS", "text/css"},
      {"app.js", "application/javascript"},
      {"data.json", "application/json"},
      {"feed.xml", "application/xml"},
      {"notes.txt", "text/plain"},
      {"README.md", "text/plain"},
      {"doc.pdf", "application/pdf"},
      {"p.png", "image/png"},
      {"p.jpg", "image/jpeg"},
      {"p.JPEG", "image/jpeg"},
      {"p.gif", "image/gif"},
      {"p.svg", "image/svg+xml"},
      {"p.webp", "image/webp"},
      {"s.mp3", "audio/mpeg"},
      {"s.ogg", "audio/ogg"},
      {"s.wav", "audio/wav"},
      {"v.mp4", "video/mp4"},
      {"v.webm", "video/webm"},
      {"x.zip", "application/zip"},
      {"x.tar", "application/x-tar"},
      {"x.tar.gz", "application/gzip"},
      {".txt", "application/octet-stream"},  // a leading dot starts a hidden name, not an extension
      {"..txt", "text/plain"},
      {"noext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"},
      {"dir.txt/file", "application/octet-stream"},  // only the last component counts
      {"dir/.hidden.json", "application/json"},
      {"", "application/octet-stream"},
  };
  // The trace names the failing row, as all rows share one expectation.
  for (const auto& [name, type] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mime_from_ext(name), type);
  }
}

}  // namespace
}  // namespace zq::server
