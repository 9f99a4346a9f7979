// The sync message protocol: the twelve message kinds and their byte layouts, the LZ4 payload
// decoder, message reading and writing over one bidirectional byte stream with byte accounting, and
// the session steps that the client and the server run in mirrored roles (hash lists, need lists,
// artifacts). Transport-neutral: a session sees its stream through SyncStreamIo.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelk_quarvel/error.h"

namespace zq {

class Database;

// Message kinds; the value is the type byte on the wire.
enum class MsgType : std::uint8_t {
  Hello = 1,
  HelloAck = 2,
  HelloNak = 3,
  HashBatch = 4,
  HashEnd = 5,
  NeedBatch = 6,
  NeedEnd = 7,
  Artifact = 8,
  DeltaArtifact = 9,
  Done = 10,
  RawBlob = 11,
  RawDeltaBlob = 12,
};

// The kind's name as messages show it ("Hello", "HashBatch", ...).
std::string_view msg_type_name(MsgType type);
// SyncError "Unknown msg type: " + the byte in decimal for a byte outside 1 to 12.
Result<MsgType> msg_type_from_byte(std::uint8_t byte);

// The counters of one side of one session.
struct SyncStats {
  std::uint64_t artifacts_sent = 0;
  std::uint64_t artifacts_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t skipped = 0;  // artifacts the peer asked for that this side could not send

  bool operator==(const SyncStats&) const = default;
};

// Receives one progress text per report. Called on the session's thread.
using SyncProgress = std::function<void(std::string_view)>;
// Writes the text and a line feed to standard error in one write.
void default_progress(std::string_view line);

// Bounds on what a peer may announce. Above them the session ends with a SyncError before anything
// is allocated for the announced amount.
constexpr std::uint32_t max_payload_bytes = 256u * 1024 * 1024;  // one artifact's bytes, also decoded LZ4
constexpr std::size_t max_hashes_per_list = 4u * 1024 * 1024;    // one hash list or need list
// Hash and need lists travel in batches of at most this many hashes.
constexpr std::size_t hash_batch_size = 1000;

// Decodes an LZ4 payload: a 4-byte little-endian decoded length, then one LZ4 block. The decoded
// length must be at most max_payload_bytes, reachable from a block of this size, and exactly what the
// block yields. SyncError with a text naming the fault.
Result<std::string> decompress(std::string_view payload);

// What a session needs from its transport: one bidirectional byte stream. Failures are SyncError
// carrying the transport's description.
class SyncStreamIo {
 public:
  virtual ~SyncStreamIo() = default;
  // At least one byte and at most buffer.size(), waiting for them; 0 once the peer has finished its
  // direction and every byte was read.
  virtual Result<std::size_t> read_some(std::span<char> buffer) = 0;
  // As read_some, but gives up after `wait` with no byte to read and returns absent. A transport that
  // cannot time out reads as read_some does (never absent).
  virtual Result<std::optional<std::size_t>> read_some_within(std::span<char> buffer,
                                                              std::chrono::milliseconds wait) {
    Result<std::size_t> n = read_some(buffer);
    if (!n) return n.error();
    return std::optional<std::size_t>(*n);
  }
  virtual Status write_all(std::string_view bytes) = 0;
  // As write_all; a transport that can send from the caller's buffer itself may keep it and leave
  // another buffer (or an empty string) in `bytes` for the caller to fill next.
  virtual Status write_swapping(std::string& bytes) { return write_all(bytes); }
  // Writes `last_bytes` and finishes this side's direction, as one step: a peer that reacts to the
  // bytes at once cannot come between them and the end.
  virtual Status finish(std::string_view last_bytes) = 0;
};

// Encoders: each appends one whole message (or a whole list) to `out`.
void encode_hello(std::string& out, std::string_view project_code);
// A message without body: HelloAck, HelloNak, HashEnd, NeedEnd or Done.
void encode_marker(std::string& out, MsgType type);
// `batch_type` HashBatch or NeedBatch: batches of at most hash_batch_size hashes in list order, then
// the matching end message; an empty list is the end message alone.
void encode_hash_list(std::string& out, MsgType batch_type, std::span<const std::string> hashes);
// RawBlob, or RawDeltaBlob when `base_hash` is given. Content longer than a u32 can say is the
// caller's to refuse.
void encode_raw_blob(std::string& out, std::string_view hash, std::optional<std::string_view> base_hash,
                     std::int64_t size, std::string_view content);

// One received artifact message, after its type byte.
struct ArtifactMessage {
  MsgType type = MsgType::RawBlob;  // Artifact, DeltaArtifact, RawBlob or RawDeltaBlob
  std::string hash;
  std::optional<std::string> base_hash;  // DeltaArtifact and RawDeltaBlob
  std::int64_t size = 0;                 // RawBlob and RawDeltaBlob
  std::string data;                      // LZ4 payload, or stored content for the raw kinds
};

// Message-level reading and writing on one stream. Every byte read is added to
// stats.bytes_received as it is consumed; writes are buffered (and counted by the session steps),
// going out when the buffer grows large or on flush(). A failed write makes every later write and
// flush fail with the same error. Not thread-safe; `io` and `stats` must outlive it.
class SyncChannel {
 public:
  SyncChannel(SyncStreamIo& io, SyncStats& stats) : io_(&io), stats_(&stats) {}
  ~SyncChannel();
  SyncChannel(const SyncChannel&) = delete;
  SyncChannel& operator=(const SyncChannel&) = delete;

  // One type byte. SyncError "Unknown msg type: N"; "stream finished early" at the peer's end.
  Result<MsgType> read_type();
  // Bodies, after their type byte was read. Short strings are decoded as UTF-8 with every invalid
  // sequence replaced by U+FFFD.
  Result<std::string> read_hello_body();
  // `type` must be one of the four artifact kinds. Lengths above max_payload_bytes fail with
  // SyncError before anything is read for them.
  Result<ArtifactMessage> read_artifact_body(MsgType type);
  // A batch body: the u32 count, then that many short strings, each handed to `add`. Fails when the
  // count exceeds `room`.
  Status read_batch_body(std::size_t room, const std::function<void(std::string)>& add);

  // While set, a read that finds nothing to read within `grace` runs `before_wait` and then waits on:
  // a receiver holding something it must not keep through a long network wait (an open transaction)
  // lets go of it there. An error from `before_wait` ends the read with that error.
  void set_before_wait(std::chrono::milliseconds grace, std::function<Status()> before_wait) {
    wait_grace_ = grace;
    before_wait_ = std::move(before_wait);
  }

  // Hands back the data buffer of a message that was dealt with, for the next payload to reuse.
  void recycle_payload(std::string buffer);

  Status write(std::string_view bytes);
  // As write; large contents may be sent from `bytes`' own buffer, which is then swapped for another
  // one (perhaps empty) that the caller may fill next.
  Status write_swapping(std::string& bytes);
  Status flush();
  // Sends what is buffered together with the end of this side's direction.
  Status finish();

 private:
  Status fill(std::size_t wanted);  // buffers at least `wanted` bytes
  Result<std::string_view> take(std::size_t n);
  Result<std::string> read_short_string();
  Result<std::string> read_exact_large(std::size_t n);
  Result<std::size_t> read_input(std::span<char> buffer);  // read_some with the before-wait hook

  SyncStreamIo* io_;
  SyncStats* stats_;
  std::string in_;
  std::size_t in_pos_ = 0;
  std::string out_;
  std::string spare_payload_;
  std::optional<ZelkQuarvelError> write_error_;
  std::chrono::milliseconds wait_grace_{0};
  std::function<Status()> before_wait_;
};

// A hash list as received: every hash once, in order of first arrival.
struct HashList {
  std::vector<std::string> order;
  std::unordered_set<std::string> members;
};

// Session steps shared by both roles. Hash and need lists: batches until the end message; a wrong
// message fails with "Unexpected msg in hash exchange: " / "Unexpected msg in need exchange: " + its
// name; more than max_hashes_per_list hashes fail too.
Result<HashList> receive_hashes(SyncChannel& channel);
// In the order received, duplicates kept.
Result<std::vector<std::string>> receive_needs(SyncChannel& channel);
// Writes a whole hash list or need list and adds its bytes to stats.bytes_sent.
Status send_hash_list(SyncChannel& channel, SyncStats& stats, MsgType batch_type,
                      std::span<const std::string> hashes);
// The hashes of `peer` that `local` lacks, in the peer's order.
std::vector<std::string> missing_from(const HashList& peer, const std::unordered_set<std::string>& local);

// Sends every requested artifact in order, then Done. An artifact that cannot be read or written is
// counted in stats.skipped and the rest go on; progress after every 100th and after the last.
// Fails only when Done cannot be written.
Status send_artifacts(SyncChannel& channel, const Database& db, std::span<const std::string> needs,
                      SyncStats& stats, const SyncProgress& progress);
// Stores one received artifact (checking the hash of the content kinds). The raw kinds are stored as
// received; a delta whose base is missing is linked to a phantom of the base.
Status receive_artifact(const Database& db, const ArtifactMessage& message);
// Reads artifacts until Done. Received rows are stored in batches (several rows per transaction,
// committed within about 100 ms, before any wait on the peer longer than a few milliseconds, and at
// the end); on any failure the rows received completely before it are committed and kept. Progress every 100 artifacts: with `expected`
// "  Received {n}/{expected} artifacts ({kb} KB)", without it "  Received {n} artifacts ({kb} KB)".
Status receive_artifacts(SyncChannel& channel, const Database& db, SyncStats& stats,
                         const SyncProgress& progress, std::optional<std::size_t> expected);

}  // namespace zq
