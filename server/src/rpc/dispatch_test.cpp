/*
 * Runs the dispatcher and its helpers against a real registry in a temporary directory. The
 * fixture creates two repositories that differ only in write access, so the tests can tell the
 * read-only error from lookup and parameter errors. The last two tests need no state: one goes
 * through the method table, the other feeds parsed params straight to a helper.
 */
#include "rpc/dispatch.h"

#include <gtest/gtest.h>

#include <set>

#include "state.h"
#include "testing/stderr_capture.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server {
namespace {

namespace fs = std::filesystem;

// A state whose registry holds "rw" (read-write) and "ro" (read-only), each a fresh empty repository.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = ServerState::create(ServerConfig{dir_.path()});
    for (const auto& [name, writable] : {std::pair{"rw", true}, std::pair{"ro", false}}) {
      const fs::path db = dir_ / name / "db.quarvel";
      fs::create_directories(db.parent_path());
      // The database is created before it is registered, and a failed assertion in SetUp keeps the
      // test body from running on a half-built registry.
      ASSERT_TRUE(Repository::init(db));
      ASSERT_TRUE(state_->register_repo(name, db, writable));
    }
  }

  // std::get throws when the text did not parse, so a mistyped sample fails its test instead of
  // passing as some other value.
  Json params(std::string_view text) { return std::get<Json>(parse_json(text)); }

  // Members are destroyed in reverse order, so the fixture lets go of the state before the
  // directory and the capture it was used with.
  testing::StderrCapture quiet_;  // the registry logs its registrations
  zq::testing::TempDir dir_;
  std::shared_ptr<ServerState> state_;
};

TEST_F(DispatchTest, RequireReadWriteFollowsTheRegistration) {
  struct Row {
    std::string params;
    bool allowed;
  };
  // Names match by exact case, so "RW" is refused. The last two rows are params that are not
  // objects and therefore cannot hold a "repo" at all.
  const Row rows[] = {
      {R"({"repo":"rw"})", true},
      {R"({"repo":"ro"})", false},
      {R"({"repo":"nope"})", false},
      {R"({"repo":"RW"})", false},
      {R"({})", false},
      {R"({"repo":null})", false},
      {R"({"repo":["rw"]})", false},
      {R"(["rw"])", false},
      {"null", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.params);
    RpcResult<void> result = require_read_write(*state_, params(row.params));
    EXPECT_EQ(result.has_value(), row.allowed);
    if (!result) {
      EXPECT_EQ(result.error().code, -32001);
      EXPECT_EQ(result.error().message, "Repository is in read-only mode");
    }
  }
}

TEST_F(DispatchTest, GetRepoFromParamsNamesTheRegistryFailure) {
  RpcResult<std::shared_ptr<Repository>> found = get_repo_from_params(*state_, params(R"({"repo":"ro"})"));
  ASSERT_TRUE(found);
  EXPECT_NE(*found, nullptr);

  RpcResult<std::shared_ptr<Repository>> missing =
      get_repo_from_params(*state_, params(R"({"repo":"nope"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, -32603);
  // The part after the first colon is the registry's own text, so rewording it there also changes
  // what clients receive.
  EXPECT_EQ(missing.error().message,
            "Failed to get repository: Invalid artifact format: Repository 'nope' not found");

  // A "repo" that is not a string counts as absent: any registered repository.
  RpcResult<std::shared_ptr<Repository>> any = get_repo_from_params(*state_, params(R"({"repo":5})"));
  EXPECT_TRUE(any);
}

TEST_F(DispatchTest, WritingMethodIsRefusedBeforeItsParametersAreRead) {
  // Only "repo" is sent, so a -32001 here shows that the access check answered before the branch
  // could complain about anything missing.
  RpcResult<Json> result = handle_method(*state_, "repo.writeFile", params(R"({"repo":"ro"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, -32001);
  EXPECT_EQ(result.error().message, "Repository is in read-only mode");
}

TEST_F(DispatchTest, PingAndUnknownNames) {
  RpcResult<Json> ping = handle_method(*state_, "system.ping", params("null"));
  ASSERT_TRUE(ping);
  // Comparing text is stable because object keys are written in ascending byte order: ok, service,
  // version.
  EXPECT_EQ(dump_json(*ping), R"({"ok":true,"service":"zelk_quarvel_server","version":"0.2.2"})");

  RpcResult<Json> unknown = handle_method(*state_, "system.pong", params("{}"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, -32601);
  EXPECT_EQ(unknown.error().message, "Method not found: system.pong");
}

TEST(DispatchTableTest, NamesAreUnique) {
  // Adding or removing a method means changing this number together with the table's size.
  ASSERT_EQ(method_count(), 44u);
  std::set<std::string_view> seen;
  for (size_t i = 0; i < method_count(); ++i) {
    SCOPED_TRACE(method_name(i));
    // insert reports false for a name already seen; such a row would be dead, since the lookup
    // stops at the first match.
    EXPECT_TRUE(seen.insert(method_name(i)).second);
  }
}

TEST(ParamTest, RequiredStringParam) {
  struct Row {
    std::string params;
    std::optional<std::string> value;
  };
  // An absent value means the call must fail; the "" row expects success with an empty string.
  const Row rows[] = {
      {R"({"path":"a/b"})", "a/b"},       {R"({"path":""})", ""},  {R"({"path":1})", std::nullopt},
      {R"({"path":null})", std::nullopt}, {R"({})", std::nullopt}, {R"(["a/b"])", std::nullopt},
      {R"("a/b")", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.params);
    RpcResult<std::string> got = required_string_param(std::get<Json>(parse_json(row.params)), "path");
    // Stops at a mismatch, because reading the value of a failed result, or the error of a good
    // one, breaks RpcResult's own assertions.
    ASSERT_EQ(got.has_value(), row.value.has_value());
    if (row.value) {
      EXPECT_EQ(*got, *row.value);
    } else {
      EXPECT_EQ(got.error().code, -32602);
      EXPECT_EQ(got.error().message, "Missing 'path' parameter");
    }
  }
}

}  // namespace
}  // namespace zq::server
