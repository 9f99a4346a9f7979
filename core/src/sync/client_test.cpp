// Tests of the sync client: whole sessions against our own server over loopback QUIC, and the client
// against a scripted server that sends exactly the bytes each case needs.
#include "zelk_quarvel/sync/client.h"

#include <gtest/gtest.h>

#include <future>

#include "large_buffers.h"
#include "sync_test_support.h"
#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/sync/server.h"

namespace zq {
namespace {

using namespace sync_testing;

using Lines = std::vector<std::string>;

struct Outcome {
  // Both results start as errors, so a session that never ran cannot pass for a successful one.
  Result<SyncStats> client = ZelkQuarvelError::sync_error("not run");
  Result<SyncStats> server = ZelkQuarvelError::sync_error("not run");
  Lines client_lines;
  Lines server_lines;
};

// One session: `server_repo` behind our server on `bind`, `client_repo` syncing with it.
Outcome run_session(std::shared_ptr<Repository> server_repo, const Repository& client_repo,
                    std::string_view bind = "127.0.0.1:0") {
  Outcome out;
  Result<std::shared_ptr<QuicServer>> server = QuicServer::bind(bind, test_options());
  // ASSERT_TRUE works only in functions returning void, so the failure is recorded here and the
  // early return is written out; the caller then stops at the preset error.
  EXPECT_TRUE(server) << server.error().display();
  if (!server) return out;
  // Both ends block until the session is over, so the server gets a thread of its own and the
  // client runs on this one. Each side writes only its own fields of `out`, and served.get() joins
  // the two before `out` is returned.
  auto served = std::async(std::launch::async, [&] {
    return (*server)->accept_one_with_resolver(
        [&](std::string_view code) -> std::shared_ptr<const Repository> {
          // Null means that no repository is registered for the code, which makes the server
          // refuse the session. UnknownProjectIsRejected depends on this comparison.
          Result<std::string> own = server_repo->project_code();
          return own && *own == code ? server_repo : nullptr;
        },
        [&](std::string_view line) { out.server_lines.emplace_back(line); });
  });
  SocketAddress local = (*server)->local_address();
  // Binding to port 0 lets the system choose a free port, so the address to dial can only be put
  // together after the bind.
  std::string address = (local.is_v6() ? "[::1]:" : "127.0.0.1:") + std::to_string(local.port());
  out.client = QuicClient::sync_with_progress(
      client_repo, address, [&](std::string_view line) { out.client_lines.emplace_back(line); },
      test_options());
  out.server = served.get();
  return out;
}

// "hello there" as a delta of "hello world".
constexpr std::string_view delta_base = "hello world";
constexpr std::string_view delta_target = "hello there";
// Read from the left: B is 11, the length of the result; 6@0, copies 6 bytes from offset 0 of the
// base, "hello "; 5:there inserts 5 new ones. 6 + 5 = 11, the size stored with the delta below.
constexpr std::string_view delta_text = "B\n6@0,5:there0;";

TEST(SyncSessionTest, ExchangesExactlyTheMissingArtifactsThenNothing) {
  RepoPair repos;
  commit(*repos.a, {{"shared.txt", "same on both"}});
  commit(*repos.b, {{"shared.txt", "same on both"}});
  std::string only_a = commit(*repos.a, {{"a.txt", "only in a"}, {"shared.txt", "same on both"}});
  std::string only_b = commit(*repos.b, {{"b.txt", "only in b"}});
  // A delta row whose base got a later position in a's hash list than the delta itself: a sends the
  // delta first, and b must keep it unreadable until the base arrives.
  std::string base = sha3_256_hex(delta_base), target = sha3_256_hex(delta_target);
  ASSERT_TRUE(repos.a->db().store_sync_blob(*compress(delta_text), target, 11, base));
  ASSERT_TRUE(repos.a->db().store_sync_blob(*compress(delta_base), base, 11, std::nullopt));

  // Taken before the session, which changes both repositories. The expected counts are worked out
  // from these two sets and not written as fixed numbers.
  std::set<std::string> a_before = hashes_of(*repos.a), b_before = hashes_of(*repos.b);
  std::size_t a_only = 0, b_only = 0;
  for (const auto& h : a_before) a_only += b_before.contains(h) ? 0 : 1;
  for (const auto& h : b_before) b_only += a_before.contains(h) ? 0 : 1;
  // Guards the setup: a has at least four artifacts of its own, the content of a.txt, the check-in
  // naming it and the two blobs of the delta pair; b has at least two, the content of b.txt and
  // its check-in. With fewer, the exchange would prove less than it seems to.
  ASSERT_GT(a_only, 3u);
  ASSERT_GT(b_only, 1u);

  Outcome first = run_session(repos.a, *repos.b);
  ASSERT_TRUE(first.client) << first.client.error().display();
  ASSERT_TRUE(first.server) << first.server.error().display();
  EXPECT_EQ(first.client->artifacts_received, a_only);
  EXPECT_EQ(first.client->artifacts_sent, b_only);
  EXPECT_EQ(first.server->artifacts_sent, a_only);
  EXPECT_EQ(first.server->artifacts_received, b_only);
  EXPECT_EQ(first.client->skipped + first.server->skipped, 0u);
  // Each side keeps its own count, so comparing them crosswise shows a message that is counted at
  // one end and not at the other.
  EXPECT_EQ(first.client->bytes_sent, first.server->bytes_received);
  EXPECT_EQ(first.client->bytes_received, first.server->bytes_sent);

  std::set<std::string> everything = a_before;
  everything.insert(b_before.begin(), b_before.end());
  EXPECT_EQ(hashes_of(*repos.a), everything);
  EXPECT_EQ(hashes_of(*repos.b), everything);
  for (const auto& hash : everything) {
    SCOPED_TRACE(hash);
    // Equal hash lists are not enough: a row could be there and still be unreadable, such as a
    // delta without its base. Reading the content on both sides rules that out.
    EXPECT_EQ(content_of(*repos.a, hash), content_of(*repos.b, hash));
  }
  // The delta reached b before its base, and it still resolves to the full text once both are
  // stored.
  EXPECT_EQ(content_of(*repos.b, target), delta_target);
  EXPECT_NE(content_of(*repos.b, only_a).find("F a.txt"), std::string::npos);
  EXPECT_NE(content_of(*repos.a, only_b).find("F b.txt"), std::string::npos);

  // The port is known only inside run_session, so it is taken from the first progress line, after
  // the last colon.
  std::string port = first.client_lines[0].substr(first.client_lines[0].rfind(':') + 1);
  EXPECT_EQ(first.client_lines,
            (Lines{"Connecting to 127.0.0.1:" + port, "Connected, opening stream...", "Sending HELLO...",
                   "HELLO accepted, receiving server hashes...",
                   "Received " + std::to_string(a_before.size()) + " hashes from server",
                   "Sending " + std::to_string(b_before.size()) + " hashes...",
                   "Need " + std::to_string(a_only) + " from server, server needs " + std::to_string(b_only) +
                       " from us",
                   "Receiving " + std::to_string(a_only) + " artifacts from server...",
                   "Received " + std::to_string(a_only) + " artifacts, sending " + std::to_string(b_only) +
                       " to server...",
                   "  Sent " + std::to_string(b_only) + "/" + std::to_string(b_only) +
                       " artifacts (0 skipped, " + std::to_string(first.client->bytes_sent / 1024) + " KB)",
                   "Sync complete"}));
  ASSERT_EQ(first.server_lines.size(), 5u);
  EXPECT_EQ(first.server_lines[0], "Sending " + std::to_string(a_before.size()) + " hashes...");
  EXPECT_EQ(first.server_lines[1], "Received " + std::to_string(b_before.size()) + " hashes from client");
  EXPECT_EQ(first.server_lines[2], "Need " + std::to_string(b_only) + " from client, client needs " +
                                       std::to_string(a_only) + " from us");
  EXPECT_EQ(first.server_lines[3], "Sending " + std::to_string(a_only) + " artifacts to client...");

  // Same repositories again, now with equal hash sets: both need lists must be empty, so only the
  // lists and end messages travel.
  Outcome second = run_session(repos.a, *repos.b);
  ASSERT_TRUE(second.client) << second.client.error().display();
  ASSERT_TRUE(second.server) << second.server.error().display();
  EXPECT_EQ(second.client->artifacts_received + second.client->artifacts_sent, 0u);
  EXPECT_EQ(second.server->artifacts_received + second.server->artifacts_sent, 0u);
  // Index 6 is the seventh line: connecting, connected, greeting, accepted, hashes received and
  // hashes sent come before it.
  EXPECT_EQ(second.client_lines[6], "Need 0 from server, server needs 0 from us");
}

TEST(SyncSessionTest, LargeBuffersKeptFromOneSessionServeTheNextExactly) {
  RepoPair repos;
  // Twelve incompressible contents of `size` + i * `step` bytes stored in `repo`; their hashes.
  auto store_contents = [](const Repository& repo, std::size_t size, std::size_t step, std::uint32_t seed,
                           std::vector<std::string>& contents) {
    std::vector<std::string> hashes;
    for (std::uint32_t i = 0; i < 12; ++i) {
      // Noise hardly shrinks when compressed, so the payloads on the wire stay about as large as
      // the contents. Size and seed both change with i, which makes all twelve contents, and so
      // their hashes, different.
      contents.push_back(noise(size + step * i, seed + i));
      hashes.push_back(sha3_256_hex(contents.back()));
      // EXPECT and not ASSERT, because this lambda returns a value.
      EXPECT_TRUE(repo.db().store_sync_blob(*compress(contents.back()), hashes.back(),
                                            static_cast<std::int64_t>(contents.back().size()), std::nullopt));
    }
    return hashes;
  };
  std::vector<std::string> first;
  // Sizes run from 1048576 to 1048576 + 11 * 1000 = 1059576 bytes.
  std::vector<std::string> first_hashes = store_contents(*repos.a, 1024 * 1024, 1000, 2463534242u, first);
  Outcome one = run_session(repos.a, *repos.b);
  ASSERT_TRUE(one.client) << one.client.error().display();
  ASSERT_TRUE(one.server) << one.server.error().display();
  EXPECT_EQ(one.client->artifacts_received, first.size());
  // Without this check the second session could pass by using fresh buffers, and reuse would go
  // untested.
  EXPECT_GT(large_buffers().kept_bytes(), 0u);  // the session's buffers wait for the next one

  // The other way, with shorter contents: the kept buffers still hold the first session's bytes, and
  // are longer than what now goes into them.
  std::vector<std::string> second;
  // Sizes run from 307200 to 307200 + 11 * 7 = 307277 bytes, under a third of the first round's.
  // The seeds start 100 higher, beyond the 12 used before, so no content is repeated. A length
  // taken from the buffer instead of the message would drag old bytes along and spoil the
  // comparison below.
  std::vector<std::string> second_hashes = store_contents(*repos.b, 300 * 1024, 7, 2463534342u, second);
  Outcome two = run_session(repos.a, *repos.b);
  ASSERT_TRUE(two.client) << two.client.error().display();
  ASSERT_TRUE(two.server) << two.server.error().display();
  EXPECT_EQ(two.server->artifacts_received, second.size());
  // Compared with == inside EXPECT_TRUE so that a failure prints the index and not a megabyte of
  // noise. The first round is read again here, after the second session, to show that reuse left
  // the stored contents alone.
  for (std::size_t i = 0; i < first.size(); ++i)
    EXPECT_TRUE(content_of(*repos.b, first_hashes[i]) == first[i]) << i;
  for (std::size_t i = 0; i < second.size(); ++i)
    EXPECT_TRUE(content_of(*repos.a, second_hashes[i]) == second[i]) << i;
}

TEST(SyncSessionTest, EmptyRepositoriesExchangeOnlyEndMessages) {
  RepoPair repos;
  Outcome out = run_session(repos.a, *repos.b);
  ASSERT_TRUE(out.client) << out.client.error().display();
  ASSERT_TRUE(out.server) << out.server.error().display();
  // Client: Hello (2 + 64), HashEnd, NeedEnd, Done; server: HelloAck, HashEnd, NeedEnd, Done.
  EXPECT_EQ(*out.client, (SyncStats{0, 0, 69, 4, 0}));
  // The same bytes seen from the other end: 66 for the greeting and 3 one-byte messages make 69
  // received, against 4 one-byte messages sent.
  EXPECT_EQ(*out.server, (SyncStats{0, 0, 4, 69, 0}));
}

TEST(SyncSessionTest, OverIpv6Loopback) {
  RepoPair repos;
  std::string checkin = commit(*repos.a, {{"v6.txt", "over ipv6"}});
  Outcome out = run_session(repos.a, *repos.b, "[::1]:0");
  ASSERT_TRUE(out.client) << out.client.error().display();
  ASSERT_TRUE(out.server) << out.server.error().display();
  // One commit of one file makes two artifacts, the file's content and the check-in.
  EXPECT_EQ(out.client->artifacts_received, 2u);
  // "Connecting to " is 14 characters and "[::1]:" is 6, so the first 20 cover everything before
  // the port, which changes from run to run.
  EXPECT_EQ(out.client_lines[0].substr(0, 20), "Connecting to [::1]:");
  EXPECT_NE(content_of(*repos.b, checkin).find("F v6.txt"), std::string::npos);
}

TEST(SyncSessionTest, UnknownProjectIsRejected) {
  testing::TempDir dir;
  // Two separate inits give two project codes, which this test needs; RepoPair would not do, since
  // its two repositories sync with each other.
  auto server_repo = *Repository::init(dir / "server.quarvel");
  auto client_repo = *Repository::init(dir / "client.quarvel");
  Outcome out = run_session(server_repo, *client_repo);
  ASSERT_FALSE(out.client);
  EXPECT_EQ(out.client.error().display(), "Sync error: Project mismatch");
  EXPECT_EQ(out.client_lines.back(), "Server rejected: project mismatch");
  ASSERT_FALSE(out.server);
  EXPECT_EQ(
      out.server.error().display(),
      "Sync error: Project mismatch: no repo registered for project_code " + *client_repo->project_code());
}

TEST(SyncBuilderTest, AddressesAndUrlForms) {
  RepoPair repos;
  struct Row {
    const char* name;
    // With nullopt the builder's url() is not called at all, which is a different case from an
    // empty or malformed address.
    std::optional<std::string> url;
    std::string error;  // empty: succeeds
  };
  // One server is enough for the whole table: each row that should succeed accepts one session on
  // it, and the other rows fail before they connect.
  Result<std::shared_ptr<QuicServer>> server = QuicServer::bind("127.0.0.1:0", test_options());
  ASSERT_TRUE(server);
  std::string address = "127.0.0.1:" + std::to_string((*server)->local_address().port());
  const Row rows[] = {
      {"no url", std::nullopt, "Invalid artifact format: sync URL is required"},
      {"host name", "localhost:4443", "Sync error: invalid socket address syntax"},
      {"scheme alone", "quic://", "Sync error: invalid socket address syntax"},
      {"another scheme", "https://" + address, "Sync error: invalid socket address syntax"},
      {"plain address", address, ""},
      {"with scheme", "quic://" + address, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::future<Result<SyncStats>> served;
    // The accepting thread is started only for rows that reach the server. In the others nobody
    // would connect, and the future's destructor would block on a server still waiting.
    if (row.error.empty()) {
      served = std::async(std::launch::async, [&] {
        return (*server)->accept_one_with_resolver([&](std::string_view) { return repos.a; },
                                                   [](std::string_view) {});
      });
    }
    SyncBuilder builder = repos.b->sync();
    builder.username("alice").password("secret");
    if (row.url) builder.url(*row.url);
    Result<SyncResult> result = builder.execute();
    if (row.error.empty()) {
      ASSERT_TRUE(result) << result.error().display();
      // Both repositories are empty, so a successful session moves no artifacts; what counts here
      // is that the address form was understood.
      EXPECT_EQ(result->artifacts_sent + result->artifacts_received, 0u);
      EXPECT_TRUE(served.get());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), row.error);
    }
  }
  EXPECT_EQ(sync_protocol_name(SyncProtocol::Quic), "Quic");
}

// ---- the client against a scripted server

struct ScriptedRun {
  Result<SyncStats> client = ZelkQuarvelError::sync_error("not run");
  Lines lines;
};

// Runs the client of `repo` against a scripted server; `script` plays the server once the client's
// stream is open, and returns false when the client did something unexpected.
template <class Script>
ScriptedRun against_script(const Repository& repo, Script script, QuicOptions options = test_options()) {
  std::unique_ptr<ScriptedPeer> server = ScriptedPeer::listen();
  ScriptedRun run;
  // The client gets the second thread, so the script runs on the test's own thread and can use its
  // local variables directly.
  auto client = std::async(std::launch::async, [&] {
    return QuicClient::sync_with_progress(
        repo, server->address(), [&](std::string_view line) { run.lines.emplace_back(line); }, options);
  });
  EXPECT_TRUE(server->serve());
  Result<MsgType> greeting = server->in().read_type();
  EXPECT_TRUE(greeting && *greeting == MsgType::Hello);
  // The greeting is read to its end, so that the script's first read starts at the client's next
  // message.
  EXPECT_TRUE(server->in().read_hello_body());
  EXPECT_TRUE(script(*server));
  // `run.lines` is filled on the client's thread and may be read only after this call has
  // returned.
  run.client = client.get();
  return run;
}

// Reads the client's hash list and need list, as a peer does before sending artifacts.
bool read_lists(ScriptedPeer& server) { return receive_hashes(server.in()) && receive_needs(server.in()); }

TEST(ScriptedServerTest, WrongRepliesEndTheClientsSession) {
  // The hash of a text that is never sent: the mismatch row offers it and then delivers "impostor"
  // under it.
  std::string h = sha3_256_hex("advertised");
  std::string ack = type(MsgType::HelloAck), hash_end = type(MsgType::HashEnd),
              need_end = type(MsgType::NeedEnd);
  struct Row {
    const char* name;
    std::string bytes;  // sent right after the greeting
    // When this is true, `bytes` has to hold both end messages: the client sends its hash list
    // only after our HashEnd and its need list only after our NeedEnd, and read_lists would
    // otherwise wait for good.
    bool lists_first;   // read the client's lists after `bytes`, then send `after`
    std::string after;
    std::string error;
  };
  // Some rows rest on exact numbers. "impostor" in lz4 form takes 13 bytes: a 4-byte size, a
  // 1-byte token and 8 literals. The payload row announces 0x80000000 = 2147483648 bytes and sends
  // none of them, so the refusal has to come from the length alone. In the lz4 row the message is
  // only 6 bytes long, but its size field ff ff ff 7f, lowest byte first, reads 0x7fffffff =
  // 2147483647. Both are above 268435456, which is 256 * 1024 * 1024.
  const Row rows[] = {
      {"unknown reply", "\x0d", false, "", "Sync error: Unknown msg type: 13"},
      {"reply is not an ack", hash_end, false, "", "Sync error: Expected HELLO-ACK"},
      {"need batch in hash list", ack + type(MsgType::NeedBatch) + u32(0), false, "",
       "Sync error: Unexpected msg in hash exchange: NeedBatch"},
      {"unknown type in hash list", ack + std::string(1, '\0'), false, "", "Sync error: Unknown msg type: 0"},
      {"hash batch in need list", ack + hash_end + type(MsgType::HashBatch) + u32(0), false, "",
       "Sync error: Unexpected msg in need exchange: HashBatch"},
      {"hash end among artifacts", ack + hash_end + need_end, true, hash_end,
       "Sync error: Expected artifact, got HashEnd"},
      {"hash mismatch on an artifact",
       ack + type(MsgType::HashBatch) + u32(1) + short_string(h) + hash_end + need_end, true,
       type(MsgType::Artifact) + short_string(h) + u32(13) + lz4_of("impostor"),
       "Sync error: Hash mismatch: expected " + h + " got " + sha3_256_hex("impostor")},
      {"payload above the limit", ack + hash_end + need_end, true,
       type(MsgType::Artifact) + short_string(h) + u32(0x80000000u),
       "Sync error: Artifact " + h + " announces 2147483648 bytes, more than the limit of 268435456"},
      {"lz4 size above the limit", ack + hash_end + need_end, true,
       type(MsgType::Artifact) + short_string(h) + u32(6) + std::string("\xff\xff\xff\x7f\x10x", 6),
       "Sync error: lz4 payload announces 2147483647 bytes, more than the limit of 268435456"},
      {"cut off mid-message", ack + hash_end + need_end, true, type(MsgType::RawBlob) + short_string(h),
       "Sync error: stream finished early"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh pair for each row, so the check for an empty repository at the end speaks of this
    // row alone.
    RepoPair repos;
    ScriptedRun run = against_script(*repos.b, [&](ScriptedPeer& server) {
      if (!server.send(row.bytes)) return false;
      if (row.lists_first && !(read_lists(server) && server.send(row.after))) return false;
      // Only this row ends the stream early; in the others the stream stays open, so the client's
      // error comes from the bytes it read. The name is turned into a std::string to compare text
      // and not pointers.
      if (row.name == std::string("cut off mid-message")) server.finish();
      // Stays until the client has closed the connection, so that the script's end cannot take the
      // connection away before the client has reached its own verdict.
      server.wait_closed();
      return true;
    });
    ASSERT_FALSE(run.client);
    EXPECT_EQ(run.client.error().display(), row.error);
    // A failed session leaves nothing behind, and the content whose hash did not match is not
    // stored either.
    EXPECT_TRUE(hashes_of(*repos.b).empty());
  }
}

TEST(ScriptedServerTest, NakIsAProjectMismatch) {
  RepoPair repos;
  ScriptedRun run = against_script(*repos.b, [](ScriptedPeer& server) {
    bool sent = server.send(type(MsgType::HelloNak));
    // The client may close the connection as soon as it has read the refusal, so finishing our
    // direction can fail without anything being wrong; the client's outcome is what is checked.
    (void)server.finish();
    server.wait_closed();
    return sent;
  });
  ASSERT_FALSE(run.client);
  EXPECT_EQ(run.client.error().display(), "Sync error: Project mismatch");
  // The address starts after the 14 characters of "Connecting to ". The full list also shows that
  // nothing of the hash exchange began after the refusal.
  EXPECT_EQ(run.lines, (Lines{"Connecting to " + run.lines[0].substr(14), "Connected, opening stream...",
                              "Sending HELLO...", "Server rejected: project mismatch"}));
}

TEST(ScriptedServerTest, DeltaArtifactWithLz4PayloadAndADeltaBeforeItsBase) {
  RepoPair repos;
  // The client holds the base of the delta artifact; the raw delta's base arrives after it.
  std::string base = sha3_256_hex(delta_base), target = sha3_256_hex(delta_target);
  ASSERT_TRUE(repos.b->db().store_sync_blob(*compress(delta_base), base, 11, std::nullopt));
  std::string raw_base = sha3_256_hex("aaaa"), raw_target = sha3_256_hex("aaab");
  // The order matters: `raw_target` comes before `raw_base`, so the raw delta arrives while its
  // base is missing. The base of `target` is not offered, because the client already holds it.
  std::vector<std::string> offered{target, raw_target, raw_base};
  std::string batch = type(MsgType::HashBatch) + u32(3);
  for (const auto& h : offered) batch += short_string(h);

  ScriptedRun run = against_script(*repos.b, [&](ScriptedPeer& server) {
    if (!server.send(type(MsgType::HelloAck) + batch + type(MsgType::HashEnd) + type(MsgType::NeedEnd)))
      return false;
    Result<HashList> client_hashes = receive_hashes(server.in());
    Result<std::vector<std::string>> needs = receive_needs(server.in());
    // The client has to ask for all three, in the order they were offered; the artifacts below are
    // sent in that same order.
    if (!client_hashes || !needs || *needs != offered) return false;
    std::string artifacts = type(MsgType::DeltaArtifact) + short_string(target) + short_string(base) +
                            u32(static_cast<std::uint32_t>(lz4_of(delta_text).size())) + lz4_of(delta_text);
    // Length 4, then 3 bytes copied from offset 0 of "aaaa" and the new byte "b" give "aaab". The
    // 4 is also the full size sent in the message's i64 field.
    std::string raw_delta = *compress("4\n3@0,1:b0;");
    artifacts += type(MsgType::RawDeltaBlob) + short_string(raw_target) + short_string(raw_base) + i64(4) +
                 u32(static_cast<std::uint32_t>(raw_delta.size())) + raw_delta;
    std::string raw_whole = *compress("aaaa");
    artifacts += type(MsgType::RawBlob) + short_string(raw_base) + i64(4) +
                 u32(static_cast<std::uint32_t>(raw_whole.size())) + raw_whole + type(MsgType::Done);
    // skip_artifacts comes after our own artifacts, since the client sends its side only when it
    // has received ours. Finishing last is what lets the client's wait for the closed stream
    // succeed.
    if (!server.send(artifacts) || !server.skip_artifacts() || !server.finish()) return false;
    server.wait_closed();
    return true;
  });
  ASSERT_TRUE(run.client) << run.client.error().display();
  EXPECT_EQ(run.client->artifacts_received, 3u);
  EXPECT_EQ(content_of(*repos.b, target), delta_target);
  EXPECT_EQ(content_of(*repos.b, raw_target), "aaab");
  EXPECT_EQ(content_of(*repos.b, raw_base), "aaaa");
  EXPECT_EQ(run.lines.back(), "Sync complete");
}

TEST(ScriptedServerTest, ServerThatNeverFinishesIsWaitedForThenReported) {
  RepoPair repos;
  QuicOptions quick;
  // This timeout also sets the deadline of the client's last wait, so a short one keeps the test
  // to about a second.
  quick.idle_timeout = 1s;
  ScriptedRun run = against_script(
      *repos.b,
      [&](ScriptedPeer& server) {
        std::string lists = type(MsgType::HelloAck) + type(MsgType::HashEnd) + type(MsgType::NeedEnd);
        if (!server.send(lists + type(MsgType::Done)) || !read_lists(server) || !server.skip_artifacts()) {
          return false;
        }
        // Everything arrived, but this server neither finishes nor closes: the client's wait runs
        // out with the connection's idle timeout.
        server.rest();
        return true;
      },
      quick);
  ASSERT_FALSE(run.client);
  // Only the kind is checked here, not the wording of the error.
  EXPECT_EQ(run.client.error().kind(), ErrorKind::SyncError);
  // Shows that the exchange itself went through, and that the error comes from the wait after it.
  EXPECT_EQ(run.lines.back(), "Sync complete");
}

}  // namespace
}  // namespace zq
