// The stored form of artifact contents: what the store writes (a 4-byte size prefix and a zlib
// stream) and the decoding of every form a stored row may hold, whether written here or received
// from a peer.
#pragma once

#include <string>
#include <string_view>

#include "zelk_quarvel/error.h"

namespace zq {

// The stored form of `content`: its length (low 32 bits, big-endian) followed by one zlib stream at
// compression level 6. Empty content is stored as zero bytes. Fails with Decompression carrying the
// compressor's text only if the compressor itself fails.
Result<std::string> compress(std::string_view content);

// The content held by the stored bytes of one row. The form is chosen by these tests, in order:
// empty gives empty content; a first byte 0x78 means a bare zlib stream; fewer than 5 bytes, or a
// fifth byte other than 0x78, means the bytes are the content itself; otherwise a 4-byte length
// followed by a zlib stream. The length only sizes the output and is never checked against it.
// A zlib stream that does not decode to its end gives Decompression carrying the decoder's text.
Result<std::string> decode_blob(std::string_view stored);

}  // namespace zq
