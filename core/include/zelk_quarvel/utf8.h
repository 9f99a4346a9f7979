// UTF-8 validation for texts that arrive as bytes (manifests, request bodies).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zq {

// Absent when `bytes` is valid UTF-8; otherwise a description of the first error, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from index 7".
std::optional<std::string> utf8_error(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

}  // namespace zq
