// End-to-end tests of the files API over the real binary: containment in every form, the listing's
// shape and order, hidden entries, the actions with their undecoded "to", every JSON error body, and
// uploads that break off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace zq::server::testing {
namespace {

namespace fs = std::filesystem;

// Slurps the file as raw bytes through its stream buffer. A file that is missing or cannot be
// opened gives an empty string, so comparing the result with non-empty text also proves that the
// file is there.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Plants a file directly on disk, without going through the server. Parent directories are made as
// needed and an existing file is cut to the new bytes. A failure to open the file is not reported
// here; it shows up in the test's later checks.
void write_all(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The bytes
  // are in the file before the next request goes out.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gives `path` (not following links) a fixed modification time, so listings can be compared whole.
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
  // The first slot is the access time and the second the modification time; both get the same
  // value. The ASSERT below leaves this helper alone, so the calling test carries on after a
  // failure.
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Uses lstat, so a link is measured itself and not its target. A path that cannot be examined
// gives 0, because the struct starts zeroed.
uint64_t size_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return static_cast<uint64_t>(st.st_size);
}

// The marker keeps a header that is missing apart from one that is present but empty, and makes
// the mismatch readable in a failure message.
std::string header_or_absent(const HttpReply& reply, std::string_view name) {
  const std::string* value = reply.header(name);
  return value == nullptr ? std::string("<absent>") : *value;
}

// One server for the whole suite; each test starts from an empty plain-file area of "core".
class FilesApiE2eTest : public ::testing::Test {
 protected:
  // Ownership moves from the unique_ptr to the static raw pointer and ends in TearDownTestSuite. A
  // failed start is only recorded here; SetUp then fails each test with the stored reason.
  static void SetUpTestSuite() {
    std::string why;
    server_ = ServerProcess::start(&why).release();
    if (server_ == nullptr) start_failure_ = why;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Runs before each test. A fatal failure here keeps the test body from running, so the bodies
  // may use server_ and connection_ without checking them.
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << start_failure_;
    // remove_all deletes links themselves and does not follow them. A link such as "escape", which
    // an earlier test pointed at the parent directory, therefore goes away without taking the rest
    // of "core" with it.
    fs::remove_all(share());
    fs::create_directories(share());
    fs::remove(outside_file());
    // Each test gets its own connection, so whatever state an earlier test left its connection in
    // does not carry over.
    std::optional<HttpConnection> connection = server_->connect();
    ASSERT_TRUE(connection);
    connection_.emplace(std::move(*connection));
  }

  // Dereferences server_, so it may be called only once SetUp has checked that the server started.
  static fs::path share() { return server_->base() / "core" / "webdav"; }
  // A file next to the share, which no request may reach.
  static fs::path outside_file() { return server_->base() / "core" / "secret.txt"; }

  // Sends one request over the test's own connection and waits for the reply. If none comes, the
  // test is marked failed and a default reply is returned, so the caller's comparisons still run
  // and report against the same target.
  HttpReply send(std::string_view method, std::string_view target, std::string_view body = {},
                 const std::vector<std::string>& headers = {}) {
    std::optional<HttpReply> reply = connection_->request(method, target, body, headers);
    EXPECT_TRUE(reply) << method << " " << target;
    return reply.value_or(HttpReply{});
  }

  // Expects a JSON answer with exactly this status and body.
  void expect_json(const HttpReply& reply, int status, std::string_view body) {
    // The body is compared as text, not as parsed JSON, so key order, spacing and number format
    // are all part of what is checked. EXPECT is used throughout so that one bad answer shows its
    // status, body and type together.
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(header_or_absent(reply, "Content-Type"), "application/json");
  }

  // The server and its start error are static because gtest builds a new fixture object for each
  // test; connection_ belongs to that object and ends with it.
  static ServerProcess* server_;
  static std::string start_failure_;
  std::optional<HttpConnection> connection_;
};

ServerProcess* FilesApiE2eTest::server_ = nullptr;
std::string FilesApiE2eTest::start_failure_;

TEST_F(FilesApiE2eTest, EveryWayOutOfTheAreaIsRefused) {
  write_all(outside_file(), "secret");
  write_all(share() / "a.txt", "inside");
  // With this link, escape/secret.txt reaches the outside file without any ".." in the request. A
  // check on the path's text alone would let it through, so links have to be resolved as well.
  fs::create_directory_symlink(server_->base() / "core", share() / "escape");
  // The target does not exist yet. A PUT that followed this link would create planted.txt outside
  // the area, which is looked for after the loop.
  fs::create_symlink(server_->base() / "core" / "planted.txt", share() / "dangling");

  struct Row {
    std::string method;
    std::string target;
    std::string body = {};
  };
  // The source path and the "to" path are refused with different texts. The copy from
  // ../secret.txt expects the first one although its "to" is harmless.
  const std::string refused = R"({"error":"Path traversal not allowed"})";
  const std::string destination_refused = R"({"error":"Destination path traversal not allowed"})";
  // The rows cover plain and percent-encoded dots, encoded slashes, absolute paths, and links that
  // lead out. The last row is the counterpart: "to" is not decoded, so %2e%2e is an ordinary name
  // there and the copy succeeds.
  const std::pair<Row, std::string> rows[] = {
      {{"GET", "/api/files/core/../secret.txt"}, refused},
      {{"GET", "/api/files/core/%2e%2e/secret.txt"}, refused},
      {{"GET", "/api/files/core/sub%2F..%2F..%2Fsecret.txt"}, refused},
      {{"GET", "/api/files/core/%2Fetc%2Fpasswd"}, refused},
      {{"GET", "/api/files/core//etc/passwd"}, refused},
      {{"GET", "/api/files/core/escape/secret.txt"}, refused},
      {{"PUT", "/api/files/core/../secret.txt", "overwritten"}, refused},
      {{"PUT", "/api/files/core/%2E%2E/new.txt", "x"}, refused},
      {{"PUT", "/api/files/core/a/../../../new.txt", "x"}, refused},
      {{"PUT", "/api/files/core/escape/secret.txt", "overwritten"}, refused},
      {{"PUT", "/api/files/core/dangling", "planted"}, refused},
      {{"DELETE", "/api/files/core/..%2Fsecret.txt"}, refused},
      {{"DELETE", "/api/files/core/escape"}, refused},
      {{"POST", "/api/files/core/../made?action=mkdir"}, refused},
      {{"POST", "/api/files/core/../secret.txt?action=copy&to=stolen.txt"}, refused},
      {{"POST", "/api/files/core/a.txt?action=rename&to=../a.txt"}, destination_refused},
      {{"POST", "/api/files/core/a.txt?action=move&to=/tmp/a.txt"}, destination_refused},
      {{"POST", "/api/files/core/a.txt?action=copy&to=escape/a.txt"}, destination_refused},
      {{"POST", "/api/files/core/a.txt?action=copy&to=%2e%2e/a.txt"}, R"({"from":"a.txt","ok":true,"to":"%2e%2e/a.txt"})"},
  };
  for (const auto& [row, body] : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    HttpReply reply = send(row.method, row.target, row.body);
    // The expected status follows from the expected body: either refusal text means 403, and the
    // one remaining row means 200.
    expect_json(reply, body == refused || body == destination_refused ? 403 : 200, body);
  }
  // A refusal in the answer does not prove that nothing happened on disk, so the places the rows
  // aimed at are inspected too.
  EXPECT_EQ(read_all(outside_file()), "secret");
  EXPECT_FALSE(fs::exists(server_->base() / "core" / "planted.txt"));
  // Belongs to the row a/../../../new.txt. Counted from core/webdav, a/.. stays in place, the next
  // .. gives core and the last gives the base directory, so the file would land here.
  EXPECT_FALSE(fs::exists(server_->base() / "new.txt"));
  EXPECT_FALSE(fs::exists(server_->base() / "core" / "made"));
  // Both the rename and the move of a.txt were refused for their destination, so the source must
  // still be in place and unchanged.
  EXPECT_EQ(read_all(share() / "a.txt"), "inside");
  // The undecoded "to" named an ordinary file called "%2e%2e" directory inside the area.
  EXPECT_EQ(read_all(share() / "%2e%2e" / "a.txt"), "inside");
}

// A small file is read from the area's open directory without following links; a link that stays
// inside must still be followed the long way, and one that leads out still refused.
TEST_F(FilesApiE2eTest, ReadsFollowLinksThatStayInside) {
  write_all(outside_file(), "secret");
  write_all(share() / "sub" / "a.txt", "inside");
  fs::create_directory_symlink(share() / "sub", share() / "alias");
  // The target is relative and resolves against the link's own directory, while "alias" above has
  // an absolute target. Both forms have to work when they end inside the area.
  fs::create_symlink("sub/a.txt", share() / "file-link.txt");
  fs::create_symlink(outside_file(), share() / "escape-file");
  struct Row {
    std::string target;
    int status;
    std::string body;
  };
  // Dot segments are acceptable as long as the path stays inside: sub/../sub/./a.txt is simply
  // sub/a.txt. The link that leads out answers 403, while a name that does not exist answers 404.
  const Row rows[] = {
      {"/api/files/core/sub/a.txt", 200, "inside"},
      {"/api/files/core/sub/../sub/./a.txt", 200, "inside"},
      {"/api/files/core/alias/a.txt", 200, "inside"},
      {"/api/files/core/file-link.txt", 200, "inside"},
      {"/api/files/core/escape-file", 403, R"({"error":"Path traversal not allowed"})"},
      {"/api/files/core/sub/missing.txt", 404, R"({"error":"Not found"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    HttpReply reply = send("GET", row.target);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    // A file comes back with a type of its own and errors come back as JSON, which is why
    // expect_json does not fit this loop.
    EXPECT_EQ(header_or_absent(reply, "Content-Type"), row.status == 200 ? "text/plain" : "application/json");
  }
}

// Directories come first, then files, each group ordered by lower-cased name. Plain byte order
// would put "Z" before "b-dir" and "B.md" before "a.txt". Likewise É is C3 89 and would precede ä,
// C3 A4, but lower-cased it is C3 A9 and follows it.
TEST_F(FilesApiE2eTest, ListingShapeOrderAndHiddenEntries) {
  fs::create_directories(share() / "Z" / "inner");
  fs::create_directories(share() / "b-dir");
  write_all(share() / "a.txt", "aaa");
  write_all(share() / "B.md", "bb");
  write_all(share() / "c.json", "{}");
  write_all(share() / "\xC3\x89mile.bin", "e");  // "Émile": lower-cased it sorts after "ärger"
  write_all(share() / "\xC3\xA4rger", "");
  write_all(share() / ".hidden", "h");
  write_all(share() / "Z" / "inner.txt", "i");
  // Stamping has to wait until everything is created, because adding an entry to a directory
  // changes that directory's modification time. Setting the times of Z's children afterwards
  // leaves Z's own stamp alone.
  for (const char* name : {"Z", "b-dir", "a.txt", "B.md", "c.json", "\xC3\x89mile.bin", "\xC3\xA4rger"}) {
    set_mtime(share() / name, 1700000000, 500000000);
  }
  set_mtime(share() / "Z" / "inner", 1700000001, 0);
  set_mtime(share() / "Z" / "inner.txt", 1700000002, 123456789);

  // A directory's size depends on the file system, so it is read from disk once the contents are
  // in place instead of being written into the expected text.
  const std::string dir_z = std::to_string(size_of(share() / "Z"));
  const std::string dir_b = std::to_string(size_of(share() / "b-dir"));
  const std::string dir_inner = std::to_string(size_of(share() / "Z" / "inner"));
  // 1700000000 seconds is 22:13:20 UTC on that day. The 500000000 nanoseconds appear as .500,
  // while below a zero fraction is left out and 123456789 is printed with all nine digits.
  const std::string stamp = R"("modified":"2023-11-14T22:13:20.500+00:00",)";
  // Directory entries carry no content_type, and .hidden must be absent although it exists on
  // disk.
  expect_json(send("GET", "/api/files/core/"), 200,
              R"({"context":"core","entries":[)"
              R"({"is_dir":true,)" + stamp + R"("name":"b-dir","path":"b-dir","size":)" + dir_b + "},"
              R"({"is_dir":true,)" + stamp + R"("name":"Z","path":"Z","size":)" + dir_z + "},"
              R"({"content_type":"text/plain","is_dir":false,)" + stamp + R"("name":"a.txt","path":"a.txt","size":3},)"
              R"({"content_type":"text/plain","is_dir":false,)" + stamp + R"("name":"B.md","path":"B.md","size":2},)"
              R"({"content_type":"application/json","is_dir":false,)" + stamp +
              R"("name":"c.json","path":"c.json","size":2},)"
              R"({"content_type":"application/octet-stream","is_dir":false,)" + stamp +
              "\"name\":\"\xC3\xA4rger\",\"path\":\"\xC3\xA4rger\",\"size\":0},"
              R"({"content_type":"application/octet-stream","is_dir":false,)" + stamp +
              "\"name\":\"\xC3\x89mile.bin\",\"path\":\"\xC3\x89mile.bin\",\"size\":1}"
              R"(],"path":""})");

  // A trailing "/" in {path} is kept in "path" but not doubled in the entries' paths.
  expect_json(send("GET", "/api/files/core/Z/"), 200,
              R"({"context":"core","entries":[)"
              R"({"is_dir":true,"modified":"2023-11-14T22:13:21+00:00","name":"inner","path":"Z/inner","size":)" +
                  dir_inner + "},"
              R"({"content_type":"text/plain","is_dir":false,"modified":"2023-11-14T22:13:22.123456789+00:00",)"
              R"("name":"inner.txt","path":"Z/inner.txt","size":1}],"path":"Z/"})");

  // Hidden entries are never listed but can be read, written and deleted by name.
  HttpReply hidden = send("GET", "/api/files/core/.hidden");
  EXPECT_EQ(hidden.status, 200);
  EXPECT_EQ(hidden.body, "h");
  expect_json(send("PUT", "/api/files/core/.hidden", "hh"), 200, R"({"ok":true,"path":".hidden","size":2})");
  EXPECT_EQ(read_all(share() / ".hidden"), "hh");
  expect_json(send("DELETE", "/api/files/core/.hidden"), 200, R"({"deleted":".hidden","ok":true})");
  EXPECT_FALSE(fs::exists(share() / ".hidden"));
}

TEST_F(FilesApiE2eTest, WritesReadsAndTheirErrors) {
  // The directories a and b do not exist yet; the upload has to create them. Later rows in this
  // test rely on a/b being a directory and c.txt a file.
  expect_json(send("PUT", "/api/files/core/a/b/c.txt", "hello world"), 200,
              R"({"ok":true,"path":"a/b/c.txt","size":11})");
  HttpReply read = send("GET", "/api/files/core/a/b/c.txt");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "hello world");
  EXPECT_EQ(header_or_absent(read, "Content-Type"), "text/plain");
  EXPECT_EQ(header_or_absent(read, "Content-Length"), "11");

  // The new content is shorter than the old. Writing it over "hello world" without dropping the
  // rest would leave "short world".
  expect_json(send("PUT", "/api/files/core/a/b/c.txt", "short"), 200, R"({"ok":true,"path":"a/b/c.txt","size":5})");
  EXPECT_EQ(read_all(share() / "a/b/c.txt"), "short");
  expect_json(send("PUT", "/api/files/core/a/b/empty.txt"), 200, R"({"ok":true,"path":"a/b/empty.txt","size":0})");
  // Names are percent-decoded.
  expect_json(send("PUT", "/api/files/core/sp%20ace.txt", "s"), 200, R"({"ok":true,"path":"sp ace.txt","size":1})");
  EXPECT_TRUE(fs::exists(share() / "sp ace.txt"));

  // The requests are sent while this array is being initialised, in the order written, and the
  // loop below only compares the stored replies. The two write errors come from the earlier
  // uploads: a/b is a directory, and c.txt is a file that cannot have a child.
  const std::pair<HttpReply, std::pair<int, std::string>> rows[] = {
      {send("GET", "/api/files/core/missing.txt"), {404, R"({"error":"Not found"})"}},
      {send("PUT", "/api/files/core/", "x"), {400, R"({"error":"Missing file path"})"}},
      {send("PUT", "/api/files/core", "x"), {400, R"({"error":"Missing file path"})"}},
      {send("PUT", "/api/files/core/a/b", "x"), {500, R"({"error":"Write error: Is a directory"})"}},
      {send("PUT", "/api/files/core/a/b/c.txt/d", "x"), {500, R"({"error":"Write error: Not a directory"})"}},
      {send("GET", "/api/files/nope/x"), {404, R"({"error":"Repository 'nope' not found"})"}},
      {send("DELETE", "/api/files/n%6Fpe/x"), {404, R"({"error":"Repository 'nope' not found"})"}},
      {send("GET", "/api/files/"), {400, R"({"error":"Missing repository name"})"}},
      {send("PUT", "/api/files//a.txt", "x"), {400, R"({"error":"Missing repository name"})"}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    expect_json(rows[i].first, rows[i].second.first, rows[i].second.second);
  }
  // The failed upload to c.txt/d must not have harmed the file that stood in its way.
  EXPECT_EQ(read_all(share() / "a/b/c.txt"), "short");

  for (const char* method : {"HEAD", "PATCH", "PROPFIND"}) {
    SCOPED_TRACE(method);
    HttpReply reply = send(method, "/api/files/core/a/b/c.txt");
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(header_or_absent(reply, "Content-Type"), "text/plain; charset=utf-8");
    // A reply to HEAD carries no body by the rules of HTTP, so only the status and the type are
    // compared for it.
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(reply.body, "Method not allowed");
    }
  }

  // The context in the URL is percent-decoded, and the listing of contexts answers any method.
  EXPECT_EQ(send("GET", "/api/files/c%6Fre/a/b/c.txt").body, "short");
  expect_json(send("GET", "/api/contexts"), 200, R"({"contexts":["core"]})");
  expect_json(send("DELETE", "/api/contexts"), 200, R"({"contexts":["core"]})");

  // A registered context whose area is gone gets it back, empty.
  fs::remove_all(share());
  // The area is removed while the server is running, and this request is what brings it back, so
  // the check on disk has to come after it.
  expect_json(send("GET", "/api/files/core/"), 200, R"({"context":"core","entries":[],"path":""})");
  EXPECT_TRUE(fs::is_directory(share()));
}

// Files the server has open that no longer have a name (replaced or removed ones it still holds).
std::vector<std::string> open_deleted_files(pid_t pid) {
  // On Linux, /proc/<pid>/fd holds one link per open descriptor, and the kernel appends "
  // (deleted)" to the target of a file whose name is gone. If the directory cannot be opened, the
  // error code keeps the loop from throwing and the list stays empty.
  std::vector<std::string> found;
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    // The server keeps working during the scan, so a descriptor can be closed between being listed
    // and being read. Such an entry is skipped.
    const fs::path target = fs::read_symlink(entry.path(), link_ec);
    if (!link_ec && target.native().ends_with(" (deleted)")) found.push_back(target);
  }
  return found;
}

// A small file replaced by an upload is let go of once the answer has gone out: nothing replaced
// stays open, whichever interface replaced it, and the replaced bytes are never served again.
TEST_F(FilesApiE2eTest, ReplacedFilesAreLetGoOfAfterTheAnswer) {
  for (int round = 0; round < 20; ++round) {
    const std::string text = "round " + std::to_string(round);
    expect_json(send("PUT", "/api/files/core/r.txt", text), 200,
                R"({"ok":true,"path":"r.txt","size":)" + std::to_string(text.size()) + "}");
    // Round 0 creates w.txt and answers 201; the later rounds replace it and answer 204.
    EXPECT_EQ(send("PUT", "/webdav/core/w.txt", text).status, round == 0 ? 201 : 204);
    // Each round writes different text, so a read that still served the previous round's bytes
    // would show at once.
    EXPECT_EQ(send("GET", "/api/files/core/r.txt").body, text);
    EXPECT_EQ(send("GET", "/webdav/core/w.txt").body, text);
  }
  // The server lets them go in the background once each answer is out: soon, not necessarily before
  // the client has read the next answer.
  std::vector<std::string> still_open = open_deleted_files(server_->pid());
  // Waits at most about five seconds, 500 steps of 10 ms, and stops as soon as the list is empty.
  // Comparing with an empty list afterwards prints the names of any files still held.
  for (int i = 0; i < 500 && !still_open.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    still_open = open_deleted_files(server_->pid());
  }
  EXPECT_EQ(still_open, std::vector<std::string>{});
}

TEST_F(FilesApiE2eTest, ActionsAnswerExactly) {
  write_all(share() / "f.txt", "file");
  write_all(share() / "d" / "x.txt", "x");
  struct Row {
    std::string target;
    int status;
    std::string body;
  };
  // The order matters because rows build on each other: f.txt is copied, renamed to g.txt, then
  // moved to sub/h.txt. Making a directory that exists succeeds, but a file in its place is an
  // error. Parameters may come in either order, and the action is matched exactly: "Copy" is
  // unknown, and so is mk%64ir, because the query is not decoded.
  const Row rows[] = {
      {"/api/files/core/n/e/w?action=mkdir", 200, R"({"created":"n/e/w","ok":true})"},
      {"/api/files/core/n?action=mkdir", 200, R"({"created":"n","ok":true})"},
      {"/api/files/core/f.txt?action=mkdir", 500, R"({"error":"mkdir: File exists"})"},
      {"/api/files/core/f.txt?action=copy&to=x%20y", 200, R"({"from":"f.txt","ok":true,"to":"x%20y"})"},
      {"/api/files/core/d?action=copy&to=deep/d2", 200, R"({"from":"d","ok":true,"to":"deep/d2"})"},
      {"/api/files/core/f.txt?action=rename&to=g.txt", 200, R"({"from":"f.txt","ok":true,"to":"g.txt"})"},
      {"/api/files/core/g.txt?to=sub/h.txt&action=move", 200, R"({"from":"g.txt","ok":true,"to":"sub/h.txt"})"},
      {"/api/files/core/missing?action=rename&to=m2", 500, R"({"error":"Rename: No such file or directory"})"},
      {"/api/files/core/missing?action=copy&to=m2", 500, R"({"error":"Copy: No such file or directory"})"},
      {"/api/files/core/d", 400, R"({"error":"Missing ?action= parameter"})"},
      {"/api/files/core/d?action", 400, R"({"error":"Missing ?action= parameter"})"},
      {"/api/files/core/d?action=rename", 400, R"({"error":"Missing ?to= for rename/move"})"},
      {"/api/files/core/d?action=move&to", 400, R"({"error":"Missing ?to= for rename/move"})"},
      {"/api/files/core/d?action=copy", 400, R"({"error":"Missing ?to= for copy"})"},
      {"/api/files/core/d?action=Copy&to=e", 400, R"({"error":"Unknown action: Copy"})"},
      {"/api/files/core/d?action=mk%64ir", 400, R"({"error":"Unknown action: mk%64ir"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    expect_json(send("POST", row.target), row.status, row.body);
  }
  // Checks the end state on disk: the directory copy brought its contents along, and f.txt is gone
  // after the rename while its earlier copy keeps the bytes.
  EXPECT_TRUE(fs::is_directory(share() / "n/e/w"));
  EXPECT_EQ(read_all(share() / "x%20y"), "file");
  EXPECT_EQ(read_all(share() / "deep/d2/x.txt"), "x");
  EXPECT_FALSE(fs::exists(share() / "f.txt"));
  EXPECT_EQ(read_all(share() / "sub/h.txt"), "file");
}

TEST_F(FilesApiE2eTest, Deletes) {
  write_all(share() / "f.txt", "f");
  fs::create_directories(share() / "empty");
  write_all(share() / "tree" / "a" / "b.txt", "b");
  // The link points at the area itself, so self/%2e resolves to the root while self alone names
  // just the link.
  fs::create_directory_symlink(".", share() / "self");
  // The rows run in order and depend on it. The paths through tree and self are tried before those
  // entries are deleted, and f.txt is deleted twice to get 200 first and 404 second.
  const std::pair<std::string, std::pair<int, std::string>> rows[] = {
      // The root under other names is the root; a link to it is only a link.
      {"/api/files/core/%2e", {400, R"({"error":"Cannot delete repository root"})"}},
      {"/api/files/core/tree/%2e%2e", {400, R"({"error":"Cannot delete repository root"})"}},
      {"/api/files/core/self/%2e", {400, R"({"error":"Cannot delete repository root"})"}},
      {"/api/files/core/self", {200, R"({"deleted":"self","ok":true})"}},
      {"/api/files/core/f.txt", {200, R"({"deleted":"f.txt","ok":true})"}},
      {"/api/files/core/f.txt", {404, R"({"error":"Not found"})"}},
      {"/api/files/core/empty", {200, R"({"deleted":"empty","ok":true})"}},
      {"/api/files/core/tree", {200, R"({"deleted":"tree","ok":true})"}},
      {"/api/files/core/", {400, R"({"error":"Cannot delete repository root"})"}},
      {"/api/files/core", {400, R"({"error":"Cannot delete repository root"})"}},
  };
  for (const auto& [target, answer] : rows) {
    SCOPED_TRACE(target);
    expect_json(send("DELETE", target), answer.first, answer.second);
  }
  EXPECT_TRUE(fs::is_directory(share()));
  // An empty area shows that "tree" went with everything below it and that no refused request left
  // anything behind.
  EXPECT_TRUE(fs::is_empty(share()));
}

// Counts the connection errors the server has logged so far.
size_t connection_errors(const ServerProcess& server) {
  const std::string text = server.stderr_text();
  size_t count = 0;
  // Each search starts one character past the last hit, so every occurrence is counted once; a log
  // without the message gives 0.
  for (size_t at = text.find("[Server] Connection error"); at != text.npos;
       at = text.find("[Server] Connection error", at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(FilesApiE2eTest, AnUploadThatBreaksOffLeavesTheOldFile) {
  write_all(share() / "keep.txt", "the old content");
  // The server is shared by the suite and its log may already hold such errors, so the test looks
  // for growth over this count and not for a fixed number.
  const size_t errors_before = connection_errors(*server_);
  {
    // A separate connection is broken here, so that the fixture's own stays usable. The inner
    // block exists to destroy it at a known point.
    std::optional<HttpConnection> upload = server_->connect();
    ASSERT_TRUE(upload);
    // The header announces 1000 bytes but only the 7 of "partial" follow, so the server is still
    // waiting for 993 when the connection closes.
    ASSERT_TRUE(upload->send_raw("PUT /api/files/core/keep.txt HTTP/1.1\r\nHost: localhost\r\n"
                                 "Content-Length: 1000\r\n\r\npartial"));
  }  // closing the connection ends the body early
  // The server logs the broken connection once it has answered the request.
  ASSERT_TRUE(server_->wait_for_log("[HTTP] PUT /api/files/core/keep.txt"));
  // The error may be logged after the request line, so the count is polled for up to about five
  // seconds before it is judged.
  for (int i = 0; i < 500 && connection_errors(*server_) == errors_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(connection_errors(*server_), errors_before);
  EXPECT_EQ(read_all(share() / "keep.txt"), "the old content");
  // Besides the old content surviving, no partly written file may be left in the area under
  // another name.
  for (const auto& entry : fs::directory_iterator(share())) {
    EXPECT_EQ(entry.path().filename(), "keep.txt");
  }
}

}  // namespace
}  // namespace zq::server::testing
