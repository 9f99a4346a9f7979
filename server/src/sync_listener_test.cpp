// Tests of the sync listeners on a real runtime over loopback: the start-up lines, whole sessions
// against registered repositories with their log lines, clients that fail, and stopping.
#include "sync_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "runtime.h"
#include "state.h"
#include "testing/stderr_capture.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/repository.h"
#include "zelk_quarvel/sync/client.h"

namespace zq::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits (bounded) until `done` holds.
template <class Predicate>
bool wait_until(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Sleeping between polls leaves the processor to the listener and session threads that the
    // condition depends on.
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Holds a served repository with one check-in, its registry, and a runtime whose I/O loop runs on
// a thread of its own. The handles are declared after the runtime and so are destroyed before it.
class SyncListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "served");
    Result<std::shared_ptr<Repository>> served = Repository::init(dir_ / "served" / "db.quarvel");
    ASSERT_TRUE(served);
    code_ = *(*served)->project_code();
    Result<std::string> checkin =
        (*served)->commit().message("m").author("a").file("f.txt", "on the server").execute();
    ASSERT_TRUE(checkin);
    state_ = ServerState::create(ServerConfig{dir_.path()});
    ASSERT_TRUE(state_->register_repo("served", dir_ / "served" / "db.quarvel", true));
  }

  void TearDown() override { stop(); }

  // spawn_all binds and logs before it returns, so handles and start-up lines are ready at once.
  // It also queues the listener tasks before run() starts; with no work queued, run() would return
  // immediately.
  void start(const std::vector<std::string>& addresses, QuicOptions options = {}) {
    handles_ = spawn_all(runtime_, addresses, state_, options);
    io_thread_ = std::thread([this] { runtime_.io().run(); });
  }

  // The handles go first: closing the endpoints releases any worker waiting in an accept. A thread
  // that was never started or is already joined is skipped, so TearDown may call this after any
  // test.
  void stop() {
    handles_.clear();
    if (io_thread_.joinable()) {
      runtime_.io().stop();
      io_thread_.join();
    }
  }

  // A copy of the served repository (same project code) with one commit of its own.
  std::shared_ptr<Repository> client_repo(const std::string& name) {
    // The copy holds whatever the served database contains at this moment, so call this before a
    // sync whose results the client should still lack.
    fs::copy_file(dir_ / "served" / "db.quarvel", dir_ / (name + ".quarvel"));
    auto repo = *Repository::open_rw(dir_ / (name + ".quarvel"));
    EXPECT_TRUE(repo->commit().message("c").author("b").file(name + ".txt", name).execute());
    return repo;
  }

  Result<SyncStats> sync(const Repository& repo, const std::string& address) {
    return QuicClient::sync_with_progress(repo, address, [](std::string_view) {});
  }

  std::string loopback(std::size_t i = 0) const {
    std::string local = handles_.at(i).local_address;
    return "127.0.0.1:" + local.substr(local.rfind(':') + 1);
  }

  zq::testing::TempDir dir_;
  std::string code_;
  std::shared_ptr<ServerState> state_;
  Runtime runtime_{1, 2};
  std::vector<SyncListenerHandle> handles_;
  std::thread io_thread_;
};

TEST_F(SyncListenerTest, BindsEachAddressAndLogsTheChosenPort) {
  zq::server::testing::StderrCapture capture;
  start({"not-an-address:1", "0.0.0.0:0", "[::1]:0"});
  // The address that cannot be bound leaves no gap: index 0 is the second address given and index
  // 1 the third.
  ASSERT_EQ(handles_.size(), 2u);
  const std::string v4 = handles_[0].local_address, v6 = handles_[1].local_address;
  EXPECT_EQ(v4.substr(0, 8), "0.0.0.0:");
  EXPECT_NE(v4, "0.0.0.0:0");
  EXPECT_EQ(v6.substr(0, 6), "[::1]:");
  EXPECT_NE(v6, "[::1]:0");
  EXPECT_EQ(capture.text(),
            "[Server] Failed to bind QUIC sync listener not-an-address:1: Sync error: invalid socket address "
            "syntax\n"
            "[Server] QUIC sync listener bound on " +
                v4 +
                "\n"
                "[Server] QUIC sync listener bound on " +
                v6 + "\n");
}

TEST_F(SyncListenerTest, AddressInUseIsAnIoFailure) {
  start({"127.0.0.1:0"});
  // Opened after start(), so the first listener's own start-up line is not in the text.
  zq::server::testing::StderrCapture capture;
  std::vector<SyncListenerHandle> second = spawn_all(runtime_, {loopback()}, state_);
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(capture.text(), "[Server] Failed to bind QUIC sync listener " + loopback() +
                                ": IO error: " + os_error_text(EADDRINUSE) + "\n");
}

TEST_F(SyncListenerTest, ServesRegisteredRepositoriesOneSessionAfterAnother) {
  zq::server::testing::StderrCapture capture;
  start({"127.0.0.1:0", "[::1]:0"});
  const std::string local = handles_[0].local_address;

  // Both copies are made before any sync, so neither client has the other's check-in.
  auto repo = client_repo("first");
  auto second = client_repo("second");

  // A client whose project code nobody holds is turned away; the listener goes on.
  zq::testing::TempDir other;
  auto stranger = *Repository::init(other / "db.quarvel");
  Result<SyncStats> refused = sync(*stranger, loopback());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Sync error: Project mismatch");

  Result<SyncStats> synced = sync(*repo, loopback());
  ASSERT_TRUE(synced) << synced.error().display();
  // The client's one check-in with one new file counts as 2 artifacts. Nothing comes back, because
  // the copy already holds the server's own check-in.
  EXPECT_EQ(synced->artifacts_sent, 2u);
  EXPECT_EQ(synced->artifacts_received, 0u);
  // The listener's line mirrors the client's figures: what one side sent, the other received.
  const std::string done = "[sync-listener " + local + "] session done: sent=0, recv=2, bytes_sent=" +
                           std::to_string(synced->bytes_received) +
                           ", bytes_recv=" + std::to_string(synced->bytes_sent) + "\n";
  // The client can return before the listener has logged the session, hence the wait.
  ASSERT_TRUE(wait_until([&] { return capture.text().find(done) != std::string::npos; })) << capture.text();
  // No wait is needed here: this listener logs one session before accepting the next, so the
  // refusal was written before the line found above. The client saw only the short message; the
  // log also names the project code.
  EXPECT_NE(capture.text().find(
                "[sync-listener " + local +
                "] session error: Sync error: Project mismatch: no repo registered for project_code " +
                *stranger->project_code() + "\n"),
            std::string::npos)
      << capture.text();

  // The other listener reaches the same repository, which now holds the first client's check-in.
  std::string v6 = "[::1]:" + handles_[1].local_address.substr(handles_[1].local_address.rfind(':') + 1);
  // Receives the 2 artifacts the first client delivered through the other listener and sends the 2
  // of its own check-in.
  Result<SyncStats> again = sync(*second, v6);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->artifacts_received, 2u);
  EXPECT_EQ(again->artifacts_sent, 2u);
}

TEST_F(SyncListenerTest, SilentClientIsDroppedAndTheNextServed) {
  zq::server::testing::StderrCapture capture;
  QuicOptions quick;
  // Short, so that the test need not sit through a long default wait.
  quick.idle_timeout = 500ms;
  start({"127.0.0.1:0"}, quick);
  const std::string local = handles_[0].local_address;
  Result<std::shared_ptr<QuicEndpoint>> silent = QuicEndpoint::client(SocketAddress::any_v4(), quick);
  ASSERT_TRUE(silent);
  Result<QuicConnection> quiet = (*silent)->connect(*SocketAddress::parse(loopback()));
  // The handshake completes but no sync data follows. Both client objects stay in scope, so the
  // session ends by the timeout and not by the client closing.
  ASSERT_TRUE(quiet && quiet->handshake());

  const std::string dropped = "[Server] QUIC sync listener bound on " + local + "\n[sync-listener " + local +
                              "] session error: Sync error: idle timeout\n";
  ASSERT_TRUE(wait_until([&] { return capture.text() == dropped; })) << capture.text();

  auto repo = client_repo("next");
  Result<SyncStats> synced = sync(*repo, loopback());
  ASSERT_TRUE(synced) << synced.error().display();
  ASSERT_TRUE(wait_until([&] { return count(capture.text(), "session done") == 1; })) << capture.text();
}

TEST_F(SyncListenerTest, ListenerStopsOnceItsEndpointIsClosed) {
  zq::server::testing::StderrCapture capture;
  start({"127.0.0.1:0"});
  const std::string local = handles_[0].local_address;
  // Dropping the handle closes the endpoint; the loop logs once and ends, so the runtime runs out of
  // work and its thread returns by itself.
  handles_.clear();
  // Joined without stopping the runtime: a listener loop that kept accepting would hang the test
  // here. Once joined, TearDown finds nothing left to stop.
  io_thread_.join();
  // The I/O thread has ended, so the text is final and needs no wait. A second pass of the loop
  // would show up as a repeated error line.
  EXPECT_EQ(capture.text(), "[Server] QUIC sync listener bound on " + local + "\n[sync-listener " + local +
                                "] session error: Sync error: No connection\n");
}

}  // namespace
}  // namespace zq::server
