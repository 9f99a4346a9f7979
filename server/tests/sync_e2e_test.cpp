// End-to-end tests of the sync methods between two real server processes on loopback: one serves
// inbound sessions on its QUIC listeners, the other runs repo.syncPull / repo.syncPush through its
// socket. Both start from copies of one repository (so they share its project code), get distinct
// check-ins, exchange exactly what each lacks, and after a rebuild show the same history through the
// API. The listener's "session done" line is checked byte for byte, its byte counters included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "harness.h"
#include "json.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/database.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server::testing {
namespace {

namespace fs = std::filesystem;

using HashSet = std::set<std::string>;

std::string ok(const Json& result) {
  return R"({"jsonrpc":"2.0","result":)" + dump_json(result) + R"(,"id":1})";
}

std::string fail(int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","error":)" + dump_json(Json{{"code", code}, {"message", std::string(message)}}) +
         R"(,"id":1})";
}

Json sync_result(std::string_view operation, size_t sent, size_t received) {
  return Json{{"artifacts_received", received},
              {"artifacts_sent", sent},
              {"operation", operation},
              {"protocol", "Quic"},
              {"repo", "shared"}};
}

// Every artifact hash a repository file holds, read beside the server.
HashSet hashes_of(const fs::path& db_path) {
  Result<std::shared_ptr<Repository>> repo = Repository::open(db_path);
  EXPECT_TRUE(repo) << repo.error().display();
  if (!repo) return {};
  Result<std::vector<std::string>> hashes = (*repo)->db().get_all_hashes();
  EXPECT_TRUE(hashes) << hashes.error().display();
  if (!hashes) return {};
  return HashSet(hashes->begin(), hashes->end());
}

HashSet minus(const HashSet& a, const HashSet& b) {
  HashSet out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// Bytes of a hash list or need list on the wire: batches of at most 1000, then the end message.
uint64_t list_bytes(const HashSet& hashes) {
  uint64_t bytes = 1 + 5 * ((hashes.size() + 999) / 1000);
  if (hashes.empty()) bytes = 1;
  for (const std::string& hash : hashes) bytes += 1 + hash.size();
  return bytes;
}

// Bytes of the artifact messages that carry `hashes` out of the repository at `db_path`.
uint64_t artifact_bytes(const fs::path& db_path, const HashSet& hashes) {
  Result<std::shared_ptr<Repository>> repo = Repository::open(db_path);
  EXPECT_TRUE(repo) << repo.error().display();
  if (!repo) return 0;
  uint64_t bytes = 0;
  for (const std::string& hash : hashes) {
    Result<Database::SyncBlob> blob = (*repo)->db().get_blob_for_sync(hash);
    EXPECT_TRUE(blob) << hash;
    if (!blob) continue;
    bytes += 14 + hash.size() + blob->content.size();
    if (blob->base_hash) bytes += 1 + blob->base_hash->size();
  }
  return bytes;
}

// The listener's line for one session, computed from both repositories as they are before it:
// `client_db` greets with `code` and the listener serves `server_db`.
std::string expected_session_line(const std::string& listener, const std::string& code,
                                  const fs::path& client_db, const fs::path& server_db) {
  const HashSet client = hashes_of(client_db);
  const HashSet server = hashes_of(server_db);
  const HashSet server_needs = minus(client, server);
  const HashSet client_needs = minus(server, client);
  const uint64_t sent = 1 + list_bytes(server) + list_bytes(server_needs) +
                        artifact_bytes(server_db, client_needs) + 1;
  const uint64_t received = 2 + code.size() + list_bytes(client) + list_bytes(client_needs) +
                            artifact_bytes(client_db, server_needs) + 1;
  return "[sync-listener " + listener + "] session done: sent=" + std::to_string(client_needs.size()) +
         ", recv=" + std::to_string(server_needs.size()) + ", bytes_sent=" + std::to_string(sent) +
         ", bytes_recv=" + std::to_string(received) + "\n";
}

// The address after "[Server] QUIC sync listener bound on " up to the end of its line whose address
// begins with `prefix`, or empty.
std::string bound_address(const std::string& log, std::string_view prefix) {
  const std::string marker = "[Server] QUIC sync listener bound on " + std::string(prefix);
  size_t at = log.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size() - prefix.size();
  return log.substr(at, log.find('\n', at) - at);
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class SyncE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One repository, copied to both servers, so both hold the same project code.
    {
      Result<std::shared_ptr<Repository>> seed = Repository::init(seed_dir_.path() / "db.quarvel");
      ASSERT_TRUE(seed) << seed.error().display();
      Result<std::string> code = (*seed)->project_code();
      ASSERT_TRUE(code);
      code_ = *code;
      // A shared first check-in on trunk, so the two sides' work starts from the same history.
      CommitBuilder first = (*seed)->commit();
      first.message("shared start").author("seed").file("README.md", "shared\n").initial();
      Result<std::string> written = first.execute();
      ASSERT_TRUE(written) << written.error().display();
    }  // closed before it is copied

    std::string why;
    local_ = ServerProcess::start(&why);
    ASSERT_NE(local_, nullptr) << why;
    ServerProcess::Options remote_options;
    remote_options.extra_args = {"--sync-listen", "127.0.0.1:0", "--sync-listen", "[::1]:0"};
    remote_ = ServerProcess::start(remote_options, &why);
    ASSERT_NE(remote_, nullptr) << why;
    ASSERT_TRUE(remote_->wait_for_log("[Server] QUIC sync listener bound on [::1]:"));
    const std::string log = remote_->stderr_text();
    listen_v4_ = bound_address(log, "127.0.0.1:");
    listen_v6_ = bound_address(log, "[::1]:");
    ASSERT_FALSE(listen_v4_.empty()) << log;
    ASSERT_FALSE(listen_v6_.empty()) << log;
    ASSERT_NE(listen_v4_, "127.0.0.1:0");

    local_db_ = share(*local_);
    remote_db_ = share(*remote_);
  }

  // Copies the seed next to `server` and registers it there, read-write, as "shared".
  fs::path share(ServerProcess& server) {
    const fs::path db = server.root() / "shared" / "db.quarvel";
    fs::create_directories(db.parent_path());
    fs::copy_file(seed_dir_.path() / "db.quarvel", db);
    EXPECT_EQ(call(server, "server.registerRepository",
                   Json{{"path", db.string()}, {"name", "shared"}, {"read_write", true}}),
              ok(Json{{"name", "shared"}, {"path", db.string()}, {"read_write", true}}));
    return db;
  }

  static std::string call(ServerProcess& server, std::string_view method, const Json& params) {
    std::optional<HttpConnection> connection = server.connect();
    EXPECT_TRUE(connection) << "cannot connect to " << server.socket_path();
    if (!connection) return {};
    std::optional<HttpReply> reply = connection->request("POST", "/rpc", rpc_body(method, dump_json(params)));
    EXPECT_TRUE(reply) << "no reply to " << method;
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200);
    return reply->body;
  }

  // The result member of a successful call (failing the test otherwise).
  static Json result_of(ServerProcess& server, std::string_view method, Json params) {
    params["repo"] = "shared";
    const std::string body = call(server, method, params);
    std::variant<Json, JsonSyntaxError> parsed = parse_json(body);
    EXPECT_TRUE(std::holds_alternative<Json>(parsed)) << body;
    if (!std::holds_alternative<Json>(parsed)) return {};
    const Json& answer = std::get<Json>(parsed);
    EXPECT_TRUE(answer.contains("result")) << method << ": " << body;
    return answer.contains("result") ? answer.at("result") : Json();
  }

  // Runs one sync from the local server and checks its answer and the listener's line.
  void sync_and_check(std::string_view method, std::string_view operation, const std::string& listener,
                      const std::string& url, Json extra = Json::object()) {
    const HashSet local_before = hashes_of(local_db_);
    const HashSet remote_before = hashes_of(remote_db_);
    const std::string line = expected_session_line(listener, code_, local_db_, remote_db_);
    const size_t lines_before = count_of(remote_->stderr_text(), line);

    extra["repo"] = "shared";
    extra["url"] = url;
    EXPECT_EQ(call(*local_, method, extra),
              ok(sync_result(operation, minus(local_before, remote_before).size(),
                             minus(remote_before, local_before).size())));
    // The listener logs once its side has ended too, which may be a moment after the answer.
    EXPECT_TRUE(remote_->wait_for_log(line)) << remote_->stderr_text();
    EXPECT_EQ(count_of(remote_->stderr_text(), line), lines_before + 1);

    // Both now hold the union, and nothing else.
    HashSet all = local_before;
    all.insert(remote_before.begin(), remote_before.end());
    EXPECT_EQ(hashes_of(local_db_), all);
    EXPECT_EQ(hashes_of(remote_db_), all);
  }

  zq::testing::TempDir seed_dir_;
  std::string code_;
  std::unique_ptr<ServerProcess> local_;
  std::unique_ptr<ServerProcess> remote_;
  std::string listen_v4_;
  std::string listen_v6_;
  fs::path local_db_;
  fs::path remote_db_;
};

// Distinct histories on the two servers meet in one session; a rebuild shows the peer's check-ins,
// branches and tags through the API with the same file contents; a second session moves nothing; the
// IPv6 listener carries a later change.
TEST_F(SyncE2eTest, PullAndPushExchangeExactlyWhatIsMissing) {
  const std::string feature_text = "feature work\n";
  // Local: two check-ins on trunk, a branch with one of its own, and a tag.
  result_of(*local_, "repo.commit",
            Json{{"message", "local one"}, {"author", "alice"}, {"files", Json{{"a.txt", "alpha\n"}}}});
  result_of(*local_, "repo.commit",
            Json{{"message", "local two"},
                 {"author", "alice"},
                 {"files", Json{{"a.txt", "alpha 2\n"}, {"docs/guide.md", "# Guide\n"}}}});
  result_of(*local_, "repo.createBranch", Json{{"name", "feature"}, {"from_branch", "trunk"}, {"author", "alice"}});
  result_of(*local_, "repo.commit",
            Json{{"message", "on feature"},
                 {"author", "alice"},
                 {"branch", "feature"},
                 {"files", Json{{"f.txt", feature_text}}}});
  result_of(*local_, "repo.createTag", Json{{"name", "v1"}, {"at_branch", "trunk"}, {"author", "alice"}});
  // Remote: a branch of its own from the shared start, with a file holding a NUL byte, and a tag.
  result_of(*remote_, "repo.createBranch", Json{{"name", "remote-work"}, {"from_branch", "trunk"}, {"author", "bob"}});
  result_of(*remote_, "repo.commit",
            Json{{"message", "remote one"},
                 {"author", "bob"},
                 {"branch", "remote-work"},
                 {"files", Json{{"r.txt", std::string("remote\0bytes\n", 13)}}}});
  result_of(*remote_, "repo.createTag", Json{{"name", "r1"}, {"at_branch", "remote-work"}, {"author", "bob"}});

  ASSERT_FALSE(minus(hashes_of(local_db_), hashes_of(remote_db_)).empty());
  ASSERT_FALSE(minus(hashes_of(remote_db_), hashes_of(local_db_)).empty());

  {
    SCOPED_TRACE("pull over IPv4 with the quic:// prefix");
    sync_and_check("repo.syncPull", "pull", listen_v4_, "quic://" + listen_v4_);
  }

  // A sync stores rows only; the rebuild derives check-ins, branches and tags from them.
  for (ServerProcess* server : {local_.get(), remote_.get()}) result_of(*server, "repo.rebuild", Json::object());

  struct View {
    std::string name;
    std::string method;
    Json params;
  };
  const std::vector<View> views = {
      {"trunk history", "repo.getCommits", Json{{"branch", "trunk"}, {"limit", 50}}},
      {"feature history", "repo.getCommits", Json{{"branch", "feature"}, {"limit", 50}}},
      {"remote-work history", "repo.getCommits", Json{{"branch", "remote-work"}, {"limit", 50}}},
      {"branches", "repo.getBranches", Json::object()},
      {"tags", "repo.getTags", Json::object()},
      {"trunk file", "repo.readFile", Json{{"branch", "trunk"}, {"path", "docs/guide.md"}}},
      {"feature file", "repo.readFile", Json{{"branch", "feature"}, {"path", "f.txt"}}},
      {"remote file", "repo.readFile", Json{{"branch", "remote-work"}, {"path", "r.txt"}}},
      {"tag v1", "repo.getTag", Json{{"name", "v1"}}},
      {"tag r1", "repo.getTag", Json{{"name", "r1"}}},
  };
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    const Json here = result_of(*local_, view.method, view.params);
    EXPECT_FALSE(here.is_null());
    EXPECT_EQ(dump_json(here), dump_json(result_of(*remote_, view.method, view.params)));
  }

  // The peers' own work, seen on the other side, is what was written.
  const Json feature_file =
      result_of(*remote_, "repo.readFile", Json{{"branch", "feature"}, {"path", "f.txt"}});
  EXPECT_EQ(feature_file.value("content", ""), feature_text);
  const Json branches = result_of(*local_, "repo.getBranches", Json::object());
  std::vector<std::string> names;
  for (const Json& branch : branches.at("branches")) names.push_back(branch.get<std::string>());
  // Every symbolic name, tags included, in byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"feature", "r1", "remote-work", "trunk", "v1"}));

  {
    SCOPED_TRACE("a second session, pushed, with credentials that change nothing, moves nothing");
    sync_and_check("repo.syncPush", "push", listen_v4_, listen_v4_,
                   Json{{"username", "u"}, {"password", "p"}});
  }

  result_of(*local_, "repo.commit",
            Json{{"message", "after the sync"}, {"author", "alice"}, {"files", Json{{"late.txt", "late\n"}}}});
  {
    SCOPED_TRACE("push over IPv6 loopback");
    sync_and_check("repo.syncPush", "push", listen_v6_, listen_v6_);
  }
  result_of(*remote_, "repo.rebuild", Json::object());
  EXPECT_EQ(result_of(*remote_, "repo.readFile", Json{{"branch", "trunk"}, {"path", "late.txt"}}).value("content", ""),
            "late\n");
}

// The method's own checks, in order, and failures of the session reported as the caller sees them.
TEST_F(SyncE2eTest, ParameterChecksAndFailedSessions) {
  const std::string read_only = fail(-32001, "Repository is in read-only mode");
  const std::string no_url = fail(-32602, "Missing 'url' parameter");
  struct Row {
    std::string name;
    std::string method;
    Json params;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"no repo: the read-write check comes first", "repo.syncPull", Json{{"url", listen_v4_}}, read_only},
      {"read-write check before the url", "repo.syncPush", Json{{"repo", "nope"}}, read_only},
      {"url missing", "repo.syncPull", Json{{"repo", "shared"}}, no_url},
      {"url not a string", "repo.syncPush", Json{{"repo", "shared"}, {"url", 4443}}, no_url},
      {"host name", "repo.syncPull", Json{{"repo", "shared"}, {"url", "localhost:4443"}},
       fail(-32603, "sync failed: Sync error: invalid socket address syntax")},
      {"prefix alone", "repo.syncPull", Json{{"repo", "shared"}, {"url", "quic://"}},
       fail(-32603, "sync failed: Sync error: invalid socket address syntax")},
      {"another scheme", "repo.syncPush", Json{{"repo", "shared"}, {"url", "https://" + listen_v4_}},
       fail(-32603, "sync failed: Sync error: invalid socket address syntax")},
      {"a project the remote does not hold", "repo.syncPull", Json{{"repo", "core"}, {"url", listen_v4_}},
       fail(-32603, "sync failed: Sync error: Project mismatch")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(call(*local_, row.method, row.params), row.answer);
  }
  // The listener refused the unknown project and still serves the next session.
  Result<std::shared_ptr<Repository>> core = Repository::open(local_->base() / "core" / "db.quarvel");
  ASSERT_TRUE(core);
  Result<std::string> core_code = (*core)->project_code();
  ASSERT_TRUE(core_code);
  EXPECT_TRUE(remote_->wait_for_log("[sync-listener " + listen_v4_ +
                                    "] session error: Sync error: Project mismatch: no repo registered for "
                                    "project_code " +
                                    *core_code + "\n"));
  sync_and_check("repo.syncPull", "pull", listen_v4_, listen_v4_);
}

}  // namespace
}  // namespace zq::server::testing
