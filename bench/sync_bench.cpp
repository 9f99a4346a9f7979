// Throughput of synchronisation over loopback QUIC: whole sessions that pull 1 000 and 10 000 artifacts
// of 1 KiB, and 50 of 1 MiB (about 50 MB on the wire), into an empty repository (stored and committed as sessions
// do, in short transactions), with the repositories on the ordinary disk and on tmpfs; and the raw
// throughput of one QUIC stream carrying 64 MiB, measured the same way (connect, send, wait until the
// receiver has everything), also after three small round trips on the stream, as a session makes
// before its contents. Arguments of BM_SyncPull: artifacts, bytes per artifact, 1 for tmpfs.
// The small-artifact sessions are one per process, as the clones they are compared with are.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <span>
#include <string>

#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/repository.h"
#include "zelk_quarvel/sync/client.h"
#include "zelk_quarvel/sync/quic.h"
#include "zelk_quarvel/sync/server.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t stream_bytes = size_t{64} << 20;

// A directory removed again when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const fs::path& parent) {
    std::string pattern = (parent / "zq-bench-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Content different for every artifact: text-like for small artifacts; large ones are random bytes,
// which compression cannot shrink, so that a session of 50 x 1 MiB carries about 50 MB.
std::string artifact_content(int index, size_t artifact_bytes) {
  if (artifact_bytes >= 64 * 1024) {
    std::string out(artifact_bytes, '\0');
    uint64_t x = 88172645463325252ull + static_cast<uint64_t>(index) * 7919u;
    for (size_t i = 0; i < artifact_bytes; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(out.data() + i, &x, std::min<size_t>(8, artifact_bytes - i));
    }
    return out;
  }
  static const char* const words[] = {"repository ", "check-in ", "artifact ", "delta ", "branch ",
                                      "manifest ",   "content\n", "hash ",     "the ",   "(x);\n"};
  std::string out = "artifact " + std::to_string(index) + "\n";
  uint32_t x = 2463534242u + static_cast<uint32_t>(index) * 7919u;
  while (out.size() < artifact_bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += words[x % 10];
  }
  out.resize(artifact_bytes);
  return out;
}

// A server repository holding the artifacts, and an empty template with the same project code.
struct Fixture {
  ScratchDir dir;
  std::shared_ptr<zq::Repository> server;

  Fixture(const fs::path& parent, int artifact_count, size_t artifact_bytes) : dir(parent) {
    server = *zq::Repository::init(dir.path() / "server.quarvel");
    fs::copy_file(dir.path() / "server.quarvel", dir.path() / "template.quarvel");
    const zq::Database& db = server->db();
    zq::WriteLock lock = db.lock_writes();
    (void)db.begin_immediate();
    for (int i = 0; i < artifact_count; ++i) {
      std::string content = artifact_content(i, artifact_bytes);
      (void)db.insert_blob(*zq::compress(content), zq::sha3_256_hex(content),
                           static_cast<int64_t>(content.size()));
    }
    (void)db.commit_transaction();
  }
};

void BM_SyncPull(benchmark::State& state) {
  const int artifact_count = static_cast<int>(state.range(0));
  const bool on_tmpfs = state.range(2) != 0;
  Fixture fixture(on_tmpfs ? fs::path("/dev/shm") : fs::temp_directory_path(), artifact_count,
                  static_cast<size_t>(state.range(1)));
  uint64_t bytes = 0, artifacts = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path client_path = fixture.dir.path() / ("client" + std::to_string(round++) + ".quarvel");
    fs::copy_file(fixture.dir.path() / "template.quarvel", client_path);
    std::shared_ptr<zq::Repository> client = *zq::Repository::open_rw(client_path);
    std::shared_ptr<zq::QuicServer> server = *zq::QuicServer::bind("127.0.0.1:0");
    std::string address = server->local_address().to_string();
    state.ResumeTiming();

    auto served = std::async(std::launch::async, [&] {
      return server->accept_one_with_resolver([&](std::string_view) { return fixture.server; },
                                              [](std::string_view) {});
    });
    zq::Result<zq::SyncStats> stats =
        zq::QuicClient::sync_with_progress(*client, address, [](std::string_view) {});
    zq::Result<zq::SyncStats> server_stats = served.get();
    if (!stats || !server_stats || stats->artifacts_received != static_cast<uint64_t>(artifact_count)) {
      state.SkipWithError("sync failed");
      return;
    }
    bytes += stats->bytes_received;
    artifacts += stats->artifacts_received;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(artifacts));
  state.SetLabel(on_tmpfs ? "repositories on tmpfs" : "repositories on disk");
}
BENCHMARK(BM_SyncPull)
    ->Args({1000, 1024, 0})
    ->Args({10000, 1024, 0})
    ->Args({10000, 1024, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The large session is set against the raw stream below, so both are measured alike: three in one
// process (the first of each pays for the process's fresh memory), their mean.
BENCHMARK(BM_SyncPull)
    ->Args({50, 1 << 20, 0})
    ->Args({50, 1 << 20, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Reads exactly `bytes.size()` bytes; false when the stream ends or fails first.
bool read_exactly(zq::QuicStream& stream, std::string& bytes) {
  for (size_t got = 0; got < bytes.size();) {
    zq::Result<size_t> n = stream.read_some(std::span<char>(bytes.data() + got, bytes.size() - got));
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

// One stream carrying 64 MiB from client to server. With `round_trips`, the stream first carries that
// many small messages back and forth (4 KiB each way, each answered before the next is sent), as a
// session exchanges its hash lists before the contents: the transport then measures its shortest round
// trip on an idle connection, which sets how far its congestion window may grow.
void stream_64mib(benchmark::State& state, int round_trips) {
  const std::string chunk(1 << 20, 'q');
  const std::string message(4096, 'm');
  uint64_t bytes = 0;
  for (auto _ : state) {
    std::shared_ptr<zq::QuicEndpoint> server =
        *zq::QuicEndpoint::bind_server(*zq::SocketAddress::parse("127.0.0.1:0"));
    zq::SocketAddress address =
        *zq::SocketAddress::parse("127.0.0.1:" + std::to_string(server->local_address().port()));
    auto received = std::async(std::launch::async, [&]() -> uint64_t {
      zq::Result<zq::QuicConnection> conn = server->accept();
      if (!conn || !conn->handshake()) return 0;
      zq::Result<zq::QuicStream> stream = conn->accept_bidi();
      if (!stream) return 0;
      std::string request(message.size(), '\0');
      for (int i = 0; i < round_trips; ++i) {
        if (!read_exactly(*stream, request) || !stream->write_all(message)) return 0;
      }
      std::string buffer(256 * 1024, '\0');
      uint64_t total = 0;
      for (;;) {
        zq::Result<size_t> n = stream->read_some(buffer);
        if (!n || *n == 0) break;
        total += *n;
      }
      (void)stream->finish();
      (void)stream->wait_closed(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      return total;
    });
    std::shared_ptr<zq::QuicEndpoint> client = *zq::QuicEndpoint::client(zq::SocketAddress::any_v4());
    zq::Result<zq::QuicConnection> conn = client->connect(address);
    if (!conn || !conn->handshake()) {
      state.SkipWithError("connect failed");
      return;
    }
    zq::Result<zq::QuicStream> stream = conn->open_bidi();
    std::string answer(message.size(), '\0');
    for (int i = 0; i < round_trips; ++i) {
      if (!stream->write_all(message) || !read_exactly(*stream, answer)) {
        state.SkipWithError("exchange failed");
        return;
      }
    }
    for (size_t sent = 0; sent < stream_bytes; sent += chunk.size()) (void)stream->write_all(chunk);
    (void)stream->finish();
    // Done when the receiver has everything and has ended its own direction.
    (void)stream->wait_closed(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (received.get() != stream_bytes) {
      state.SkipWithError("bytes lost");
      return;
    }
    bytes += stream_bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
void BM_QuicStream64MiB(benchmark::State& state) { stream_64mib(state, 0); }
BENCHMARK(BM_QuicStream64MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExchangeThenStream64MiB(benchmark::State& state) { stream_64mib(state, 3); }
BENCHMARK(BM_ExchangeThenStream64MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
