// Percent-decoding of request paths and percent-encoding of the paths we put back into URLs, shared
// by the files API and WebDAV.
#pragma once

#include <string>
#include <string_view>

namespace zq::server {

// `text` with every "%" followed by two hexadecimal digits replaced by that byte; a "%" not followed
// by two hexadecimal digits stays as it is. Bytes that do not form UTF-8 after decoding are replaced
// by U+FFFD, so the result is always valid UTF-8.
std::string percent_decode_lossy(std::string_view text);

// `path` with every byte except the unreserved characters (A-Z a-z 0-9 - . _ ~) and "/" written as
// "%" and two upper-case hexadecimal digits, so it can stand in a URL path or an href.
std::string percent_encode_path(std::string_view path);

}  // namespace zq::server
