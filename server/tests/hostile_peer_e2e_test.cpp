// End-to-end tests of the running server's sync listeners against hostile peers, played over our own
// QUIC layer: peers that announce absurd counts and lengths, send garbage, go silent mid-message, or
// leave in the middle of an artifact. After each, the process is still up, its resident memory has
// stayed within a fixed bound of where it started, and ordinary synchronisations move artifacts both
// ways, including one that was queued behind a silent peer and one through the other listener while
// the silent peer was still connected.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "harness.h"
#include "json.h"
#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/artifact/content.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/database.h"
#include "zelk_quarvel/repo/repository.h"
#include "zelk_quarvel/sync/client.h"
#include "zelk_quarvel/sync/protocol.h"
#include "zelk_quarvel/sync/quic.h"

namespace zq::server::testing {
namespace {

namespace fs = std::filesystem;
using HashSet = std::set<std::string>;
using Clock = std::chrono::steady_clock;

// How much the server's peak resident memory may grow over a whole test. Every hostile message in
// these tests announces far more than this, so a receiver that believed one would cross it.
constexpr std::int64_t max_growth_kib = 64 * 1024;
constexpr std::uint32_t mib = 1024 * 1024;

// ---- wire bytes, written out by hand so a test sends exactly what it means to

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string i64(std::int64_t v) {
  auto bits = static_cast<std::uint64_t>(v);
  return u32(static_cast<std::uint32_t>(bits >> 32)) + u32(static_cast<std::uint32_t>(bits));
}
std::string short_string(std::string_view s) {
  return std::string(1, static_cast<char>(s.size())) + std::string(s);
}
std::string type(MsgType t) { return std::string(1, static_cast<char>(t)); }

std::string raw_blob(std::string_view hash, std::int64_t size, std::string_view stored) {
  return type(MsgType::RawBlob) + short_string(hash) + i64(size) +
         u32(static_cast<std::uint32_t>(stored.size())) + std::string(stored);
}

// An LZ4 payload (little-endian decoded length, then one block) holding `data` as plain literals.
std::string lz4_literals(std::string_view data) {
  std::string block;
  if (data.size() < 15) {
    block.push_back(static_cast<char>(data.size() << 4));
  } else {
    block.push_back(static_cast<char>(0xf0));
    std::size_t rest = data.size() - 15;
    for (; rest >= 255; rest -= 255) block.push_back(static_cast<char>(0xff));
    block.push_back(static_cast<char>(rest));
  }
  block.append(data);
  auto n = static_cast<std::uint32_t>(data.size());
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)} +
         block;
}

// A delta integer: base-64 digits, most significant first.
std::string delta_int(std::uint32_t value) {
  static constexpr std::string_view digits =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 63]);
    value >>= 6;
  } while (value != 0);
  return out;
}

// A delta of a few kilobytes that builds `copies` whole copies of a `source_size`-byte source.
std::string copying_delta(std::uint32_t source_size, std::uint32_t copies) {
  std::string delta = delta_int(source_size * copies) + "\n";
  for (std::uint32_t i = 0; i < copies; ++i) delta += delta_int(source_size) + "@0,";
  return delta + "0;";
}

// ---- the server process seen from outside

// A "kB" field of /proc/<pid>/status ("VmRSS", "VmHWM"); -1 when it cannot be read.
std::int64_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Still running: neither exited nor killed (looked at without reaping it).
bool running(pid_t pid) {
  siginfo_t info{};
  return pid > 0 && ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Every address after "[Server] QUIC sync listener bound on ", in log order.
std::vector<std::string> bound_addresses(const std::string& log) {
  static constexpr std::string_view marker = "[Server] QUIC sync listener bound on ";
  std::vector<std::string> out;
  for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    std::size_t from = at + marker.size();
    out.push_back(log.substr(from, log.find('\n', from) - from));
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

HashSet minus(const HashSet& a, const HashSet& b) {
  HashSet out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// ---- a hostile peer: our QUIC client endpoint, driven byte by byte

class HostilePeer {
 public:
  // Connects to `address` and completes the handshake; opens no stream. Its idle timeout is long, so
  // the server's own limits are what end a silent connection.
  static std::unique_ptr<HostilePeer> connect(const std::string& address) {
    Result<SocketAddress> remote = SocketAddress::parse(address);
    EXPECT_TRUE(remote);
    if (!remote) return nullptr;
    QuicOptions options;
    options.idle_timeout = std::chrono::minutes(2);
    Result<std::shared_ptr<QuicEndpoint>> endpoint = QuicEndpoint::client(SocketAddress::any_v4(), options);
    EXPECT_TRUE(endpoint);
    if (!endpoint) return nullptr;
    auto peer = std::unique_ptr<HostilePeer>(new HostilePeer());
    peer->endpoint_ = *endpoint;
    Result<QuicConnection> connection = peer->endpoint_->connect(*remote);
    EXPECT_TRUE(connection);
    if (!connection) return nullptr;
    peer->connection_.emplace(std::move(*connection));
    Status shaken = peer->connection_->handshake();
    EXPECT_TRUE(shaken) << shaken.error().display();
    if (!shaken) return nullptr;
    return peer;
  }

  // Opens the stream; the server sees it with its first byte.
  bool open() {
    Result<QuicStream> stream = connection_->open_bidi();
    if (!stream) return false;
    stream_.emplace(std::move(*stream));
    return true;
  }
  bool send(std::string_view bytes) { return stream_ && stream_->write_all(bytes); }
  bool finish() { return stream_ && stream_->finish(); }
  // Application code 0 closes without error.
  void close(std::uint64_t code = 0, std::string_view reason = {}) { connection_->close(code, reason); }

 private:
  HostilePeer() = default;
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::optional<QuicConnection> connection_;
  std::optional<QuicStream> stream_;
};

// How a hostile peer's part ends.
enum class Ending {
  ServerEnds,     // the server refuses what it read and ends the session by itself
  Finish,         // the peer ends its direction of the stream
  Close,          // the peer closes the connection without error
  CloseWithCode,  // the peer closes the connection with application error 7, "gone"
};

void end_peer(HostilePeer& peer, Ending ending) {
  switch (ending) {
    case Ending::ServerEnds: break;
    case Ending::Finish: EXPECT_TRUE(peer.finish()); break;
    case Ending::Close: peer.close(); break;
    case Ending::CloseWithCode: peer.close(7, "gone"); break;
  }
}

// ---- fixture: one server with two listeners, a shared repository, and a local copy in this process

class HostilePeerE2eTest : public ::testing::Test {
 protected:
  // A synchronisation started now, checked later.
  struct PendingSync {
    HashSet local_before;
    HashSet remote_before;
    std::future<Result<SyncStats>> outcome;
  };

  void SetUp() override {
    {
      Result<std::shared_ptr<Repository>> seed = Repository::init(dir_.path() / "seed.quarvel");
      ASSERT_TRUE(seed) << seed.error().display();
      Result<std::string> code = (*seed)->project_code();
      ASSERT_TRUE(code);
      code_ = *code;
      Result<std::string> first =
          (*seed)->commit().message("shared start").author("seed").file("README.md", "shared\n").execute();
      ASSERT_TRUE(first) << first.error().display();
    }
    ServerProcess::Options options;
    options.extra_args = {"--sync-listen", "127.0.0.1:0", "--sync-listen", "127.0.0.1:0"};
    std::string why;
    server_ = ServerProcess::start(options, &why);
    ASSERT_NE(server_, nullptr) << why;
    // Both listeners log their line before the socket is served.
    const std::vector<std::string> listeners = bound_addresses(server_->stderr_text());
    ASSERT_EQ(listeners.size(), 2u) << server_->stderr_text();
    hostile_listener_ = listeners[0];
    other_listener_ = listeners[1];

    remote_db_ = server_->root() / "shared" / "db.quarvel";
    fs::create_directories(remote_db_.parent_path());
    fs::copy_file(dir_.path() / "seed.quarvel", remote_db_);
    ASSERT_TRUE(rpc("server.registerRepository",
                    Json{{"path", remote_db_.string()}, {"name", "shared"}, {"read_write", true}})
                    .contains("result"));
    fs::copy_file(dir_.path() / "seed.quarvel", dir_.path() / "local.quarvel");
    Result<std::shared_ptr<Repository>> local = Repository::open_rw(dir_.path() / "local.quarvel");
    ASSERT_TRUE(local) << local.error().display();
    local_ = *local;

    // Both listeners work before anything hostile happens; memory is measured from here.
    normal_sync(hostile_listener_);
    normal_sync(other_listener_);
    baseline_rss_kib_ = status_kib(server_->pid(), "VmRSS");
    baseline_hwm_kib_ = status_kib(server_->pid(), "VmHWM");
    ASSERT_GT(baseline_rss_kib_, 0);
  }

  void TearDown() override {
    if (server_ == nullptr || !running(server_->pid())) return;
    std::cout << "[ memory ] " << ::testing::UnitTest::GetInstance()->current_test_info()->name()
              << ": VmRSS " << baseline_rss_kib_ << " -> " << status_kib(server_->pid(), "VmRSS")
              << " KiB, VmHWM " << baseline_hwm_kib_ << " -> " << status_kib(server_->pid(), "VmHWM")
              << " KiB\n";
  }

  Json rpc(std::string_view method, const Json& params) {
    std::optional<HttpConnection> connection = server_->connect();
    EXPECT_TRUE(connection);
    if (!connection) return Json::object();
    std::optional<HttpReply> reply = connection->request("POST", "/rpc", rpc_body(method, dump_json(params)));
    EXPECT_TRUE(reply) << method;
    if (!reply) return Json::object();
    std::variant<Json, JsonSyntaxError> parsed = parse_json(reply->body);
    EXPECT_TRUE(std::holds_alternative<Json>(parsed)) << reply->body;
    if (!std::holds_alternative<Json>(parsed)) return Json::object();
    EXPECT_TRUE(std::get<Json>(parsed).contains("result")) << method << ": " << reply->body;
    return std::get<Json>(parsed);
  }

  HashSet local_hashes() const {
    Result<std::vector<std::string>> all = local_->db().get_all_hashes();
    EXPECT_TRUE(all);
    return all ? HashSet(all->begin(), all->end()) : HashSet();
  }

  // The server's hashes, read from its database file beside it.
  HashSet remote_hashes() const {
    Result<std::shared_ptr<Repository>> repo = Repository::open(remote_db_);
    EXPECT_TRUE(repo);
    if (!repo) return {};
    Result<std::vector<std::string>> all = (*repo)->db().get_all_hashes();
    EXPECT_TRUE(all);
    return all ? HashSet(all->begin(), all->end()) : HashSet();
  }

  // A new check-in on each side, so the next synchronisation has something to move both ways.
  void commit_both() {
    ++round_;
    const std::string name = "round-" + std::to_string(round_) + ".txt";
    Result<std::string> here = local_->commit()
                                   .message("local " + name)
                                   .author("local")
                                   .file(name, "local " + name + "\n")
                                   .execute();
    ASSERT_TRUE(here) << here.error().display();
    rpc("repo.commit", Json{{"repo", "shared"},
                            {"message", "remote " + name},
                            {"author", "remote"},
                            {"files", Json{{"remote-" + name, "remote " + name + "\n"}}}});
  }

  PendingSync start_sync(const std::string& listener) {
    PendingSync pending;
    pending.local_before = local_hashes();
    pending.remote_before = remote_hashes();
    std::shared_ptr<Repository> local = local_;
    pending.outcome = std::async(std::launch::async, [local, listener] {
      return QuicClient::sync_with_progress(*local, listener, [](std::string_view) {});
    });
    return pending;
  }

  // The synchronisation succeeded, moved exactly what each side lacked, and both now hold the union.
  void check_sync(PendingSync& pending) {
    ASSERT_EQ(pending.outcome.wait_for(std::chrono::seconds(25)), std::future_status::ready)
        << "a normal synchronisation did not end";
    Result<SyncStats> stats = pending.outcome.get();
    ASSERT_TRUE(stats) << stats.error().display() << "\n" << server_->stderr_text();
    const HashSet pushed = minus(pending.local_before, pending.remote_before);
    const HashSet pulled = minus(pending.remote_before, pending.local_before);
    EXPECT_FALSE(pushed.empty());
    EXPECT_FALSE(pulled.empty());
    EXPECT_EQ(stats->artifacts_sent, pushed.size());
    EXPECT_EQ(stats->artifacts_received, pulled.size());
    HashSet all = pending.local_before;
    all.insert(pending.remote_before.begin(), pending.remote_before.end());
    EXPECT_EQ(local_hashes(), all);
    EXPECT_EQ(remote_hashes(), all);
  }

  void normal_sync(const std::string& listener) {
    commit_both();
    PendingSync pending = start_sync(listener);
    check_sync(pending);
  }

  // The process is up and its peak resident memory has not grown past the bound.
  void check_server_health() {
    ASSERT_TRUE(running(server_->pid())) << server_->stderr_text();
    const std::int64_t hwm = status_kib(server_->pid(), "VmHWM");
    EXPECT_LT(hwm - baseline_hwm_kib_, max_growth_kib)
        << "peak resident memory grew from " << baseline_hwm_kib_ << " KiB to " << hwm << " KiB";
    EXPECT_LT(status_kib(server_->pid(), "VmRSS") - baseline_rss_kib_, max_growth_kib);
  }

  std::string hello() const { return type(MsgType::Hello) + short_string(code_); }

  std::string error_line(const std::string& listener, std::string_view error) const {
    return "[sync-listener " + listener + "] session error: " + std::string(error) + "\n";
  }

  // Waits until `line` has been logged once more than `before` times.
  bool wait_for_line(const std::string& line, std::size_t before) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (count_of(server_->stderr_text(), line) > before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  zq::testing::TempDir dir_;
  std::string code_;
  std::unique_ptr<ServerProcess> server_;
  std::string hostile_listener_;
  std::string other_listener_;
  fs::path remote_db_;
  std::shared_ptr<Repository> local_;
  int round_ = 0;
  std::int64_t baseline_rss_kib_ = 0;
  std::int64_t baseline_hwm_kib_ = 0;
};

// Peers that greet and then announce counts and lengths no session could hold, or send bytes that are
// no message at all: each ends its own session with a precise error before anything is allocated for
// what it announced, and the next session is served normally.
TEST_F(HostilePeerE2eTest, AbsurdAnnouncementsAndGarbageEndOnlyTheirOwnSession) {
  const std::string h = sha3_256_hex("announced");
  const std::string limit = std::to_string(max_payload_bytes);
  const std::string greeted = hello() + type(MsgType::HashEnd) + type(MsgType::NeedEnd);

  // A 1 MiB source that travels in about a kilobyte, for the delta below to copy from.
  const std::string source(mib, 's');
  const std::string source_hash = sha3_256_hex(source);
  Result<std::string> source_stored = compress(source);
  ASSERT_TRUE(source_stored);
  // A delta of about two kilobytes whose header declares 320 MiB, built by copying the source. This
  // used to be applied in full (the peak resident memory grew by about 520 MiB, and a header may
  // declare up to 4 GiB) before the hash check refused the result.
  const std::string bomb = copying_delta(mib, 320);

  // An artifact whose size field claims a terabyte; stored as sent, it must stay an ordinary row.
  const std::string liar_content = "an ordinary artifact\n";
  const std::string liar_hash = sha3_256_hex(liar_content);
  Result<std::string> liar_stored = compress(liar_content);
  ASSERT_TRUE(liar_stored);
  constexpr std::int64_t terabyte = std::int64_t{1} << 40;

  struct Row {
    std::string name;
    std::string bytes;
    Ending ending;
    std::string error;  // the session error as the listener logs it
  };
  const std::vector<Row> rows = {
      {"hash batch announcing 2^31 hashes", hello() + type(MsgType::HashBatch) + u32(0x80000000u),
       Ending::ServerEnds,
       "Sync error: batch of 2147483648 hashes exceeds the limit of 4194304 hashes per list"},
      {"need batch announcing 2^32-1 hashes",
       hello() + type(MsgType::HashEnd) + type(MsgType::NeedBatch) + u32(0xffffffffu), Ending::ServerEnds,
       "Sync error: batch of 4294967295 hashes exceeds the limit of 4194304 hashes per list"},
      {"hash batch at the limit, three hashes, then the end of the stream",
       hello() + type(MsgType::HashBatch) + u32(4194304) + short_string(h) + short_string("x") +
           short_string(""),
       Ending::Finish, "Sync error: stream finished early"},
      {"raw blob announcing 2^32-1 bytes",
       greeted + type(MsgType::RawBlob) + short_string(h) + i64(1) + u32(0xffffffffu), Ending::ServerEnds,
       "Sync error: RawBlob " + h + " announces 4294967295 bytes, more than the limit of " + limit},
      {"raw delta blob announcing 2^31 bytes",
       greeted + type(MsgType::RawDeltaBlob) + short_string(h) + short_string(source_hash) + i64(1) +
           u32(0x80000000u),
       Ending::ServerEnds,
       "Sync error: RawDeltaBlob " + h + " announces 2147483648 bytes, more than the limit of " + limit},
      {"raw blob announcing 200 MiB, 2 MiB of it sent, then the end of the stream",
       greeted + type(MsgType::RawBlob) + short_string(h) + i64(1) + u32(200 * mib) +
           std::string(2 * mib, 'z'),
       Ending::Finish, "Sync error: stream finished early"},
      {"lz4 artifact whose size prefix says 4 GiB",
       greeted + type(MsgType::Artifact) + short_string(h) + u32(8) +
           std::string("\xff\xff\xff\xff\x10x\x00\x00", 8),
       Ending::ServerEnds,
       "Sync error: lz4 payload announces 4294967295 bytes, more than the limit of " + limit},
      {"delta artifact whose two-kilobyte delta declares 320 MiB",
       greeted + raw_blob(source_hash, mib, *source_stored) + type(MsgType::DeltaArtifact) + short_string(h) +
           short_string(source_hash) + u32(static_cast<std::uint32_t>(lz4_literals(bomb).size())) +
           lz4_literals(bomb),
       Ending::ServerEnds,
       "Sync error: DeltaArtifact " + h + " declares 335544320 bytes, more than the limit of " + limit},
      {"artifact cut off by closing the connection",
       greeted + type(MsgType::RawBlob) + short_string(h) + i64(1) + u32(64 * 1024) + std::string(1000, 'z'),
       Ending::Close, "Sync error: closed by peer"},
      {"artifact cut off by closing the connection with an error",
       greeted + type(MsgType::RawDeltaBlob) + short_string(h) + short_string(source_hash) + i64(1) +
           u32(64 * 1024) + std::string(1000, 'z'),
       Ending::CloseWithCode, "Sync error: closed by peer: application error 7 (gone)"},
      {"another protocol's bytes instead of the greeting", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       Ending::ServerEnds, "Sync error: Unknown msg type: 71"},
      {"a known message instead of the greeting", type(MsgType::Done) + "garbage", Ending::ServerEnds,
       "Sync error: Expected HELLO"},
      {"a greeting cut short by the end of the stream", type(MsgType::Hello) + "\x40" + std::string(10, 'p'),
       Ending::Finish, "Sync error: stream finished early"},
      {"a project code of invalid UTF-8", type(MsgType::Hello) + short_string("\xff\xfe\xc3"), Ending::Finish,
       "Sync error: Project mismatch: no repo registered for project_code "
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"garbage after the greeting", hello() + "\xde\xad\xbe\xef", Ending::ServerEnds,
       "Sync error: Unknown msg type: 222"},
      {"hashes of garbage bytes, then a message out of place",
       hello() + type(MsgType::HashBatch) + u32(2) + short_string("\xff\xfe\xfd") +
           short_string("not a hash") + type(MsgType::NeedEnd),
       Ending::ServerEnds, "Sync error: Unexpected msg in hash exchange: NeedEnd"},
      {"a message out of place among the artifacts",
       greeted + type(MsgType::HashEnd) + std::string(100, '\0'), Ending::ServerEnds,
       "Sync error: Expected artifact, got HashEnd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string line = error_line(hostile_listener_, row.error);
    const std::size_t before = count_of(server_->stderr_text(), line);
    std::unique_ptr<HostilePeer> peer = HostilePeer::connect(hostile_listener_);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->open());
    EXPECT_TRUE(peer->send(row.bytes));
    end_peer(*peer, row.ending);
    EXPECT_TRUE(wait_for_line(line, before)) << server_->stderr_text();
    peer.reset();
    check_server_health();
    normal_sync(hostile_listener_);
  }

  {
    SCOPED_TRACE("an artifact whose size field claims a terabyte is kept as an ordinary row");
    const HashSet remote_before = remote_hashes();
    std::unique_ptr<HostilePeer> peer = HostilePeer::connect(hostile_listener_);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->open());
    EXPECT_TRUE(peer->send(greeted + raw_blob(liar_hash, terabyte, *liar_stored) + type(MsgType::Done)));
    EXPECT_TRUE(peer->finish());
    // Everything the server sent it: its ack, its hashes, no needs, no artifacts, Done.
    std::uint64_t sent = 1 + 1 + 1 + 1;
    if (!remote_before.empty()) sent += 5 * ((remote_before.size() + 999) / 1000);
    for (const std::string& hash : remote_before) sent += 1 + hash.size();
    const std::uint64_t received = hello().size() + 2 + 14 + liar_hash.size() + liar_stored->size() + 1;
    const std::string line = "[sync-listener " + hostile_listener_ +
                             "] session done: sent=0, recv=1, bytes_sent=" + std::to_string(sent) +
                             ", bytes_recv=" + std::to_string(received) + "\n";
    EXPECT_TRUE(wait_for_line(line, 0)) << server_->stderr_text();
    peer.reset();
    check_server_health();
    normal_sync(hostile_listener_);
    // It reached this side too, with the claimed size, and reads back as what was sent.
    Result<Database::SyncBlob> row = local_->db().get_blob_for_sync(liar_hash);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->size, terabyte);
    Result<std::int64_t> rid = local_->db().get_rid_by_hash(liar_hash);
    ASSERT_TRUE(rid);
    Result<std::string> content = get_artifact_content(local_->db(), *rid);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, liar_content);
  }
}

// Peers that go silent: without a stream, after the greeting, inside the greeting, inside a hash
// batch, and inside an artifact after another was stored. While the silent peer is connected, a
// session through the server's other listener on the same repository completes (so the silent one
// holds no lock and no shared worker that others need); a session started on the silent peer's own
// listener waits for it and completes once the peer closes its stream or connection.
TEST_F(HostilePeerE2eTest, SilentPeersHoldUpNobodyButTheirOwnListener) {
  const std::string first_content = "stored before the silence\n";
  const std::string first_hash = sha3_256_hex(first_content);
  Result<std::string> first_stored = compress(first_content);
  ASSERT_TRUE(first_stored);
  const std::string cut_hash = sha3_256_hex("never completed");
  const std::string greeted = hello() + type(MsgType::HashEnd) + type(MsgType::NeedEnd);

  struct Row {
    std::string name;
    std::optional<std::string> bytes;  // absent: no stream is opened
    bool stores_first;                 // the bytes hold a complete artifact before the silence
    Ending ending;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"connected, no stream", std::nullopt, false, Ending::Close, "Sync error: closed by peer"},
      {"greeted, then silent", hello(), false, Ending::Close, "Sync error: closed by peer"},
      {"silent inside the greeting", type(MsgType::Hello) + "\x40" + std::string(10, 'p'), false,
       Ending::Finish, "Sync error: stream finished early"},
      {"silent inside a hash batch",
       hello() + type(MsgType::HashBatch) + u32(5) + short_string(first_hash) + short_string(cut_hash), false,
       Ending::CloseWithCode, "Sync error: closed by peer: application error 7 (gone)"},
      {"silent inside an artifact, another stored before it, then the connection goes",
       greeted + raw_blob(first_hash, static_cast<std::int64_t>(first_content.size()), *first_stored) +
           type(MsgType::RawBlob) + short_string(cut_hash) + i64(1) + u32(mib) + std::string(1000, 'c'),
       true, Ending::Close, "Sync error: closed by peer"},
      {"silent inside a delta artifact's payload, another stored before it, then the stream ends",
       greeted + raw_blob(first_hash, static_cast<std::int64_t>(first_content.size()), *first_stored) +
           type(MsgType::DeltaArtifact) + short_string(cut_hash) + short_string(first_hash) + u32(4096) +
           std::string(100, 'c'),
       true, Ending::Finish, "Sync error: stream finished early"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string line = error_line(hostile_listener_, row.error);
    const std::size_t before = count_of(server_->stderr_text(), line);
    std::unique_ptr<HostilePeer> peer = HostilePeer::connect(hostile_listener_);
    ASSERT_NE(peer, nullptr);
    if (row.bytes) {
      ASSERT_TRUE(peer->open());
      EXPECT_TRUE(peer->send(*row.bytes));
    }
    if (row.stores_first) {
      // The first artifact is committed while the server waits for the rest of the second.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!remote_hashes().contains(first_hash) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(remote_hashes().contains(first_hash));
    }

    // The other listener serves the same repository meanwhile, writes included.
    normal_sync(other_listener_);
    // A session on the silent peer's listener queues behind it.
    commit_both();
    PendingSync queued = start_sync(hostile_listener_);

    end_peer(*peer, row.ending);
    EXPECT_TRUE(wait_for_line(line, before)) << server_->stderr_text();
    check_sync(queued);
    peer.reset();
    EXPECT_FALSE(remote_hashes().contains(cut_hash));
    check_server_health();
  }
}

// Datagrams that are not QUIC, or that look like the start of a connection but carry garbage, reach
// the listener's socket before any handshake: none of them may occupy the listener or the queue of
// connections waiting for it, so a synchronisation right after is served at once.
TEST_F(HostilePeerE2eTest, GarbageDatagramsDoNotOccupyTheListener) {
  Result<SocketAddress> target = SocketAddress::parse(hostile_listener_);
  ASSERT_TRUE(target);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target->port());
  std::memcpy(&to.sin_addr, target->address_bytes().data(), 4);

  std::mt19937 random(20240601);
  auto noise = [&](std::size_t n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
  };
  // A long-header Initial packet of QUIC version 1 with fresh connection ids, padded to the minimum
  // size a server accepts, whose protected payload is noise.
  auto initial = [&] {
    std::string packet = "\xc3" + std::string("\x00\x00\x00\x01", 4);
    packet += "\x12" + noise(18) + "\x08" + noise(8);
    packet += std::string(1, '\0');  // no token
    const std::size_t payload = 1200 - packet.size() - 2;
    packet.push_back(static_cast<char>(0x40 | (payload >> 8)));
    packet.push_back(static_cast<char>(payload & 0xff));
    return packet + noise(payload);
  };
  std::vector<std::string> datagrams;
  for (int i = 0; i < 50; ++i) datagrams.push_back(noise(1 + random() % 1400));
  for (int i = 0; i < 50; ++i) datagrams.push_back("\x40" + noise(60));  // short header, unknown ids
  for (int i = 0; i < 40; ++i) datagrams.push_back(initial());
  for (const std::string& datagram : datagrams) {
    ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  ::close(fd);

  commit_both();
  PendingSync pending = start_sync(hostile_listener_);
  ASSERT_EQ(pending.outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the listener is held up by connections that never completed a handshake\n"
      << server_->stderr_text();
  check_sync(pending);
  check_server_health();
}

}  // namespace
}  // namespace zq::server::testing
