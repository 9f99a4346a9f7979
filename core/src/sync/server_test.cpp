// Tests of the sync server against a scripted client that sends exactly the bytes each case needs,
// over loopback QUIC: the greeting, every phase's wrong messages, artifacts of each kind, bounds, and
// a client that says nothing.
#include "zelk_quarvel/sync/server.h"

#include <gtest/gtest.h>

#include <future>

#include "sync_test_support.h"
#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/sync/client.h"

namespace zq {
namespace {

using namespace sync_testing;

// Each test gets a fresh repository in its own temporary directory. The server side runs on a
// second thread while the test's script plays the client on the test thread, so a script can block
// on a reply without stalling the server.
class ScriptedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<Repository>> created = Repository::init(dir_ / "server.quarvel");
    ASSERT_TRUE(created);
    repo_ = *created;
    // Read back from the repository so that hello() and the resolver in accept_one agree on the
    // same code.
    code_ = *repo_->project_code();
  }

  // Runs one server session while `script` plays the client on a fresh connection.
  template <class Script>
  Result<SyncStats> serve(Script script, QuicOptions options = test_options()) {
    // Port 0 lets the system pick a free port, which local_address() then reports to the client,
    // so tests running side by side do not collide.
    Result<std::shared_ptr<QuicServer>> server = QuicServer::bind("127.0.0.1:0", options);
    EXPECT_TRUE(server);
    // The lambda refers to the local `server`, so the future has to be collected before this
    // function returns; served.get() does that.
    auto served = std::async(std::launch::async, [&] { return accept_one(**server); });
    std::unique_ptr<ScriptedPeer> client = ScriptedPeer::connect((*server)->local_address());
    script(*client);
    // The script is done with the connection; a server still waiting for it to finish need not wait
    // for the idle timeout.
    client->close();
    return served.get();
  }

  // The resolver knows exactly one project and answers null for every other code, which is what
  // leads to HelloNak.
  Result<SyncStats> accept_one(QuicServer& server) {
    return server.accept_one_with_resolver(
        [&](std::string_view code) -> std::shared_ptr<const Repository> {
          return code == code_ ? repo_ : nullptr;
        },
        [&](std::string_view line) { lines_.emplace_back(line); });
  }

  std::string hello() { return type(MsgType::Hello) + short_string(code_); }

  testing::TempDir dir_;
  std::shared_ptr<Repository> repo_;
  std::string code_;
  // Progress lines, copied because the callback gets only a view. The server thread writes them,
  // so read them only after the future has been collected.
  std::vector<std::string> lines_;
};

// Each row sends its whole script at once, valid messages up to the wrong one. The server reads
// them in its own order, so the reply shows how far it got before failing.
TEST_F(ScriptedClientTest, WrongMessagesInEachPhase) {
  std::string h = sha3_256_hex("offered");
  std::string hash_end = type(MsgType::HashEnd), need_end = type(MsgType::NeedEnd);
  struct Row {
    const char* name;
    std::string bytes;
    std::string error;
    // The repository is empty, so each phase answers with a lone marker: HelloAck (02), HashEnd
    // (05), NeedEnd (07) and Done (0a). A bad message in the hash list therefore leaves 02 05, and
    // one among the artifacts leaves all four.
    std::string reply;  // what the client reads back before the connection goes
  };
  // The zero byte and the LZ4 payload are built with explicit lengths because a plain literal
  // would stop at the first NUL. That payload is 6 bytes: the little-endian size 00 00 10 00,
  // which is 1048576, and a 2-byte block with the single literal x. The limit rows announce
  // 4294967295 and send nothing more, so the announced number alone has to be refused.
  const Row rows[] = {
      {"unknown first byte", std::string(1, '\0'), "Sync error: Unknown msg type: 0", ""},
      {"first message not hello", need_end, "Sync error: Expected HELLO", ""},
      {"need batch in hash list", hello() + type(MsgType::NeedBatch) + u32(0),
       "Sync error: Unexpected msg in hash exchange: NeedBatch", "\x02\x05"},
      {"hash batch in need list", hello() + hash_end + type(MsgType::HashBatch) + u32(0),
       "Sync error: Unexpected msg in need exchange: HashBatch", "\x02\x05\x07"},
      {"hello among artifacts", hello() + hash_end + need_end + hello(),
       "Sync error: Expected artifact, got Hello", "\x02\x05\x07\x0a"},
      {"unknown type among artifacts", hello() + hash_end + need_end + "\x2a",
       "Sync error: Unknown msg type: 42", "\x02\x05\x07\x0a"},
      {"batch count above the limit", hello() + type(MsgType::HashBatch) + u32(0xffffffffu),
       "Sync error: batch of 4294967295 hashes exceeds the limit of 4194304 hashes per list", "\x02\x05"},
      {"raw content above the limit",
       hello() + hash_end + need_end + type(MsgType::RawBlob) + short_string(h) + i64(1) + u32(0xffffffffu),
       "Sync error: RawBlob " + h + " announces 4294967295 bytes, more than the limit of 268435456",
       "\x02\x05\x07\x0a"},
      {"lz4 output unreachable from its block",
       hello() + hash_end + need_end + type(MsgType::Artifact) + short_string(h) + u32(6) +
           std::string("\x00\x00\x10\x00\x10x", 6),
       "Sync error: lz4 payload announces 1048576 bytes from a block of 2 bytes", "\x02\x05\x07\x0a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string reply;
    // rest() reads until the server closes, so the script cannot end, and serve() cannot close the
    // client, before the server has reported its error.
    Result<SyncStats> result = serve([&](ScriptedPeer& client) {
      client.send(row.bytes);
      reply = client.rest();
    });
    ASSERT_FALSE(result);
    // display() includes the "Sync error: " prefix, while the close reason checked below carries
    // the bare message(). The 1 there is session_failed_code.
    EXPECT_EQ(result.error().display(), row.error);
    // No reply to a bad greeting; otherwise what the server had sent, then its close.
    EXPECT_EQ(reply, row.reply + "<Sync error: closed by peer: application error 1 (" +
                         result.error().message() + ")>");
  }
}

// The server waits after HelloNak for the client to finish with the connection; serve() closes the
// client as soon as the script returns, which ends that wait early.
TEST_F(ScriptedClientTest, UnknownProjectGetsNakThenTheEnd) {
  std::string reply;
  Result<SyncStats> result = serve([&](ScriptedPeer& client) {
    client.send(type(MsgType::Hello) + short_string("not-a-project"));
    reply = client.rest();
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "Sync error: Project mismatch: no repo registered for project_code not-a-project");
  // HelloNak, then the end of the server's direction before any close.
  EXPECT_EQ(reply, type(MsgType::HelloNak));
}

// The client offers the hash of one text and delivers another under it. The offer has to come
// first, so that the server asks for the hash and the session reaches the artifact phase.
TEST_F(ScriptedClientTest, HashMismatchOnAnArtifactStoresNothing) {
  std::string h = sha1_hex("genuine");
  Result<SyncStats> result = serve([&](ScriptedPeer& client) {
    client.send(hello() + type(MsgType::HashBatch) + u32(1) + short_string(h) + type(MsgType::HashEnd));
    // A failed ASSERT leaves only this lambda; serve() still closes the client and collects the
    // server's result.
    ASSERT_EQ(client.in().read_type().value(), MsgType::HelloAck);
    ASSERT_TRUE(receive_hashes(client.in()));
    Result<std::vector<std::string>> needs = receive_needs(client.in());
    ASSERT_TRUE(needs);
    EXPECT_EQ(*needs, std::vector<std::string>{h});
    // An empty need list: the server has nothing to send and goes straight to Done, which
    // skip_artifacts() consumes.
    client.send(type(MsgType::NeedEnd));
    ASSERT_TRUE(client.skip_artifacts());
    // The 14 is the payload length: 4 bytes of size, 1 token byte and the 9 characters of the
    // text.
    client.send(type(MsgType::Artifact) + short_string(h) + u32(14) + lz4_of("forgery!!"));
    // Waits for the server's close; returning at once would let serve() close the connection while
    // the artifact may still be unread.
    client.rest();
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "Sync error: Hash mismatch: expected " + h + " got " + sha1_hex("forgery!!"));
  EXPECT_TRUE(hashes_of(*repo_).empty());
}

// Covers the four artifact messages in one session: Artifact, DeltaArtifact against a base the
// server already holds, RawDeltaBlob ahead of its base, and RawBlob.
TEST_F(ScriptedClientTest, ArtifactsOfEveryKindAreStored) {
  std::string base = sha3_256_hex("hello world"), target = sha3_256_hex("hello there");
  std::string plain = sha1_hex("plain content");
  std::string raw_base = sha3_256_hex("aaaa"), raw_target = sha3_256_hex("aaab");
  // Gives the server the base for `target` and, at the same time, one hash that the client lacks.
  // The 11 is the uncompressed length.
  ASSERT_TRUE(repo_->db().store_sync_blob(*compress("hello world"), base, 11, std::nullopt));
  // The order counts: the need list is expected back in the order offered.
  std::vector<std::string> offered{plain, target, raw_target, raw_base};
  std::string batch = type(MsgType::HashBatch) + u32(4);
  for (const auto& h : offered) batch += short_string(h);

  std::string reply_tail;
  Result<SyncStats> result = serve([&](ScriptedPeer& client) {
    client.send(hello() + batch + type(MsgType::HashEnd));
    ASSERT_EQ(client.in().read_type().value(), MsgType::HelloAck);
    Result<HashList> server_hashes = receive_hashes(client.in());
    ASSERT_TRUE(server_hashes);
    EXPECT_EQ(server_hashes->order, std::vector<std::string>{base});
    Result<std::vector<std::string>> needs = receive_needs(client.in());
    ASSERT_TRUE(needs);
    EXPECT_EQ(*needs, offered);
    // The client asks for the base it lacks, and gets it as a RawBlob.
    client.send(type(MsgType::NeedBatch) + u32(1) + short_string(base) + type(MsgType::NeedEnd));
    Result<MsgType> kind = client.in().read_type();
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, MsgType::RawBlob);
    Result<ArtifactMessage> sent = client.in().read_artifact_body(*kind);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->hash, base);
    // The size is that of the content, while the data is still compressed.
    EXPECT_EQ(sent->size, 11);
    EXPECT_EQ(sent->data, *compress("hello world"));
    ASSERT_EQ(client.in().read_type().value(), MsgType::Done);

    // The delta gives the target size B, which is 11, copies 6 bytes from offset 0 ("hello ") and
    // inserts the 5 bytes "there", making "hello there".
    std::string delta = lz4_of("B\n6@0,5:there0;");
    // Here the size is 4: 3 bytes copied from "aaaa" and one inserted b give "aaab".
    std::string raw_delta = *compress("4\n3@0,1:b0;"), raw_whole = *compress("aaaa");
    // The 18 is 4 bytes of size, 1 token byte and 13 characters. The two raw messages also carry
    // the content size as an i64 before the payload length.
    client.send(type(MsgType::Artifact) + short_string(plain) + u32(18) + lz4_of("plain content") +
                type(MsgType::DeltaArtifact) + short_string(target) + short_string(base) +
                u32(static_cast<std::uint32_t>(delta.size())) + delta +
                // a delta before its base, within one session
                type(MsgType::RawDeltaBlob) + short_string(raw_target) + short_string(raw_base) + i64(4) +
                u32(static_cast<std::uint32_t>(raw_delta.size())) + raw_delta + type(MsgType::RawBlob) +
                short_string(raw_base) + i64(4) + u32(static_cast<std::uint32_t>(raw_whole.size())) +
                raw_whole + type(MsgType::Done));
    client.finish();
    // Done was read above, so an empty tail means the server sent nothing further and ended its
    // direction without an error.
    reply_tail = client.rest();
  });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->artifacts_received, 4u);
  EXPECT_EQ(result->artifacts_sent, 1u);
  EXPECT_EQ(reply_tail, "");
  EXPECT_EQ(content_of(*repo_, plain), "plain content");
  EXPECT_EQ(content_of(*repo_, target), "hello there");
  EXPECT_EQ(content_of(*repo_, raw_target), "aaab");
  EXPECT_EQ(content_of(*repo_, raw_base), "aaaa");
  // The whole list is compared, so adding or rewording a progress line in the session changes this
  // expectation.
  EXPECT_EQ(lines_, (std::vector<std::string>{"Sending 1 hashes...", "Received 4 hashes from client",
                                              "Need 4 from client, client needs 1 from us",
                                              "Sending 1 artifacts to client...",
                                              "  Sent 1/1 artifacts (0 skipped, 0 KB)"}));
}

TEST_F(ScriptedClientTest, ArtifactAskedForButNotHeldIsSkipped) {
  // As long as a SHA3-256 hash in hex, but naming nothing in the empty repository.
  std::string missing(64, 'e');
  Result<SyncStats> result = serve([&](ScriptedPeer& client) {
    client.send(hello() + type(MsgType::HashEnd));
    ASSERT_EQ(client.in().read_type().value(), MsgType::HelloAck);
    // The left side of && runs first, which matches the order on the wire: hash list, then need
    // list.
    ASSERT_TRUE(receive_hashes(client.in()) && receive_needs(client.in()));
    client.send(type(MsgType::NeedBatch) + u32(1) + short_string(missing) + type(MsgType::NeedEnd));
    // Nothing is written for it: Done follows at once.
    ASSERT_EQ(client.in().read_type().value(), MsgType::Done);
    client.send(type(MsgType::Done));
    client.finish();
    EXPECT_EQ(client.rest(), "");
  });
  ASSERT_TRUE(result) << result.error().display();
  // A skipped hash counts as handled in the "1/1" of the progress line, but not in artifacts_sent.
  EXPECT_EQ(result->skipped, 1u);
  EXPECT_EQ(result->artifacts_sent, 0u);
  EXPECT_EQ(lines_.back(), "  Sent 1/1 artifacts (1 skipped, 0 KB)");
}

// Both sessions must run on one server, so this test binds its own instead of using serve(), which
// makes a new one per call.
TEST_F(ScriptedClientTest, SilentClientTimesOutAndTheNextIsServed) {
  QuicOptions options;
  // Short, because the test has to sit through this timeout in full.
  options.idle_timeout = 500ms;
  Result<std::shared_ptr<QuicServer>> server = QuicServer::bind("127.0.0.1:0", options);
  ASSERT_TRUE(server);
  SocketAddress address = (*server)->local_address();
  // It connects, opens nothing and says nothing.
  Result<std::shared_ptr<QuicEndpoint>> silent = QuicEndpoint::client(SocketAddress::any_v4(), options);
  ASSERT_TRUE(silent);
  Result<QuicConnection> quiet = (*silent)->connect(address);
  // The handshake completes before accept_one is called on this same thread, so the timeout comes
  // from the client's silence afterwards. `silent` and `quiet` stay in scope, which keeps the
  // client from going away early.
  ASSERT_TRUE(quiet && quiet->handshake());
  Result<SyncStats> first = accept_one(**server);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "Sync error: idle timeout");

  // The next client gets a whole session from the same server.
  testing::TempDir other;
  // Copying the file gives the client the same project code, which the resolver requires. The
  // commit comes after the copy, so only the client has the new artifacts.
  std::filesystem::copy_file(dir_ / "server.quarvel", other / "client.quarvel");
  auto client_repo = *Repository::open_rw(other / "client.quarvel");
  commit(*client_repo, {{"next.txt", "served"}});
  auto served = std::async(std::launch::async, [&] { return accept_one(**server); });
  Result<SyncStats> synced = QuicClient::sync_with_progress(
      *client_repo, "127.0.0.1:" + std::to_string(address.port()), [](std::string_view) {}, test_options());
  ASSERT_TRUE(synced) << synced.error().display();
  Result<SyncStats> second = served.get();
  ASSERT_TRUE(second) << second.error().display();
  // The one-file commit leaves the client with two hashes the server lacks.
  EXPECT_EQ(second->artifacts_received, 2u);
}

TEST_F(ScriptedClientTest, ClosedServerYieldsNoConnection) {
  Result<std::shared_ptr<QuicServer>> server = QuicServer::bind("127.0.0.1:0", test_options());
  ASSERT_TRUE(server);
  (*server)->close();
  // Repeated to show that the closed state lasts and that each call returns an error instead of
  // blocking.
  for (int i = 0; i < 3; ++i) {
    Result<SyncStats> result = accept_one(**server);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Sync error: No connection");
  }
}

TEST(QuicServerTest, BindFailures) {
  struct Row {
    const char* address;
    std::string error;
  };
  // Host names are not resolved and the port is mandatory, so the first two fail in parsing. The
  // third parses, but its address comes from a range reserved for documentation, so the system
  // refuses the bind.
  const Row rows[] = {
      {"localhost:0", "Sync error: invalid socket address syntax"},
      {"0.0.0.0", "Sync error: invalid socket address syntax"},
      {"192.0.2.1:0", "IO error: " + os_error_text(EADDRNOTAVAIL)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    Result<std::shared_ptr<QuicServer>> server = QuicServer::bind(row.address);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().display(), row.error);
  }
  Result<std::shared_ptr<QuicServer>> any = QuicServer::bind("0.0.0.0:0");
  ASSERT_TRUE(any);
  // Port 0 was requested; local_address() has to report the port actually assigned.
  EXPECT_NE((*any)->local_address().port(), 0);
  EXPECT_EQ((*any)->local_address().to_string(), "0.0.0.0:" + std::to_string((*any)->local_address().port()));
}

}  // namespace
}  // namespace zq
