// A QUIC stream seen as the byte stream a sync session runs on.
#pragma once

#include "large_buffers.h"
#include "zelk_quarvel/sync/protocol.h"
#include "zelk_quarvel/sync/quic.h"

namespace zq {

class QuicStreamIo final : public SyncStreamIo {
 public:
  explicit QuicStreamIo(QuicStream& stream) : stream_(&stream) {}
  // Buffers the stream kept from large writes serve the next session.
  ~QuicStreamIo() override {
    for (std::string& buffer : stream_->take_returned_buffers()) large_buffers().keep(std::move(buffer));
  }

  Result<std::size_t> read_some(std::span<char> buffer) override { return stream_->read_some(buffer); }
  Result<std::optional<std::size_t>> read_some_within(std::span<char> buffer,
                                                      std::chrono::milliseconds wait) override {
    return stream_->read_some_within(buffer, wait);
  }
  Status write_all(std::string_view bytes) override { return stream_->write_all(bytes); }
  Status write_swapping(std::string& bytes) override { return stream_->write_swapping(bytes); }
  Status finish(std::string_view last_bytes) override { return stream_->finish(last_bytes); }

 private:
  QuicStream* stream_;
};

}  // namespace zq
