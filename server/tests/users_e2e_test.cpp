// End-to-end tests of the user methods over the real binary: whole answers for every result shape
// and error, the order of the checks, and that a password never leaves the server in clear.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "json.h"
#include "testing/sql.h"
#include "zelk_quarvel/password.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server::testing {
namespace {

// The users every new repository starts with, as listed.
constexpr std::string_view default_users = R"({"capabilities":"cgjorz","login":"anonymous"},)"
                                           R"({"capabilities":"deghijkmnorstvwz","login":"developer"},)"
                                           R"({"capabilities":"","login":"nobody"})";

// The result text is spliced in verbatim, so a caller fixes its member order and spacing, and a
// comparison with a response body is byte for byte.
std::string ok(std::string_view result_json) {
  return R"({"jsonrpc":"2.0","result":)" + std::string(result_json) + R"(,"id":1})";
}

// The code and message go through dump_json, so quotes in a message are escaped as in a real
// answer. For example, code -32602 with "Missing 'login' parameter" gives an error member holding
// {"code":-32602,"message":"Missing 'login' parameter"}, followed by "id":1.
std::string error(int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","error":)" + dump_json(Json{{"code", code}, {"message", message}}) +
         R"(,"id":1})";
}

// The code differs from -32602 (bad parameter) and -32603 (repository lookup), so an expected
// answer shows which check replied first.
const std::string read_only_error = error(-32001, "Repository is in read-only mode");

// GoogleTest builds a new fixture for each test, so each test starts its own server process and
// can create or delete users without disturbing the others. Within one test the state carries over
// from call to call.
class UsersE2eTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests and helpers can
  // dereference the server and the connection without checking them.
  void SetUp() override {
    std::string why;
    server_ = ServerProcess::start(&why);
    ASSERT_NE(server_, nullptr) << why;
    std::optional<HttpConnection> connection = server_->connect();
    ASSERT_TRUE(connection) << "cannot connect to " << server_->socket_path();
    connection_.emplace(std::move(*connection));
  }

  // The whole response body of one call on the test's keep-alive connection.
  std::string call(std::string_view method, std::string_view params_json) {
    // The id passed here must stay 1, because ok() and error() both write "id":1 into the expected
    // body.
    std::optional<HttpReply> reply = connection_->request("POST", "/rpc", rpc_body(method, params_json, "1"));
    // This is a non-fatal check because ASSERT macros need a function returning void. On a lost
    // reply the empty string returned below then fails the caller's comparison too.
    EXPECT_TRUE(reply) << "no reply to " << method << " " << params_json;
    if (!reply) return {};
    // JSON-RPC errors are expected with HTTP status 200 as well; only the body tells success from
    // failure.
    EXPECT_EQ(reply->status, 200);
    return reply->body;
  }

  // The seeded repository "core" also registered read-only under the name "ro".
  void register_read_only_core() {
    const std::string params = dump_json(Json{
        {"path", (server_->base() / "core" / "db.quarvel").string()}, {"name", "ro"}, {"read_write", false}});
    // A failure here ends only this helper, not the test that called it; the steps that use "ro"
    // would then fail one by one.
    ASSERT_EQ(
        call("server.registerRepository", params),
        ok(R"({"name":"ro","path":)" + dump_json(Json((server_->base() / "core" / "db.quarvel").string())) +
           R"(,"read_write":false})"));
  }

  // The stored password column of `login` in the seeded repository, read beside the server.
  std::string stored_password(std::string_view login) {
    // Opens the database file directly, beside the running server, to see the column itself and
    // not what an RPC method reports about it.
    Result<std::shared_ptr<Repository>> repo = Repository::open(server_->base() / "core" / "db.quarvel");
    EXPECT_TRUE(repo) << repo.error().display();
    if (!repo) return {};
    zq::testing::Rows rows =
        zq::testing::query((*repo)->db(), "SELECT pw FROM user WHERE login = '" + std::string(login) + "'");
    // The row count separates a user without a password from a missing user, since both would come
    // back as an empty string.
    EXPECT_EQ(rows.size(), 1u) << login;
    return rows.empty() ? std::string() : rows[0][0];
  }

  // The answer is the whole expected response body, envelope included; the name only labels a
  // failure.
  struct Step {
    std::string name;
    std::string method;
    std::string params;
    std::string answer;
  };

  // Steps run in list order on one connection, and a later step may depend on what an earlier one
  // wrote. A mismatch doesn't stop the run, so one early failure can cause others after it.
  void run_steps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      EXPECT_EQ(call(step.method, step.params), step.answer);
    }
  }

  // Declared before the connection, so it is destroyed after it: members go in reverse order, and
  // the client side closes first.
  std::unique_ptr<ServerProcess> server_;
  std::optional<HttpConnection> connection_;
};

// One story in order: every result shape, replacement of a whole user, unknown logins that are not
// errors, and the second delete that removes nothing.
TEST_F(UsersE2eTest, LifecycleOfAUser) {
  // Order matters here. The capabilities of alice go from "v" to "ai" to "r", and the user is then
  // deleted, so the second delete reports false. Setting "ghost" echoes "s" although no such user
  // exists, which is why the next step reads it back and expects null. The user with the empty
  // login is created near the end and sorts before "anonymous" in the final list.
  run_steps({
      {"defaults, ordered by login", "repo.listUsers", R"({"repo":"core"})",
       ok(R"({"users":[)" + std::string(default_users) + "]}")},
      {"create", "repo.createUser", R"({"repo":"core","login":"alice","password":"pw","capabilities":"v"})",
       ok(R"({"capabilities":"v","login":"alice"})")},
      {"listed in byte order", "repo.listUsers", R"({"repo":"core"})",
       ok(R"({"users":[{"capabilities":"v","login":"alice"},)" + std::string(default_users) + "]}")},
      {"read back", "repo.getUserCapabilities", R"({"repo":"core","login":"alice"})",
       ok(R"({"capabilities":"v","login":"alice"})")},
      {"set", "repo.setUserCapabilities", R"({"repo":"core","login":"alice","capabilities":"ai"})",
       ok(R"({"capabilities":"ai","login":"alice"})")},
      {"set is seen", "repo.getUserCapabilities", R"({"repo":"core","login":"alice"})",
       ok(R"({"capabilities":"ai","login":"alice"})")},
      {"create again replaces", "repo.createUser", R"({"repo":"core","login":"alice","capabilities":"r"})",
       ok(R"({"capabilities":"r","login":"alice"})")},
      {"one row after replacing", "repo.listUsers", R"({"repo":"core"})",
       ok(R"({"users":[{"capabilities":"r","login":"alice"},)" + std::string(default_users) + "]}")},
      {"empty capabilities are a string, not null", "repo.getUserCapabilities",
       R"({"repo":"core","login":"nobody"})", ok(R"({"capabilities":"","login":"nobody"})")},
      {"unknown login reads as null", "repo.getUserCapabilities", R"({"repo":"core","login":"ghost"})",
       ok(R"({"capabilities":null,"login":"ghost"})")},
      {"setting an unknown login succeeds", "repo.setUserCapabilities",
       R"({"repo":"core","login":"ghost","capabilities":"s"})",
       ok(R"({"capabilities":"s","login":"ghost"})")},
      {"and creates nothing", "repo.getUserCapabilities", R"({"repo":"core","login":"ghost"})",
       ok(R"({"capabilities":null,"login":"ghost"})")},
      {"delete", "repo.deleteUser", R"({"repo":"core","login":"alice"})",
       ok(R"({"login":"alice","removed":true})")},
      {"delete again", "repo.deleteUser", R"({"repo":"core","login":"alice"})",
       ok(R"({"login":"alice","removed":false})")},
      {"empty capability string is accepted", "repo.createUser",
       R"({"repo":"core","login":"","capabilities":""})", ok(R"({"capabilities":"","login":""})")},
      {"reading without repo uses the only repository", "repo.listUsers", "{}",
       ok(R"({"users":[{"capabilities":"","login":""},)" + std::string(default_users) + "]}")},
  });
}

// Required parameters in their order, the read-write check before any parameter for the writers,
// and parameter checks before repository selection for the readers.
TEST_F(UsersE2eTest, ErrorsComeInTheirOrder) {
  // Must come before the steps, because several of them name "ro". It is the same database file as
  // "core", so the last listing through "ro" would also show a user wrongly written through
  // "core".
  register_read_only_core();
  const std::string no_login = error(-32602, "Missing 'login' parameter");
  const std::string no_caps = error(-32602, "Missing 'capabilities' parameter");
  const std::string unknown_repo =
      error(-32603, "Failed to get repository: Invalid artifact format: Repository 'nope' not found");
  // Pairs of steps pin the order. For a reader, repository "nope" without a login answers with the
  // missing login, and with a login answers with the unknown repository. For a writer, "ro"
  // without a login or capabilities still gets the read-only error, as do array params and a
  // missing repo.
  run_steps({
      {"get: login missing", "repo.getUserCapabilities", R"({"repo":"core"})", no_login},
      {"get: login not a string", "repo.getUserCapabilities", R"({"repo":"core","login":5})", no_login},
      {"get: login checked before the repository", "repo.getUserCapabilities", R"({"repo":"nope"})",
       no_login},
      {"get: unknown repository", "repo.getUserCapabilities", R"({"repo":"nope","login":"a"})", unknown_repo},
      {"list: unknown repository", "repo.listUsers", R"({"repo":"nope"})", unknown_repo},
      {"create: login first", "repo.createUser", R"({"repo":"core"})", no_login},
      {"create: login null", "repo.createUser", R"({"repo":"core","login":null,"capabilities":"v"})",
       no_login},
      {"create: capabilities missing", "repo.createUser", R"({"repo":"core","login":"a","password":"x"})",
       no_caps},
      {"create: capabilities not a string", "repo.createUser",
       R"({"repo":"core","login":"a","capabilities":[]})", no_caps},
      {"set: login first", "repo.setUserCapabilities", R"({"repo":"core","capabilities":"v"})", no_login},
      {"set: capabilities missing", "repo.setUserCapabilities", R"({"repo":"core","login":"a"})", no_caps},
      {"delete: login missing", "repo.deleteUser", R"({"repo":"core","login":true})", no_login},
      {"params an array", "repo.deleteUser", R"(["core","a"])", read_only_error},
      {"create without repo", "repo.createUser", R"({"login":"a","capabilities":"v"})", read_only_error},
      {"create on a read-only registration", "repo.createUser",
       R"({"repo":"ro","login":"a","capabilities":"v"})", read_only_error},
      {"read-only check before parameters", "repo.setUserCapabilities", R"({"repo":"ro"})", read_only_error},
      {"delete on a read-only registration", "repo.deleteUser", R"({"repo":"ro","login":"nobody"})",
       read_only_error},
      {"reading a read-only registration works", "repo.getUserCapabilities",
       R"({"repo":"ro","login":"nobody"})", ok(R"({"capabilities":"","login":"nobody"})")},
      {"nothing was written", "repo.listUsers", R"({"repo":"ro"})",
       ok(R"({"users":[)" + std::string(default_users) + "]}")},
  });
}

// The password is stored only as a salted hash; one that is not a JSON string counts as no password;
// and neither the log nor any answer repeats it.
TEST_F(UsersE2eTest, PasswordsStayOneWay) {
  // Long and distinctive, so a match can't be chance, and free of quotes and backslashes, so JSON
  // text would carry it unchanged and a plain search would find it.
  const std::string secret = "Tr0ub4dor&3-correct-horse";
  const std::string created = call(
      "repo.createUser",
      dump_json(Json{{"repo", "core"}, {"login", "alice"}, {"password", secret}, {"capabilities", "v"}}));
  // Comparing the whole body also shows that the answer doesn't repeat the password.
  EXPECT_EQ(created, ok(R"({"capabilities":"v","login":"alice"})"));
  // A numeric password is not refused: the user is created, and the stored column is checked below
  // to be empty, as for carol, who sends none.
  EXPECT_EQ(call("repo.createUser", R"({"repo":"core","login":"bob","password":12345,"capabilities":"v"})"),
            ok(R"({"capabilities":"v","login":"bob"})"));
  EXPECT_EQ(call("repo.createUser", R"({"repo":"core","login":"carol","capabilities":"v"})"),
            ok(R"({"capabilities":"v","login":"carol"})"));
  // A failing call that carried a password must not echo it either.
  const std::string refused =
      call("repo.createUser", dump_json(Json{{"repo", "core"}, {"login", "dave"}, {"password", secret}}));
  EXPECT_EQ(refused, error(-32602, "Missing 'capabilities' parameter"));

  const std::string alice_pw = stored_password("alice");
  EXPECT_EQ(alice_pw.find(secret), std::string::npos);
  // Needed beside the search above, which an empty column would also pass: the stored value must
  // verify against the real password and, next, reject a wrong one.
  EXPECT_TRUE(verify_password(alice_pw, secret)) << alice_pw;
  EXPECT_FALSE(verify_password(alice_pw, "wrong"));
  EXPECT_EQ(stored_password("bob"), "");
  EXPECT_EQ(stored_password("carol"), "");

  // The refused call was the last request to carry the password. Waiting for its error line lets
  // the log catch up; searching earlier could pass merely because the output had not arrived yet.
  ASSERT_TRUE(
      server_->wait_for_log("[RPC] Method 'repo.createUser' error: Missing 'capabilities' parameter"));
  EXPECT_EQ(server_->stderr_text().find(secret), std::string::npos) << server_->stderr_text();
}

}  // namespace
}  // namespace zq::server::testing
