// Helpers shared by the sync session tests: repositories that share a project code, a scripted peer
// that speaks the wire format byte by byte over our QUIC layer, and hand-made LZ4 payloads.
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quic_stream_io.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/artifact/content.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/repository.h"
#include "zelk_quarvel/sync/protocol.h"
#include "zelk_quarvel/sync/quic.h"

namespace zq::sync_testing {

using namespace std::chrono_literals;

// Short enough that a test that goes wrong ends quickly, long enough for a loaded machine.
inline QuicOptions test_options() {
  QuicOptions options;
  options.idle_timeout = 5s;
  return options;
}

// Two repositories under one temporary directory with the same project code: the second is a copy
// of the first, made before anything was committed.
struct RepoPair {
  testing::TempDir dir;
  std::shared_ptr<Repository> a;
  std::shared_ptr<Repository> b;

  RepoPair() {
    Result<std::shared_ptr<Repository>> first = Repository::init(dir / "a.quarvel");
    EXPECT_TRUE(first);
    a = *first;
    std::filesystem::copy_file(dir / "a.quarvel", dir / "b.quarvel");
    Result<std::shared_ptr<Repository>> second = Repository::open_rw(dir / "b.quarvel");
    EXPECT_TRUE(second);
    b = *second;
  }
};

inline std::string commit(const Repository& repo, std::vector<std::pair<std::string, std::string>> files) {
  CommitBuilder builder = repo.commit();
  builder.message("test").author("tester");
  for (auto& [path, content] : files) builder.file(path, content);
  Result<std::string> hash = builder.execute();
  EXPECT_TRUE(hash) << hash.error().display();
  return hash ? *hash : std::string();
}

inline std::set<std::string> hashes_of(const Repository& repo) {
  Result<std::vector<std::string>> all = repo.db().get_all_hashes();
  EXPECT_TRUE(all);
  return all ? std::set<std::string>(all->begin(), all->end()) : std::set<std::string>();
}

// `n` pseudo-random bytes, which compression cannot shrink (a stored row's payload is then as large
// as its content); `seed` must not be 0.
inline std::string noise(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// The full content of an artifact, or the error's display text.
inline std::string content_of(const Repository& repo, std::string_view hash) {
  Result<std::int64_t> rid = repo.db().get_rid_by_hash(hash);
  if (!rid) return rid.error().display();
  Result<std::string> content = get_artifact_content(repo.db(), *rid);
  return content ? *content : content.error().display();
}

// ---- wire bytes

inline std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
inline std::string i64(std::int64_t v) {
  return u32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32)) +
         u32(static_cast<std::uint32_t>(v));
}
inline std::string short_string(std::string_view s) {
  return std::string(1, static_cast<char>(s.size())) + std::string(s);
}
inline std::string type(MsgType t) { return std::string(1, static_cast<char>(t)); }

// An LZ4 payload holding `data` as one run of literals.
inline std::string lz4_of(std::string_view data) {
  std::string block;
  if (data.size() < 15) {
    block.push_back(static_cast<char>(data.size() << 4));
  } else {
    block.push_back(static_cast<char>(0xf0));
    std::size_t rest = data.size() - 15;
    for (; rest >= 255; rest -= 255) block.push_back(static_cast<char>(0xff));
    block.push_back(static_cast<char>(rest));
  }
  block += data;
  auto n = static_cast<std::uint32_t>(data.size());
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 24)};
  return out + block;
}

// One side of a connection driven by a test: raw bytes out, and the peer's messages read back with
// the protocol's own decoders (what the test scripts is what it sends).
class ScriptedPeer {
 public:
  // Client side: connects to `server` and opens the stream.
  static std::unique_ptr<ScriptedPeer> connect(const SocketAddress& server) {
    auto peer = std::unique_ptr<ScriptedPeer>(new ScriptedPeer());
    Result<std::shared_ptr<QuicEndpoint>> endpoint = QuicEndpoint::client(
        server.is_v6() ? SocketAddress::any_v6() : SocketAddress::any_v4(), test_options());
    EXPECT_TRUE(endpoint);
    peer->endpoint_ = *endpoint;
    Result<QuicConnection> conn = peer->endpoint_->connect(server);
    EXPECT_TRUE(conn);
    peer->connection_.emplace(std::move(*conn));
    EXPECT_TRUE(peer->connection_->handshake());
    Result<QuicStream> stream = peer->connection_->open_bidi();
    EXPECT_TRUE(stream);
    peer->attach(std::move(*stream));
    return peer;
  }

  // Server side: a bound endpoint; serve() waits for the client's connection and stream.
  static std::unique_ptr<ScriptedPeer> listen() {
    auto peer = std::unique_ptr<ScriptedPeer>(new ScriptedPeer());
    Result<std::shared_ptr<QuicEndpoint>> endpoint =
        QuicEndpoint::bind_server(*SocketAddress::parse("127.0.0.1:0"), test_options());
    EXPECT_TRUE(endpoint);
    peer->endpoint_ = *endpoint;
    return peer;
  }
  std::string address() const { return endpoint_->local_address().to_string(); }
  bool serve() {
    Result<QuicConnection> conn = endpoint_->accept();
    if (!conn || !conn->handshake()) return false;
    connection_.emplace(std::move(*conn));
    Result<QuicStream> stream = connection_->accept_bidi();
    if (!stream) return false;
    attach(std::move(*stream));
    return true;
  }

  bool send(std::string_view bytes) { return static_cast<bool>(stream_->write_all(bytes)); }
  bool finish() { return static_cast<bool>(stream_->finish()); }
  SyncChannel& in() { return *channel_; }

  // Reads what is left until the peer finishes its direction, or the error's display text.
  std::string rest() {
    std::string out;
    char buffer[4096];
    for (;;) {
      Result<std::size_t> n = stream_->read_some(buffer);
      if (!n) return out + "<" + n.error().display() + ">";
      if (*n == 0) return out;
      out.append(buffer, *n);
    }
  }
  // Skips the peer's artifacts up to and including Done.
  bool skip_artifacts() {
    for (;;) {
      Result<MsgType> t = in().read_type();
      if (!t) return false;
      if (*t == MsgType::Done) return true;
      if (!in().read_artifact_body(*t)) return false;
    }
  }
  void wait_closed() { (void)stream_->wait_closed(std::chrono::steady_clock::now() + 5s); }
  void close() {
    if (connection_) connection_->close();
  }

 private:
  ScriptedPeer() = default;
  void attach(QuicStream stream) {
    stream_.emplace(std::move(stream));
    io_.emplace(*stream_);
    channel_.emplace(*io_, stats_);
  }

  std::shared_ptr<QuicEndpoint> endpoint_;
  std::optional<QuicConnection> connection_;
  std::optional<QuicStream> stream_;
  std::optional<QuicStreamIo> io_;
  SyncStats stats_;
  std::optional<SyncChannel> channel_;
};

}  // namespace zq::sync_testing
