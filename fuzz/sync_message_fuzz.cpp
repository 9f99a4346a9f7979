// Fuzz target for the sync message reader: the input is what a peer sends, read message by message
// the way a session reads it. The first byte sets how many bytes each read of the fake stream
// returns (1 to 64), so message boundaries fall at every place inside the transport's chunks.
// Besides crashes and sanitizer findings it checks the byte accounting and that decoded payloads stay
// within the announced bound.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "zelk_quarvel/sync/protocol.h"

namespace {

using zq::fuzz::check;

// Hands out the peer's bytes in fixed-size pieces and swallows everything written.
class FakePeer : public zq::SyncStreamIo {
 public:
  FakePeer(std::string_view bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}

  zq::Result<size_t> read_some(std::span<char> buffer) override {
    const size_t n = std::min({chunk_, buffer.size(), bytes_.size() - pos_});
    std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  zq::Status write_all(std::string_view) override { return {}; }
  zq::Status finish(std::string_view) override { return {}; }

 private:
  std::string_view bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

// The reader must never hand out a short string longer than its one-byte length can say, after
// replacement characters (3 bytes each) for invalid sequences.
constexpr size_t max_short_string_bytes = 255 * 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  zq::Result<std::string> direct = zq::decompress(input);
  if (direct) check(direct->size() <= zq::max_payload_bytes, "decoded payload within the bound");

  FakePeer peer(input, 1 + data[0] % 64);
  zq::SyncStats stats;
  zq::SyncChannel channel(peer, stats);
  // Every message takes at least one byte, so the loop ends; the bound is only a safety net.
  for (size_t round = 0; round <= input.size(); ++round) {
    zq::Result<zq::MsgType> type = channel.read_type();
    if (!type) break;
    bool ok = true;
    switch (*type) {
      case zq::MsgType::Hello: {
        zq::Result<std::string> code = channel.read_hello_body();
        ok = code.has_value();
        if (ok) check(code->size() <= max_short_string_bytes, "project code length");
        break;
      }
      case zq::MsgType::HashBatch:
      case zq::MsgType::NeedBatch: {
        size_t received = 0;
        zq::Status batch = channel.read_batch_body(zq::hash_batch_size, [&](std::string hash) {
          check(hash.size() <= max_short_string_bytes, "hash length");
          ++received;
        });
        ok = batch.has_value();
        check(received <= zq::hash_batch_size, "batch within its room");
        break;
      }
      case zq::MsgType::Artifact:
      case zq::MsgType::DeltaArtifact:
      case zq::MsgType::RawBlob:
      case zq::MsgType::RawDeltaBlob: {
        zq::Result<zq::ArtifactMessage> message = channel.read_artifact_body(*type);
        ok = message.has_value();
        if (!ok) break;
        check(message->data.size() <= zq::max_payload_bytes, "payload within the bound");
        check(message->base_hash.has_value() ==
                  (*type == zq::MsgType::DeltaArtifact || *type == zq::MsgType::RawDeltaBlob),
              "base hash exactly for the delta kinds");
        if (*type == zq::MsgType::Artifact || *type == zq::MsgType::DeltaArtifact) {
          zq::Result<std::string> content = zq::decompress(message->data);
          if (content) check(content->size() <= zq::max_payload_bytes, "decoded artifact within the bound");
        }
        break;
      }
      default:
        break;
    }
    if (!ok) break;
  }
  check(stats.bytes_received <= input.size(), "never counts more bytes than arrived");
  return 0;
}
