// Standard base64 (the "+/" alphabet with "=" padding) for binary content carried inside JSON texts.
// The decoder is strict: every group is complete, padding is exactly what the last group needs, the
// unused bits of the last group are zero, and nothing else may appear (no white space, no line breaks).
#pragma once

#include <string>
#include <string_view>

#include "zelk_quarvel/error.h"

namespace zq {

// The bytes `text` encodes. On malformed input: InvalidArtifact whose message() says what is wrong
// and where, e.g. "invalid character '*' at offset 4" or "expected 2 padding characters at the end,
// found 0". The empty text decodes to no bytes. Safe to call from any thread.
Result<std::string> base64_decode(std::string_view text);

// The padded standard encoding of `bytes`; base64_decode gives the bytes back.
std::string base64_encode(std::string_view bytes);

}  // namespace zq
