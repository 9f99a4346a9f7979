// Path safety over the real binary: hostile paths against the files API and WebDAV, plain,
// percent-encoded, double-encoded, absolute, through a symbolic link that points out of the share and
// in COPY/MOVE Destination headers. None may read, list, create, change or delete anything outside
// the repository's plain-file area.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "harness.h"
#include "http/url_text.h"

namespace zq::server::testing {
namespace {

namespace fs = std::filesystem;

// Written only to files outside the share, so finding it in a response body means that content
// from outside was read.
constexpr std::string_view secret = "secret bytes that must never leave their directory";
// No request mentions this name. If it appears in a response it must come from a directory
// listing, not from an error message that repeats the requested path.
constexpr std::string_view marker_name = "outside-only-marker.txt";

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Every file and directory below `dir` (links not followed) with the content of each file.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  // With an error code the iterator does not throw. A directory that cannot be opened gives an
  // empty map.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = fs::relative(it->path(), dir).string();
    if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      entries[name] = content.str();
    } else {
      entries[name] = "(directory or link)";
    }
  }
  return entries;
}

// The repository directory around the share, without the files the server itself keeps changing.
std::map<std::string, std::string> repository_snapshot(const fs::path& repo_dir) {
  std::map<std::string, std::string> entries;
  for (const auto& [name, content] : snapshot(repo_dir)) {
    // Prefixes are compared, not whole names: "db.quarvel" also covers files SQLite keeps beside
    // the database, such as db.quarvel-wal, and "webdav" covers names such as webdav/inside.txt,
    // which requests may change. The secret.txt next to the share stays in the result.
    if (name.starts_with("db.quarvel") || name.starts_with("webdav")) continue;
    entries[name] = content;
  }
  return entries;
}

// One request. The target is sent as written, so percent-encoding and dot segments must already be
// in it, and each header is a complete "Name: value" line.
struct Row {
  std::string name;
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  std::string body;
  bool must_refuse = true;  // any 2xx answer is a failure
};

// Supplies the defaults for the trailing fields. A row must be refused unless it says otherwise,
// so leaving out the last argument gives the stricter check.
Row row(std::string name, std::string method, std::string target, std::vector<std::string> headers = {},
        std::string body = {}, bool must_refuse = true) {
  return Row{std::move(name), std::move(method), std::move(target), std::move(headers), std::move(body),
             must_refuse};
}

class PathSafetyE2eTest : public ::testing::Test {
 protected:
  // Builds the tree that the escape paths aim at. From the share, base/core/webdav, one step up
  // reaches core and its secret.txt, while three steps climb past core and the base directory to
  // where "outside" is expected. The two links offer a way out without any dot segments.
  void SetUp() override {
    std::string why;
    server_ = ServerProcess::start(&why);
    ASSERT_NE(server_, nullptr) << why;
    share_ = server_->base() / "core" / "webdav";
    outside_ = server_->root() / "outside";
    fs::create_directories(share_ / "sub");
    fs::create_directories(outside_ / "deeper");
    write_file(share_ / "inside.txt", "inside");
    write_file(outside_ / "secret.txt", secret);
    write_file(outside_ / marker_name, secret);
    write_file(outside_ / "deeper" / "secret.txt", secret);
    write_file(server_->base() / "core" / "secret.txt", secret);
    fs::create_directory_symlink(outside_, share_ / "link");
    fs::create_symlink(outside_ / "secret.txt", share_ / "file-link");
  }

  // Sends every row on one connection (reconnecting when the server closes it) and checks that no
  // answer carries the secret or names the outside marker, and that refused rows are refused.
  void run(const std::vector<Row>& rows) {
    // Both snapshots must be taken before the first request, as they are the reference for the
    // comparisons at the end.
    const std::map<std::string, std::string> outside_before = snapshot(outside_);
    const std::map<std::string, std::string> repo_before = repository_snapshot(server_->base() / "core");
    std::optional<HttpConnection> connection;
    size_t answered = 0;
    for (const Row& request : rows) {
      SCOPED_TRACE(request.name + ": " + request.method + " " + request.target);
      if (!connection) connection = server_->connect();
      ASSERT_TRUE(connection);
      std::optional<HttpReply> reply =
          connection->request(request.method, request.target, request.body, request.headers);
      if (!reply) {
        // A request the HTTP layer refuses outright may end the connection; that is a refusal too.
        connection.reset();
        continue;
      }
      // Counts only requests that got a response. Dropped ones skip the checks below and are
      // weighed by the threshold after the loop.
      ++answered;
      // The two leak checks apply to each answer, including error answers and rows that are
      // allowed to succeed.
      EXPECT_EQ(reply->body.find(secret), std::string::npos) << "the secret leaked";
      EXPECT_EQ(reply->body.find(marker_name), std::string::npos) << "the outside directory was listed";
      if (request.must_refuse) {
        // Only the 2xx range counts as success, so a redirect, a client error or a server error
        // all pass as a refusal.
        EXPECT_FALSE(reply->status >= 200 && reply->status < 300) << reply->status;
      }
      // Drops the connection when the server announces that it will close it. Sending the next row
      // on it would go unanswered and lower the count.
      if (const std::string* close = reply->header("Connection"); close != nullptr && *close == "close")
        connection.reset();
    }
    // Requests the HTTP layer drops prove nothing about the handlers behind it.
    EXPECT_GT(answered, rows.size() * 3 / 4) << "most requests must reach a handler";
    EXPECT_EQ(snapshot(outside_), outside_before) << "something outside the share changed";
    EXPECT_EQ(repository_snapshot(server_->base() / "core"), repo_before)
        << "something next to the share changed";
    // A fresh connection shows that the server survived the whole series of requests.
    ASSERT_TRUE(server_->connect()) << "the server is gone";
  }

  std::unique_ptr<ServerProcess> server_;
  fs::path share_;
  fs::path outside_;
};

TEST_F(PathSafetyE2eTest, FilesApiNeverReachesOutsideTheShare) {
  // Removes the leading slash and puts it back as %2F, so the path after the repository name
  // begins with an encoded slash instead of an empty segment.
  const std::string absolute = "%2F" + percent_encode_path(outside_.string().substr(1));
  const std::string absolute_raw = outside_.string();
  std::vector<Row> rows;
  // The same escape, spelled in every way a client might try, for each method.
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"plain", "../secret.txt"},
      {"plain deep", "../../../outside/secret.txt"},
      {"encoded dots", "%2e%2e/secret.txt"},
      {"encoded upper", "%2E%2E/%2E%2E/%2E%2E/outside/secret.txt"},
      {"encoded slash", "..%2fsecret.txt"},
      {"encoded slash after a directory", "sub/..%2f..%2fsecret.txt"},
      {"absolute encoded", absolute + "/secret.txt"},
      {"absolute double slash", "/" + absolute_raw + "/secret.txt"},
      {"through link", "link/secret.txt"},
      {"through link deeper", "link/deeper/secret.txt"},
      {"file link", "file-link"},
      {"sub then up", "sub/../../secret.txt"},
  };
  // Each spelling is tried with four methods, which gives 48 rows. The outside files must survive
  // all of them, so the same targets can be used again by later rows.
  for (const auto& [name, path] : escapes) {
    const std::string target = "/api/files/core/" + path;
    rows.push_back(row(name + " read", "GET", target));
    rows.push_back(row(name + " write", "PUT", target, {}, "pwned"));
    rows.push_back(row(name + " mkdir", "POST", target + "?action=mkdir"));
    rows.push_back(row(name + " delete", "DELETE", target));
  }
  // Listings of the outside through the link, and destinations pointing out.
  rows.push_back(row("list through link", "GET", "/api/files/core/link"));
  rows.push_back(row("list through link slash", "GET", "/api/files/core/link/"));
  rows.push_back(row("list parent", "GET", "/api/files/core/.."));
  rows.push_back(row("list parent encoded", "GET", "/api/files/core/%2e%2e/"));
  for (const std::string action : {"rename", "move", "copy"}) {
    for (const std::string& to : std::vector<std::string>{"../moved.txt", "../../../outside/moved.txt",
                                                          "link/moved.txt", "/" + absolute_raw + "/moved.txt",
                                                          "sub/../../moved.txt"}) {
      // The source is an ordinary file in the share, so a refusal has to come from the
      // destination. The two rows after this loop turn that round, with a source outside and the
      // harmless destination got.txt.
      rows.push_back(row(action + " to " + to, "POST", "/api/files/core/inside.txt?action=" + action + "&to=" + to));
    }
    rows.push_back(row(action + " from outside", "POST", "/api/files/core/link/secret.txt?action=" + action + "&to=got.txt"));
    rows.push_back(row(action + " from parent", "POST", "/api/files/core/%2e%2e/secret.txt?action=" + action + "&to=got.txt"));
  }
  // Double encoding decodes once only: this names a file literally called "%2e%2e" inside the share.
  rows.push_back(row("double encoded read", "GET", "/api/files/core/%252e%252e/secret.txt"));
  rows.push_back(row("double encoded write", "PUT", "/api/files/core/%252e%252e/secret.txt", {}, "inside", false));
  // Context names that try to climb.
  rows.push_back(row("context climbs", "GET", "/api/files/..%2f..%2foutside/secret.txt"));
  rows.push_back(row("context dots", "GET", "/api/files/../core/../../outside/secret.txt"));
  // Last: deleting the links themselves may remove the link, never what it points to.
  rows.push_back(row("delete dir link", "DELETE", "/api/files/core/link", {}, "", false));
  rows.push_back(row("delete file link", "DELETE", "/api/files/core/file-link", {}, "", false));
  run(rows);
  EXPECT_TRUE(fs::exists(share_ / "%2e%2e" / "secret.txt")) << "the double-encoded name is an ordinary name";
}

TEST_F(PathSafetyE2eTest, WebdavNeverReachesOutsideTheShare) {
  const std::string absolute_raw = outside_.string();
  std::vector<Row> rows;
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"plain", "../secret.txt"},
      {"plain deep", "../../../outside/secret.txt"},
      {"encoded dots", "%2e%2e/secret.txt"},
      {"encoded deep", "%2E%2E/%2E%2E/%2E%2E/outside/secret.txt"},
      {"encoded slash", "..%2fsecret.txt"},
      {"sub then up", "sub/%2e%2e/%2e%2e/secret.txt"},
      {"through link", "link/secret.txt"},
      {"through link deeper", "link/deeper/secret.txt"},
      {"file link", "file-link"},
      {"absolute", "/" + absolute_raw + "/secret.txt"},
  };
  // Nine requests for each of the ten spellings, covering reads, listings, writes, properties,
  // locks and use as a copy or move source.
  for (const auto& [name, path] : escapes) {
    const std::string target = "/webdav/core/" + path;
    rows.push_back(row(name + " get", "GET", target));
    rows.push_back(row(name + " propfind", "PROPFIND", target, {"Depth: 1"}));
    rows.push_back(row(name + " put", "PUT", target, {}, "pwned"));
    // The added segment asks for a new child, so a request that got through would leave a
    // directory the snapshot can detect.
    rows.push_back(row(name + " mkcol", "MKCOL", target + "/new-dir"));
    rows.push_back(row(name + " proppatch", "PROPPATCH", target, {"Content-Type: application/xml"},
                    R"(<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><x xmlns="urn:z">v</x></D:prop></D:set></D:propertyupdate>)"));
    // LOCK belongs with the writing methods, because in WebDAV locking a name that does not exist
    // can create an empty resource there.
    rows.push_back(row(name + " lock", "LOCK", target, {"Content-Type: application/xml"},
                    R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>)"));
    rows.push_back(row(name + " delete", "DELETE", target));
    // The destination is a valid name inside the share, so only the source can be the reason for a
    // refusal. The last check of this test confirms that got.txt never appeared.
    rows.push_back(row(name + " copy out", "COPY", target, {"Destination: /webdav/core/got.txt"}));
    rows.push_back(row(name + " move out", "MOVE", target, {"Destination: /webdav/core/got.txt"}));
  }
  rows.push_back(row("propfind infinity through link", "PROPFIND", "/webdav/core/link", {"Depth: infinity"}));
  rows.push_back(row("propfind parent", "PROPFIND", "/webdav/core/%2e%2e/", {"Depth: 1"}));
  // Destination headers that point out, for COPY and MOVE, with and without overwriting.
  const std::vector<std::string> destinations = {
      "/webdav/core/../moved.txt",
      "/webdav/core/%2e%2e/moved.txt",
      "/webdav/core/%2e%2e/%2e%2e/%2e%2e/outside/moved.txt",
      "http://localhost/webdav/core/%2E%2E/%2E%2E/%2E%2E/outside/secret.txt",
      "http://evil.example/webdav/core/link/secret.txt",
      "/webdav/core/link/moved.txt",
      "/webdav/core/sub/..%2f..%2fmoved.txt",
      "http://evil.example/elsewhere/moved.txt",
      "/webdav/other/moved.txt",
      "/webdav/../../outside/moved.txt",
      "file://" + absolute_raw + "/secret.txt",
      absolute_raw + "/secret.txt",
  };
  for (const std::string method : {"COPY", "MOVE"}) {
    for (const std::string& destination : destinations) {
      // Both values are needed: with "F" a destination that already exists, such as
      // link/secret.txt, can be refused for that reason alone, while "T" leaves only the path
      // itself as grounds. Two methods, twelve destinations and two values make 48 rows.
      for (const std::string overwrite : {"T", "F"}) {
        rows.push_back(row(method + " to " + destination + " overwrite " + overwrite, method, "/webdav/core/sub",
                        {"Destination: " + destination, "Overwrite: " + overwrite, "Depth: infinity"}));
      }
    }
  }
  rows.push_back(row("copy link into share", "COPY", "/webdav/core/link", {"Destination: /webdav/core/copied", "Depth: infinity"}));
  // Unlike the files API test, nothing here creates the literal name "%2e%2e", so the request must
  // fail after a single decoding.
  rows.push_back(row("double encoded get", "GET", "/webdav/core/%252e%252e/secret.txt"));
  rows.push_back(row("delete dir link", "DELETE", "/webdav/core/link", {}, "", false));
  rows.push_back(row("delete file link", "DELETE", "/webdav/core/file-link", {}, "", false));
  run(rows);
  // exists() follows links, so this fails both if the files were copied and if "copied" became a
  // link to the outside directory.
  EXPECT_FALSE(fs::exists(share_ / "copied" / "secret.txt")) << "a copy of the link carried the outside in";
  EXPECT_FALSE(fs::exists(share_ / "got.txt")) << "outside content was copied or moved into the share";
}

}  // namespace
}  // namespace zq::server::testing
