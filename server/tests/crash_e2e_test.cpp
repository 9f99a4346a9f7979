// Crash consistency over the real binary: the server is killed with SIGKILL while a client keeps
// writing files, then started again on the same directories. The database must pass SQLite's own
// integrity check and hold every write the server acknowledged before it died. ZQ_CRASH_ROUNDS sets
// how many kill-and-restart rounds run (default 3).
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "harness.h"
#include "json.h"
#include "testing/sql.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/database.h"

namespace zq::server::testing {
namespace {

int crash_rounds() {
  const char* text = std::getenv("ZQ_CRASH_ROUNDS");
  const int value = text == nullptr ? 0 : std::atoi(text);
  return value > 0 ? value : 3;
}

// SQLite's verdict on the whole file, "ok" when sound, read through our own database wrapper.
std::string integrity_of(const std::filesystem::path& database) {
  Result<Database> db = Database::open(database);
  if (!db) return "cannot open: " + db.error().debug();
  return zq::testing::query_value(*db, "PRAGMA integrity_check");
}

// Path -> content hash of the trunk tip, through the server.
std::map<std::string, std::string> trunk_tree(const ServerProcess& server) {
  std::map<std::string, std::string> tree;
  std::optional<HttpConnection> connection = server.connect();
  if (!connection) return tree;
  std::optional<HttpReply> reply = connection->request(
      "POST", "/rpc", rpc_body("repo.findFiles", R"({"repo":"core","branch":"trunk","pattern":"**"})"));
  if (!reply) return tree;
  std::variant<Json, JsonSyntaxError> parsed = parse_json(reply->body);
  if (!std::holds_alternative<Json>(parsed)) return tree;
  const Json& body = std::get<Json>(parsed);
  if (!body.contains("result")) return tree;
  for (const Json& file : body.at("result").at("files")) tree[file.at("path")] = file.at("hash");
  return tree;
}

TEST(CrashE2eTest, KillDuringWriteLoopKeepsDatabaseSoundAndAcknowledgedWrites) {
  std::string why;
  std::unique_ptr<ServerProcess> server = ServerProcess::start(&why);
  ASSERT_NE(server, nullptr) << why;
  const std::filesystem::path database = server->base() / "core" / "db.quarvel";

  std::map<std::string, std::string> acknowledged;  // path -> content
  int next = 0;
  for (int round = 0; round < crash_rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The writer runs until its connection dies; the kill comes after a few acknowledged writes, so
    // it lands in the middle of the loop, most likely inside a check-in.
    std::mutex mutex;
    std::condition_variable progressed;
    int written_this_round = 0;
    bool writer_done = false;
    std::map<std::string, std::string> round_writes;
    std::thread writer([&] {
      auto finish = [&] {
        std::lock_guard lock(mutex);
        writer_done = true;
        progressed.notify_all();
      };
      std::optional<HttpConnection> connection = server->connect();
      if (!connection) return finish();
      for (int i = 0; i < 100000; ++i) {
        const std::string path = "crash/f" + std::to_string(next + i);
        const std::string content = "content " + std::to_string(next + i) + "\n";
        const Json params{{"repo", "core"}, {"branch", "trunk"}, {"path", path}, {"content", content}};
        std::optional<HttpReply> reply =
            connection->request("POST", "/rpc", rpc_body("repo.writeFile", dump_json(params)));
        if (!reply) return finish();
        if (reply->body.find("\"result\"") == std::string::npos) {
          ADD_FAILURE() << "write failed before the kill: " << reply->body;
          return finish();
        }
        std::lock_guard lock(mutex);
        round_writes[path] = content;
        ++written_this_round;
        progressed.notify_all();
      }
      finish();
    });
    const int kill_after = 5 + 7 * round;
    {
      std::unique_lock lock(mutex);
      progressed.wait_for(lock, 60s, [&] { return writer_done || written_this_round >= kill_after; });
    }
    ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
    writer.join();
    ASSERT_GE(written_this_round, kill_after);
    ServerProcess::Exit exit = server->interrupt();
    EXPECT_FALSE(exit.exited) << "the server should have died of SIGKILL";
    next += 100000;
    acknowledged.insert(round_writes.begin(), round_writes.end());

    EXPECT_EQ(integrity_of(database), "ok");
    server = ServerProcess::restart(std::move(server), &why);
    ASSERT_NE(server, nullptr) << why;
    const std::map<std::string, std::string> tree = trunk_tree(*server);
    for (const auto& [path, content] : acknowledged) {
      auto it = tree.find(path);
      ASSERT_NE(it, tree.end()) << path << " was acknowledged and is gone after the restart";
      EXPECT_EQ(it->second, sha3_256_hex(content)) << path;
    }
  }
}

}  // namespace
}  // namespace zq::server::testing
