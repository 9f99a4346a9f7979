// End-to-end tests of the JSON-RPC endpoint over the real binary: the envelope's answers byte for
// byte, the dispatcher's names, the write check, the discovery method and the document's validity.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "harness.h"
#include "json.h"

namespace zq::server::testing {
namespace {

// The document's methods, in the order it lists them.
const std::vector<std::string> document_methods = {
    "rpc.discover",
    "repo.listFiles",
    "repo.readFile",
    "repo.writeFile",
    "repo.deleteFile",
    "repo.findFiles",
    "repo.getCommits",
    "repo.getCommit",
    "repo.commit",
    "repo.getBranches",
    "repo.getBranch",
    "repo.createBranch",
    "repo.deleteBranch",
    "repo.merge",
    "repo.getTags",
    "repo.getTag",
    "repo.createTag",
    "repo.deleteTag",
    "repo.listUsers",
    "repo.getUserCapabilities",
    "repo.createUser",
    "repo.setUserCapabilities",
    "repo.deleteUser",
    "repo.syncPush",
    "repo.syncPull",
    "repo.init",
    "repo.open",
    "repo.info",
    "repo.reset",
    "repo.rebuild",
    "server.listRepositories",
    "server.openRepository",
    "server.closeRepository",
    "repo.createDirectory",
    "repo.deleteDirectory",
    "repo.moveFile",
    "repo.copyFile",
    "repo.stat",
    "server.registerRepository",
    "server.unregisterRepository",
};

// Accepted by the dispatcher but not listed in the document.
const std::vector<std::string> undocumented_methods = {"system.ping", "repo.find", "server.createRepository",
                                                       "server.discoverRepositories"};

// Methods that check write access before anything else.
const std::vector<std::string> writing_methods = {
    "repo.writeFile", "repo.deleteFile", "repo.createDirectory",     "repo.deleteDirectory", "repo.moveFile",
    "repo.copyFile",  "repo.commit",     "repo.createBranch",        "repo.deleteBranch",    "repo.createTag",
    "repo.deleteTag", "repo.createUser", "repo.setUserCapabilities", "repo.deleteUser",      "repo.reset",
    "repo.syncPush",  "repo.syncPull",
};

// Spliced between the envelope's opening and its id in every row that expects a successful ping,
// so a change of service name or version is made here once.
constexpr std::string_view ping_result = R"({"ok":true,"service":"zelk_quarvel_server","version":"0.2.2"})";
// The only expected answer that carries "id":null. It goes with status 400 and bodies that are not
// valid UTF-8; the other parse errors come back with status 200, a detailed message and no id
// member.
constexpr std::string_view unreadable_answer =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})";

// googletest builds a new fixture for each test, so each test talks to a server process of its
// own, and no log text or repository carries over from one test to the next.
class RpcE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = ServerProcess::start(&why);
    // A fatal failure in SetUp makes googletest skip the test body, which is why the tests can use
    // server_ and connection_ without checking them.
    ASSERT_NE(server_, nullptr) << why;
    std::optional<HttpConnection> connection = server_->connect();
    ASSERT_TRUE(connection) << "cannot connect to " << server_->socket_path();
    connection_.emplace(std::move(*connection));
  }

  // POSTs `body` to /rpc on the test's one keep-alive connection.
  HttpReply post(std::string_view body, std::string_view path = "/rpc") {
    // ASSERT_ macros need a function that returns void, so a lost reply is recorded with EXPECT_
    // here. The caller then gets a default HttpReply, and its own comparisons run against that
    // instead of an empty optional.
    std::optional<HttpReply> reply = connection_->request("POST", path, body);
    EXPECT_TRUE(reply) << "no reply to " << body;
    return reply.value_or(HttpReply{});
  }

  std::unique_ptr<ServerProcess> server_;
  // Declared after server_ and so destroyed before it: the client end goes away while the
  // ServerProcess object still exists.
  std::optional<HttpConnection> connection_;
};

// Status 200 covers JSON-RPC errors as well as results; among these rows only invalid UTF-8
// changes the HTTP status. The comparison is on raw text, so member order and spacing are part of
// what is pinned.
TEST_F(RpcE2eTest, EnvelopeAnswersByteForByte) {
  struct Row {
    std::string name;
    std::string body;
    int status;
    std::string answer;
  };
  // The id is echoed once the body has been read as a request, even if that request is then
  // refused: version "1.0" with id 4 gets its 4 back. A body that lacks "method" fails earlier
  // with -32700, and its id 9 is not repeated. In an object id the keys come back sorted, so
  // {"b":[1,2.5],"a":null} returns with "a" first. The positional form holds version, method,
  // params and id in that order.
  const Row rows[] = {
      {"ping with numeric id", rpc_body("system.ping", "", "7"), 200,
       R"({"jsonrpc":"2.0","result":)" + std::string(ping_result) + R"(,"id":7})"},
      {"ping with string id", rpc_body("system.ping", "{}", R"("abc")"), 200,
       R"({"jsonrpc":"2.0","result":)" + std::string(ping_result) + R"(,"id":"abc"})"},
      {"structured id is copied unchanged", rpc_body("system.ping", "[]", R"({"b":[1,2.5],"a":null})"), 200,
       R"({"jsonrpc":"2.0","result":)" + std::string(ping_result) + R"(,"id":{"a":null,"b":[1,2.5]}})"},
      {"null id is left out", rpc_body("system.ping", "", "null"), 200,
       R"({"jsonrpc":"2.0","result":)" + std::string(ping_result) + "}"},
      {"missing id is left out", rpc_body("system.ping", "", ""), 200,
       R"({"jsonrpc":"2.0","result":)" + std::string(ping_result) + "}"},
      {"positional request", R"(["2.0","system.ping",null,5])", 200,
       R"({"jsonrpc":"2.0","result":)" + std::string(ping_result) + R"(,"id":5})"},
      {"unknown keys ignored", R"({"extra":1,"id":3,"method":"system.ping","jsonrpc":"2.0"})", 200,
       R"({"jsonrpc":"2.0","result":)" + std::string(ping_result) + R"(,"id":3})"},
      {"unknown method", rpc_body("x", "", R"("abc")"), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: x"},"id":"abc"})"},
      {"method names are case-sensitive", rpc_body("System.Ping", "", "7"), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: System.Ping"},"id":7})"},
      {"version 1.0", R"({"jsonrpc":"1.0","method":"system.ping","id":4})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid JSON-RPC version"},"id":4})"},
      {"not JSON", "hello", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error at line 1, column 1: syntax error )"
       R"(while parsing value - invalid literal; last read: 'h'"}})"},
      {"empty body", "", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error at line 1, column 1: syntax error )"
       R"(while parsing value - unexpected end of input; expected '[', '{', or a literal"}})"},
      {"missing method, id not echoed", R"({"jsonrpc":"2.0","id":9})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid request: missing member 'method'"}})"},
      {"missing version", R"({"method":"system.ping","id":9})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid request: missing member 'jsonrpc'"}})"},
      {"numeric version", R"({"jsonrpc":2,"method":"system.ping"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid request: member 'jsonrpc' must be a string"}})"},
      {"batch of one", "[" + rpc_body("system.ping") + "]", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid request: an array request holds 2 to 4 )"
       R"(elements, got 1"}})"},
      {"scalar", "42", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid request: expected an object or an array"}})"},
      {"invalid UTF-8 outside strings", "\xff", 400, std::string(unreadable_answer)},
      {"invalid UTF-8 inside a string", rpc_body("system.ping", "", "\"\xc3\x28\""), 400,
       std::string(unreadable_answer)},
      {"write without repo",
       rpc_body("repo.writeFile", R"({"branch":"trunk","path":"a","content":"b"})", "1"), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Repository is in read-only mode"},"id":1})"},
  };
  for (const Row& row : rows) {
    // The rows share one loop, so the trace is what tells a reader of the failure output which row
    // broke.
    SCOPED_TRACE(row.name);
    HttpReply reply = post(row.body);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.answer);
    const std::string* type = reply.header("Content-Type");
    // Fatal because the next line dereferences the pointer. A missing header therefore ends the
    // whole test, and later rows are not tried.
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, "application/json");
    EXPECT_NE(reply.header("Access-Control-Allow-Origin"), nullptr);
  }
  // Checks the constant, not the server: an accidental edit of the expected text that changes its
  // length is caught here.
  EXPECT_EQ(std::string(unreadable_answer).size(), 75u);
}

// The same ping goes to both paths over one connection, and the two bodies are compared with each
// other, so this test needs no copy of the expected text.
TEST_F(RpcE2eTest, BothEndpointPathsAnswerAlike) {
  HttpReply rpc = post(rpc_body("system.ping"), "/rpc");
  HttpReply api = post(rpc_body("system.ping"), "/api/rpc");
  EXPECT_EQ(rpc.status, 200);
  EXPECT_EQ(rpc.body, api.body);
}

TEST_F(RpcE2eTest, FailuresAreLogged) {
  post("hello");
  post(rpc_body("no.such"));
  post(rpc_body("repo.deleteUser"));
  // The log is written by another process, so a reply in hand does not prove that its line can be
  // read yet. Waiting for the line of the last request means the earlier ones are there too, as
  // the requests were sent one after another.
  ASSERT_TRUE(server_->wait_for_log("[RPC] Method 'repo.deleteUser'"));
  const std::string log = server_->stderr_text();
  const std::string expected =
      "[HTTP] POST /rpc\n"
      // The log leaves out the body bytes the reader quotes (they could hold a secret).
      "[RPC] Parse error: parse error at line 1, column 1: syntax error while parsing value - invalid "
      "literal\n"
      "[HTTP] POST /rpc\n"
      "[RPC] Method 'no.such' error: Method not found: no.such\n"
      "[HTTP] POST /rpc\n"
      "[RPC] Method 'repo.deleteUser' error: Repository is in read-only mode\n";
  // Only the end is compared, because the start-up lines come before it. Within that tail nothing
  // may be added, dropped or reordered.
  EXPECT_TRUE(log.ends_with(expected)) << log;
}

// 17 methods with 5 params each make 85 requests. Since a repo of the wrong type (7) and an
// unknown name get the same refusal as no params at all, the write check must come before the
// params are looked at.
TEST_F(RpcE2eTest, EveryWritingMethodRefusesWithoutRepoWhateverItsParams) {
  for (const std::string& method : writing_methods) {
    for (std::string params : {"", "{}", "[]", R"({"repo":7})", R"({"repo":"no_such_repo"})"}) {
      SCOPED_TRACE(method + " " + params);
      HttpReply reply = post(rpc_body(method, params, "1"));
      EXPECT_EQ(
          reply.body,
          R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Repository is in read-only mode"},"id":1})");
    }
  }
}

TEST_F(RpcE2eTest, DispatcherKnowsAllFortyFourNames) {
  std::vector<std::string> names = document_methods;
  names.insert(names.end(), undocumented_methods.begin(), undocumented_methods.end());
  // 40 listed names plus 4 unlisted ones. A method added to either list has to be counted here as
  // well.
  ASSERT_EQ(names.size(), 44u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    HttpReply reply = post(rpc_body(name, R"({"repo":"no_such_repo"})", "1"));
    EXPECT_EQ(reply.status, 200);
    // Any other error is fine, as the repository named does not exist; only "method not found"
    // would show an unknown name. The search covers the whole body, so the document returned for
    // rpc.discover must not contain this code either.
    EXPECT_EQ(reply.body.find("-32601"), std::string::npos) << reply.body;
  }
  // Near misses are not accepted.
  for (std::string name : {"repo.listfiles", "repo.ListFiles", " system.ping", "system.ping ", "rpc.Discover",
                           "repo.findfiles", "server.listRepository"}) {
    // The answer repeats the name exactly as sent. For " system.ping" that gives two spaces after
    // the colon, which shows that names are not trimmed before the lookup.
    SCOPED_TRACE(name);
    HttpReply reply = post(rpc_body(name, "", "1"));
    EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: )" + name +
                              R"("},"id":1})");
  }
}

TEST_F(RpcE2eTest, DiscoverReturnsTheServedDocumentWithItsFortyMethodsInOrder) {
  HttpReply reply = post(rpc_body("rpc.discover", "", "1"));
  std::optional<HttpReply> document = connection_->request("GET", "/openrpc.json");
  ASSERT_TRUE(document);
  // The result must be the served document byte for byte, including its spacing and key order, so
  // parsing it and writing it out in another form would fail here.
  EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","result":)" + document->body + R"(,"id":1})");

  std::variant<Json, JsonSyntaxError> parsed = parse_json(document->body);
  ASSERT_TRUE(std::holds_alternative<Json>(parsed));
  // A reference into parsed, which has to outlive every use of doc below.
  const Json& doc = std::get<Json>(parsed);
  EXPECT_EQ(doc.at("openrpc"), "1.3.0");
  EXPECT_EQ(doc.at("info").at("title"), "Zelk Brask API");
  EXPECT_EQ(doc.at("info").at("version"), "1.0.0");
  EXPECT_EQ(doc.at("info").at("license").at("name"), "Apache-2.0");
  EXPECT_EQ(doc.at("info").at("contact").at("name"), "Zelk Quarvel");
  EXPECT_EQ(doc.at("servers").size(), 1u);
  EXPECT_EQ(doc.at("servers").at(0).at("name"), "Local Development");
  // Only the end of the URL is fixed; scheme and host may vary.
  EXPECT_TRUE(doc.at("servers").at(0).at("url").get<std::string>().ends_with(":7365/api/rpc"));
  std::vector<std::string> names;
  for (const Json& method : doc.at("methods")) names.push_back(method.at("name"));
  // Comparing whole vectors pins the order and the count together, so a new method must be put at
  // the same position in document_methods.
  EXPECT_EQ(names, document_methods);
  const Json& errors = doc.at("components").at("errors");
  // The read-only refusal uses this same code, so the two can be told apart by message but not by
  // number.
  EXPECT_EQ(errors.at("NotFound").at("code"), -32001);
  EXPECT_EQ(errors.at("ValidationError").at("message"), "Validation error");
}

// The document, as served, checked with an OpenRPC validator from npm.
TEST_F(RpcE2eTest, ServedDocumentIsValidOpenRpc) {
  // A machine without node or npm skips the test instead of failing it, since that says nothing
  // about the document.
  if (std::system("node --version >/dev/null 2>&1") != 0 ||
      std::system("npm --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node and npm are needed to validate the OpenRPC document; they are not installed";
  }
  const std::filesystem::path tool = std::filesystem::path(ZQ_SOURCE_DIR) / "tools" / "openrpc-validate";
  // Single quotes keep a path with spaces as one shell word. This holds as long as the path has no
  // single quote itself.
  const std::string quoted_tool = "'" + tool.string() + "'";
  // The packages are installed into the source tree, so later runs find node_modules and need no
  // network.
  if (!std::filesystem::exists(tool / "node_modules")) {
    const std::string install =
        "cd " + quoted_tool + " && timeout 300 npm ci --no-audit --no-fund --silent >/dev/null 2>&1";
    // A failed install and one stopped by the 300 s timeout both give a non-zero status, and
    // either one skips the test.
    if (std::system(install.c_str()) != 0) {
      GTEST_SKIP() << "could not install the OpenRPC validator with npm ci in " << tool;
    }
  }
  std::optional<HttpReply> document = connection_->request("GET", "/openrpc.json");
  ASSERT_TRUE(document);
  const std::filesystem::path file = server_->root() / "openrpc.json";
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // flushed and closed before node opens it.
  std::ofstream(file, std::ios::binary) << document->body;
  const std::filesystem::path output = server_->root() / "validate.out";
  // The redirection of standard error comes last so that it follows standard output into the file;
  // in the other order it would miss the report.
  const std::string command = "timeout 120 node " + quoted_tool + "/validate.js '" + file.string() + "' >'" +
                              output.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  // The extra parentheses around the first iterator stop the line from being parsed as a function
  // declaration.
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << report;
  // A zero exit alone is not enough: the report must also name the version and 40 methods, so this
  // text changes together with document_methods.
  EXPECT_NE(report.find("valid OpenRPC 1.3.0, 40 methods"), std::string::npos) << report;
}

}  // namespace
}  // namespace zq::server::testing
