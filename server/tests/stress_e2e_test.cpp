// Stress tests over the real binary: many clients writing and reading several repositories at once,
// and registrations that push repositories out of the registry while requests on them are running.
// Every acknowledged write must be found afterwards, on one unforked line of check-ins. The volume is
// sized for CI (300 operations per client); ZQ_STRESS_OPS sets the operations per client for longer
// manual runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "harness.h"
#include "json.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server::testing {
namespace {

int ops_per_client() {
  const char* text = std::getenv("ZQ_STRESS_OPS");
  const int value = text == nullptr ? 0 : std::atoi(text);
  return value > 0 ? value : 300;
}

// One answer: the parsed body, or the reason there is none.
struct Answer {
  Json body;
  std::string failure;  // empty when `body` holds a JSON-RPC response

  bool ok() const { return failure.empty() && body.contains("result"); }
  const Json& result() const { return body.at("result"); }
  std::string text() const { return failure.empty() ? dump_json(body) : failure; }
};

Answer call(HttpConnection& connection, std::string_view method, const Json& params) {
  std::optional<HttpReply> reply = connection.request("POST", "/rpc", rpc_body(method, dump_json(params)));
  if (!reply) return {nullptr, "no reply to " + std::string(method)};
  if (reply->status != 200) return {nullptr, "HTTP " + std::to_string(reply->status) + ": " + reply->body};
  std::variant<Json, JsonSyntaxError> parsed = parse_json(reply->body);
  if (!std::holds_alternative<Json>(parsed)) return {nullptr, "not JSON: " + reply->body};
  return {std::get<Json>(std::move(parsed)), ""};
}

// A write the server acknowledged.
struct Written {
  std::string repo;
  std::string path;
  std::string content;
  std::string commit;
};

std::filesystem::path database_of(const ServerProcess& server, std::string_view repo) {
  return server.base() / repo / "db.quarvel";
}

// Checks, through a fresh handle on the database, that every acknowledged write of `repo` is in the
// trunk tip's tree with its content, and that its check-ins form one line: no two share a parent.
void expect_all_present_on_one_line(const ServerProcess& server, std::string_view repo,
                                    const std::vector<Written>& writes) {
  SCOPED_TRACE(std::string(repo));
  HttpConnection connection = *server.connect();
  Answer found = call(connection, "repo.findFiles", {{"repo", repo}, {"branch", "trunk"}, {"pattern", "**"}});
  ASSERT_TRUE(found.ok()) << found.text();
  std::map<std::string, std::string> tree;
  for (const Json& file : found.result().at("files")) tree[file.at("path")] = file.at("hash");

  Result<std::shared_ptr<Repository>> store = Repository::open(database_of(server, repo));
  ASSERT_TRUE(store) << store.error().debug();
  std::set<std::string> parents;
  size_t count = 0;
  for (const Written& write : writes) {
    if (write.repo != repo) continue;
    ++count;
    EXPECT_EQ(tree[write.path], sha3_256_hex(write.content)) << write.path << " lost or changed";
    Result<CheckIn> checkin = (*store)->get_checkin_internal(write.commit);
    ASSERT_TRUE(checkin) << write.commit;
    ASSERT_EQ(checkin->parents.size(), 1u) << write.commit;
    parents.insert(checkin->parents[0]);
  }
  EXPECT_EQ(parents.size(), count) << "two check-ins share a parent: the branch forked";
}

class StressE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = ServerProcess::start(&why);
    ASSERT_NE(server_, nullptr) << why;
  }

  // Creates a repository in the base directory with one check-in on trunk.
  void create_repository(std::string_view name) {
    HttpConnection connection = *server_->connect();
    Answer created = call(connection, "server.createRepository", {{"name", name}});
    ASSERT_TRUE(created.ok()) << created.text();
    Answer seeded = call(connection, "repo.commit",
                         {{"repo", name}, {"message", "seed"}, {"author", "t"}, {"files", {{"seed", "s"}}}});
    ASSERT_TRUE(seeded.ok()) << seeded.text();
  }

  std::unique_ptr<ServerProcess> server_;
};

TEST_F(StressE2eTest, ParallelClientsOnThreeRepositoriesLoseNoAcknowledgedWrite) {
  constexpr int clients = 8;
  const std::vector<std::string> repos = {"alpha", "beta", "gamma"};
  for (const std::string& repo : repos) ASSERT_NO_FATAL_FAILURE(create_repository(repo));
  const int ops = ops_per_client();

  std::mutex mutex;
  std::vector<Written> acknowledged;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::optional<HttpConnection> connection = server_->connect();
      if (!connection) {
        std::lock_guard lock(mutex);
        failures.push_back("client " + std::to_string(c) + " cannot connect");
        return;
      }
      // Even steps write a new file; odd steps read back the file just written, whose content must
      // be exactly what was acknowledged.
      std::optional<Written> last;
      for (int i = 0; i < ops; ++i) {
        std::string failure;
        if (i % 2 == 0) {
          Written write{repos[(c + i / 2) % repos.size()], "c" + std::to_string(c) + "/f" + std::to_string(i),
                        "client " + std::to_string(c) + " step " + std::to_string(i) + "\n", ""};
          Answer answer = call(*connection, "repo.writeFile",
                               {{"repo", write.repo}, {"branch", "trunk"}, {"path", write.path},
                                {"content", write.content}});
          if (answer.ok()) {
            write.commit = answer.result().value("commit", "");
            last = write;
            std::lock_guard lock(mutex);
            acknowledged.push_back(write);
          } else {
            failure = "write " + write.path + ": " + answer.text();
          }
        } else if (last) {
          Answer answer =
              call(*connection, "repo.readFile", {{"repo", last->repo}, {"branch", "trunk"}, {"path", last->path}});
          if (!answer.ok() || answer.result().value("content", "") != last->content)
            failure = "read " + last->path + ": " + answer.text();
        }
        if (!failure.empty()) {
          std::lock_guard lock(mutex);
          failures.push_back(std::move(failure));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(clients * ((ops + 1) / 2)));
  for (const std::string& repo : repos) expect_all_present_on_one_line(*server_, repo, acknowledged);
}

// The registry holds 32 repositories; registering 40 more while clients work evicts entries whose
// handles requests still hold. Those requests must finish normally; only a request that arrives after
// its repository left the registry may be told it is not there, and the client then registers it
// again and goes on. The churn also unregisters the workers' repositories outright now and then.
TEST_F(StressE2eTest, RegistryChurnNeverBreaksARequestHoldingAnEvictedHandle) {
  constexpr int clients = 4;
  constexpr int churn_repositories = 40;
  std::vector<std::string> repos;
  for (int c = 0; c < clients; ++c) {
    repos.push_back("worker" + std::to_string(c));
    ASSERT_NO_FATAL_FAILURE(create_repository(repos.back()));
  }
  const int ops = std::max(ops_per_client() / 5, 20);

  std::atomic<bool> churning = true;
  std::mutex mutex;
  std::vector<Written> acknowledged;
  std::vector<std::string> failures;
  std::atomic<int> reregistered = 0;
  auto fail = [&](std::string text) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(text));
  };

  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::optional<HttpConnection> connection = server_->connect();
      if (!connection) return fail("cannot connect");
      const std::string& repo = repos[c];
      const std::string not_registered = dump_json(
          Json{{"code", -32603},
               {"message", "Failed to get repository: Invalid artifact format: Repository '" + repo + "' not found"}});
      const std::string read_only = dump_json(Json{{"code", -32001}, {"message", "Repository is in read-only mode"}});
      // Runs at least `ops` steps and keeps going while the churn lasts.
      for (int i = 0; i < ops || churning; ++i) {
        const Written write{repo, "f" + std::to_string(i), "step " + std::to_string(i), ""};
        Answer answer = call(*connection, i % 3 == 2 ? "repo.listFiles" : "repo.writeFile",
                             {{"repo", repo}, {"branch", "trunk"}, {"path", write.path}, {"content", write.content}});
        if (answer.ok()) {
          if (i % 3 != 2) {
            std::lock_guard lock(mutex);
            acknowledged.push_back(write);
            acknowledged.back().commit = answer.result().value("commit", "");
          }
          continue;
        }
        const std::string error = answer.body.is_object() && answer.body.contains("error")
                                      ? dump_json(answer.body.at("error"))
                                      : answer.text();
        if (error != not_registered && error != read_only) return fail(repo + ": " + answer.text());
        Answer again = call(*connection, "server.registerRepository",
                            {{"path", database_of(*server_, repo).string()}, {"name", repo}, {"read_write", true}});
        if (!again.ok()) return fail(repo + " cannot be registered again: " + again.text());
        ++reregistered;
      }
    });
  }
  threads.emplace_back([&] {
    std::optional<HttpConnection> connection = server_->connect();
    if (!connection) return fail("churn cannot connect");
    for (int i = 0; i < churn_repositories; ++i) {
      Answer created = call(*connection, "server.createRepository", {{"name", "churn" + std::to_string(i)}});
      if (!created.ok()) fail("churn" + std::to_string(i) + ": " + created.text());
      // Besides the evictions, take a worker's repository out of the registry outright now and then,
      // most likely while its client has a request running on it.
      if (i % 8 == 7) {
        Answer gone = call(*connection, "server.unregisterRepository", {{"name", repos[(i / 8) % clients]}});
        if (!gone.ok() && gone.text().find("not found") == std::string::npos)
          fail("unregister: " + gone.text());
      }
    }
    churning = false;
  });
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  // The churn may have left a worker's repository out of the registry; registering it again (which
  // replaces any entry of that name) lets the check read it through the server.
  HttpConnection connection = *server_->connect();
  for (const std::string& repo : repos) {
    Answer again = call(connection, "server.registerRepository",
                        {{"path", database_of(*server_, repo).string()}, {"name", repo}, {"read_write", true}});
    ASSERT_TRUE(again.ok()) << again.text();
    expect_all_present_on_one_line(*server_, repo, acknowledged);
  }
  RecordProperty("reregistered", reregistered.load());
}

}  // namespace
}  // namespace zq::server::testing
