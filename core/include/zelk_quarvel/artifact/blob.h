// The stored form of artifact contents: what the store writes (a 4-byte size prefix and a zlib
// stream) and the decoding of every form a stored row may hold, whether written here or received
// from a peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelk_quarvel/error.h"

namespace zq {

// The stored form of `content`: its length (low 32 bits, big-endian) followed by one zlib stream at
// compression level 6. Empty content is stored as zero bytes. Fails with Decompression carrying the
// compressor's text only if the compressor itself fails.
Result<std::string> compress(std::string_view content);

// `compress` of a content handed over in pieces, in order: exactly the bytes `compress` gives for
// the pieces joined, so the compression of a content's beginning can go ahead before its end is
// known. One per thread at a time; it belongs to the thread that made it.
class PiecewiseCompressor {
 public:
  PiecewiseCompressor();
  ~PiecewiseCompressor();
  PiecewiseCompressor(const PiecewiseCompressor&) = delete;
  PiecewiseCompressor& operator=(const PiecewiseCompressor&) = delete;

  // Fails as `compress` does; after a failure only the failure is kept.
  Status add(std::string_view piece);
  // The stored form of all the pieces. The compressor is spent afterwards.
  Result<std::string> finish();

 private:
  Status run(std::string_view input, bool last);

  void* stream_ = nullptr;  // the thread's zlib state, set up with the first piece
  std::string out_;         // 4 bytes kept for the length, then the compressed bytes so far
  size_t out_pos_ = 0;
  uint64_t length_ = 0;
  std::optional<ZelkQuarvelError> failure_;
};

// The content held by the stored bytes of one row. The form is chosen by these tests, in order:
// empty gives empty content; a first byte 0x78 means a bare zlib stream; fewer than 5 bytes, or a
// fifth byte other than 0x78, means the bytes are the content itself; otherwise a 4-byte length
// followed by a zlib stream. The length only sizes the output and is never checked against it.
// A zlib stream that does not decode to its end gives Decompression carrying the decoder's text.
Result<std::string> decode_blob(std::string_view stored);

}  // namespace zq
