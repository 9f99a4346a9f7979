// Sync messages on the wire and the session steps both roles share. The only file that includes the
// LZ4 library.
#include "zelk_quarvel/sync/protocol.h"

#include <lz4.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "large_buffers.h"
#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/artifact/content.h"
#include "zelk_quarvel/artifact/delta.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/database.h"
#include "zelk_quarvel/repo/sync_store.h"

namespace zq {

namespace {

// Reads from the transport go through a buffer of this size; payloads larger than it are read
// straight into their own buffer, whose bytes are zeroed in steps of payload_growth_bytes as they
// actually arrive.
constexpr std::size_t read_chunk_bytes = 64 * 1024;
constexpr std::size_t payload_growth_bytes = 1024 * 1024;
// Payloads and contents from this size on are read into buffers kept from earlier sessions, when
// there are any.
constexpr std::size_t pooled_bytes = LargeBufferPool::min_buffer_bytes;
// Buffered writes go out once this much has gathered. Bytes of at least direct_write_bytes in one
// write (an artifact's content) go to the transport as they are, after what is buffered, instead of
// being copied through the buffer first.
constexpr std::size_t write_flush_bytes = 256 * 1024;
constexpr std::size_t direct_write_bytes = 64 * 1024;
// A payload buffer handed back after use is kept for the next payload when it holds at most this much,
// so a run of large artifacts reuses one buffer instead of allocating (and faulting in) a new one each.
constexpr std::size_t spare_payload_max_bytes = 8 * 1024 * 1024;
// Artifacts to send are read from the repository in runs of at most this many rows, stopping early
// once this much content is held.
constexpr std::size_t send_read_run_artifacts = 256;
constexpr std::size_t send_read_run_bytes = 1024 * 1024;
// The content buffers of a run that went out are kept for the next run's reads when they hold at most
// this much, so a run of large rows does not allocate (and fault in) fresh memory for every row.
constexpr std::size_t spare_content_max_bytes = 8 * 1024 * 1024;
// No LZ4 block yields more than 255 bytes per input byte, plus its last literals.
constexpr std::uint64_t lz4_max_ratio = 256;
constexpr std::uint64_t lz4_ratio_slack_bytes = 64;

ZelkQuarvelError sync_error(std::string text) { return ZelkQuarvelError::sync_error(std::move(text)); }

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void put_i64(std::string& out, std::int64_t value) {
  auto bits = static_cast<std::uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((bits >> shift) & 0xff));
}

// A length byte and the bytes. Only the low 8 bits of a length fit; a longer text is cut to what the
// length byte says, so the stream stays readable (hashes and project codes are far shorter).
void put_short_string(std::string& out, std::string_view text) {
  auto length = static_cast<std::uint8_t>(text.size() & 0xff);
  out.push_back(static_cast<char>(length));
  out.append(text.substr(0, length));
}

std::uint32_t get_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

std::int64_t get_i64(std::string_view bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return static_cast<std::int64_t>(value);
}

// Bytes as UTF-8 text; every maximal invalid subsequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      // A run of ASCII (a whole hash, as a rule) is copied as it is.
      std::size_t end = i + 1;
      while (end < bytes.size() && static_cast<std::uint8_t>(bytes[end]) < 0x80) ++end;
      out.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xbf;  // range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      length = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      length = 3;
      if (b == 0xe0) low = 0xa0;
      if (b == 0xed) high = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      length = 4;
      if (b == 0xf0) low = 0x90;
      if (b == 0xf4) high = 0x8f;
    }
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      auto next = static_cast<std::uint8_t>(bytes[i + valid]);
      bool fits = valid == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xbf);
      if (!fits) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(replacement);
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return out;
}

bool is_artifact_kind(MsgType type) {
  return type == MsgType::Artifact || type == MsgType::DeltaArtifact || type == MsgType::RawBlob ||
         type == MsgType::RawDeltaBlob;
}

// The header of a RawBlob or RawDeltaBlob: everything before the content.
void encode_raw_blob_header(std::string& out, std::string_view hash,
                            std::optional<std::string_view> base_hash, std::int64_t size,
                            std::size_t content_length) {
  out.push_back(static_cast<char>(base_hash ? MsgType::RawDeltaBlob : MsgType::RawBlob));
  put_short_string(out, hash);
  if (base_hash) put_short_string(out, *base_hash);
  put_i64(out, size);
  put_u32(out, static_cast<std::uint32_t>(content_length));
}

// The content named by `hash` must hash to it: SHA-1 for 40 characters, SHA3-256 otherwise.
Status check_hash(std::string_view hash, std::string_view content) {
  std::string computed = hash.size() == 40 ? sha1_hex(content) : sha3_256_hex(content);
  if (computed != hash)
    return sync_error("Hash mismatch: expected " + std::string(hash) + " got " + computed);
  return {};
}

Status store_full_content(SyncStoreBatch& batch, std::string_view hash, std::string_view content) {
  if (Status checked = check_hash(hash, content); !checked) return checked;
  Result<std::string> encoded = compress(content);
  if (!encoded) return encoded.error();
  Result<std::int64_t> rid =
      batch.store(*encoded, hash, static_cast<std::int64_t>(content.size()), std::nullopt);
  if (!rid) return rid.error();
  return {};
}

// Applying a delta allocates as many bytes as its header declares, and copies from the base let a
// delta of a few kilobytes declare gigabytes: a declared length above what one artifact may hold
// ends the session before anything is built. A header that does not parse is apply_delta's to report.
Status check_delta_output(std::string_view hash, std::string_view delta) {
  std::size_t pos = 0;
  Result<std::uint32_t> declared = decode_int(delta, pos);
  if (declared && *declared > max_payload_bytes) {
    return sync_error("DeltaArtifact " + std::string(hash) + " declares " + std::to_string(*declared) +
                      " bytes, more than the limit of " + std::to_string(max_payload_bytes));
  }
  return {};
}

// Stores one received artifact through `batch` (lookups of a delta's base see its pending rows).
Status receive_into(SyncStoreBatch& batch, const Database& db, const ArtifactMessage& message) {
  switch (message.type) {
    case MsgType::Artifact: {
      Result<std::string> content = decompress(message.data);
      if (!content) return content.error();
      return store_full_content(batch, message.hash, *content);
    }
    case MsgType::DeltaArtifact: {
      Result<std::string> delta = decompress(message.data);
      if (!delta) return delta.error();
      Result<std::int64_t> base_rid = db.get_rid_by_hash(*message.base_hash);
      if (!base_rid) return base_rid.error();
      Result<std::string> base = get_artifact_content(db, *base_rid);
      if (!base) return base.error();
      if (Status bounded = check_delta_output(message.hash, *delta); !bounded) return bounded;
      Result<std::string> content = apply_delta(*base, *delta);
      if (!content) return content.error();
      return store_full_content(batch, message.hash, *content);
    }
    case MsgType::RawBlob:
    case MsgType::RawDeltaBlob: {
      std::optional<std::string_view> base;
      if (message.base_hash) base = *message.base_hash;
      Result<std::int64_t> rid = batch.store(message.data, message.hash, message.size, base);
      if (!rid) return rid.error();
      return {};
    }
    default: return sync_error("Expected artifact, got " + std::string(msg_type_name(message.type)));
  }
}

// How long a receiver waits for the peer's next bytes before it commits what it holds.
constexpr std::chrono::milliseconds commit_before_wait_grace_ms{5};
// A receiving session commits its rows once its transaction is this old (or before a wait, or at the
// end). Each commit journals again every index page the next rows touch and waits for the disk, so the
// row bound is set where the age bound comes first at full speed; it only caps the transaction's size.
constexpr SyncStoreBatch::Limits receive_batch_limits{5000, std::chrono::milliseconds{100}};

}  // namespace

std::string_view msg_type_name(MsgType type) {
  switch (type) {
    case MsgType::Hello: return "Hello";
    case MsgType::HelloAck: return "HelloAck";
    case MsgType::HelloNak: return "HelloNak";
    case MsgType::HashBatch: return "HashBatch";
    case MsgType::HashEnd: return "HashEnd";
    case MsgType::NeedBatch: return "NeedBatch";
    case MsgType::NeedEnd: return "NeedEnd";
    case MsgType::Artifact: return "Artifact";
    case MsgType::DeltaArtifact: return "DeltaArtifact";
    case MsgType::Done: return "Done";
    case MsgType::RawBlob: return "RawBlob";
    case MsgType::RawDeltaBlob: return "RawDeltaBlob";
  }
  return "Unknown";
}

Result<MsgType> msg_type_from_byte(std::uint8_t byte) {
  if (byte < 1 || byte > 12) return sync_error("Unknown msg type: " + std::to_string(byte));
  return static_cast<MsgType>(byte);
}

void default_progress(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

Result<std::string> decompress(std::string_view payload) {
  if (payload.size() < 4) {
    return sync_error("lz4 payload of " + std::to_string(payload.size()) +
                      " bytes lacks its 4-byte size prefix");
  }
  std::uint32_t announced = 0;
  for (int i = 3; i >= 0; --i) announced = (announced << 8) | static_cast<std::uint8_t>(payload[i]);
  std::string_view block = payload.substr(4);
  if (announced > max_payload_bytes) {
    return sync_error("lz4 payload announces " + std::to_string(announced) +
                      " bytes, more than the limit of " + std::to_string(max_payload_bytes));
  }
  if (announced > block.size() * lz4_max_ratio + lz4_ratio_slack_bytes || block.size() > INT_MAX) {
    return sync_error("lz4 payload announces " + std::to_string(announced) + " bytes from a block of " +
                      std::to_string(block.size()) + " bytes");
  }
  std::string out(announced, '\0');
  int decoded = LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()),
                                    static_cast<int>(announced));
  if (decoded < 0) {
    return sync_error("lz4 block does not decode into " + std::to_string(announced) +
                      " bytes: stopped at block byte " + std::to_string(-(decoded + 1)));
  }
  if (static_cast<std::uint32_t>(decoded) != announced) {
    return sync_error("lz4 block decodes to " + std::to_string(decoded) + " bytes, its prefix announces " +
                      std::to_string(announced));
  }
  return out;
}

void encode_hello(std::string& out, std::string_view project_code) {
  out.push_back(static_cast<char>(MsgType::Hello));
  put_short_string(out, project_code);
}

void encode_marker(std::string& out, MsgType type) { out.push_back(static_cast<char>(type)); }

void encode_hash_list(std::string& out, MsgType batch_type, std::span<const std::string> hashes) {
  for (std::size_t start = 0; start < hashes.size(); start += hash_batch_size) {
    std::size_t count = std::min(hash_batch_size, hashes.size() - start);
    out.push_back(static_cast<char>(batch_type));
    put_u32(out, static_cast<std::uint32_t>(count));
    for (std::size_t i = start; i < start + count; ++i) put_short_string(out, hashes[i]);
  }
  encode_marker(out, batch_type == MsgType::HashBatch ? MsgType::HashEnd : MsgType::NeedEnd);
}

void encode_raw_blob(std::string& out, std::string_view hash, std::optional<std::string_view> base_hash,
                     std::int64_t size, std::string_view content) {
  encode_raw_blob_header(out, hash, base_hash, size, content.size());
  out.append(content);
}

// ---------------------------------------------------------------------------------------------------
// SyncChannel

// The spare payload buffer serves the next session.
SyncChannel::~SyncChannel() { large_buffers().keep(std::move(spare_payload_)); }

Status SyncChannel::fill(std::size_t wanted) {
  while (in_.size() - in_pos_ < wanted) {
    if (in_pos_ > 0) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
    std::size_t old_size = in_.size();
    in_.resize(old_size + read_chunk_bytes);
    Result<std::size_t> n = read_input(std::span<char>(in_.data() + old_size, read_chunk_bytes));
    in_.resize(old_size + (n ? *n : 0));
    if (!n) return n.error();
    if (*n == 0) return sync_error("stream finished early");
  }
  return {};
}

Result<std::string_view> SyncChannel::take(std::size_t n) {
  if (Status filled = fill(n); !filled) return filled.error();
  std::string_view bytes(in_.data() + in_pos_, n);
  in_pos_ += n;
  stats_->bytes_received += n;
  return bytes;
}

Result<std::string> SyncChannel::read_short_string() {
  Result<std::string_view> length = take(1);
  if (!length) return length.error();
  Result<std::string_view> bytes = take(static_cast<std::uint8_t>((*length)[0]));
  if (!bytes) return bytes.error();
  return lossy_utf8(*bytes);
}

Result<std::size_t> SyncChannel::read_input(std::span<char> buffer) {
  if (before_wait_) {
    Result<std::optional<std::size_t>> quick = io_->read_some_within(buffer, wait_grace_);
    if (!quick) return quick.error();
    if (*quick) return **quick;
    if (Status let_go = before_wait_(); !let_go) return let_go.error();
  }
  return io_->read_some(buffer);
}

Result<std::string> SyncChannel::read_exact_large(std::size_t n) {
  std::string out = std::move(spare_payload_);
  spare_payload_ = std::string();
  if (out.capacity() < pooled_bytes && n >= pooled_bytes) out = large_buffers().take();
  // A reused buffer keeps its length (up to `n`): the reads overwrite its old bytes, so only what it
  // grows by is zeroed.
  if (out.size() > n) out.resize(n);
  // A fresh buffer is given the whole length at once (up to the largest kept for reuse): growing it
  // in steps moved the bytes read so far to a new block at each step (a 1 MiB payload and a few bytes
  // took a 2 MiB block and a copy of its first MiB). Pages are still touched only as bytes arrive.
  if (out.size() == 0) out.reserve(std::min<std::size_t>(n, spare_payload_max_bytes));
  std::size_t buffered = std::min(n, in_.size() - in_pos_);
  if (out.size() < buffered) out.resize(buffered);
  std::memcpy(out.data(), in_.data() + in_pos_, buffered);
  in_pos_ += buffered;
  stats_->bytes_received += buffered;
  // The string grows a step ahead of the bytes read into it (`filled`), so each byte is zeroed at
  // most once, however few bytes a read brings.
  std::size_t filled = buffered;
  while (filled < n) {
    if (filled == out.size()) out.resize(filled + std::min(n - filled, payload_growth_bytes));
    Result<std::size_t> got = read_input(std::span<char>(out.data() + filled, out.size() - filled));
    if (!got) return got.error();
    if (*got == 0) return sync_error("stream finished early");
    filled += *got;
    stats_->bytes_received += *got;
  }
  return out;
}

Result<MsgType> SyncChannel::read_type() {
  Result<std::string_view> byte = take(1);
  if (!byte) return byte.error();
  return msg_type_from_byte(static_cast<std::uint8_t>((*byte)[0]));
}

Result<std::string> SyncChannel::read_hello_body() { return read_short_string(); }

Result<ArtifactMessage> SyncChannel::read_artifact_body(MsgType type) {
  ArtifactMessage message;
  message.type = type;
  Result<std::string> hash = read_short_string();
  if (!hash) return hash.error();
  message.hash = std::move(*hash);
  if (type == MsgType::DeltaArtifact || type == MsgType::RawDeltaBlob) {
    Result<std::string> base = read_short_string();
    if (!base) return base.error();
    message.base_hash = std::move(*base);
  }
  if (type == MsgType::RawBlob || type == MsgType::RawDeltaBlob) {
    Result<std::string_view> size = take(8);
    if (!size) return size.error();
    message.size = get_i64(*size);
  }
  Result<std::string_view> length_bytes = take(4);
  if (!length_bytes) return length_bytes.error();
  std::uint32_t length = get_u32(*length_bytes);
  if (length > max_payload_bytes) {
    return sync_error(std::string(msg_type_name(type)) + " " + message.hash + " announces " +
                      std::to_string(length) + " bytes, more than the limit of " +
                      std::to_string(max_payload_bytes));
  }
  Result<std::string> data = read_exact_large(length);
  if (!data) return data.error();
  message.data = std::move(*data);
  return message;
}

Status SyncChannel::read_batch_body(std::size_t room, const std::function<void(std::string)>& add) {
  Result<std::string_view> count_bytes = take(4);
  if (!count_bytes) return count_bytes.error();
  std::uint32_t count = get_u32(*count_bytes);
  if (count > room) {
    return sync_error("batch of " + std::to_string(count) + " hashes exceeds the limit of " +
                      std::to_string(max_hashes_per_list) + " hashes per list");
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    Result<std::string> hash = read_short_string();
    if (!hash) return hash.error();
    add(std::move(*hash));
  }
  return {};
}

void SyncChannel::recycle_payload(std::string buffer) {
  if (buffer.capacity() <= spare_payload_max_bytes && buffer.capacity() > spare_payload_.capacity())
    std::swap(spare_payload_, buffer);
  large_buffers().keep(std::move(buffer));
}

Status SyncChannel::write(std::string_view bytes) {
  if (write_error_) return *write_error_;
  if (bytes.size() >= direct_write_bytes) {
    if (Status flushed = flush(); !flushed) return flushed;
    Status written = io_->write_all(bytes);
    if (!written) write_error_ = written.error();
    return written;
  }
  out_.append(bytes);
  if (out_.size() >= write_flush_bytes) return flush();
  return {};
}

Status SyncChannel::write_swapping(std::string& bytes) {
  if (bytes.size() < direct_write_bytes) return write(bytes);
  if (write_error_) return *write_error_;
  if (Status flushed = flush(); !flushed) return flushed;
  Status written = io_->write_swapping(bytes);
  if (!written) write_error_ = written.error();
  return written;
}

Status SyncChannel::flush() {
  if (write_error_) return *write_error_;
  if (out_.empty()) return {};
  Status written = io_->write_all(out_);
  out_.clear();
  if (!written) write_error_ = written.error();
  return written;
}

Status SyncChannel::finish() {
  if (write_error_) return *write_error_;
  Status finished = io_->finish(out_);
  out_.clear();
  if (!finished) write_error_ = finished.error();
  return finished;
}

// ---------------------------------------------------------------------------------------------------
// Session steps

Result<HashList> receive_hashes(SyncChannel& channel) {
  HashList list;
  for (;;) {
    Result<MsgType> type = channel.read_type();
    if (!type) return type.error();
    if (*type == MsgType::HashEnd) return list;
    if (*type != MsgType::HashBatch) {
      return sync_error("Unexpected msg in hash exchange: " + std::string(msg_type_name(*type)));
    }
    Status read = channel.read_batch_body(max_hashes_per_list - list.order.size(), [&](std::string hash) {
      if (list.members.insert(hash).second) list.order.push_back(std::move(hash));
    });
    if (!read) return read.error();
  }
}

Result<std::vector<std::string>> receive_needs(SyncChannel& channel) {
  std::vector<std::string> needs;
  for (;;) {
    Result<MsgType> type = channel.read_type();
    if (!type) return type.error();
    if (*type == MsgType::NeedEnd) return needs;
    if (*type != MsgType::NeedBatch) {
      return sync_error("Unexpected msg in need exchange: " + std::string(msg_type_name(*type)));
    }
    Status read = channel.read_batch_body(max_hashes_per_list - needs.size(),
                                          [&](std::string hash) { needs.push_back(std::move(hash)); });
    if (!read) return read.error();
  }
}

Status send_hash_list(SyncChannel& channel, SyncStats& stats, MsgType batch_type,
                      std::span<const std::string> hashes) {
  // One batch at a time, so a long list never sits in memory a second time.
  std::string bytes;
  for (std::size_t start = 0; start < hashes.size(); start += hash_batch_size) {
    std::size_t count = std::min(hash_batch_size, hashes.size() - start);
    bytes.clear();
    bytes.push_back(static_cast<char>(batch_type));
    put_u32(bytes, static_cast<std::uint32_t>(count));
    for (std::size_t i = start; i < start + count; ++i) put_short_string(bytes, hashes[i]);
    if (Status written = channel.write(bytes); !written) return written;
    stats.bytes_sent += bytes.size();
  }
  bytes.clear();
  encode_marker(bytes, batch_type == MsgType::HashBatch ? MsgType::HashEnd : MsgType::NeedEnd);
  if (Status written = channel.write(bytes); !written) return written;
  stats.bytes_sent += bytes.size();
  return {};
}

std::vector<std::string> missing_from(const HashList& peer, const std::unordered_set<std::string>& local) {
  std::vector<std::string> missing;
  for (const std::string& hash : peer.order) {
    if (!local.contains(hash)) missing.push_back(hash);
  }
  return missing;
}

Status send_artifacts(SyncChannel& channel, const Database& db, std::span<const std::string> needs,
                      SyncStats& stats, const SyncProgress& progress) {
  std::string header;
  std::vector<Result<Database::SyncBlob>> blobs;
  std::vector<std::string> spare_contents;
  // Whatever way the run ends, its spare buffers serve the next session.
  struct KeepSpares {
    std::vector<std::string>& buffers;
    ~KeepSpares() {
      for (std::string& buffer : buffers) large_buffers().keep(std::move(buffer));
    }
  } keep_spares{spare_contents};
  for (std::size_t start = 0; start < needs.size(); start += blobs.size()) {
    // A run of rows is read inside one read transaction, so the database's file lock is taken once
    // per run instead of once per statement. The run is read completely before any of it is written:
    // the connection (on a read-write handle, the only one) is never held while the peer is slow.
    blobs.clear();
    {
      ReadSession session;
      db.begin_read_session(session);
      std::size_t bytes = 0;
      while (start + blobs.size() < needs.size() && blobs.size() < send_read_run_artifacts &&
             bytes < send_read_run_bytes) {
        std::string buffer;
        if (!spare_contents.empty()) {
          buffer = std::move(spare_contents.back());
          spare_contents.pop_back();
        }
        blobs.push_back(db.get_blob_for_sync(needs[start + blobs.size()], std::move(buffer)));
        if (blobs.back()) bytes += blobs.back()->content.size();
      }
    }
    for (std::size_t k = 0; k < blobs.size(); ++k) {
      const std::string& hash = needs[start + k];
      Result<Database::SyncBlob>& blob = blobs[k];
      bool sent = false;
      // Larger content would be refused by a peer like us, ending its session; leaving it out keeps
      // every other artifact flowing.
      if (blob && blob->content.size() <= max_payload_bytes) {
        header.clear();
        std::optional<std::string_view> base;
        if (blob->base_hash) base = *blob->base_hash;
        encode_raw_blob_header(header, hash, base, blob->size, blob->content.size());
        const std::size_t content_bytes = blob->content.size();
        // A large content goes out from its own buffer; another comes back for the next run's reads.
        if (channel.write(header) && channel.write_swapping(blob->content)) {
          ++stats.artifacts_sent;
          stats.bytes_sent += header.size() + content_bytes;
          sent = true;
          // The stream had no buffer to give back yet: one kept from an earlier session, if any.
          if (blob->content.capacity() < pooled_bytes && content_bytes >= pooled_bytes)
            blob->content = large_buffers().take();
        }
      }
      // The content is on its way (or dropped): the run need not keep it, the next run's reads may.
      if (blob) {
        if (blob->content.capacity() > 0 && blob->content.capacity() <= spare_content_max_bytes)
          spare_contents.push_back(std::move(blob->content));
        std::string().swap(blob->content);
      }
      if (!sent) ++stats.skipped;
      std::size_t done = start + k + 1;
      if (done % 100 == 0 || done == needs.size()) {
        progress("  Sent " + std::to_string(stats.artifacts_sent + stats.skipped) + "/" +
                 std::to_string(needs.size()) + " artifacts (" + std::to_string(stats.skipped) +
                 " skipped, " + std::to_string(stats.bytes_sent / 1024) + " KB)");
      }
    }
  }
  std::string done;
  encode_marker(done, MsgType::Done);
  if (Status written = channel.write(done); !written) return written;
  stats.bytes_sent += done.size();
  return channel.flush();
}

Status receive_artifact(const Database& db, const ArtifactMessage& message) {
  SyncStoreBatch batch(db);
  if (Status stored = receive_into(batch, db, message); !stored) {
    (void)batch.commit();  // nothing of the failed row is pending
    return stored;
  }
  return batch.commit();
}

namespace {

// Stores received artifacts through a batch on a thread of its own, in the order they were read, so
// the session's thread goes on reading (and its transport on receiving) while rows are written and
// committed. Every call but the constructor is the session thread's. After the first failure nothing
// more is stored: what was queued behind it is dropped, and the failure is what push, commit_now and
// finish report from then on.
class ReceiveWorker {
 public:
  ReceiveWorker(const Database& db, SyncStoreBatch::Limits limits)
      : db_(&db), batch_(db, limits), thread_([this] { run(); }) {}
  ~ReceiveWorker() { (void)finish(); }
  ReceiveWorker(const ReceiveWorker&) = delete;
  ReceiveWorker& operator=(const ReceiveWorker&) = delete;

  // Queues one message. Messages go to the worker in groups (a group is handed over once it holds
  // group_max_messages or group_max_bytes, and before a commit or the end), so a run of small
  // artifacts does not wake the worker for each; handing over waits while the queue holds
  // queue_max_bytes or more, and gives the channel back the buffers of stored messages.
  Status push(ArtifactMessage message, SyncChannel& channel) {
    group_bytes_ += message.data.size();
    group_.push_back(std::move(message));
    if (group_.size() < group_max_messages && group_bytes_ < group_max_bytes) return {};
    return hand_over(&channel);
  }

  // Stores everything received so far and commits it, waiting until that is done; the first failure
  // of the worker, if any. Called before the session waits on its peer, so that the write lock is not
  // held through the wait and a failure ends the session instead of the peer's silence.
  Status commit_now() {
    if (Status handed = hand_over(nullptr); !handed) return handed;
    std::unique_lock<std::mutex> lock(mutex_);
    if (failure_) return *failure_;
    commit_asked_ = true;
    work_.notify_one();
    room_.wait(lock, [this] { return (queue_.empty() && !commit_asked_ && !busy_) || failure_; });
    if (failure_) return *failure_;
    return {};
  }

  // Messages stored; final once finish() has returned.
  std::size_t stored() const { return stored_; }

  // Stores what is queued, commits and stops the thread. The first failure of the worker, else the
  // commit's.
  Status finish() {
    if (!thread_.joinable()) return result_;
    (void)hand_over(nullptr);  // a failure is the result below
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finishing_ = true;
    }
    work_.notify_one();
    thread_.join();
    for (std::string& buffer : done_buffers_) large_buffers().keep(std::move(buffer));
    done_buffers_.clear();
    return result_;
  }

 private:
  static constexpr std::size_t queue_max_bytes = 8 * 1024 * 1024;
  static constexpr std::size_t group_max_messages = 64;
  static constexpr std::size_t group_max_bytes = 256 * 1024;

  // Moves the group to the queue (the failure so far instead, dropping the group); buffers of stored
  // messages go back to `channel` when one is given.
  Status hand_over(SyncChannel* channel) {
    if (group_.empty() && !channel) return {};
    std::vector<std::string> done;
    Status status;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [this] { return queued_bytes_ < queue_max_bytes || failure_; });
      if (channel) done.swap(done_buffers_);
      if (failure_) {
        status = *failure_;
      } else {
        queued_bytes_ += group_bytes_;
        for (ArtifactMessage& message : group_) queue_.push_back(std::move(message));
      }
    }
    group_.clear();
    group_bytes_ = 0;
    work_.notify_one();
    if (channel) {
      for (std::string& buffer : done) channel->recycle_payload(std::move(buffer));
    }
    return status;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return !queue_.empty() || commit_asked_ || finishing_; });
      if (!queue_.empty()) {
        ArtifactMessage message = std::move(queue_.front());
        queue_.pop_front();
        const bool failed = failure_.has_value();
        busy_ = true;
        lock.unlock();
        Status stored = failed ? Status() : receive_into(batch_, *db_, message);
        lock.lock();
        queued_bytes_ -= message.data.size();
        if (!stored && !failure_) failure_ = stored.error();
        if (stored && !failed) ++stored_;
        done_buffers_.push_back(std::move(message.data));
        busy_ = false;
        room_.notify_one();
        continue;
      }
      if (commit_asked_) {
        busy_ = true;
        lock.unlock();
        Status committed = batch_.commit();
        lock.lock();
        if (!committed && !failure_) failure_ = committed.error();
        commit_asked_ = false;
        busy_ = false;
        room_.notify_one();
        continue;
      }
      // Finishing with nothing queued: whatever ended the session, the rows stored are kept.
      lock.unlock();
      Status committed = batch_.commit();
      lock.lock();
      if (failure_) {
        result_ = *failure_;
      } else {
        result_ = committed;
      }
      return;
    }
  }

  const Database* db_;
  SyncStoreBatch batch_;  // the worker thread's alone
  std::mutex mutex_;
  std::condition_variable work_;  // something queued, a commit asked for, or finishing
  std::condition_variable room_;  // a message stored or a commit made
  std::deque<ArtifactMessage> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t stored_ = 0;
  std::vector<ArtifactMessage> group_;  // the session thread's alone
  std::size_t group_bytes_ = 0;
  std::vector<std::string> done_buffers_;
  std::optional<ZelkQuarvelError> failure_;
  bool commit_asked_ = false;
  bool busy_ = false;  // a message or a commit under way outside the lock
  bool finishing_ = false;
  Status result_;  // set by the thread before it ends
  std::thread thread_;  // last: started once everything above exists
};

// Artifacts whose payload is at least this large are stored by a worker thread (see ReceiveWorker),
// and so is everything after the first of them; until then the session's thread stores them itself,
// as handing small artifacts over costs more than it saves.
constexpr std::size_t worker_payload_bytes = 256 * 1024;

// Where the received artifacts of one session go: first a batch of the session's thread, then, from
// the first large artifact on, a worker.
struct ReceiveTarget {
  ReceiveTarget(const Database& repository, SyncStats& session_stats)
      : db(&repository), stats(&session_stats), received_before(session_stats.artifacts_received) {}

  // Stores `message` or queues it for the worker; `stats` counts it as received once it is one or the
  // other.
  Status take(ArtifactMessage message, SyncChannel& channel) {
    if (!worker && message.data.size() >= worker_payload_bytes) {
      // The batch's transaction belongs to this thread: what it holds is committed before the worker
      // opens its own.
      if (Status committed = batch.commit(); !committed) return committed;
      worker.emplace(*db, receive_batch_limits);
      stored_here = stats->artifacts_received - received_before;
    }
    if (worker) {
      if (Status queued = worker->push(std::move(message), channel); !queued) return queued;
    } else {
      if (Status stored = receive_into(batch, *db, message); !stored) return stored;
      channel.recycle_payload(std::move(message.data));
    }
    ++stats->artifacts_received;
    return {};
  }

  // Before a wait on the peer: everything received is stored and committed.
  Status commit_now() { return worker ? worker->commit_now() : batch.commit(); }

  // Stores and commits what is left. Only what was stored counts as received, not what the worker
  // dropped behind a failure.
  Status finish() {
    Status committed = batch.commit();
    if (!worker) return committed;
    Status stored = worker->finish();
    stats->artifacts_received = received_before + stored_here + worker->stored();
    return stored;
  }

  const Database* db;
  SyncStats* stats;
  std::size_t received_before;
  std::size_t stored_here = 0;  // by this thread, before the worker came
  SyncStoreBatch batch{*db, receive_batch_limits};
  std::optional<ReceiveWorker> worker;
};

// The receiving loop: artifacts until Done, each handed to `target`.
Status receive_artifacts_into(SyncChannel& channel, ReceiveTarget& target, SyncStats& stats,
                              const SyncProgress& progress, std::optional<std::size_t> expected) {
  for (;;) {
    Result<MsgType> type = channel.read_type();
    if (!type) return type.error();
    if (*type == MsgType::Done) return {};
    if (!is_artifact_kind(*type)) {
      return sync_error("Expected artifact, got " + std::string(msg_type_name(*type)));
    }
    Result<ArtifactMessage> message = channel.read_artifact_body(*type);
    if (!message) return message.error();
    if (Status taken = target.take(std::move(*message), channel); !taken) return taken;
    if (stats.artifacts_received % 100 == 0) {
      std::string count = std::to_string(stats.artifacts_received);
      if (expected) count += "/" + std::to_string(*expected);
      progress("  Received " + count + " artifacts (" + std::to_string(stats.bytes_received / 1024) + " KB)");
    }
  }
}

}  // namespace

Status receive_artifacts(SyncChannel& channel, const Database& db, SyncStats& stats,
                         const SyncProgress& progress, std::optional<std::size_t> expected) {
  ReceiveTarget target(db, stats);
  // The batch's transaction holds the repository's write lock, which keeps every other user of the
  // repository waiting: it is committed before any wait on the peer that lasts more than a moment.
  channel.set_before_wait(commit_before_wait_grace_ms, [&target] { return target.commit_now(); });
  Status received = receive_artifacts_into(channel, target, stats, progress, expected);
  channel.set_before_wait(std::chrono::milliseconds{0}, nullptr);
  // Whatever ended the loop, the rows received completely are kept.
  Status stored = target.finish();
  if (!received) return received;
  return stored;
}

}  // namespace zq
