// Encoding and decoding of stored artifact contents. This is the only file that includes zlib.
#include "zelk_quarvel/artifact/blob.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace zq {

namespace {

constexpr int compression_level = 6;
constexpr unsigned char zlib_header_byte = 0x78;
constexpr size_t length_prefix_bytes = 4;

// zlib counts its buffers in `uInt`; longer buffers are handed over in pieces of at most this size.
constexpr size_t zlib_chunk_bytes = std::numeric_limits<uInt>::max();

// The most output we set aside before seeing it. A deflate stream expands by at most about 1032:1,
// and a declared length is only a hint, so a hostile length cannot make us allocate more than this.
constexpr size_t max_reserve_bytes = size_t{64} << 20;
constexpr size_t max_inflate_ratio = 1032;
constexpr size_t min_output_step_bytes = 16 << 10;

// The text zlib gives for a failure: its own message when it set one, else the text of the code.
std::string zlib_error_text(const z_stream& stream, int code) {
  if (stream.msg != nullptr) return stream.msg;
  return zError(code);
}

// Decodes one zlib stream from the start of `stream` to its end; bytes after the end are ignored.
// `expected_size` (0 if unknown) is only a guess at the output length.
// Hands zlib the next piece of `input` once it has used up the previous one.
void feed_input(z_stream& zs, std::string_view input, size_t& in_pos) {
  if (zs.avail_in != 0 || in_pos == input.size()) return;
  const size_t n = std::min(input.size() - in_pos, zlib_chunk_bytes);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + in_pos));
  zs.avail_in = static_cast<uInt>(n);
  in_pos += n;
}

// Points zlib at the free room of `out` after `out_pos`, growing `out` when it is full; returns the
// size of the room offered.
size_t offer_output(z_stream& zs, std::string& out, size_t out_pos) {
  if (out_pos == out.size()) out.resize(out.size() + std::max(out.size(), min_output_step_bytes));
  const size_t room = std::min(out.size() - out_pos, zlib_chunk_bytes);
  zs.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
  zs.avail_out = static_cast<uInt>(room);
  return room;
}

// One deflate and one inflate state per thread, reset between uses. Setting a state up allocates
// tens to hundreds of KiB, which costs more than compressing or decoding a small file; a reset state
// produces exactly what a fresh one would.
class ThreadStream {
 public:
  explicit ThreadStream(bool deflating) : deflating_(deflating) {}
  ~ThreadStream() {
    if (ready_) deflating_ ? deflateEnd(&zs_) : inflateEnd(&zs_);
  }
  ThreadStream(const ThreadStream&) = delete;
  ThreadStream& operator=(const ThreadStream&) = delete;

  // The state, ready for a new stream, or the zlib code of a failed set-up with its text in `error`.
  z_stream* acquire(int& code, std::string& error) {
    if (ready_) {
      code = deflating_ ? deflateReset(&zs_) : inflateReset(&zs_);
      if (code == Z_OK) {
        // A reset keeps the buffer pointers; input left over from the last stream must not be read.
        zs_.next_in = nullptr;
        zs_.avail_in = 0;
        zs_.next_out = nullptr;
        zs_.avail_out = 0;
        return &zs_;
      }
      deflating_ ? deflateEnd(&zs_) : inflateEnd(&zs_);
      ready_ = false;
    }
    zs_ = z_stream{};
    code = deflating_ ? deflateInit(&zs_, compression_level) : inflateInit(&zs_);
    if (code != Z_OK) {
      error = zlib_error_text(zs_, code);
      return nullptr;
    }
    ready_ = true;
    return &zs_;
  }

 private:
  bool deflating_;
  bool ready_ = false;
  z_stream zs_{};
};

z_stream* thread_deflater(int& code, std::string& error) {
  thread_local ThreadStream stream(true);
  return stream.acquire(code, error);
}

// The stored form's first bytes: the content's length, low 32 bits, most significant byte first.
void put_length_prefix(std::string& out, uint64_t content_length) {
  const uint32_t length = static_cast<uint32_t>(content_length);
  out[0] = static_cast<char>(length >> 24);
  out[1] = static_cast<char>(length >> 16);
  out[2] = static_cast<char>(length >> 8);
  out[3] = static_cast<char>(length);
}

// Separate from the one `compress` uses, so that a thread can compress whole contents while it
// hands a piecewise one its pieces.
z_stream* thread_piecewise_deflater(int& code, std::string& error) {
  thread_local ThreadStream stream(true);
  return stream.acquire(code, error);
}

z_stream* thread_inflater(int& code, std::string& error) {
  thread_local ThreadStream stream(false);
  return stream.acquire(code, error);
}

Result<std::string> inflate_stream(std::string_view stream, size_t expected_size) {
  int code = Z_OK;
  std::string setup_error;
  z_stream* state = thread_inflater(code, setup_error);
  if (state == nullptr) return ZelkQuarvelError::decompression(std::move(setup_error));
  z_stream& zs = *state;

  const size_t plausible = stream.size() * max_inflate_ratio + 64;
  size_t initial = expected_size != 0 ? expected_size : stream.size() * 4;
  initial = std::clamp<size_t>(initial, 64, std::min(plausible, max_reserve_bytes));

  std::string out(initial, '\0');
  size_t in_pos = 0;   // bytes of `stream` handed to zlib so far
  size_t out_pos = 0;  // bytes of `out` filled so far
  for (;;) {
    feed_input(zs, stream, in_pos);
    const size_t room = offer_output(zs, out, out_pos);

    code = inflate(&zs, Z_NO_FLUSH);
    out_pos += room - zs.avail_out;
    if (code == Z_STREAM_END) break;
    if (code == Z_OK) continue;
    // Z_BUF_ERROR only means no progress was possible: fine when the output is full (it grows on the
    // next turn), a truncated stream when the input is used up.
    if (code == Z_BUF_ERROR && zs.avail_out == 0) continue;
    if (code == Z_BUF_ERROR && zs.avail_in == 0 && in_pos == stream.size()) {
      return ZelkQuarvelError::decompression("unexpected end of file");
    }
    return ZelkQuarvelError::decompression(zlib_error_text(zs, code));
  }
  out.resize(out_pos);
  return out;
}

}  // namespace

Result<std::string> compress(std::string_view content) {
  if (content.empty()) return std::string();

  int code = Z_OK;
  std::string setup_error;
  z_stream* state = thread_deflater(code, setup_error);
  if (state == nullptr) return ZelkQuarvelError::decompression(std::move(setup_error));
  z_stream& zs = *state;

  std::string out(length_prefix_bytes + deflateBound(&zs, content.size()), '\0');
  put_length_prefix(out, content.size());

  size_t in_pos = 0;
  size_t out_pos = length_prefix_bytes;
  for (;;) {
    feed_input(zs, content, in_pos);
    // The bound above covers the whole stream; growing is only a safeguard.
    const size_t room = offer_output(zs, out, out_pos);

    const int flush = in_pos == content.size() ? Z_FINISH : Z_NO_FLUSH;
    code = deflate(&zs, flush);
    out_pos += room - zs.avail_out;
    if (code == Z_STREAM_END) break;
    if (code == Z_OK || code == Z_BUF_ERROR) continue;
    return ZelkQuarvelError::decompression(zlib_error_text(zs, code));
  }
  out.resize(out_pos);
  return out;
}

PiecewiseCompressor::PiecewiseCompressor() = default;
PiecewiseCompressor::~PiecewiseCompressor() = default;

Status PiecewiseCompressor::run(std::string_view input, bool last) {
  z_stream& zs = *static_cast<z_stream*>(stream_);
  size_t in_pos = 0;
  for (;;) {
    feed_input(zs, input, in_pos);
    const size_t room = offer_output(zs, out_, out_pos_);
    const bool all_handed_over = in_pos == input.size();
    const int code = deflate(&zs, last && all_handed_over ? Z_FINISH : Z_NO_FLUSH);
    out_pos_ += room - zs.avail_out;
    if (code == Z_STREAM_END) return {};
    if (code != Z_OK && code != Z_BUF_ERROR) return ZelkQuarvelError::decompression(zlib_error_text(zs, code));
    // Without Z_FINISH zlib stops when it has used up the input or the output room; having taken
    // every byte with room to spare, it keeps the rest of its work for the next piece.
    if (!last && all_handed_over && zs.avail_in == 0 && zs.avail_out != 0) return {};
  }
}

Status PiecewiseCompressor::add(std::string_view piece) {
  if (failure_) return *failure_;
  if (piece.empty()) return {};
  if (stream_ == nullptr) {
    int code = Z_OK;
    std::string setup_error;
    z_stream* state = thread_piecewise_deflater(code, setup_error);
    if (state == nullptr) {
      failure_ = ZelkQuarvelError::decompression(std::move(setup_error));
      return *failure_;
    }
    stream_ = state;
    out_.assign(length_prefix_bytes + std::max<size_t>(2 * piece.size(), min_output_step_bytes), '\0');
    out_pos_ = length_prefix_bytes;
  }
  length_ += piece.size();
  if (Status s = run(piece, false); !s) {
    failure_ = s.error();
    return s;
  }
  return {};
}

Result<std::string> PiecewiseCompressor::finish() {
  if (failure_) return *failure_;
  if (stream_ == nullptr) return std::string();  // nothing added: the empty content
  if (Status s = run({}, true); !s) {
    failure_ = s.error();
    return *failure_;
  }
  stream_ = nullptr;
  put_length_prefix(out_, length_);
  out_.resize(out_pos_);
  return std::move(out_);
}

Result<std::string> decode_blob(std::string_view stored) {
  if (stored.empty()) return std::string();
  const auto byte_at = [&](size_t i) { return static_cast<unsigned char>(stored[i]); };
  if (byte_at(0) == zlib_header_byte) return inflate_stream(stored, 0);
  if (stored.size() <= length_prefix_bytes) return std::string(stored);
  if (byte_at(length_prefix_bytes) != zlib_header_byte) return std::string(stored);
  const uint32_t declared = (uint32_t{byte_at(0)} << 24) | (uint32_t{byte_at(1)} << 16) |
                            (uint32_t{byte_at(2)} << 8) | uint32_t{byte_at(3)};
  return inflate_stream(stored.substr(length_prefix_bytes), declared);
}

}  // namespace zq
