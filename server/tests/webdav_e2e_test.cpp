// End-to-end tests of the WebDAV endpoint over the real binary: the entry errors, hrefs with the
// share prefix, Destination rewriting and its log line, containment of paths and Destinations,
// locks that never block, dead properties that survive a restart, validators, and the standard
// conformance suite and a command-line client run through a TCP bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"

namespace zq::server::testing {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened yields an empty string instead of an error, because the stream
// simply has nothing to insert. Binary mode keeps the bytes exactly as the server wrote them.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates missing parent directories and truncates an existing file. The stream is a temporary
// that dies at the end of its statement, so the bytes are flushed and the file closed before the
// helper returns; a request sent right after it sees the full content.
void write_all(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Turns a missing header into a visible value, so a comparison fails with a readable message where
// dereferencing the null pointer would crash. Tests that require a header to be absent compare
// `reply.header()` with nullptr directly instead.
std::string header_or_absent(const HttpReply& reply, std::string_view name) {
  const std::string* value = reply.header(name);
  return value == nullptr ? std::string("<absent>") : *value;
}

// Expected bodies are compared byte for byte. This constant brings the newline after the
// declaration, while the newline that ends the document is written out in each expected string.
constexpr std::string_view xml_declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// One server for the suite; each test starts from an empty share of "core".
class WebdavE2eTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. A failed start is only recorded here, and SetUp
  // then fails each test with the stored reason. `release()` hands ownership to the raw static
  // pointer, which TearDownTestSuite gives up again.
  static void SetUpTestSuite() {
    std::string why;
    server_ = ServerProcess::start(&why).release();
    if (server_ == nullptr) start_failure_ = why;
  }
  // Also runs when the start failed; deleting the null pointer then does nothing.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The null check has to come first, since `share()` and `outside_file()` both dereference
  // `server_`. A fatal failure here makes the framework skip the test body, so the tests can use
  // `server_` without checking it again.
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << start_failure_;
    // `remove_all` deletes symbolic links themselves and does not descend into their targets, so
    // links to "core" left by an earlier test cannot take the server's own data with them.
    fs::remove_all(share());
    fs::create_directories(share());
    // This file lies beside the share, so emptying the share does not remove it.
    fs::remove(outside_file());
    connection_.emplace(connect());
  }

  // The directory the server exposes as /webdav/core/. Tests prepare and inspect files here
  // directly, behind the server's back.
  static fs::path share() { return server_->base() / "core" / "webdav"; }
  // Sits exactly one level above the share, where a single ".." or a link to "core" would lead if
  // the server let it through.
  static fs::path outside_file() { return server_->base() / "core" / "secret.txt"; }

  // Opens a further connection to the same server, which tests use to play a second client. The
  // check is an EXPECT because the ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  static HttpConnection connect() {
    std::optional<HttpConnection> connection = server_->connect();
    EXPECT_TRUE(connection);
    return std::move(*connection);
  }

  // Sends over the test's one connection, so requests of a test reach the server in order. When no
  // reply arrives, the failure is recorded with method and target, and a default reply is returned
  // so that the test goes on to its own comparisons.
  HttpReply send(std::string_view method, std::string_view target, std::string_view body = {},
                 const std::vector<std::string>& headers = {}) {
    std::optional<HttpReply> reply = connection_->request(method, target, body, headers);
    EXPECT_TRUE(reply) << method << " " << target;
    return reply.value_or(HttpReply{});
  }

  // Shared by the tests of the suite and owned here; null before the start, after the teardown and
  // when the start failed.
  static ServerProcess* server_;
  static std::string start_failure_;
  // Optional because the fixture object is built before SetUp has checked that there is a server
  // to connect to. It is filled anew for each test and closes with the fixture.
  std::optional<HttpConnection> connection_;
};

ServerProcess* WebdavE2eTest::server_ = nullptr;
std::string WebdavE2eTest::start_failure_;

TEST_F(WebdavE2eTest, OptionsAdvertisesTheProtocolOnlyBelowWebdav) {
  HttpReply dav = send("OPTIONS", "/webdav/core/");
  EXPECT_EQ(dav.status, 204);
  EXPECT_EQ(header_or_absent(dav, "DAV"), "1, 2");
  EXPECT_EQ(header_or_absent(dav, "Allow"),
            "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK");
  EXPECT_EQ(header_or_absent(dav, "Access-Control-Allow-Origin"), "*");
  // "/webdav" without a trailing slash counts as outside the endpoint: it gets the same bare 204
  // as the other paths, without DAV or Allow.
  for (const char* path : {"/rpc", "/api/files/core/x", "/webdav"}) {
    SCOPED_TRACE(path);
    HttpReply other = send("OPTIONS", path);
    EXPECT_EQ(other.status, 204);
    EXPECT_EQ(other.header("DAV"), nullptr);
    EXPECT_EQ(other.header("Allow"), nullptr);
  }
}

TEST_F(WebdavE2eTest, EntryErrorsArePlainTextWithoutContentType) {
  struct Row {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // The double slash leaves an empty segment where the share name belongs, so the second row gets
  // the same answer as no name at all, although "core" follows. The last two rows show that an
  // unknown share is reported alike for a read and for a write.
  const Row rows[] = {
      {"PROPFIND", "/webdav/", 400, "Missing reponame in WebDAV path"},
      {"GET", "/webdav//core/a.txt", 400, "Missing reponame in WebDAV path"},
      {"PROPFIND", "/webdav/nope/", 404, "Repository 'nope' not found"},
      {"PUT", "/webdav/nope/a.txt", 404, "Repository 'nope' not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    HttpReply reply = send(row.method, row.target);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    // A null pointer means the header is not sent at all, which is stricter than an empty value.
    EXPECT_EQ(reply.header("Content-Type"), nullptr);
    EXPECT_EQ(header_or_absent(reply, "Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(WebdavE2eTest, PropfindListsTheShareWithPrefixedHrefs) {
  write_all(share() / "b.txt", "four");
  write_all(share() / "sub dir" / "c.txt", "c");
  fs::create_directory_symlink(server_->base() / "core", share() / "escape");  // never listed
  // The request binds the unknown property to the prefix x, yet the expected reply names it with
  // z. Names are matched by namespace and local name, and the server picks its own prefixes.
  const std::string body =
      R"(<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><D:getcontentlength/>)"
      R"(<x:nothing xmlns:x="urn:x"/></D:prop></D:propfind>)";
  HttpReply reply = send("PROPFIND", "/webdav/core/", body, {"Depth: 1", "Content-Type: application/xml"});
  EXPECT_EQ(reply.status, 207);
  EXPECT_EQ(header_or_absent(reply, "Content-Type"), "application/xml; charset=utf-8");
  // There are two forms of the 404 block because files and collections lack different things.
  // b.txt has a length, so only the unknown property is missing; a collection has no content
  // length, so that property moves into its 404 block as well.
  const std::string missing =
      R"(<D:propstat><D:prop><z:nothing xmlns:z="urn:x"/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>)";
  const std::string missing_length =
      R"(<D:propstat><D:prop><D:getcontentlength/><z:nothing xmlns:z="urn:x"/></D:prop>)"
      R"(<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>)";
  // The exact body fixes the order and form of the entries: the share itself first, then its
  // children by name. Collections end in a slash, the space becomes %20, and "four" gives the
  // length 4. c.txt does not appear because Depth 1 stops at the direct children, and the link
  // "escape" has no entry.
  EXPECT_EQ(reply.body,
            std::string(xml_declaration) + R"(<D:multistatus xmlns:D="DAV:">)"
            R"(<D:response><D:href>/webdav/core/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>)"
            R"(</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>)" + missing_length + "</D:response>"
            R"(<D:response><D:href>/webdav/core/b.txt</D:href><D:propstat><D:prop><D:resourcetype></D:resourcetype>)"
            R"(<D:getcontentlength>4</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>)" +
            missing + "</D:response>"
            R"(<D:response><D:href>/webdav/core/sub%20dir/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>)"
            R"(</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>)" + missing_length +
            "</D:response></D:multistatus>\n");

  // Depth 0 answers for the resource alone; a missing resource is 404, a bad depth 400.
  HttpReply one = send("PROPFIND", "/webdav/core/sub%20dir/c.txt", body, {"Depth: 0"});
  EXPECT_EQ(one.status, 207);
  EXPECT_NE(one.body.find("<D:href>/webdav/core/sub%20dir/c.txt</D:href>"), std::string::npos);
  EXPECT_EQ(send("PROPFIND", "/webdav/core/none.txt", body, {"Depth: 0"}).status, 404);
  EXPECT_EQ(send("PROPFIND", "/webdav/core/", body, {"Depth: 2"}).status, 400);
  EXPECT_EQ(send("PROPFIND", "/webdav/core/", "<not xml", {"Depth: 0"}).status, 400);
}

TEST_F(WebdavE2eTest, MoveToAFullUrlStaysInTheShareAndLogsTheRewrite) {
  write_all(share() / "a.txt", "moving");
  // Scheme, host, port and the leading /some/proxy must all be dropped: only the part from
  // /webdav/core/ on decides where the file goes, so the result is b.txt in this share.
  const std::string destination = "http://example.com:8080/some/proxy/webdav/core/b.txt";
  HttpReply moved = send("MOVE", "/webdav/core/a.txt", {}, {"Destination: " + destination});
  EXPECT_EQ(moved.status, 201);
  EXPECT_FALSE(fs::exists(share() / "a.txt"));
  EXPECT_EQ(read_all(share() / "b.txt"), "moving");
  // The log comes from another process and may arrive after the reply, hence the wait. The newline
  // at the end of the pattern makes sure the rewritten path stops there.
  EXPECT_TRUE(server_->wait_for_log("[WebDAV] Rewrote Destination header: " + destination + " -> /webdav/core/b.txt\n"));

  // The line is written even when nothing changed; COPY onto an existing file replaces it (204),
  // unless Overwrite says no.
  write_all(share() / "c.txt", "old");
  EXPECT_EQ(send("COPY", "/webdav/core/b.txt", {}, {"Destination: /webdav/core/c.txt"}).status, 204);
  EXPECT_TRUE(server_->wait_for_log("[WebDAV] Rewrote Destination header: /webdav/core/c.txt -> /webdav/core/c.txt\n"));
  EXPECT_EQ(read_all(share() / "c.txt"), "moving");
  EXPECT_EQ(send("COPY", "/webdav/core/b.txt", {}, {"Destination: /webdav/core/c.txt", "Overwrite: F"}).status, 412);
  // b.txt still exists, as the refused COPY left it alone, so the 400 comes from the missing
  // Destination header and not from a missing source.
  EXPECT_EQ(send("MOVE", "/webdav/core/b.txt", {}, {}).status, 400);
}

TEST_F(WebdavE2eTest, NothingOutsideTheShareIsReachable) {
  write_all(outside_file(), "secret");
  write_all(share() / "a.txt", "inside");
  // Leads from inside the share to its parent directory, which makes escape/secret.txt the same
  // file as `outside_file()`.
  fs::create_directory_symlink(server_->base() / "core", share() / "escape");
  // The target does not exist. A write that followed this link would create planted.txt outside
  // the share, which is checked after the loop.
  fs::create_symlink(server_->base() / "core" / "planted.txt", share() / "dangling");
  // A real directory for the second share name, so a copy into /webdav/other/ would have a place
  // to land. The 502 therefore does not stem from a missing target directory.
  fs::create_directories(server_->base() / "other" / "webdav");

  struct Row {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    int status;
  };
  // The dot segments come plain, percent-encoded and with encoded slashes:
  // x/%2E%2E%2F..%2Fsecret.txt decodes to x/../../secret.txt, which would leave the share. Links
  // are tried as a parent, as the final name and as a Destination. A Destination that escapes
  // through this share gives 403; one that names another share or no WebDAV path gives 502.
  // Several rows use a.txt as their source, so it has to survive the refused moves before them.
  const Row rows[] = {
      {"GET", "/webdav/core/../secret.txt", {}, 403},
      {"GET", "/webdav/core/%2e%2e/secret.txt", {}, 403},
      {"GET", "/webdav/core/x/%2E%2E%2F..%2Fsecret.txt", {}, 403},
      {"GET", "/webdav/core/escape/secret.txt", {}, 403},
      {"PROPFIND", "/webdav/core/escape/", {"Depth: 1"}, 403},
      {"PUT", "/webdav/core/escape/secret.txt", {}, 403},
      {"PUT", "/webdav/core/dangling", {}, 403},
      {"DELETE", "/webdav/core/escape", {}, 403},
      {"MKCOL", "/webdav/core/escape/made", {}, 403},
      {"LOCK", "/webdav/core/escape/secret.txt", {}, 403},
      {"MOVE", "/webdav/core/a.txt", {"Destination: /webdav/core/%2e%2e/moved.txt"}, 403},
      {"MOVE", "/webdav/core/a.txt", {"Destination: http://h/webdav/core/escape/moved.txt"}, 403},
      {"COPY", "/webdav/core/a.txt", {"Destination: /webdav/core/dangling"}, 403},
      {"COPY", "/webdav/core/escape/secret.txt", {"Destination: /webdav/core/stolen.txt"}, 403},
      {"COPY", "/webdav/core/a.txt", {"Destination: /webdav/other/a.txt"}, 502},
      {"COPY", "/webdav/core/a.txt", {"Destination: /elsewhere/a.txt"}, 502},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    // The PUT body differs from the content of the outside file, so a write that slipped through
    // would show in the check below even if the status were right.
    EXPECT_EQ(send(row.method, row.target, row.method == "PUT" ? "overwritten" : "", row.headers).status, row.status);
  }
  // A status alone would not prove that nothing happened, so the disk is checked for each place a
  // request might have changed or created.
  EXPECT_EQ(read_all(outside_file()), "secret");
  EXPECT_EQ(read_all(share() / "a.txt"), "inside");
  EXPECT_FALSE(fs::exists(server_->base() / "core" / "planted.txt"));
  EXPECT_FALSE(fs::exists(server_->base() / "core" / "moved.txt"));
  EXPECT_FALSE(fs::exists(server_->base() / "core" / "made"));
  EXPECT_FALSE(fs::exists(share() / "stolen.txt"));
  EXPECT_FALSE(fs::exists(server_->base() / "other" / "webdav" / "a.txt"));
}

// A small file is read from the share's open directory without following links; a link that stays
// inside must still be followed the long way, and one that leads out still refused.
TEST_F(WebdavE2eTest, ReadsFollowLinksThatStayInside) {
  write_all(outside_file(), "secret");
  write_all(share() / "sub" / "a.txt", "inside");
  fs::create_directory_symlink(share() / "sub", share() / "alias");
  // A relative target is resolved from the directory that holds the link, so this one points to
  // sub/a.txt within the share.
  fs::create_symlink("sub/a.txt", share() / "file-link");
  fs::create_symlink(outside_file(), share() / "escape-file");
  struct Row {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  const Row rows[] = {
      {"GET", "/webdav/core/sub/a.txt", 200, "inside"},
      {"GET", "/webdav/core/alias/a.txt", 200, "inside"},
      {"GET", "/webdav/core/file-link", 200, "inside"},
      {"HEAD", "/webdav/core/file-link", 200, ""},
      {"GET", "/webdav/core/escape-file", 403, ""},
      {"GET", "/webdav/core/sub/missing.txt", 404, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    HttpReply reply = send(row.method, row.target);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    if (row.status == 200) {
      // "inside" has six bytes. The HEAD row expects the same length although its body is empty.
      EXPECT_EQ(header_or_absent(reply, "Content-Length"), "6");
    }
  }

  // A path free of links is answered without walking it; one through a link that stays inside is
  // walked. Both lead to the same file, so every answer must be the same, header for header.
  const std::string etag = header_or_absent(send("GET", "/webdav/core/sub/a.txt"), "ETag");
  // The sets cover a plain read, a tag that matches, a tag that does not, a range inside the six
  // bytes (1-3 is "nsi") and a range that begins past the end. The loop only compares the two
  // replies with each other and does not pin down their statuses.
  const std::vector<std::string> header_sets[] = {
      {}, {"If-None-Match: " + etag}, {"If-Match: \"other\""}, {"Range: bytes=1-3"}, {"Range: bytes=9-"},
  };
  for (const std::string method : {"GET", "HEAD"}) {
    for (const std::vector<std::string>& headers : header_sets) {
      SCOPED_TRACE(method + (headers.empty() ? std::string() : " " + headers[0]));
      HttpReply direct = send(method, "/webdav/core/sub/a.txt", {}, headers);
      HttpReply walked = send(method, "/webdav/core/alias/a.txt", {}, headers);
      EXPECT_EQ(direct.status, walked.status);
      EXPECT_EQ(direct.headers, walked.headers);
      EXPECT_EQ(direct.body, walked.body);
    }
  }
}

TEST_F(WebdavE2eTest, ACollectionIsNotCopiedOrMovedIntoItselfThroughALink) {
  write_all(share() / "a" / "f.txt", "f");
  write_all(share() / "a" / "sub" / "g.txt", "g");
  // to-a is a second name for a, so /webdav/core/to-a/sub/copy is really a/sub/copy, a place
  // inside the source. Comparing the request paths as text would miss this, because "to-a/..."
  // does not begin with "a/".
  fs::create_directory_symlink("a", share() / "to-a");
  for (const std::string method : {"COPY", "MOVE"}) {
    for (const std::string destination : {"/webdav/core/to-a/sub/copy", "/webdav/core/to-a/copy"}) {
      SCOPED_TRACE(method + " to " + destination);
      EXPECT_EQ(send(method, "/webdav/core/a", {}, {"Destination: " + destination}).status, 409);
    }
  }
  // Refusal must come before any directory is made; a half-started copy would leave one of these
  // behind.
  EXPECT_FALSE(fs::exists(share() / "a" / "sub" / "copy"));
  EXPECT_FALSE(fs::exists(share() / "a" / "copy"));
  // Beside the source through the same link is fine.
  EXPECT_EQ(send("COPY", "/webdav/core/a/sub", {}, {"Destination: /webdav/core/to-a/sub2"}).status, 201);
  // The copy named through to-a lands in the real directory a, next to sub.
  EXPECT_TRUE(fs::exists(share() / "a" / "sub2" / "g.txt"));

  // Links back to the collection itself are left out of its copy; links elsewhere inside are followed.
  fs::create_directory_symlink(".", share() / "a" / "self");
  // Together with "self" this gives two ways back to a, one directly below it and one a level
  // deeper. Following either while copying a would never end.
  fs::create_directory_symlink("..", share() / "a" / "sub" / "up");
  fs::create_directory_symlink("sub", share() / "a" / "sub-link");
  EXPECT_EQ(send("COPY", "/webdav/core/a", {}, {"Destination: /webdav/core/b"}).status, 201);
  EXPECT_TRUE(fs::exists(share() / "b" / "sub" / "g.txt"));
  // `symlink_status` looks at the entry itself without following it, so this holds only if the
  // copy made a real directory in place of the link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(share() / "b" / "sub-link")));
  EXPECT_TRUE(fs::exists(share() / "b" / "sub-link" / "g.txt"));
  EXPECT_FALSE(fs::exists(share() / "b" / "self"));
  EXPECT_FALSE(fs::exists(share() / "b" / "sub" / "up"));
}

TEST_F(WebdavE2eTest, LocksAreShownButNeverBlockAnotherClient) {
  write_all(share() / "a.txt", "one");
  const std::string lockinfo =
      R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>)"
      R"(<D:locktype><D:write/></D:locktype><D:owner>ann</D:owner></D:lockinfo>)";
  HttpReply locked = send("LOCK", "/webdav/core/a.txt", lockinfo, {"Timeout: Second-600", "Depth: 0"});
  ASSERT_EQ(locked.status, 200);
  const std::string token_header = header_or_absent(locked, "Lock-Token");
  // Fatal because the token is cut out of this value by position and used in the requests that
  // follow.
  ASSERT_TRUE(token_header.starts_with("<opaquelocktoken:")) << token_header;
  // Strips the angle brackets: for "<abc>", of size 5, this takes the 3 characters from index 1.
  // The body carries the bare token, while the If and Lock-Token headers need the brackets put
  // back.
  const std::string token = token_header.substr(1, token_header.size() - 2);
  EXPECT_EQ(locked.body, std::string(xml_declaration) +
                             R"(<D:prop xmlns:D="DAV:"><D:lockdiscovery><D:activelock><D:locktype><D:write/></D:locktype>)"
                             R"(<D:lockscope><D:exclusive/></D:lockscope><D:depth>0</D:depth><D:owner>ann</D:owner>)"
                             R"(<D:timeout>Second-600</D:timeout><D:locktoken><D:href>)" + token +
                             R"(</D:href></D:locktoken><D:lockroot><D:href>/webdav/core/a.txt</D:href></D:lockroot>)"
                             R"(</D:activelock></D:lockdiscovery></D:prop>)" "\n");

  // Another client, without the token: its write goes through.
  HttpConnection other = connect();
  // Sent on a second connection and without an If header, while the exclusive lock is still held.
  std::optional<HttpReply> put = other.request("PUT", "/webdav/core/a.txt", "two");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 204);
  EXPECT_EQ(read_all(share() / "a.txt"), "two");
  // Even a second exclusive lock on the same file is granted while the first one is in place.
  std::optional<HttpReply> second_lock = other.request("LOCK", "/webdav/core/a.txt", lockinfo);
  ASSERT_TRUE(second_lock);
  EXPECT_EQ(second_lock->status, 200);

  // The owner's If header is checked: its token holds, a stranger's does not.
  EXPECT_EQ(send("PUT", "/webdav/core/a.txt", "three", {"If: (<" + token + ">)"}).status, 204);
  // A client that states a condition is held to it: the unknown token fails the If header with
  // 412, and the file keeps "three" from the request before.
  EXPECT_EQ(send("PUT", "/webdav/core/a.txt", "four", {"If: (<opaquelocktoken:unknown>)"}).status, 412);
  EXPECT_EQ(read_all(share() / "a.txt"), "three");

  HttpReply discovery = send("PROPFIND", "/webdav/core/a.txt",
                             R"(<D:propfind xmlns:D="DAV:"><D:prop><D:lockdiscovery/></D:prop></D:propfind>)", {"Depth: 0"});
  // The first token is still reported, although another client has written the file and locked it
  // as well.
  EXPECT_NE(discovery.body.find(token), std::string::npos);
  EXPECT_EQ(send("UNLOCK", "/webdav/core/a.txt", {}, {"Lock-Token: <" + token + ">"}).status, 204);
  // Releasing a lock that is already gone succeeds just like the first time. Only a request
  // without any Lock-Token header is refused.
  EXPECT_EQ(send("UNLOCK", "/webdav/core/a.txt", {}, {"Lock-Token: <" + token + ">"}).status, 204);
  EXPECT_EQ(send("UNLOCK", "/webdav/core/a.txt").status, 400);

  // Locking a name that does not exist yet makes an empty file there.
  EXPECT_EQ(send("LOCK", "/webdav/core/new.txt", lockinfo).status, 201);
  // The 201 above shows that the file was created; this shows that it has no content.
  EXPECT_EQ(read_all(share() / "new.txt"), "");
}

TEST_F(WebdavE2eTest, ValidatorsRangesAndWriteStatuses) {
  // 201 marks a new file. The successful PUT further down replaces an existing one and gives 204.
  EXPECT_EQ(send("PUT", "/webdav/core/f.txt", "0123456789").status, 201);
  HttpReply got = send("GET", "/webdav/core/f.txt");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "0123456789");
  EXPECT_EQ(header_or_absent(got, "Content-Type"), "text/plain");
  const std::string etag = header_or_absent(got, "ETag");
  // A leading quote means a strong tag, as weak ones begin with W/. The PUT with If-Match below
  // depends on that, because If-Match compares strongly.
  ASSERT_TRUE(etag.starts_with("\"")) << etag;
  const std::string modified = header_or_absent(got, "Last-Modified");
  EXPECT_TRUE(std::regex_match(modified, std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << modified;

  EXPECT_EQ(send("GET", "/webdav/core/f.txt", {}, {"If-None-Match: " + etag}).status, 304);
  // Sends back the very date the server gave. Being no newer than that date counts as unchanged,
  // so the answer is 304.
  EXPECT_EQ(send("GET", "/webdav/core/f.txt", {}, {"If-Modified-Since: " + modified}).status, 304);
  // Both ends of a range count: 2-4 is three bytes, "234", out of ten.
  HttpReply range = send("GET", "/webdav/core/f.txt", {}, {"Range: bytes=2-4"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "234");
  EXPECT_EQ(header_or_absent(range, "Content-Range"), "bytes 2-4/10");
  // A range without a start counts from the end, so -3 is the last three bytes.
  EXPECT_EQ(send("GET", "/webdav/core/f.txt", {}, {"Range: bytes=-3"}).body, "789");
  // The last byte has index 9, so a range starting at 10 has nothing to deliver.
  EXPECT_EQ(send("GET", "/webdav/core/f.txt", {}, {"Range: bytes=10-"}).status, 416);
  HttpReply head = send("HEAD", "/webdav/core/f.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header_or_absent(head, "Content-Length"), "10");

  EXPECT_EQ(send("PUT", "/webdav/core/f.txt", "x", {"If-Match: \"other\""}).status, 412);
  // The star asks for a write only if no file exists yet; f.txt does, so the PUT fails.
  EXPECT_EQ(send("PUT", "/webdav/core/f.txt", "x", {"If-None-Match: *"}).status, 412);
  // Read after both refused writes and before the accepted one, so it shows that neither touched
  // the content.
  EXPECT_EQ(read_all(share() / "f.txt"), "0123456789");
  EXPECT_EQ(send("PUT", "/webdav/core/f.txt", "new", {"If-Match: " + etag}).status, 204);
  EXPECT_EQ(read_all(share() / "f.txt"), "new");

  // A missing parent is a conflict and is not created on the way; MKCOL x/y below follows the same
  // rule.
  EXPECT_EQ(send("PUT", "/webdav/core/no/parent.txt", "x").status, 409);
  EXPECT_EQ(send("MKCOL", "/webdav/core/d").status, 201);
  EXPECT_EQ(send("MKCOL", "/webdav/core/d").status, 405);
  EXPECT_EQ(send("MKCOL", "/webdav/core/x/y").status, 409);
  EXPECT_EQ(send("MKCOL", "/webdav/core/e", "body").status, 415);
  EXPECT_EQ(send("PUT", "/webdav/core/d", "x").status, 405);
  EXPECT_EQ(send("DELETE", "/webdav/core/d").status, 204);
  EXPECT_EQ(send("DELETE", "/webdav/core/d").status, 404);
  // The share's own root cannot be deleted, unlike the collections inside it.
  EXPECT_EQ(send("DELETE", "/webdav/core/").status, 403);
  EXPECT_EQ(send("PATCH", "/webdav/core/f.txt").status, 405);
}

TEST_F(WebdavE2eTest, PropfindAtInfiniteDepthListsANestedTreeOnceInOrder) {
  // Enough entries at every level that the listing grows (and moves) while a directory below is read.
  std::vector<std::string> expected = {"/webdav/core/"};
  for (const std::string top : {"a", "b", "c"}) {
    expected.push_back("/webdav/core/" + top + "/");
    for (const std::string mid : {"d", "e"}) {
      expected.push_back("/webdav/core/" + top + "/" + mid + "/");
      for (int i = 0; i < 5; ++i) {
        const std::string name = top + "/" + mid + "/f" + std::to_string(i) + ".txt";
        write_all(share() / name, name);
        expected.push_back("/webdav/core/" + name);
      }
    }
    write_all(share() / top / "g.txt", "g");
    // Added after the two subdirectories because "g.txt" sorts after "d" and "e"; files and
    // collections share one order and are not grouped by kind.
    expected.push_back("/webdav/core/" + top + "/g.txt");
  }
  HttpReply reply = send("PROPFIND", "/webdav/core/",
                         R"(<D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/></D:prop></D:propfind>)",
                         {"Depth: infinity"});
  ASSERT_EQ(reply.status, 207);
  std::vector<std::string> hrefs;
  for (size_t at = reply.body.find("<D:href>"); at != std::string::npos;
       at = reply.body.find("<D:href>", at)) {
    // Skips the eight characters of "<D:href>". This also moves the next search past the current
    // match, without which the loop would find the same tag again.
    at += 8;
    hrefs.push_back(reply.body.substr(at, reply.body.find("</D:href>", at) - at));
  }
  // Comparing the whole lists catches entries that are missing, repeated or out of place.
  EXPECT_EQ(hrefs, expected);
}

TEST_F(WebdavE2eTest, ADeletedShareComesBackEmpty) {
  // Removes the directory itself while the server is running; SetUp had just created it.
  fs::remove_all(share());
  HttpReply reply = send("PROPFIND", "/webdav/core/",
                         R"(<D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/></D:prop></D:propfind>)", {"Depth: 1"});
  EXPECT_EQ(reply.status, 207);
  EXPECT_EQ(reply.body, std::string(xml_declaration) +
                            R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/webdav/core/</D:href><D:propstat>)"
                            R"(<D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>)"
                            R"(<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>)" "\n");
  // The request must have recreated the directory on disk, not merely answered as if it were
  // there.
  EXPECT_TRUE(fs::is_directory(share()));
}

// Counts the connection errors in the server's stderr text so far. The server is shared by the
// suite, so errors from earlier tests are included and callers have to compare with a count taken
// beforehand.
size_t connection_errors(const ServerProcess& server) {
  const std::string text = server.stderr_text();
  size_t count = 0;
  for (size_t at = text.find("[Server] Connection error"); at != text.npos;
       at = text.find("[Server] Connection error", at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(WebdavE2eTest, AnUploadThatBreaksOffLeavesTheOldFile) {
  write_all(share() / "keep.txt", "the old content");
  // Taken before the upload starts, so that the rise seen later belongs to this test.
  const size_t errors_before = connection_errors(*server_);
  {
    // Announces 1000 bytes but sends only the 7 of "partial". The connection closes at the end of
    // the enclosing block, and that is what breaks the upload off.
    HttpConnection upload = connect();
    ASSERT_TRUE(upload.send_raw("PUT /webdav/core/keep.txt HTTP/1.1\r\nHost: localhost\r\n"
                                "Content-Length: 1000\r\n\r\npartial"));
  }
  // Waits up to 500 * 10 ms, about five seconds, and stops as soon as a new error appears. The
  // wait also orders the test: the file checks below mean something only once the server has
  // noticed the broken upload.
  for (int i = 0; i < 500 && connection_errors(*server_) == errors_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(connection_errors(*server_), errors_before);
  EXPECT_EQ(read_all(share() / "keep.txt"), "the old content");
  // Any other name in the share would be a leftover of the partial upload.
  for (const auto& entry : fs::directory_iterator(share())) EXPECT_EQ(entry.path().filename(), "keep.txt");
}

// Dead properties need a restart, so this test has a server of its own.
TEST(WebdavPropertiesE2eTest, DeadPropertiesSurviveARestartAndAreNoFiles) {
  std::string why;
  std::unique_ptr<ServerProcess> server = ServerProcess::start(&why);
  ASSERT_NE(server, nullptr) << why;
  // Computed once and used again after the restart, so it relies on the restarted server keeping
  // the same base directory.
  const fs::path share = server->base() / "core" / "webdav";
  {
    // Lives in a block of its own, so this connection is closed before the server is interrupted.
    std::optional<HttpConnection> connection = server->connect();
    ASSERT_TRUE(connection);
    ASSERT_EQ(connection->request("PUT", "/webdav/core/a.txt", "a")->status, 201);
    // The values are chosen to be awkward: an escaped ampersand that must stay escaped, and a
    // nested element with an attribute whose prefix is declared far outside the value that gets
    // stored.
    const std::string update =
        R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:zq-test"><D:set><D:prop>)"
        R"(<Z:color>blue &amp; green</Z:color><Z:tree><Z:leaf n="1"/></Z:tree></D:prop></D:set></D:propertyupdate>)";
    std::optional<HttpReply> patched = connection->request("PROPPATCH", "/webdav/core/a.txt", update);
    ASSERT_TRUE(patched);
    EXPECT_EQ(patched->status, 207);
    // The reply to PROPPATCH lists only the names of the properties, as empty elements, and not
    // the values just set.
    EXPECT_EQ(patched->body, std::string(xml_declaration) +
                                 R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/webdav/core/a.txt</D:href>)"
                                 R"(<D:propstat><D:prop><z:color xmlns:z="urn:zq-test"/><z:tree xmlns:z="urn:zq-test"/>)"
                                 R"(</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>)"
                                 "\n");
    // A computed property cannot be set, and takes the others down with it.
    std::optional<HttpReply> refused = connection->request(
        "PROPPATCH", "/webdav/core/a.txt",
        R"(<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><D:getetag>x</D:getetag><o xmlns="urn:o">1</o></D:prop>)"
        R"(</D:set></D:propertyupdate>)");
    ASSERT_TRUE(refused);
    // The computed property gets the 403, and the other one gets 424 because the update is applied
    // as a whole or not at all. The PROPFIND after the restart confirms that o was not stored.
    EXPECT_NE(refused->body.find("<D:getetag/></D:prop><D:status>HTTP/1.1 403 Forbidden"), std::string::npos);
    EXPECT_NE(refused->body.find(R"(<z:o xmlns:z="urn:o"/></D:prop><D:status>HTTP/1.1 424 Failed Dependency)"),
              std::string::npos);
  }
  // The old process must be gone before a new one is started on the same data; otherwise the
  // properties might still come from its memory and not from disk.
  ASSERT_TRUE(server->interrupt().exited);
  // The old object is moved into the call and replaced by its result; if that is null, `why` holds
  // the reason.
  server = ServerProcess::restart(std::move(server), &why);
  ASSERT_NE(server, nullptr) << why;
  std::optional<HttpConnection> connection = server->connect();
  ASSERT_TRUE(connection);
  std::optional<HttpReply> found = connection->request(
      "PROPFIND", "/webdav/core/a.txt",
      R"(<D:propfind xmlns:D="DAV:"><D:prop><Z:color xmlns:Z="urn:zq-test"/><Z:tree xmlns:Z="urn:zq-test"/>)"
      R"(<Z:o xmlns:Z="urn:o"/></D:prop></D:propfind>)",
      {"Depth: 0"});
  ASSERT_TRUE(found);
  // The values come back with equal meaning but not with the same text: the leaf now declares its
  // namespace itself, under the prefix a0, since the client's Z is not in scope here. The property
  // from the refused update is reported as 404.
  EXPECT_EQ(found->body, std::string(xml_declaration) +
                             R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/webdav/core/a.txt</D:href>)"
                             R"(<D:propstat><D:prop><z:color xmlns:z="urn:zq-test">blue &amp; green</z:color>)"
                             R"(<z:tree xmlns:z="urn:zq-test"><a0:leaf xmlns:a0="urn:zq-test" n="1"/></z:tree></D:prop>)"
                             R"(<D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop>)"
                             R"(<z:o xmlns:z="urn:o"/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status>)"
                             R"(</D:propstat></D:response></D:multistatus>)" "\n");
  // Kept in an extended attribute of the file: the share and its surroundings hold no extra files.
  EXPECT_GT(::getxattr((share / "a.txt").c_str(), "user.zelk_quarvel.dav_properties", nullptr, 0), 0);
  std::optional<HttpReply> listing = connection->request("GET", "/api/files/core/");
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->body.find(R"("entries":[{)"), std::string::npos);
  EXPECT_EQ(listing->body.find("},{"), std::string::npos);  // one entry only
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(share)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(fs::exists(server->base() / "core" / ".webdav-properties"));

  // A copy carries the properties along, a move keeps them, and a PUT does not lose them.
  ASSERT_EQ(connection->request("COPY", "/webdav/core/a.txt", {}, {"Destination: /webdav/core/b.txt"})->status, 201);
  ASSERT_EQ(connection->request("MOVE", "/webdav/core/b.txt", {}, {"Destination: /webdav/core/c.txt"})->status, 201);
  ASSERT_EQ(connection->request("PUT", "/webdav/core/c.txt", "changed")->status, 204);
  std::optional<HttpReply> carried = connection->request(
      "PROPFIND", "/webdav/core/c.txt",
      R"(<D:propfind xmlns:D="DAV:"><D:prop><Z:color xmlns:Z="urn:zq-test"/></D:prop></D:propfind>)", {"Depth: 0"});
  ASSERT_TRUE(carried);
  EXPECT_NE(carried->body.find(R"(<z:color xmlns:z="urn:zq-test">blue &amp; green</z:color>)"), std::string::npos);
}

// Runs one of the client scripts beside these tests against the server binary; 77 means a tool is
// missing.
struct ScriptRun {
  // Stays at -1 when the pipe cannot be opened, and is also -1 when the shell did not end by a
  // normal exit, so neither case can pass for success or for a skip.
  int status = -1;
  std::string output;
};

// Both paths are put in single quotes so that spaces in them do not split the command. Error
// output is merged into the pipe, so that `output` holds what a failure or a skip needs to explain
// itself.
ScriptRun run_client_script(const std::string& script) {
  const std::string command = "bash '" + std::string(ZQ_SOURCE_DIR) + "/server/tests/litmus/" + script + "' '" +
                              server_binary().string() + "' 2>&1";
  ScriptRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  // The output has been read to its end by now, so the script cannot be stuck on a full pipe while
  // `pclose` waits for it. The result is a wait status, not an exit code, and must be unpacked
  // first.
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

TEST(WebdavClientsE2eTest, LitmusConformanceSuite) {
  ScriptRun run = run_client_script("run_litmus.sh");
  if (run.status == 77) GTEST_SKIP() << run.output;
  // Prints the suite's output on success too, so the individual results show up in the test log.
  // The fixed "%s" format keeps percent signs in the output from being taken as directives.
  std::printf("%s", run.output.c_str());
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST(WebdavClientsE2eTest, CadaverSession) {
  ScriptRun run = run_client_script("cadaver_session.sh");
  // The skip has to be decided before the status check, which would count 77 as a failure. A
  // skipped test shows the script's output as its reason.
  if (run.status == 77) GTEST_SKIP() << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
}  // namespace zq::server::testing
