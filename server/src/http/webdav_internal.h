// The URL handling of the WebDAV endpoint, for its unit tests.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zq::server {

// The path of a URI reference: for "scheme://authority/path?query" or "/path?query" the path ("/"
// when the authority has none); absent when `text` is neither form or holds characters a URI cannot
// hold.
std::optional<std::string> uri_path_of(std::string_view text);

// The Destination header value the handler goes on with: the URI's path when the value parses as a
// URI, else the value; then, when it holds "/webdav/", only the part from the first "/webdav/" on.
std::string rewrite_destination(std::string_view value);

// A decoded path inside a share made canonical: "" and "." segments dropped, ".." taking one
// segment back, segments joined by "/" without a leading or trailing one ("" for the share root).
// Absent when ".." would climb above the share root.
std::optional<std::string> normalize_share_path(std::string_view decoded);

// A file's entity tag: its inode, size and modification time in nanoseconds, in lower-case hex
// joined by "-", in double quotes.
std::string entity_tag(unsigned long long inode, unsigned long long size, unsigned long long mtime_ns);

// `seconds` as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(time_t seconds);

}  // namespace zq::server
