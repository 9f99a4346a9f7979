// End-to-end tests of the HTTP front end: the real binary on a temporary socket, its fixed answers,
// CORS preflights, not-found answers, keep-alive, body framing and limits, and its socket lifecycle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "harness.h"

namespace zq::server::testing {
namespace {

// The values are compared as whole strings, so a change in the order, spacing or spelling of the
// server's lists fails the tests even when a browser would read both the same way. A method added
// to the server's list has to be added here too.
const std::vector<std::pair<std::string, std::string>> cors_headers = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods",
     "GET, PUT, POST, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK, OPTIONS"},
    {"Access-Control-Allow-Headers",
     "Content-Type, Depth, Destination, Overwrite, Authorization, X-Requested-With"},
    {"Access-Control-Expose-Headers", "Content-Type, Content-Length, ETag, Last-Modified, DAV"},
    {"Access-Control-Max-Age", "86400"},
};

// ASSERT_NE leaves only this helper, at the first header that is missing, and the calling test
// then carries on. A header with a wrong value is reported and the loop goes on to the next one.
// The trace puts the header's name into either message.
void expect_cors(const HttpReply& reply) {
  for (const auto& [name, value] : cors_headers) {
    SCOPED_TRACE(name);
    const std::string* got = reply.header(name);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, value);
  }
}

// A missing header yields the marker text instead of an empty string, so a failed comparison shows
// whether the header was absent or present with an empty value.
std::string header_or_empty(const HttpReply& reply, std::string_view name) {
  const std::string* value = reply.header(name);
  return value == nullptr ? std::string("<absent>") : *value;
}

// lstat does not follow symbolic links, so a link that points to a socket counts as false, as does
// a path that does not exist.
bool is_socket_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Googletest builds a new fixture for each test, so each one gets its own server process and its
// own stderr log. The tests that compare log text depend on this, because requests from another
// test would otherwise show up in it.
class HttpE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = ServerProcess::start(&why);
    // A fatal failure in SetUp makes googletest skip the test body, which is why the tests use
    // server_ without checking it for null.
    ASSERT_NE(server_, nullptr) << why;
  }

  HttpConnection connect() {
    std::optional<HttpConnection> connection = server_->connect();
    EXPECT_TRUE(connection.has_value()) << "cannot connect to " << server_->socket_path();
    return std::move(*connection);
  }

  std::unique_ptr<ServerProcess> server_;
};

TEST_F(HttpE2eTest, FixedGetAnswers) {
  struct Row {
    std::string path;
    std::string body;
  };
  const Row rows[] = {
      {"/health", R"({"service":"zelk_quarvel_server","status":"ok","version":"0.2.2"})"},
      {"/.well-known/zelkservice.json",
       R"({"description":"ZelkQuarvel OpenRPC server and WebDAV endpoint","name":"zelk_quarvel_server",)"
       R"("protocol":"openrpc","socket":"rpc","title":"ZelkQuarvel Server","version":"0.2.2"})"},
  };
  // The rows share one connection, so the second answer also shows that the first was framed
  // correctly and left the connection open.
  HttpConnection connection = connect();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    std::optional<HttpReply> reply = connection.request("GET", row.path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(header_or_empty(*reply, "Content-Type"), "application/json");
    // The comparison is byte for byte, so it fixes key order and the lack of spaces as well as the
    // values. The version is part of the text and has to change here when the server's does.
    EXPECT_EQ(reply->body, row.body);
    EXPECT_EQ(header_or_empty(*reply, "Content-Length"), std::to_string(row.body.size()));
    expect_cors(*reply);
  }
}

TEST_F(HttpE2eTest, BothDocumentPathsServeTheSameCompactBytes) {
  HttpConnection connection = connect();
  std::optional<HttpReply> openrpc = connection.request("GET", "/openrpc.json");
  std::optional<HttpReply> discover = connection.request("GET", "/api/discover");
  ASSERT_TRUE(openrpc && discover);
  EXPECT_EQ(openrpc->status, 200);
  EXPECT_EQ(discover->status, 200);
  EXPECT_EQ(header_or_empty(*openrpc, "Content-Type"), "application/json");
  EXPECT_EQ(openrpc->body, discover->body);
  // Compact, keys sorted: the first key of the document is "components".
  EXPECT_TRUE(openrpc->body.starts_with(R"({"components":{"errors":{"InvalidPath":{"code":-32002,)"))
      << openrpc->body.substr(0, 200);
  // JSON strings must escape a newline, so a raw one could only come from indented output. The
  // next check looks for a key's closing quote followed by a colon and a space, the other sign of
  // pretty printing.
  EXPECT_EQ(openrpc->body.find('\n'), std::string::npos);
  EXPECT_EQ(openrpc->body.find("\": "), std::string::npos);
  EXPECT_NE(openrpc->body.find(R"("openrpc":"1.3.0")"), std::string::npos);
  expect_cors(*discover);
}

TEST_F(HttpE2eTest, OptionsAnswers204WithCorsHeadersAndNoBodyOnAnyPath) {
  // The list mixes paths that other tests get answers from, such as /health, with one that has no
  // route and carries a query. A preflight must therefore succeed without depending on the path.
  const std::string paths[] = {"/",
                               "/rpc",
                               "/api/rpc",
                               "/webdav/x",
                               "/webdav/core/a/b.txt",
                               "/api/files/core/x",
                               "/health",
                               "/no/such/path?q=1"};
  HttpConnection connection = connect();
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::optional<HttpReply> reply = connection.request("OPTIONS", path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204);
    EXPECT_EQ(reply->body, "");
    // HTTP forbids Content-Length in a 204 reply, so the header has to be absent; a value of 0
    // would fail here too.
    EXPECT_EQ(reply->header("Content-Length"), nullptr);
    EXPECT_EQ(reply->header("Content-Type"), nullptr);
    expect_cors(*reply);
  }
  // Had a 204 carried body bytes, this reply would not parse on the same connection.
  std::optional<HttpReply> after = connection.request("GET", "/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(HttpE2eTest, UnknownRoutesAnswerNotFoundAsPlainText) {
  struct Row {
    std::string method;
    std::string path;
  };
  // Most rows are near misses: a known path with the wrong method, a trailing slash, or a
  // different letter case. A wrong method on a known path is expected to give 404, not 405.
  const Row rows[] = {
      {"GET", "/rpc"},       {"GET", "/api/rpc"},        {"POST", "/health"},
      {"GET", "/health/"},   {"GET", "/webdav"},         {"PUT", "/rpc"},
      {"DELETE", "/health"}, {"GET", "/Health"},         {"GET", "/"},
      {"POST", "/rpc/"},     {"GET", "/openrpc.json/"},  {"PROPFIND", "/api/discover"},
      {"GET", "/api/files"}, {"POST", "/api/contexts/"},
  };
  // On this shared connection the server must consume the two body bytes of each POST row even
  // though it answers 404. Left unread, they would become the start of the next request line.
  HttpConnection connection = connect();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    std::optional<HttpReply> reply =
        connection.request(row.method, row.path, row.method == "POST" ? "{}" : "");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(header_or_empty(*reply, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->body, "Not Found");
    expect_cors(*reply);
  }
}

TEST_F(HttpE2eTest, HeadGetsHeadersWithoutBody) {
  HttpConnection connection = connect();
  std::optional<HttpReply> head = connection.request("HEAD", "/health");
  ASSERT_TRUE(head);
  // The GET route for /health does not cover HEAD, so the reply is the not-found one. Its length
  // of 9 is that of "Not Found", the body a GET would have received.
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(header_or_empty(*head, "Content-Length"), "9");
  // A body sent after the header would be read as the start of this reply.
  std::optional<HttpReply> next = connection.request("GET", "/health");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(HttpE2eTest, QueryStringIsRoutedAndLoggedByPathAlone) {
  HttpConnection connection = connect();
  std::optional<HttpReply> reply = connection.request("GET", "/health?verbose=1&x=%20y");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"service":"zelk_quarvel_server","status":"ok","version":"0.2.2"})");
  // The newline directly after the path shows that nothing of the query was logged. Waiting for
  // this line first also gives the next check its meaning, since the word would be missing from a
  // log that had not arrived yet.
  ASSERT_TRUE(server_->wait_for_log("[HTTP] GET /health\n"));
  EXPECT_EQ(server_->stderr_text().find("verbose"), std::string::npos);
}

TEST_F(HttpE2eTest, TwoRequestsOnOneConnectionAreBothAnsweredAndLogged) {
  HttpConnection connection = connect();
  // Both requests in one write: the second is already buffered when the first is answered.
  const std::string ping = rpc_body("system.ping", "", "2");
  ASSERT_TRUE(
      connection.send_raw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                          "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(ping.size()) + "\r\n\r\n" + ping));
  // HTTP/1.1 requires replies in the order of the requests, so the first one read must belong to
  // GET /health.
  std::optional<HttpReply> first = connection.read_reply();
  std::optional<HttpReply> second = connection.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"service":"zelk_quarvel_server","status":"ok","version":"0.2.2"})");
  EXPECT_EQ(
      second->body,
      R"({"jsonrpc":"2.0","result":{"ok":true,"service":"zelk_quarvel_server","version":"0.2.2"},"id":2})");
  // This is the last line expected, so once it has arrived the copy of the log taken next holds
  // both request lines.
  ASSERT_TRUE(server_->wait_for_log("[HTTP] POST /rpc\n"));
  const std::string log = server_->stderr_text();
  const size_t listening = log.find("[Server] Listening on");
  // The text compared starts after the newline that ends the "Listening on" line, so an extra line
  // logged after startup fails the test. If that line were missing, find would return npos, npos +
  // 1 wraps to 0, and the whole log would be compared.
  EXPECT_EQ(log.substr(log.find('\n', listening) + 1), "[HTTP] GET /health\n[HTTP] POST /rpc\n");
}

TEST_F(HttpE2eTest, RequestsArrivingInPiecesOnALoneConnectionAreAnswered) {
  const std::string health_body = R"({"service":"zelk_quarvel_server","status":"ok","version":"0.2.2"})";
  HttpConnection connection = connect();
  // Each round: a whole request and the start of the next in one write, then the rest of the next in
  // pieces, with pauses shorter and longer than the server looks for a lone connection's next header.
  const std::vector<std::pair<std::string, std::chrono::microseconds>> pieces = {
      {"lth HTTP/1.1\r\n", 5us}, {"Host: x\r", 2ms}, {"\n", 30ms}, {"\r\n", 50us}};
  // The second round starts on a connection that has just served a request sent in pieces, so
  // parser state left over from the first round would show up here.
  for (int round = 0; round < 2; ++round) {
    // The tail "GET /hea" joins the first piece to give "GET /health HTTP/1.1". The cuts fall
    // inside the path, between a CR and its LF, and before the final blank line, so the server has
    // to keep partial input between reads.
    ASSERT_TRUE(connection.send_raw("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /hea"));
    std::optional<HttpReply> first = connection.read_reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, health_body);
    for (const auto& [bytes, pause] : pieces) {
      // Each pause comes before its own piece: the lone "\n" is sent about 30 ms after "Host:
      // x\r".
      std::this_thread::sleep_for(pause);
      ASSERT_TRUE(connection.send_raw(bytes));
    }
    std::optional<HttpReply> second = connection.read_reply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, health_body);
  }
  // Another connection meanwhile is served too, and so is the first one after it.
  HttpConnection other = connect();
  ASSERT_TRUE(other.send_raw("GET /hea"));
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(other.send_raw("lth HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<HttpReply> reply = other.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, health_body);
  reply = connection.request("GET", "/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, health_body);
}

TEST_F(HttpE2eTest, ConnectionCloseIsHonoured) {
  HttpConnection connection = connect();
  std::optional<HttpReply> reply = connection.request("GET", "/health", "", {"Connection: close"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The reply has been read in full by now, so the close must follow the complete answer and not
  // replace it.
  EXPECT_TRUE(connection.closed_by_peer());
}

TEST_F(HttpE2eTest, ChunkedRequestBodyIsReadWhole) {
  const std::string body = R"({"jsonrpc":"2.0","method":"system.ping","id":"c"})";
  std::string request = "POST /api/rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Split in three chunks of uneven size.
  for (std::string_view part : {std::string_view(body).substr(0, 5), std::string_view(body).substr(5, 20),
                                std::string_view(body).substr(25)}) {
    char size[16];
    // Chunk sizes are written in hexadecimal. The 49-byte body is split into 5, 20 and 24 bytes,
    // so the size lines read 5, 14 and 18; a server that took them as decimal would cut the body
    // in the wrong places.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    request.append(size).append(part).append("\r\n");
  }
  // The chunk of size zero ends the body, and the empty line after it ends the empty trailer
  // section. Without them the server would keep waiting for more.
  request.append("0\r\n\r\n");
  HttpConnection connection = connect();
  ASSERT_TRUE(connection.send_raw(request));
  std::optional<HttpReply> reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(
      reply->body,
      R"({"jsonrpc":"2.0","result":{"ok":true,"service":"zelk_quarvel_server","version":"0.2.2"},"id":"c"})");
}

TEST_F(HttpE2eTest, ExpectContinueGetsTheInterimAnswerFirst) {
  const std::string body = rpc_body("system.ping");
  HttpConnection connection = connect();
  ASSERT_TRUE(
      connection.send_raw("POST /rpc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  // The body is held back until the interim reply has been read. A server that waited for the body
  // before answering would leave both sides waiting.
  std::optional<HttpReply> interim = connection.read_reply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(connection.send_raw(body));
  std::optional<HttpReply> reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(HttpE2eTest, BodyOverTheLimitIsRefusedWith413AndTheConnectionClosed) {
  // One byte over 256 MiB, announced but never sent: the answer must not wait for the body.
  HttpConnection connection = connect();
  // 256 * 1024 * 1024 is 268435456, and the announced length is one more. Only the single byte "{"
  // of it is sent.
  ASSERT_TRUE(connection.send_raw("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 268435457\r\n\r\n{"));
  std::optional<HttpReply> reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, "Payload Too Large");
  expect_cors(*reply);
  // The rest of the announced body was never read, so later bytes on this connection could not be
  // told apart from a new request. Closing it is the way to end that doubt.
  EXPECT_TRUE(connection.closed_by_peer());
  // The server goes on serving.
  std::optional<HttpReply> after = connect().request("GET", "/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(HttpE2eTest, BodyCutShortGetsTheFixedParseErrorAndServingGoesOn) {
  {
    HttpConnection connection = connect();
    // The first chunk is well formed, five bytes holding {"jso, and the next size line, zz, is not
    // hexadecimal. The failure therefore comes in the middle of the body, after the headers were
    // accepted and some data had been read.
    ASSERT_TRUE(
        connection.send_raw("POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5\r\n{\"jso\r\nzz\r\n"));
    std::optional<HttpReply> reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    // The id is null because the request's own id could not be read, as JSON-RPC lays down for a
    // parse error.
    EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})");
    EXPECT_TRUE(connection.closed_by_peer());
  }
  ASSERT_TRUE(server_->wait_for_log("[Server] Connection error: "));
  std::optional<HttpReply> after = connect().request("GET", "/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// The line has four words where a request line has a method, a target and a version, so there is
// no request to route. No status is asserted, only the close, the logged error and that a new
// connection is served.
TEST_F(HttpE2eTest, MalformedRequestLineEndsOnlyThatConnection) {
  {
    HttpConnection connection = connect();
    ASSERT_TRUE(connection.send_raw("NOT HTTP AT ALL\r\n\r\n"));
    EXPECT_TRUE(connection.closed_by_peer());
  }
  ASSERT_TRUE(server_->wait_for_log("[Server] Connection error: "));
  std::optional<HttpReply> after = connect().request("GET", "/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// ---- Socket lifecycle ----

TEST(HttpLifecycleTest, InterruptExitsZeroAndLeavesTheSocketFileForTheNextStart) {
  std::string why;
  std::unique_ptr<ServerProcess> server = ServerProcess::start(&why);
  ASSERT_NE(server, nullptr) << why;
  // The path is copied because the server handle is moved into restart further down, while the
  // checks after the exit still need it.
  const std::filesystem::path socket = server->socket_path();

  ServerProcess::Exit exit = server->interrupt();
  EXPECT_TRUE(exit.exited) << exit.stderr_text;
  EXPECT_EQ(exit.status, 0) << exit.stderr_text;
  const std::string path = socket.string();
  // The three lines are searched for as one string, so they must follow each other in this order
  // with nothing logged between them.
  EXPECT_NE(exit.stderr_text.find("[Server] Binding to unix:" + path +
                                  "\n[Server] Server ready!\n"
                                  "[Server] Listening on unix:" +
                                  path + "\n"),
            std::string::npos)
      << exit.stderr_text;
  EXPECT_TRUE(exit.stderr_text.ends_with("[Server] Shutdown signal received\n")) << exit.stderr_text;
  // The file has to outlive the process, because the restart below relies on it. Binding a Unix
  // socket to a path that already exists fails, so the second run can only come up if it removes
  // the old file first.
  EXPECT_TRUE(is_socket_file(socket));

  // The stale socket file of the first run is replaced by the second.
  server = ServerProcess::restart(std::move(server), &why);
  ASSERT_NE(server, nullptr) << why;
  std::optional<HttpConnection> connection = server->connect();
  ASSERT_TRUE(connection);
  std::optional<HttpReply> reply = connection->request("GET", "/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  exit = server->interrupt();
  EXPECT_EQ(exit.status, 0);
}

TEST(HttpLifecycleTest, InterruptWithOpenConnectionsStillExitsZero) {
  std::string why;
  std::unique_ptr<ServerProcess> server = ServerProcess::start(&why);
  ASSERT_NE(server, nullptr) << why;
  std::optional<HttpConnection> idle = server->connect();
  std::optional<HttpConnection> half = server->connect();
  ASSERT_TRUE(idle && half);
  // The request announces 100 body bytes and sends one, so the server is still owed 99 when the
  // interrupt comes. The other connection has sent nothing at all. Shutdown must wait for neither.
  ASSERT_TRUE(half->send_raw("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"));
  ServerProcess::Exit exit = server->interrupt();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0) << exit.stderr_text;
}

TEST(HttpLifecycleTest, RegularFileAtTheSocketPathIsReplaced) {
  ServerProcess::Options options;
  // Opening an ofstream does not create directories, so the parent is made first. The stream is a
  // temporary that is flushed and closed at the end of its statement, which leaves a finished
  // regular file at the path.
  options.before_launch = [](const std::filesystem::path& socket) {
    std::filesystem::create_directories(socket.parent_path());
    std::ofstream(socket) << "left over";
  };
  std::string why;
  std::unique_ptr<ServerProcess> server = ServerProcess::start(options, &why);
  ASSERT_NE(server, nullptr) << why;
  EXPECT_TRUE(is_socket_file(server->socket_path()));
  std::optional<HttpConnection> connection = server->connect();
  ASSERT_TRUE(connection);
  std::optional<HttpReply> reply = connection->request("GET", "/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(HttpLifecycleTest, SocketDirectoryFromHomeWhenNoSocketDirIsSet) {
  ServerProcess::Options options;
  // With this off, the expected path is built from the server's home directory. The test checks it
  // twice, in the log line and as a socket on disk, so announcing one path while binding another
  // would fail.
  options.set_socket_dir = false;
  std::string why;
  std::unique_ptr<ServerProcess> server = ServerProcess::start(options, &why);
  ASSERT_NE(server, nullptr) << why;
  const std::filesystem::path expected = server->home() / "zelk/var/sockets/zelk_quarvel/rpc.sock";
  EXPECT_NE(server->stderr_text().find("[Server] Listening on unix:" + expected.string() + "\n"),
            std::string::npos)
      << server->stderr_text();
  EXPECT_TRUE(is_socket_file(expected));
}

}  // namespace
}  // namespace zq::server::testing
