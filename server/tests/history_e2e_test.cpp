// End-to-end tests of the history, branch, tag and merge methods over the real binary: whole answers
// for every result shape and error, the order of the parameter, repository and write checks, and
// merges previewed and written through the socket, conflicts included. Repositories with a known
// history are written with the core library before the server starts and found by its discovery.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "json.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/repo/builders/branches.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server::testing {
namespace {

// The client-visible text of the store's "no rows" error.
const std::string no_rows = "Database error: Query returned no rows";

// The whole answer is compared as one text, so member order and spacing count as well as the
// values. The id is 1 because call() sends 1.
std::string ok(const Json& result) {
  return R"({"jsonrpc":"2.0","result":)" + dump_json(result) + R"(,"id":1})";
}

std::string fail(int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","error":)" + dump_json(Json{{"code", code}, {"message", std::string(message)}}) +
         R"(,"id":1})";
}

const std::string read_only_error = fail(-32001, "Repository is in read-only mode");

// A parameter of the wrong type is expected to give this same answer as an absent one: "branch"
// set to 7 yields "Missing 'branch' parameter" with code -32602.
std::string missing(std::string_view name) {
  return fail(-32602, "Missing '" + std::string(name) + "' parameter");
}

// -32603 is the internal error of JSON-RPC. The tests expect it for failures inside the store,
// such as an unknown branch, and also for an unknown repository.
std::string internal(std::string_view message) { return fail(-32603, message); }

// A check-in as the history listing shows it.
Json summary(const CheckIn& checkin) {
  return Json{{"author", checkin.author},
              {"hash", checkin.hash},
              {"message", checkin.message},
              {"timestamp", checkin.timestamp}};
}

// A check-in as repo.getCommit shows it.
Json detail(const CheckIn& checkin) {
  Json result = summary(checkin);
  // The tests expect null here even for a check-in that was plainly made on a branch.
  result["branch"] = nullptr;
  result["parents"] = checkin.parents;
  return result;
}

// What repo.getBranch and repo.createBranch answer for a branch whose tip is `tip`.
Json branch_answer(std::string_view name, const CheckIn& tip) {
  // Author and time come from the tip, not from the check-in that started the branch, so both
  // follow the branch as it grows.
  return Json{{"author", tip.author}, {"created", tip.timestamp}, {"name", name}, {"tip", tip.hash}};
}

// What repo.getTag and repo.createTag answer for a tag on `checkin`.
Json tag_answer(std::string_view name, const CheckIn& checkin) {
  return Json{
      {"author", checkin.author}, {"commit", checkin.hash}, {"created", checkin.timestamp}, {"name", name}};
}

// One row of a merge report.
Json resolution(std::string_view path, std::string_view status, bool conflict) {
  return Json{{"conflict", conflict}, {"path", path}, {"status", status}};
}

std::string files_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string joined;
  for (const auto& [path, content] : files) joined += path + "=" + content + ";";
  return joined;
}

// Each test first calls start(), which fills the base directory with the core library and then
// launches the server on it. From then on there are two views of the same database: call() goes
// through the socket, and reader() opens the file directly. Expected answers are built from the
// direct view, because hashes and timestamps are not known before the run. commit(), checkin() and
// tip() report a failed step with EXPECT and return an empty value, so the test goes on to its
// comparisons.
class HistoryE2eTest : public ::testing::Test {
 protected:
  // Writes repositories under the base directory with `prepare`, then starts the server on it.
  void start(const std::function<void(const std::filesystem::path& base)>& prepare) {
    prepare(base_.path());
    // An ASSERT inside `prepare` returns from that callback alone, so its failure has to be looked
    // up here before the server is launched.
    ASSERT_FALSE(HasFatalFailure()) << "the repositories could not be prepared";
    ServerProcess::Options options;
    // The repositories lie in the fixture's own base_, not in the base directory of the
    // ServerProcess, so the standard --path is left out and this one is given instead.
    options.pass_path = false;
    options.extra_args = {"--path", base_.path().string()};
    std::string why;
    server_ = ServerProcess::start(options, &why);
    ASSERT_NE(server_, nullptr) << why;
    std::optional<HttpConnection> connection = server_->connect();
    ASSERT_TRUE(connection) << "cannot connect to " << server_->socket_path();
    connection_.emplace(std::move(*connection));
  }

  // A new repository `name` under `base`, for the test to fill before the server starts.
  static std::shared_ptr<Repository> create_repo(const std::filesystem::path& base, const std::string& name) {
    std::filesystem::create_directories(base / name);
    Result<std::shared_ptr<Repository>> repo = Repository::init(base / name / "db.quarvel");
    EXPECT_TRUE(repo) << repo.error().display();
    return repo ? *repo : nullptr;
  }

  // `files` is the complete tree of the new check-in, not a change to its parent: a file left out
  // counts as deleted, which the merge test uses. `parent` is empty for the first check-in of a
  // repository.
  static std::string commit(const Repository& repo,
                            const std::vector<std::pair<std::string, std::string>>& files,
                            std::string_view message, std::string_view author,
                            std::optional<std::string_view> parent, std::string_view branch) {
    FileList list;
    for (const auto& [path, content] : files) list.emplace_back(path, content);
    Result<std::string> hash = repo.commit_internal(list, message, author, parent, branch);
    EXPECT_TRUE(hash) << hash.error().display();
    return hash ? *hash : std::string();
  }

  // Reads the repository `name` beside the running server.
  std::shared_ptr<Repository> reader(const std::string& name) {
    Result<std::shared_ptr<Repository>> repo = Repository::open(base_ / name / "db.quarvel");
    EXPECT_TRUE(repo) << repo.error().display();
    return repo ? *repo : nullptr;
  }

  static CheckIn checkin(const Repository& repo, std::string_view hash) {
    Result<CheckIn> read = repo.get_checkin_internal(hash);
    EXPECT_TRUE(read) << hash << ": " << read.error().display();
    return read ? *read : CheckIn{};
  }

  static CheckIn tip(const Repository& repo, std::string_view branch) {
    Result<CheckIn> read = repo.branch_tip_internal(branch);
    EXPECT_TRUE(read) << branch << ": " << read.error().display();
    return read ? *read : CheckIn{};
  }

  // path=content; for every file of the check-in, in path order.
  static std::string tree_of(const Repository& repo, std::string_view hash) {
    Result<std::vector<FileInfo>> files = repo.list_files_internal(hash);
    EXPECT_TRUE(files) << files.error().display();
    if (!files) return {};
    std::vector<std::pair<std::string, std::string>> contents;
    for (const FileInfo& file : *files) {
      Result<std::string> content = repo.read_file_internal(hash, file.name);
      EXPECT_TRUE(content) << file.name;
      // A file that cannot be read appears as "?", so the final comparison shows which one it was.
      contents.emplace_back(file.name, content ? *content : "?");
    }
    return files_of(contents);
  }

  // The whole response body of one call on the test's keep-alive connection.
  std::string call(std::string_view method, const Json& params) {
    std::optional<HttpReply> reply =
        connection_->request("POST", "/rpc", rpc_body(method, dump_json(params), "1"));
    EXPECT_TRUE(reply) << "no reply to " << method << " " << dump_json(params);
    if (!reply) return {};
    // JSON-RPC errors are expected with HTTP status 200 too; the difference between success and
    // failure is in the body alone.
    EXPECT_EQ(reply->status, 200);
    return reply->body;
  }

  // Registers the database of repository `name` a second time, read-only, as `alias`.
  void register_read_only(const std::string& name, const std::string& alias) {
    // The alias points at the same file as `name`, so what is written through `name` is visible
    // through the alias. The call itself must succeed before the rows on the alias mean something,
    // hence the ASSERT.
    const std::string path = (base_ / name / "db.quarvel").string();
    ASSERT_EQ(call("server.registerRepository", Json{{"path", path}, {"name", alias}, {"read_write", false}}),
              ok(Json{{"name", alias}, {"path", path}, {"read_write", false}}));
  }

  // One call with its complete expected answer. `name` serves just to identify the row in a
  // failure message.
  struct Row {
    std::string name;
    std::string method;
    Json params;
    std::string answer;
  };

  // Rows run in the order given, against one server, so a row may depend on what earlier rows
  // wrote. A mismatch does not stop the later rows.
  void run_rows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(call(row.method, row.params), row.answer);
    }
  }

  // Members are destroyed in reverse order: the connection closes, then the server stops, and the
  // directory holding its databases goes last. Keep base_ first.
  zq::testing::TempDir base_;
  std::unique_ptr<ServerProcess> server_;
  std::optional<HttpConnection> connection_;
};

// Trunk has 55 check-ins so that the default limit of 50 leaves some out, and "side" shows that a
// listing goes by branch and not by ancestry: its parent chain runs into trunk, yet its listing
// holds two entries.
TEST_F(HistoryE2eTest, ListsABranchsCheckInsAndReadsOne) {
  // 55 check-ins on trunk, and a branch "side" of two check-ins that starts at the eleventh.
  std::vector<std::string> trunk;
  std::string side_first;
  std::string side_second;
  std::string file_blob;
  start([&](const std::filesystem::path& base) {
    std::shared_ptr<Repository> repo = create_repo(base, "long");
    ASSERT_NE(repo, nullptr);
    for (int i = 0; i < 55; ++i) {
      std::optional<std::string_view> parent;
      // The view into trunk.back() is used just for this commit() call, which returns before
      // push_back can move the strings. The first round leaves it empty, which makes trunk[0] the
      // check-in without parents.
      if (i > 0) parent = trunk.back();
      trunk.push_back(commit(*repo, {{"n.txt", std::to_string(i)}}, "trunk " + std::to_string(i), "alice",
                             parent, "trunk"));
    }
    // Creating the branch writes a check-in of its own, with a generated message and trunk[10] as
    // parent; side_second builds on that one and not on trunk[10] directly.
    Result<std::string> created =
        repo->branches().create("side").from_commit(trunk[10]).author("bob").execute();
    ASSERT_TRUE(created) << created.error().display();
    side_first = *created;
    side_second = commit(*repo, {{"n.txt", "side"}}, "side work", "bob", side_first, "side");
    // Each trunk check-in holds the single file n.txt, so the size must be 1. The hash of that
    // file's content is a valid artifact that is not a check-in, as the getCommit row on file_blob
    // needs.
    Result<std::vector<FileInfo>> files = repo->list_files_internal(trunk[7]);
    ASSERT_TRUE(files && files->size() == 1u);
    file_blob = (*files)[0].hash;
  });
  std::shared_ptr<Repository> repo = reader("long");
  ASSERT_NE(repo, nullptr);

  // The newest `n` trunk check-ins, newest first.
  auto newest_trunk = [&](size_t n) {
    Json commits = Json::array();
    // Counts down from the last index, 54: n = 3 takes 54, 53 and 52, and n = 50 ends at 5. `n`
    // must not exceed the 55 check-ins, or the unsigned index would wrap.
    for (size_t i = 0; i < n; ++i) commits.push_back(summary(checkin(*repo, trunk[trunk.size() - 1 - i])));
    return ok(Json{{"commits", commits}});
  };
  const std::string fifty = newest_trunk(50);
  const CheckIn trunk1 = checkin(*repo, trunk[1]);
  // The limits -1, "10" and 2.5 share the answer of the absent one, while 0 is a real limit and
  // gives an empty list. A limit of 1000 stops at the 55 check-ins. The last getCommits rows break
  // the parameters and the repository name, where the missing branch must be reported before the
  // unknown repository.
  run_rows({
      {"default limit is 50", "repo.getCommits", Json{{"repo", "long"}, {"branch", "trunk"}}, fifty},
      {"negative limit counts as none", "repo.getCommits",
       Json{{"repo", "long"}, {"branch", "trunk"}, {"limit", -1}}, fifty},
      {"text limit counts as none", "repo.getCommits",
       Json{{"repo", "long"}, {"branch", "trunk"}, {"limit", "10"}}, fifty},
      {"fractional limit counts as none", "repo.getCommits",
       Json{{"repo", "long"}, {"branch", "trunk"}, {"limit", 2.5}}, fifty},
      {"limit 3", "repo.getCommits", Json{{"repo", "long"}, {"branch", "trunk"}, {"limit", 3}},
       newest_trunk(3)},
      {"limit 0", "repo.getCommits", Json{{"repo", "long"}, {"branch", "trunk"}, {"limit", 0}},
       ok(Json{{"commits", Json::array()}})},
      // The branch's first check-in is its own, not trunk's, though its parent is on trunk.
      {"limit beyond the branch's length", "repo.getCommits",
       Json{{"repo", "long"}, {"branch", "trunk"}, {"limit", 1000}}, newest_trunk(55)},
      {"another branch lists only its own", "repo.getCommits", Json{{"repo", "long"}, {"branch", "side"}},
       ok(Json{{"commits",
                {summary(checkin(*repo, side_second)),
                 Json{{"author", "bob"},
                      {"hash", side_first},
                      {"message", "Create new branch named \"side\""},
                      {"timestamp", checkin(*repo, side_first).timestamp}}}}})},
      {"unknown branch lists nothing", "repo.getCommits", Json{{"repo", "long"}, {"branch", "nosuch"}},
       ok(Json{{"commits", Json::array()}})},
      {"branch missing", "repo.getCommits", Json{{"repo", "long"}, {"limit", 3}}, missing("branch")},
      {"branch not a string", "repo.getCommits", Json{{"repo", "long"}, {"branch", 7}}, missing("branch")},
      {"parameters before the repository", "repo.getCommits", Json{{"repo", "nosuch"}}, missing("branch")},
      {"unknown repository", "repo.getCommits", Json{{"repo", "nosuch"}, {"branch", "trunk"}},
       internal("Failed to get repository: Invalid artifact format: Repository 'nosuch' not found")},

      {"full hash", "repo.getCommit", Json{{"repo", "long"}, {"hash", trunk[1]}}, ok(detail(trunk1))},
      {"8-character prefix gives the full hash", "repo.getCommit",
       Json{{"repo", "long"}, {"hash", trunk[1].substr(0, 8)}}, ok(detail(trunk1))},
      {"first check-in has no parents", "repo.getCommit", Json{{"repo", "long"}, {"hash", trunk[0]}},
       ok(Json{{"author", "alice"},
               {"branch", nullptr},
               {"hash", trunk[0]},
               {"message", "trunk 0"},
               {"parents", Json::array()},
               {"timestamp", checkin(*repo, trunk[0]).timestamp}})},
      {"branch start names its source", "repo.getCommit", Json{{"repo", "long"}, {"hash", side_first}},
       ok(Json{{"author", "bob"},
               {"branch", nullptr},
               {"hash", side_first},
               {"message", "Create new branch named \"side\""},
               {"parents", {trunk[10]}},
               {"timestamp", checkin(*repo, side_first).timestamp}})},
      {"unknown hash", "repo.getCommit", Json{{"repo", "long"}, {"hash", "deadbeef"}},
       internal("Artifact not found: deadbeef")},
      {"a file is not a check-in", "repo.getCommit", Json{{"repo", "long"}, {"hash", file_blob}},
       internal("Invalid artifact format: Missing D (date) card")},
      {"hash missing", "repo.getCommit", Json{{"repo", "long"}}, missing("hash")},
      {"hash not a string", "repo.getCommit", Json{{"repo", "long"}, {"hash", 5}}, missing("hash")},
  });
}

// Follows one repository through creating, reading and deleting, so the order of the steps
// matters. Expected lists depend on which names earlier calls added or removed.
TEST_F(HistoryE2eTest, BranchesAndTagsThroughTheirLifecycle) {
  std::string first;
  std::string second;
  start([&](const std::filesystem::path& base) {
    std::shared_ptr<Repository> repo = create_repo(base, "work");
    ASSERT_NE(repo, nullptr);
    first = commit(*repo, {{"a.txt", "a\n"}}, "first", "alice", std::nullopt, "trunk");
    second = commit(*repo, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}}, "second", "alice", first, "trunk");
  });
  // Registered before the writes, so the read-only rows at the end also show that this alias sees
  // changes made later through "work".
  register_read_only("work", "work_ro");
  std::shared_ptr<Repository> repo = reader("work");
  ASSERT_NE(repo, nullptr);
  const Json work = Json{{"repo", "work"}};
  auto with = [&](Json params) {
    params["repo"] = "work";
    return params;
  };

  run_rows({
      {"only trunk", "repo.getBranches", work, ok(Json{{"branches", {"trunk"}}})},
      {"no tags", "repo.getTags", work, ok(Json{{"tags", Json::array()}})},
      {"trunk", "repo.getBranch", with({{"name", "trunk"}}),
       ok(branch_answer("trunk", checkin(*repo, second)))},
  });

  // Without from_branch the branch starts at the trunk tip, with a copy of its files.
  const std::string created = call("repo.createBranch", with({{"name", "dev"}, {"author", "bob"}}));
  const CheckIn dev = tip(*repo, "dev");
  EXPECT_EQ(created, ok(branch_answer("dev", dev)));
  EXPECT_EQ(dev.author, "bob");
  EXPECT_EQ(dev.message, "Create new branch named \"dev\"");
  EXPECT_EQ(dev.parents, std::vector<std::string>{second});
  EXPECT_EQ(tree_of(*repo, dev.hash), "a.txt=a2\n;b.txt=b\n;");
  EXPECT_EQ(tip(*repo, "trunk").hash, second);

  const std::string hotfix_answer =
      call("repo.createBranch", with({{"name", "hotfix"}, {"from_branch", "dev"}, {"author", "carol"}}));
  const CheckIn hotfix = tip(*repo, "hotfix");
  EXPECT_EQ(hotfix_answer, ok(branch_answer("hotfix", hotfix)));
  EXPECT_EQ(hotfix.parents, std::vector<std::string>{dev.hash});

  const CheckIn first_checkin = checkin(*repo, first);
  // Three tags are created (v1, both, neither), and the refused "bad name" and "v2" must not
  // appear in the lists. The branch list contains tag names too, which makes six: both, dev,
  // hotfix, neither, trunk, v1. Deleting tag v1 and then the name hotfix leaves both, dev, neither
  // and trunk, while deleting the branch dev removes nothing from it.
  run_rows({
      {"get the new branch", "repo.getBranch", with({{"name", "dev"}}), ok(branch_answer("dev", dev))},
      {"unknown source branch", "repo.createBranch",
       with({{"name", "x"}, {"from_branch", "nosuch"}, {"author", "bob"}}), internal(no_rows)},
      {"unknown branch", "repo.getBranch", with({{"name", "nosuch"}}), internal(no_rows)},
      // The answer describes the tagged check-in: its author, not the tag's.
      {"tag an abbreviated check-in", "repo.createTag",
       with({{"name", "v1"}, {"author", "tagger"}, {"at_commit", first.substr(0, 10)}}),
       ok(tag_answer("v1", first_checkin))},
      {"at_branch wins over at_commit", "repo.createTag",
       with({{"name", "both"}, {"author", "tagger"}, {"at_branch", "dev"}, {"at_commit", first}}),
       ok(tag_answer("both", dev))},
      {"neither tags the trunk tip", "repo.createTag", with({{"name", "neither"}, {"author", "tagger"}}),
       ok(tag_answer("neither", checkin(*repo, second)))},
      {"name with a space", "repo.createTag", with({{"name", "bad name"}, {"author", "tagger"}}),
       internal("Invalid artifact format: tag name must not contain white space or control characters")},
      {"unknown check-in", "repo.createTag",
       with({{"name", "v2"}, {"author", "tagger"}, {"at_commit", "ffffffff"}}),
       internal("Artifact not found: ffffffff")},
      {"get a tag", "repo.getTag", with({{"name", "v1"}}), ok(tag_answer("v1", first_checkin))},
      {"unknown tag", "repo.getTag", with({{"name", "nosuch"}}), internal(no_rows)},
      {"tags leave out branches", "repo.getTags", work, ok(Json{{"tags", {"both", "neither", "v1"}}})},
      {"branches list every name in byte order", "repo.getBranches", work,
       ok(Json{{"branches", {"both", "dev", "hotfix", "neither", "trunk", "v1"}}})},
      // Deleting a branch only closes its tip: it stays listed and keeps its tip.
      {"delete a branch", "repo.deleteBranch", with({{"name", "dev"}}), ok(Json{{"success", true}})},
      {"closed branch still listed", "repo.getBranches", work,
       ok(Json{{"branches", {"both", "dev", "hotfix", "neither", "trunk", "v1"}}})},
      {"closed branch keeps its tip", "repo.getBranch", with({{"name", "dev"}}),
       ok(branch_answer("dev", dev))},
      {"delete an unknown branch", "repo.deleteBranch", with({{"name", "nosuch"}}), internal(no_rows)},
      {"delete a tag", "repo.deleteTag", with({{"name", "v1"}}), ok(Json{{"success", true}})},
      {"deleted tag gone from the list", "repo.getTags", work, ok(Json{{"tags", {"both", "neither"}}})},
      {"deleted tag not found", "repo.getTag", with({{"name", "v1"}}), internal(no_rows)},
      {"delete an unknown tag", "repo.deleteTag", with({{"name", "nosuch"}}),
       internal("Artifact not found: tag: nosuch")},
      // A branch's name removed as a tag takes the branch with it.
      {"delete a branch's name as a tag", "repo.deleteTag", with({{"name", "hotfix"}}),
       ok(Json{{"success", true}})},
      {"that branch is gone", "repo.getBranch", with({{"name", "hotfix"}}), internal(no_rows)},
      {"and unlisted", "repo.getBranches", work, ok(Json{{"branches", {"both", "dev", "neither", "trunk"}}})},
      // Reads work on a read-only registration of the same database; writes are refused first of all.
      {"read-only reads", "repo.getBranches", Json{{"repo", "work_ro"}},
       ok(Json{{"branches", {"both", "dev", "neither", "trunk"}}})},
      {"read-only createBranch", "repo.createBranch",
       Json{{"repo", "work_ro"}, {"name", "x"}, {"author", "a"}}, read_only_error},
      {"read-only createTag", "repo.createTag", Json{{"repo", "work_ro"}, {"name", "x"}, {"author", "a"}},
       read_only_error},
      {"read-only deleteBranch", "repo.deleteBranch", Json{{"repo", "work_ro"}, {"name", "dev"}},
       read_only_error},
      {"read-only deleteTag", "repo.deleteTag", Json{{"repo", "work_ro"}, {"name", "both"}}, read_only_error},
  });
  EXPECT_EQ(tip(*repo, "dev").hash, dev.hash);
}

// Several rows break two rules at once, so the answer tells which check runs first. A merge with
// the policy "Fail" on the repository "nosuch" must complain about the policy; one without an
// author on the read-only alias must complain about write access.
TEST_F(HistoryE2eTest, ParameterChecksComeInTheirOrder) {
  // Nothing is prepared, so the repository "core" used below has to come from the server itself.
  start([](const std::filesystem::path&) {});
  register_read_only("core", "core_ro");
  const std::string unknown_repo =
      internal("Failed to get repository: Invalid artifact format: Repository 'nosuch' not found");
  const std::string bad_policy = fail(-32602, "unknown policy 'Fail': expected fail|ours|theirs|markers");
  // The expected order for repo.merge is `from`, `into`, policy, then the repository, and for a
  // writing merge the write access before the author. createBranch and deleteTag are refused on
  // the read-only alias even without their required parameters, so there the write check precedes
  // the parameter checks.
  run_rows({
      {"getCommit", "repo.getCommit", Json::object(), missing("hash")},
      {"getBranch", "repo.getBranch", Json{{"name", 3}}, missing("name")},
      {"getBranch, unknown repository", "repo.getBranch", Json{{"repo", "nosuch"}, {"name", "x"}},
       unknown_repo},
      {"getTag", "repo.getTag", Json{{"repo", "core"}}, missing("name")},
      {"createBranch, name first", "repo.createBranch", Json{{"repo", "core"}, {"author", "a"}},
       missing("name")},
      {"createBranch, then author", "repo.createBranch",
       Json{{"repo", "core"}, {"name", "x"}, {"from_branch", 5}}, missing("author")},
      {"createBranch, write check before parameters", "repo.createBranch", Json{{"repo", "core_ro"}},
       read_only_error},
      {"createBranch without repo", "repo.createBranch", Json{{"name", "x"}, {"author", "a"}},
       read_only_error},
      {"deleteBranch", "repo.deleteBranch", Json{{"repo", "core"}}, missing("name")},
      {"createTag, name first", "repo.createTag", Json{{"repo", "core"}, {"author", "a"}}, missing("name")},
      {"createTag, then author", "repo.createTag",
       Json{{"repo", "core"}, {"name", "t"}, {"at_branch", "trunk"}}, missing("author")},
      {"deleteTag", "repo.deleteTag", Json{{"repo", "core"}, {"name", false}}, missing("name")},
      {"deleteTag, write check first", "repo.deleteTag", Json{{"repo", "core_ro"}}, read_only_error},
      {"merge, from first", "repo.merge", Json{{"repo", "core"}, {"into", "trunk"}, {"policy", "Fail"}},
       missing("from")},
      {"merge, then into", "repo.merge", Json{{"repo", "core"}, {"from", "a"}, {"policy", "Fail"}},
       missing("into")},
      {"merge, policy texts are exact", "repo.merge",
       Json{{"repo", "core"}, {"from", "a"}, {"into", "b"}, {"policy", "Fail"}}, bad_policy},
      {"merge, policy before the repository", "repo.merge",
       Json{{"repo", "nosuch"}, {"from", "a"}, {"into", "b"}, {"policy", "Fail"}}, bad_policy},
      {"merge, unknown repository", "repo.merge", Json{{"repo", "nosuch"}, {"from", "a"}, {"into", "b"}},
       unknown_repo},
      // Writing merges check write access, then the author.
      {"merge, write check before author", "repo.merge",
       Json{{"repo", "core_ro"}, {"from", "a"}, {"into", "b"}, {"dry_run", false}}, read_only_error},
      {"merge, author required to write", "repo.merge",
       Json{{"repo", "core"}, {"from", "a"}, {"into", "b"}, {"dry_run", false}, {"author", 1}},
       fail(-32602, "'author' is required when dry_run=false")},
      {"merge, branches checked by the builder", "repo.merge",
       Json{{"repo", "core"}, {"from", "a"}, {"into", "a"}},
       internal("Invalid artifact format: merge: source and target branches must differ")},
      {"merge, unknown branch", "repo.merge", Json{{"repo", "core"}, {"from", "nosuch"}, {"into", "trunk"}},
       internal(no_rows)},
      // Both registrations hold the same database, so whichever a read without "repo" picks answers alike.
      {"read without repo", "repo.getBranches", Json::object(), ok(Json{{"branches", {"trunk"}}})},
      {"tags without repo", "repo.getTags", Json::array(), ok(Json{{"tags", Json::array()}})},
  });
}

// dev is the source and trunk the target, and the merge calls the source "ours" and the target
// "theirs". Readers used to Git, where "ours" is the branch merged into, should keep this in mind
// when changing the file contents.
TEST_F(HistoryE2eTest, MergePreviewsAndWritesThroughTheSocket) {
  // Base on trunk; "dev" and trunk then each change it, so that every kind of decision occurs.
  std::string base_hash;
  std::string dev_tip;
  std::string trunk_tip;
  start([&](const std::filesystem::path& base) {
    std::shared_ptr<Repository> repo = create_repo(base, "merge");
    ASSERT_NE(repo, nullptr);
    base_hash = commit(*repo,
                       {{"both.txt", "1\n2\n3\n4\n5\n6\n7\n"},
                        {"clash.txt", "x\n"},
                        {"gone.txt", "g\n"},
                        {"mod_del.txt", "m\n"},
                        {"ours.txt", "o\n"},
                        {"same.txt", "s\n"}},
                       "base", "alice", std::nullopt, "trunk");
    // Starting the branch writes a check-in, so dev's work hangs on *dev_start, while trunk goes
    // on from base_hash. The merge base in the report is still base_hash, since *dev_start is not
    // an ancestor of trunk.
    Result<std::string> dev_start =
        repo->branches().create("dev").from_branch("trunk").author("bob").execute();
    ASSERT_TRUE(dev_start) << dev_start.error().display();
    // mod_del.txt is left out, so dev deletes it, while trunk changes it below. gone.txt is kept
    // as it was, so its deletion on trunk can win without a conflict.
    dev_tip = commit(*repo,
                     {{"both.txt", "1\nTWO\n3\n4\n5\n6\n7\n"},
                      {"clash.txt", "ours\n"},
                      {"gone.txt", "g\n"},
                      {"ours.txt", "o changed\n"},
                      {"same.txt", "s\n"}},
                     "dev work", "bob", *dev_start, "dev");
    trunk_tip = commit(*repo,
                       {{"both.txt", "1\n2\n3\n4\n5\nSIX\n7\n"},
                        {"clash.txt", "theirs\n"},
                        {"mod_del.txt", "m changed\n"},
                        {"ours.txt", "o\n"},
                        {"same.txt", "s\n"}},
                       "trunk work", "alice", base_hash, "trunk");
  });
  register_read_only("merge", "merge_ro");
  std::shared_ptr<Repository> repo = reader("merge");
  ASSERT_NE(repo, nullptr);

  // The rows stand in path order. Two are conflicts: clash.txt, where both sides replaced the same
  // line, and mod_del.txt, deleted on one side and changed on the other. same.txt is clean because
  // neither side touched it.
  const Json plan = {
      resolution("both.txt", "auto_merged", false), resolution("clash.txt", "text_conflict", true),
      resolution("gone.txt", "took_theirs", false), resolution("mod_del.txt", "delete_modify_conflict", true),
      resolution("ours.txt", "took_ours", false),   resolution("same.txt", "clean", false),
  };
  // A preview and a written merge differ in `commit` alone: null for a preview, the new hash
  // afterwards. The tips are those from before the merge.
  auto report = [&](const Json& commit) {
    return ok(Json{{"base", base_hash},
                   {"commit", commit},
                   {"files", plan},
                   {"has_conflicts", true},
                   {"source_tip", dev_tip},
                   {"target_tip", trunk_tip}});
  };
  const std::string preview = report(nullptr);
  const Json dev_into_trunk = Json{{"repo", "merge"}, {"from", "dev"}, {"into", "trunk"}};
  // The members of dev_into_trunk are laid over `params`, so repo, from and into cannot be changed
  // through it; rows that need another repository spell out the whole object.
  auto with = [&](Json params) {
    for (const auto& item : dev_into_trunk.items()) params[item.key()] = item.value();
    return params;
  };
  // A merge writes only when dry_run is the boolean false; the text "false" still gives a preview.
  // A policy that is not text counts as none, and a valid policy does not alter the preview.
  // Without a policy, writing stops at the first conflict in path order, clash.txt, before
  // mod_del.txt.
  run_rows({
      {"preview by default", "repo.merge", dev_into_trunk, preview},
      {"explicit dry run, policy of another type", "repo.merge", with({{"dry_run", true}, {"policy", 7}}),
       preview},
      {"only false writes", "repo.merge", with({{"dry_run", "false"}, {"author", "m"}}), preview},
      {"preview on a read-only registration", "repo.merge",
       Json{{"repo", "merge_ro"}, {"from", "dev"}, {"into", "trunk"}, {"policy", "theirs"}}, preview},
      {"writing on a read-only registration", "repo.merge",
       Json{{"repo", "merge_ro"}, {"from", "dev"}, {"into", "trunk"}, {"dry_run", false}, {"author", "m"}},
       read_only_error},
      {"writing without author", "repo.merge", with({{"dry_run", false}, {"policy", "ours"}}),
       fail(-32602, "'author' is required when dry_run=false")},
      {"unknown policy", "repo.merge", with({{"policy", "manual"}}),
       fail(-32602, "unknown policy 'manual': expected fail|ours|theirs|markers")},
      {"fail policy names the first conflict", "repo.merge", with({{"dry_run", false}, {"author", "m"}}),
       internal("Invalid artifact format: merge has unresolved conflict in clash.txt")},
  });
  // Nothing above wrote a check-in.
  EXPECT_EQ(tip(*repo, "trunk").hash, trunk_tip);

  // With "markers" the conflicts no longer stop the write, so this is the first call here that
  // moves trunk. The tip is read afterwards to learn the new hash.
  const std::string written =
      call("repo.merge",
           with({{"dry_run", false}, {"policy", "markers"}, {"author", "merger"}, {"message", "combine"}}));
  const CheckIn merged = tip(*repo, "trunk");
  ASSERT_NE(merged.hash, trunk_tip);
  // The report still describes the plan, conflicts included, now with the check-in it wrote.
  EXPECT_EQ(written, report(merged.hash));
  // The merge check-in records the target's tip as its single parent; the tip of dev is not
  // listed.
  EXPECT_EQ(merged.parents, std::vector<std::string>{trunk_tip});
  // both.txt carries TWO from dev and SIX from trunk, and clash.txt shows both sides around the
  // base text x. gone.txt is missing because trunk deleted it, and mod_del.txt survives with
  // trunk's change although dev deleted it.
  EXPECT_EQ(tree_of(*repo, merged.hash),
            "both.txt=1\nTWO\n3\n4\n5\nSIX\n7\n;"
            "clash.txt=<<<<<<< ours\nours\n||||||| original\nx\n=======\ntheirs\n>>>>>>> theirs\n;"
            "mod_del.txt=m changed\n;"
            "ours.txt=o changed\n;"
            "same.txt=s\n;");
  EXPECT_EQ(call("repo.getCommit", Json{{"repo", "merge"}, {"hash", merged.hash}}),
            ok(Json{{"author", "merger"},
                    {"branch", nullptr},
                    {"hash", merged.hash},
                    {"message", "combine"},
                    {"parents", {trunk_tip}},
                    {"timestamp", merged.timestamp}}));
  // The source branch is untouched, and the history of trunk starts with the merge.
  EXPECT_EQ(tip(*repo, "dev").hash, dev_tip);
  EXPECT_EQ(call("repo.getCommits", Json{{"repo", "merge"}, {"branch", "trunk"}, {"limit", 1}}),
            ok(Json{{"commits", {summary(merged)}}}));
}

}  // namespace
}  // namespace zq::server::testing
