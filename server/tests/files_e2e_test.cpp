// End-to-end tests of the JSON-RPC file methods over the real binary: whole answers for listings,
// reads, finds and stats; every edit checked in the stored check-in (message, author, parent, tree);
// binary content and the read size limit; parameter errors; concurrent writes on one branch.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "harness.h"
#include "json.h"
#include "zelk_quarvel/base64.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/database.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server::testing {
namespace {

// The client-visible text of the store's "no rows" error.
const std::string no_rows = "Database error: Query returned no rows";

using Tree = std::map<std::string, std::string>;  // path -> content

// Builds the exact text of a success answer. Tests compare whole bodies as strings, so an extra
// member, a changed value or a different member order fails as well. The id is fixed at 1 and
// matches what `call` sends, so a request sent with another id cannot be checked against this.
std::string ok(const Json& result) {
  return R"({"jsonrpc":"2.0","result":)" + dump_json(result) + R"(,"id":1})";
}

// The error counterpart of `ok`, with the same fixed id. The message goes through the JSON writer,
// so quotes or control bytes in an expected text are escaped instead of breaking the literal
// around them.
std::string fail(int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","error":)" + dump_json(Json{{"code", code}, {"message", std::string(message)}}) +
         R"(,"id":1})";
}

// One file entry of repo.listFiles for a file stored without permissions.
Json file_entry(const std::string& path, std::string_view content) {
  // A path without a slash gives npos and is its own name. For "docs/sub/b.md" the last slash is
  // at index 8, so the name is everything from index 9, "b.md".
  const size_t slash = path.rfind('/');
  // The size is a byte count, not a character count, and the hash is taken over the same raw
  // bytes, so content with NUL or non-UTF-8 bytes works here too.
  return Json{{"hash", sha3_256_hex(content)},
              {"is_dir", false},
              {"name", slash == std::string::npos ? path : path.substr(slash + 1)},
              {"path", path},
              {"permissions", nullptr},
              {"size", content.size()}};
}

// One directory entry of repo.listFiles. It differs from a file entry in more than the flag: the
// hash is an empty string, the size is null, and there is no "permissions" member at all, where a
// file has one set to null. Answers are compared as text, so that difference matters.
Json dir_entry(const std::string& path) {
  const size_t slash = path.rfind('/');
  return Json{{"hash", ""},
              {"is_dir", true},
              {"name", slash == std::string::npos ? path : path.substr(slash + 1)},
              {"path", path},
              {"size", nullptr}};
}

// One entry of repo.findFiles.
Json found_entry(const std::string& path, std::string_view content) {
  return Json{
      {"file_type", "Regular"}, {"hash", sha3_256_hex(content)}, {"path", path}, {"size", content.size()}};
}

// A repo.listFiles result.
Json listing(std::vector<Json> entries) { return Json{{"files", Json::array_t(std::move(entries))}}; }

// A repo.findFiles result.
Json found(std::vector<Json> files, std::string_view pattern) {
  // Taken before the vector is moved into the result, so the count never reads a moved-from
  // vector, whatever order the members below are written in.
  const size_t count = files.size();
  return Json{
      {"count", count}, {"files", Json::array_t(std::move(files))}, {"pattern", std::string(pattern)}};
}

// Turns an expected tree into the shape `tree_hashes` returns, so one EXPECT_EQ covers the whole
// tree: changed content, a missing path and an extra path each make the maps differ.
std::map<std::string, std::string> hashes_of(const Tree& tree) {
  std::map<std::string, std::string> hashes;
  for (const auto& [path, content] : tree) hashes[path] = sha3_256_hex(content);
  return hashes;
}

// Each test gets a server process of its own and one open connection to it, so check-ins made by
// one test are not seen by another. Tests act through RPC calls and then look at the result from a
// second side, by opening the repository file directly with `open_store` and `tip`. The served
// repository is named "core" and already has a trunk tip when a test begins.
class FilesE2eTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so the tests can use `server_`
  // and `connection_` without checking them again.
  void SetUp() override {
    std::string why;
    server_ = ServerProcess::start(&why);
    ASSERT_NE(server_, nullptr) << why;
    std::optional<HttpConnection> connection = server_->connect();
    ASSERT_TRUE(connection) << "cannot connect to " << server_->socket_path();
    connection_.emplace(std::move(*connection));
  }

  // The whole response body of one call with id 1.
  std::string call(std::string_view method, const Json& params) {
    // The fixture's single connection is reused for each call, so calls made through here run
    // strictly one after another. Tests that need requests to overlap open connections of their
    // own.
    std::optional<HttpReply> reply =
        connection_->request("POST", "/rpc", rpc_body(method, dump_json(params), "1"));
    // This has to be EXPECT, since the ASSERT macros return without a value and do not compile in
    // a function returning a string. The explicit check below then keeps the empty optional from
    // being dereferenced.
    EXPECT_TRUE(reply) << "no reply to " << method;
    if (!reply) return {};
    // Refused calls come back with HTTP status 200 as well; the error is carried in the JSON body.
    // That is why error rows can go through this method too.
    EXPECT_EQ(reply->status, 200);
    return reply->body;
  }

  // The "result" member of a call that must succeed (null after a recorded failure).
  Json result_of(std::string_view method, const Json& params) {
    const std::string body = call(method, params);
    std::variant<Json, JsonSyntaxError> parsed = parse_json(body);
    // Covers both a body that is not JSON and a well-formed error answer, which has "error" in
    // place of "result". Either way the raw body goes into the failure message.
    if (!std::holds_alternative<Json>(parsed) || !std::get<Json>(parsed).contains("result")) {
      ADD_FAILURE() << method << " failed: " << body;
      // Null is not an object, so callers test `is_object()` before they reach for members.
      return nullptr;
    }
    return std::get<Json>(parsed).at("result");
  }

  // Replaces the trunk's files with exactly `tree` (one check-in) and returns the check-in's hash.
  std::string commit_tree(const Tree& tree) {
    // Starts as an explicit object because a default Json is null. An empty tree must be sent as
    // {}, since repo.commit refuses a "files" value that is not an object.
    Json files = Json::object();
    for (const auto& [path, content] : tree) files[path] = content;
    Json result =
        result_of("repo.commit", {{"repo", "core"}, {"message", "base"}, {"author", "t"}, {"files", files}});
    // An empty string stands for failure, which callers catch with ASSERT_FALSE(...empty()) or by
    // comparing it with the tip.
    return result.is_object() ? result.value("hash", "") : "";
  }

  std::filesystem::path database() const { return server_->base() / "core" / "db.quarvel"; }

  // A fresh read-only handle on the served repository, to look at what the server stored.
  std::shared_ptr<Repository> open_store() {
    // Opened anew on each call, so a check made after an RPC call starts from the repository file
    // and not from a handle that was open before the edit.
    Result<std::shared_ptr<Repository>> repo = Repository::open(database());
    EXPECT_TRUE(repo) << repo.error().debug();
    return repo ? *repo : nullptr;
  }

  // Hash of the newest check-in of `branch`, read from the store and not from a server answer, so
  // it can confirm what an answer claims. On failure it returns a text in parentheses that cannot
  // equal a hash; a comparison then fails and prints the reason.
  std::string tip(std::string_view branch) {
    Result<CheckIn> checkin = open_store()->branch_tip_internal(branch);
    return checkin ? checkin->hash : "(no tip: " + checkin.error().display() + ")";
  }

  // Path -> content hash of every file at the tip of `branch`, as repo.findFiles reports them.
  std::map<std::string, std::string> tree_hashes(std::string_view branch = "trunk") {
    // The pattern "**" with no directory or depth matches each path in the tree, so files a test
    // did not expect show up as well.
    Json found = result_of("repo.findFiles", {{"repo", "core"}, {"branch", branch}, {"pattern", "**"}});
    std::map<std::string, std::string> hashes;
    // `result_of` has already recorded the failure; the empty map just lets the caller carry on.
    if (!found.is_object()) return hashes;
    for (const Json& file : found.at("files")) hashes[file.at("path")] = file.at("hash");
    return hashes;
  }

  // Makes branch `name` with one check-in of `tree` on top of the trunk tip, through the store itself.
  std::string make_branch(std::string_view name, const Tree& tree) {
    // Writes past the server with a read-write handle of its own, which is released on return,
    // before the next RPC call. Tests need this route because repo.commit on a branch without
    // check-ins lands on trunk, as CommitWritesExactlyTheGivenFiles shows, so it cannot start a
    // branch.
    Result<std::shared_ptr<Repository>> repo = Repository::open_rw(database());
    EXPECT_TRUE(repo);
    if (!repo) return {};
    CommitBuilder builder = (*repo)->commit();
    // The parent is trunk's tip while the branch is `name`, so the new check-in becomes the tip of
    // `name` and trunk's tip stays where it was.
    builder.message("branch").author("t").parent(tip("trunk")).branch(name);
    for (const auto& [path, content] : tree) builder.file(path, content);
    Result<std::string> checkin = builder.execute();
    EXPECT_TRUE(checkin) << checkin.error().debug();
    return checkin ? *checkin : "";
  }

  // Declared before `connection_`, so it is destroyed after it: the client side closes first, then
  // the server handle goes.
  std::unique_ptr<ServerProcess> server_;
  // Empty until SetUp has connected.
  std::optional<HttpConnection> connection_;
};

// The order of checks is proved by calls that are wrong in two ways at once. With an unknown
// repository and a missing branch, the error that comes back tells which check ran first. The
// write rows use the same idea with a read-only registration and missing parameters.
TEST_F(FilesE2eTest, ParametersAreCheckedInOrderBeforeTheRepository) {
  // A read-only registration of the same database, for the write check.
  Json registered = result_of("server.registerRepository",
                              {{"path", database().string()}, {"name", "ro"}, {"read_write", false}});
  // Without this registration the "ro" rows would fail with an unknown repository instead of the
  // read-only error.
  ASSERT_TRUE(registered.is_object());
  const std::string read_only = fail(-32001, "Repository is in read-only mode");
  const std::string no_repo =
      fail(-32603, "Failed to get repository: Invalid artifact format: Repository 'nope' not found");

  // Parameters are kept as JSON text so that a row can hold what a typed helper would not allow:
  // wrong types, null, or an array in place of the parameter object.
  struct Row {
    std::string method;
    std::string params;
    std::string answer;
  };
  // The base64 rows fix the reported offsets, which count from 0 in the decoded JSON string. In
  // "Zm9v*" the star follows four good characters and so is at 4. The \n row is a raw literal, so
  // the JSON parser makes one byte 0x0a of it, also at 4. "Zm8" has three characters of a group of
  // four and therefore lacks one padding character.
  const Row rows[] = {
      // Reads: each required parameter in turn, a wrong type counting as missing, and all of it
      // before the unknown repository is noticed.
      {"repo.listFiles", R"({"repo":"nope"})", fail(-32602, "Missing 'branch' parameter")},
      {"repo.listFiles", R"({"repo":"core","branch":1})", fail(-32602, "Missing 'branch' parameter")},
      {"repo.listFiles", R"({"repo":"nope","branch":"trunk"})", no_repo},
      {"repo.readFile", R"({"repo":"nope","path":"a"})", fail(-32602, "Missing 'branch' parameter")},
      {"repo.readFile", R"({"repo":"nope","branch":"trunk"})", fail(-32602, "Missing 'path' parameter")},
      {"repo.readFile", R"({"repo":"nope","branch":"trunk","path":null})",
       fail(-32602, "Missing 'path' parameter")},
      {"repo.readFile", R"({"repo":"nope","branch":"trunk","path":"a"})", no_repo},
      {"repo.findFiles", R"({"repo":"nope","pattern":"*"})", fail(-32602, "Missing 'branch' parameter")},
      {"repo.findFiles", R"({"repo":"nope","branch":"trunk"})", fail(-32602, "Missing 'pattern' parameter")},
      {"repo.find", R"({"repo":"nope","branch":"trunk","pattern":["*"]})",
       fail(-32602, "Missing 'pattern' parameter")},
      {"repo.stat", R"({"repo":"nope","branch":"trunk"})", fail(-32602, "Missing 'path' parameter")},
      {"repo.stat", R"({"repo":"nope","path":"a"})", no_repo},
      {"repo.listFiles", R"(["trunk"])", fail(-32602, "Missing 'branch' parameter")},
      // Writes: the read-write check comes before any parameter.
      {"repo.writeFile", R"({"repo":"ro"})", read_only},
      {"repo.writeFile", R"({"repo":"ro","branch":"trunk","path":"a","content":"b"})", read_only},
      {"repo.commit", R"({"repo":"ro"})", read_only},
      {"repo.moveFile", R"({"repo":"ro"})", read_only},
      {"repo.deleteDirectory", R"({"repo":"ro","path":7})", read_only},
      // Then each parameter in its order.
      {"repo.writeFile", R"({"repo":"core","path":"a","content":"b"})",
       fail(-32602, "Missing 'branch' parameter")},
      {"repo.writeFile", R"({"repo":"core","branch":"trunk","content":"b"})",
       fail(-32602, "Missing 'path' parameter")},
      {"repo.writeFile", R"({"repo":"core","branch":"trunk","path":"a"})",
       fail(-32602, "Missing 'content' parameter")},
      {"repo.writeFile", R"({"repo":"core","branch":"trunk","path":"a","content":{"x":1}})",
       fail(-32602, "Missing 'content' parameter")},
      {"repo.writeFile",
       R"({"repo":"core","branch":"trunk","path":"a","content":"Zm9v*","encoding":"base64"})",
       fail(-32602, "Invalid base64: invalid character '*' at offset 4")},
      {"repo.writeFile", R"({"repo":"core","branch":"trunk","path":"a","content":"Zm8","encoding":"base64"})",
       fail(-32602, "Invalid base64: expected 1 padding characters at the end, found 0")},
      {"repo.writeFile",
       R"({"repo":"core","branch":"trunk","path":"a","content":"Zm9v\n","encoding":"base64"})",
       fail(-32602, "Invalid base64: invalid character byte 0x0a at offset 4")},
      {"repo.deleteFile", R"({"repo":"core","path":"a"})", fail(-32602, "Missing 'branch' parameter")},
      {"repo.deleteFile", R"({"repo":"core","branch":"trunk"})", fail(-32602, "Missing 'path' parameter")},
      {"repo.createDirectory", R"({"repo":"core","branch":"trunk"})",
       fail(-32602, "Missing 'path' parameter")},
      {"repo.deleteDirectory", R"({"repo":"core","path":"d"})", fail(-32602, "Missing 'branch' parameter")},
      {"repo.moveFile", R"({"repo":"core","branch":"trunk","destination":"b"})",
       fail(-32602, "Missing 'source' parameter")},
      {"repo.moveFile", R"({"repo":"core","branch":"trunk","source":"a"})",
       fail(-32602, "Missing 'destination' parameter")},
      {"repo.copyFile", R"({"repo":"core","source":"a","destination":"b"})",
       fail(-32602, "Missing 'branch' parameter")},
      {"repo.copyFile", R"({"repo":"core","branch":"trunk","source":"a","destination":false})",
       fail(-32602, "Missing 'destination' parameter")},
      {"repo.commit", R"({"repo":"core","author":"a","files":{}})",
       fail(-32602, "Missing 'message' parameter")},
      {"repo.commit", R"({"repo":"core","message":"m","files":{}})",
       fail(-32602, "Missing 'author' parameter")},
      {"repo.commit", R"({"repo":"core","message":"m","author":"a"})",
       fail(-32602, "Missing 'files' parameter (must be object)")},
      {"repo.commit", R"({"repo":"core","message":"m","author":"a","files":["a"]})",
       fail(-32602, "Missing 'files' parameter (must be object)")},
      // An unknown branch writes nothing.
      {"repo.writeFile", R"({"repo":"core","branch":"nope","path":"a","content":"b"})",
       fail(-32603, no_rows)},
      {"repo.moveFile", R"({"repo":"core","branch":"nope","source":"a","destination":"b"})",
       fail(-32603, no_rows)},
  };
  // Remembered before the loop, so one comparison afterwards covers all the rows: a check-in
  // written to trunk by any of them would have moved the tip.
  const std::string seed = tip("trunk");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.params);
    // The row's text is parsed and written out again by `call`, so spacing in a row does not reach
    // the server. A row that is not valid JSON throws from std::get and fails the test.
    EXPECT_EQ(call(row.method, std::get<Json>(parse_json(row.params))), row.answer);
  }
  EXPECT_EQ(tip("trunk"), seed) << "a refused call wrote a check-in";

  // The read-only registration still reads.
  const std::string from_ro =
      call("repo.readFile", {{"repo", "ro"}, {"branch", "trunk"}, {"path", "README.md"}});
  // The same read through both registrations must give the same bytes. Equality alone would also
  // hold for two identical errors, so the next check requires a result with the seeded text.
  EXPECT_EQ(from_ro, call("repo.readFile", {{"repo", "core"}, {"branch", "trunk"}, {"path", "README.md"}}));
  EXPECT_TRUE(from_ro.starts_with(R"({"jsonrpc":"2.0","result":{"content":"# core)")) << from_ro;
}

// All rows read one fixed tree, built by two check-ins. No row writes, so their order does not
// matter and new ones can be added anywhere.
TEST_F(FilesE2eTest, ReadsOfATree) {
  // The paths are chosen to collide. "docs2" begins with "docs", so a filter that forgets the
  // slash would mix the two directories, and "docs" is a file and a directory at once. The NUL
  // file is built with an explicit length, because a plain literal would end at the zero byte.
  const Tree tree = {
      {"README.md", "# hello\n"},
      {"a.txt", "alpha"},
      {"docs/a.md", "doc a"},
      {"docs/sub/b.md", "doc b"},
      {"docs2/c.md", "doc c"},
      {std::string("nul.txt"), std::string("a\0b", 3)},
      {"docs", "a file named like the directory below"},
  };
  ASSERT_FALSE(commit_tree(tree).empty());
  // Not UTF-8: only base64 can carry it.
  const std::string binary("\x00\xff\xfe\x80", 4);
  // A second check-in on top of the first: writeFile keeps the seven files already there and adds
  // this one. The byte 0xff cannot occur in UTF-8, so this content cannot travel as a JSON string.
  ASSERT_TRUE(result_of("repo.writeFile", {{"repo", "core"},
                                           {"branch", "trunk"},
                                           {"path", "bin.dat"},
                                           {"content", base64_encode(binary)},
                                           {"encoding", "base64"}})
                  .is_object());

  // Directories come first, then files, each group in byte order, which puts "README.md" before
  // "a.txt" because 'R' (0x52) is less than 'a' (0x61). "docs" appears twice, once in each group,
  // and the files below it are represented by the directory entry alone.
  const Json root_listing =
      listing({dir_entry("docs"), dir_entry("docs2"), file_entry("README.md", tree.at("README.md")),
               file_entry("a.txt", "alpha"), file_entry("bin.dat", binary),
               file_entry("docs", tree.at("docs")), file_entry("nul.txt", tree.at("nul.txt"))});
  // Neither the file named "docs" nor anything from "docs2" belongs here, and docs/sub/b.md shows
  // up just as its directory.
  const Json docs_listing = listing({dir_entry("docs/sub"), file_entry("docs/a.md", "doc a")});
  const Json all_docs = found({found_entry("docs/a.md", "doc a"), found_entry("docs/sub/b.md", "doc b"),
                               found_entry("docs2/c.md", "doc c")},
                              "docs*/*");

  struct Row {
    std::string method;
    std::string params;
    std::string answer;
  };
  // Depth counts the slashes after the directory's name. Under "docs/" with max_depth 1, docs/a.md
  // counts one and stays, while docs/sub/b.md counts two and is dropped. At the root, max_depth 0
  // keeps the paths without a slash. The malformed pattern "[" filters nothing in a find: with
  // depth 0 it returns all five root files. For deletes the same pattern matches nothing, as the
  // edit test shows.
  const Row rows[] = {
      // Listings: subdirectories first, then the files directly in the directory.
      {"repo.listFiles", R"({"repo":"core","branch":"trunk"})", ok(root_listing)},
      {"repo.listFiles", R"({"repo":"core","branch":"trunk","directory":""})", ok(root_listing)},
      {"repo.listFiles", R"({"repo":"core","branch":"trunk","directory":"/"})", ok(root_listing)},
      {"repo.listFiles", R"({"repo":"core","branch":"trunk","directory":7})", ok(root_listing)},
      {"repo.listFiles", R"({"branch":"trunk"})", ok(root_listing)},
      {"repo.listFiles", R"({"repo":"core","branch":"trunk","directory":"docs"})", ok(docs_listing)},
      {"repo.listFiles", R"({"repo":"core","branch":"trunk","directory":"docs/"})", ok(docs_listing)},
      {"repo.listFiles", R"({"repo":"core","branch":"trunk","directory":"docs//"})", ok(docs_listing)},
      {"repo.listFiles", R"({"repo":"core","branch":"trunk","directory":"docs/sub"})",
       ok(listing({file_entry("docs/sub/b.md", "doc b")}))},
      {"repo.listFiles", R"({"repo":"core","branch":"trunk","directory":"nope"})", ok(listing({}))},
      {"repo.listFiles", R"({"repo":"core","branch":"dev"})", fail(-32603, no_rows)},
      // Reads: exact paths only; text comes back as text, other bytes as "binary".
      {"repo.readFile", R"({"repo":"core","branch":"trunk","path":"README.md"})",
       ok({{"content", "# hello\n"}, {"encoding", "utf-8"}, {"path", "README.md"}, {"size", 8}})},
      {"repo.readFile", R"({"repo":"core","branch":"trunk","path":"nul.txt"})",
       ok({{"content", std::string("a\0b", 3)}, {"encoding", "utf-8"}, {"path", "nul.txt"}, {"size", 3}})},
      {"repo.readFile", R"({"repo":"core","branch":"trunk","path":"bin.dat"})",
       ok({{"content", nullptr}, {"encoding", "binary"}, {"path", "bin.dat"}, {"size", 4}})},
      {"repo.readFile", R"({"repo":"core","branch":"trunk","path":"/README.md"})",
       fail(-32603, "Artifact not found: file: /README.md")},
      {"repo.readFile", R"({"repo":"core","branch":"trunk","path":"docs/sub"})",
       fail(-32603, "Artifact not found: file: docs/sub")},
      {"repo.readFile", R"({"repo":"core","branch":"dev","path":"README.md"})", fail(-32603, no_rows)},
      // Finds: "*" crosses "/", the directory filter wants files below it, depth counts from it.
      {"repo.findFiles", R"({"repo":"core","branch":"trunk","pattern":"*.md"})",
       ok(found({found_entry("README.md", "# hello\n"), found_entry("docs/a.md", "doc a"),
                 found_entry("docs/sub/b.md", "doc b"), found_entry("docs2/c.md", "doc c")},
                "*.md"))},
      {"repo.findFiles", R"({"repo":"core","branch":"trunk","pattern":"[","max_depth":0})",
       ok(found({found_entry("README.md", "# hello\n"), found_entry("a.txt", "alpha"),
                 found_entry("bin.dat", binary), found_entry("docs", tree.at("docs")),
                 found_entry("nul.txt", tree.at("nul.txt"))},
                "["))},
      {"repo.findFiles", R"({"repo":"core","branch":"trunk","pattern":"**","directory":"docs"})",
       ok(found({found_entry("docs/a.md", "doc a"), found_entry("docs/sub/b.md", "doc b")}, "**"))},
      {"repo.findFiles",
       R"({"repo":"core","branch":"trunk","pattern":"**","directory":"docs/","max_depth":1})",
       ok(found({found_entry("docs/a.md", "doc a")}, "**"))},
      {"repo.findFiles",
       R"({"repo":"core","branch":"trunk","pattern":"*/*.md","directory":"/","max_depth":1})",
       ok(found({found_entry("docs/a.md", "doc a"), found_entry("docs2/c.md", "doc c")}, "*/*.md"))},
      // A depth that is not a non-negative integer is ignored.
      {"repo.findFiles", R"({"repo":"core","branch":"trunk","pattern":"docs*/*","max_depth":-1})",
       ok(all_docs)},
      {"repo.find", R"({"repo":"core","branch":"trunk","pattern":"docs*/*","max_depth":0.5})", ok(all_docs)},
      {"repo.findFiles", R"({"repo":"core","branch":"trunk","pattern":"docs*/*","max_depth":"0"})",
       ok(all_docs)},
      {"repo.findFiles", R"({"repo":"core","branch":"trunk","pattern":"x"})", ok(found({}, "x"))},
      {"repo.findFiles", R"({"repo":"core","branch":"dev","pattern":"*"})", fail(-32603, no_rows)},
      // Stat reads the trunk tip; its size is the content's length.
      {"repo.stat", R"({"repo":"core","path":"a.txt"})",
       ok({{"exists", true},
           {"file_type", "Regular"},
           {"hash", sha3_256_hex("alpha")},
           {"path", "a.txt"},
           {"size", 5}})},
      {"repo.stat", R"({"repo":"core","path":"docs/sub"})", ok({{"exists", false}, {"path", "docs/sub"}})},
  };
  // Each answer is compared as a whole body, so the order of the entries is part of what a row
  // checks.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.params);
    EXPECT_EQ(call(row.method, std::get<Json>(parse_json(row.params))), row.answer);
  }

  // repo.find is repo.findFiles under a second name.
  for (std::string params :
       {R"({"repo":"core","branch":"trunk","pattern":"**/b.md"})",
        R"({"repo":"core","branch":"trunk","pattern":"*","directory":"docs","max_depth":0})"}) {
    SCOPED_TRACE(params);
    const Json parsed = std::get<Json>(parse_json(params));
    // Both calls carry the same id, so the bodies can be compared directly. The second parameter
    // set adds a directory and a depth, to show that the alias passes those on too.
    EXPECT_EQ(call("repo.find", parsed), call("repo.findFiles", parsed));
  }
}

// A read that meets the repository held by a writer is answered once the writer lets go, as before
// the writer came; meanwhile the server keeps answering other connections on every I/O thread.
TEST_F(FilesE2eTest, ReadMeetingAWriterIsAnsweredAfterItWithoutHoldingUpOthers) {
  ASSERT_FALSE(commit_tree({{"a.txt", "alpha"}, {"dir/b.txt", "beta"}}).empty());
  // Files in this folder are served from /api/files/core/, which gives the loop below a request
  // that names the repository and still has to be answered while its database is locked.
  std::filesystem::create_directories(server_->base() / "core" / "webdav");
  {
    // The inner block closes the stream, which flushes the bytes to disk before the server is
    // asked for them.
    std::ofstream plain(server_->base() / "core" / "webdav" / "plain.txt", std::ios::binary);
    plain << "plain bytes";
  }
  const Json read_params = {{"repo", "core"}, {"branch", "trunk"}, {"path", "a.txt"}};
  const Json missing_params = {{"repo", "core"}, {"branch", "trunk"}, {"path", "nope.txt"}};
  // Both answers are recorded while nothing holds the lock and serve as the expected text later.
  // The failing read also leaves its first line in the server log, which the count at the end
  // includes.
  const std::string expected = call("repo.readFile", read_params);
  const std::string expected_missing = call("repo.readFile", missing_params);
  // Makes sure the recorded answer is a real read; otherwise two equal errors would satisfy the
  // comparison at the end.
  ASSERT_NE(expected.find(R"("content":"alpha")"), std::string::npos) << expected;

  // A writer outside the server holds the whole file, so every read of it must wait.
  Result<Database> outside = Database::open_rw(database());
  ASSERT_TRUE(outside);
  Result<PooledConnection> writer = outside->connection();
  ASSERT_TRUE(writer);
  // The lock is held from here to the ROLLBACK further down, so both reads sent in between meet
  // it.
  ASSERT_TRUE((*writer)->execute("BEGIN EXCLUSIVE"));

  // Sends a read without waiting for its answer. `request` would block this thread until the reply
  // came, and this same thread has to release the lock first. As it goes around `request`, the
  // HTTP head and the Content-Length are written by hand.
  auto send_read = [&](const Json& params) {
    std::optional<HttpConnection> reader = server_->connect();
    EXPECT_TRUE(reader);
    const std::string body = rpc_body("repo.readFile", dump_json(params), "1");
    EXPECT_TRUE(
        reader->send_raw("POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
    // The open connection is handed back because the reply is read from it later; letting it go
    // out of scope here would lose the answer.
    return reader;
  };
  // Two reads wait at once, each on its own connection: one that will succeed and one that will
  // fail, so both kinds of answer are checked after a wait.
  std::optional<HttpConnection> reader = send_read(read_params);
  std::optional<HttpConnection> missing_reader = send_read(missing_params);

  // Connections are spread over the I/O threads in turn: enough of them reach every thread. Each is
  // answered well before the 5 s a read may wait for the writer, so no thread sleeps on the lock.
  const unsigned io_threads = std::max(1u, std::thread::hardware_concurrency());
  // With 4 threads this opens 10 connections, so dealing them out in turn gives each thread at
  // least two.
  for (unsigned i = 0; i < 2 * io_threads + 2; ++i) {
    SCOPED_TRACE(i);
    // The limit of 2.5 s is half of the wait a read is allowed. A thread asleep on the lock would
    // miss it, and the request would fail instead of just being slow.
    std::optional<HttpConnection> other = HttpConnection::open(server_->socket_path(), 2500ms);
    ASSERT_TRUE(other);
    std::optional<HttpReply> health = other->request("GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    std::optional<HttpReply> plain = other->request("GET", "/api/files/core/plain.txt");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->body, "plain bytes");
  }

  // Rolled back, not committed: the writer changed nothing, so the answers recorded before the
  // lock are still the right ones.
  ASSERT_TRUE((*writer)->execute("ROLLBACK"));
  std::optional<HttpReply> reply = reader->read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The waiting read must end in the same bytes as the undisturbed one, with no trace of the lock
  // in the answer.
  EXPECT_EQ(reply->body, expected);
  std::optional<HttpReply> missing_reply = missing_reader->read_reply();
  ASSERT_TRUE(missing_reply);
  EXPECT_EQ(missing_reply->body, expected_missing);
  // The failure is logged once per call that met it, and nothing else failed.
  const std::string log = server_->stderr_text();
  // Counts occurrences of `text`; the search resumes one character after each hit, so overlapping
  // matches would count too.
  auto count = [&](std::string_view text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // Two is one line from the read before the lock and one from the read that waited. An attempt
  // that met the lock and was repeated must not add a line of its own.
  EXPECT_EQ(count("[RPC] Method 'repo.readFile' error: Artifact not found: file: nope.txt\n"), 2u) << log;
  // The shorter text matches a readFile error with any message. That it is also found twice shows
  // that no lock error was logged for the successful read or between attempts.
  EXPECT_EQ(count("[RPC] Method 'repo.readFile' error"), 2u) << log;
}

// A file is reported as a symlink when its content is valid UTF-8 and begins with "link " in lower
// case, with the space. The target is the rest with white space trimmed at both ends, printed in
// quotes with escapes.
TEST_F(FilesE2eTest, StatTellsLinksByTheirContent) {
  struct Row {
    std::string content;
    std::string file_type;
  };
  const Row rows[] = {
      {"link ../target", R"(Symlink("../target"))"},
      {"link \t ../target \n", R"(Symlink("../target"))"},
      {"link a\"b\\c\td\re\nf", R"(Symlink("a\"b\\c\td\re\nf"))"},
      {std::string("link a\x01\x7f\xc2\x85z\0y", 13), R"(Symlink("a\u{1}\u{7f}\u{85}z\0y"))"},
      {"link caf\xc3\xa9 \xe2\x86\x92 'x'", "Symlink(\"caf\xc3\xa9 \xe2\x86\x92 'x'\")"},
      {"link ", R"(Symlink(""))"},
      {"link", "Regular"},
      {"linker", "Regular"},
      {"Link x", "Regular"},
      {"link \xff", "Regular"},
  };
  // Each row becomes one file, l/0 to l/9, so the index ties the written file to its expected
  // answer in the second loop.
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Written through base64, so every row's bytes arrive exactly, also the ones that are not UTF-8.
    ASSERT_TRUE(result_of("repo.writeFile", {{"repo", "core"},
                                             {"branch", "trunk"},
                                             {"path", "l/" + std::to_string(i)},
                                             {"content", base64_encode(rows[i].content)},
                                             {"encoding", "base64"}})
                    .is_object());
  }
  // Hash and size describe the whole stored content and not the target: "link ../target" is 14
  // bytes, though the target has 9.
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].file_type);
    const std::string path = "l/" + std::to_string(i);
    EXPECT_EQ(call("repo.stat", {{"repo", "core"}, {"path", path}}),
              ok({{"exists", true},
                  {"file_type", rows[i].file_type},
                  {"hash", sha3_256_hex(rows[i].content)},
                  {"path", path},
                  {"size", rows[i].content.size()}}));
  }
}

// For each row, trunk is reset to a known tree, one edit is made, and then the answer, the stored
// check-in and the resulting tree are checked. An edit that changes nothing, such as deleting a
// missing file, must still produce its check-in.
TEST_F(FilesE2eTest, EachEditIsOneCheckInOnTopOfTheTip) {
  // The message is what the server composes from the parameters. It repeats paths exactly as
  // given, so trailing slashes appear in it.
  struct Row {
    std::string name;
    Tree before;
    std::string method;
    Json params;  // "repo" and "branch" are added
    Json result;  // without "commit", which is the new check-in's hash
    std::string message;
    Tree after;
  };
  // Two bytes in UTF-8, so the row that stores it expects size 2 for what is one character.
  const std::string utf8_e = "\xc3\xa9";
  // A trailing slash decides the meaning for moves: "src/" takes the files below it, while "src"
  // takes the one file of that name. Deleting "docs/" removes the files below it and also the file
  // "docs", but not docs2/c. "glob:*.tmp" spares "tmp", which has no dot. Copying d/ into d/sub/
  // works from the tree as it was: d/sub/y becomes d/sub/sub/y once, and the new copies are not
  // copied again.
  const Row rows[] = {
      {"write replaces a file",
       {{"a", "1"}, {"b", "2"}},
       "repo.writeFile",
       {{"path", "a"}, {"content", "new"}},
       {{"path", "a"}, {"size", 3}},
       "Write a",
       {{"a", "new"}, {"b", "2"}}},
      {"write adds a file below new directories",
       {{"a", "1"}},
       "repo.writeFile",
       {{"path", "x/y/z"}, {"content", ""}},
       {{"path", "x/y/z"}, {"size", 0}},
       "Write x/y/z",
       {{"a", "1"}, {"x/y/z", ""}}},
      {"an unknown encoding stores the UTF-8 bytes",
       {},
       "repo.writeFile",
       {{"path", "e"}, {"content", utf8_e}, {"encoding", "latin1"}},
       {{"path", "e"}, {"size", 2}},
       "Write e",
       {{"e", utf8_e}}},
      {"the encoding name is exact",
       {},
       "repo.writeFile",
       {{"path", "e"}, {"content", "Zm9v"}, {"encoding", "BASE64"}},
       {{"path", "e"}, {"size", 4}},
       "Write e",
       {{"e", "Zm9v"}}},
      {"base64",
       {},
       "repo.writeFile",
       {{"path", "e"}, {"content", "Zm9v"}, {"encoding", "base64"}},
       {{"path", "e"}, {"size", 3}},
       "Write e",
       {{"e", "foo"}}},
      {"empty base64",
       {},
       "repo.writeFile",
       {{"path", "e"}, {"content", ""}, {"encoding", "base64"}},
       {{"path", "e"}, {"size", 0}},
       "Write e",
       {{"e", ""}}},
      {"deleting a missing file still commits",
       {{"a", "1"}},
       "repo.deleteFile",
       {{"path", "nope"}},
       {{"path", "nope"}},
       "Delete nope",
       {{"a", "1"}}},
      {"delete with a trailing slash removes the directory",
       {{"docs", "f"}, {"docs/a", "1"}, {"docs/s/b", "2"}, {"docs2/c", "3"}},
       "repo.deleteFile",
       {{"path", "docs/"}},
       {{"path", "docs/"}},
       "Delete docs/",
       {{"docs2/c", "3"}}},
      {"delete by glob at any depth",
       {{"x.tmp", "1"}, {"d/y.tmp", "2"}, {"x.tmpl", "3"}, {"tmp", "4"}},
       "repo.deleteFile",
       {{"path", "glob:*.tmp"}},
       {{"path", "glob:*.tmp"}},
       "Delete glob:*.tmp",
       {{"x.tmpl", "3"}, {"tmp", "4"}}},
      {"a malformed glob deletes nothing",
       {{"[", "1"}, {"a", "2"}},
       "repo.deleteFile",
       {{"path", "glob:["}},
       {{"path", "glob:["}},
       "Delete glob:[",
       {{"[", "1"}, {"a", "2"}}},
      {"delete directory",
       {{"docs", "f"}, {"docs/a", "1"}, {"docs/s/b", "2"}, {"docs2/c", "3"}},
       "repo.deleteDirectory",
       {{"path", "docs"}},
       {{"path", "docs"}},
       "Delete directory docs",
       {{"docs2/c", "3"}}},
      {"delete directory with slashes",
       {{"docs/a", "1"}, {"docsx", "2"}},
       "repo.deleteDirectory",
       {{"path", "docs//"}},
       {{"path", "docs//"}},
       "Delete directory docs//",
       {{"docsx", "2"}}},
      {"create directory",
       {{"a", "1"}},
       "repo.createDirectory",
       {{"path", "a/b/"}},
       {{"path", "a/b/"}},
       "Create directory a/b/",
       {{"a", "1"}, {"a/b/.gitkeep", ""}}},
      {"create an existing directory",
       {{"d/.gitkeep", ""}, {"d/x", "1"}},
       "repo.createDirectory",
       {{"path", "d"}},
       {{"path", "d"}},
       "Create directory d",
       {{"d/.gitkeep", ""}, {"d/x", "1"}}},
      {"move a directory",
       {{"src/a", "1"}, {"src/b/c", "2"}, {"srcx", "3"}},
       "repo.moveFile",
       {{"source", "src/"}, {"destination", "dst/"}},
       {{"destination", "dst/"}, {"source", "src/"}},
       "Move src/ -> dst/",
       {{"dst/a", "1"}, {"dst/b/c", "2"}, {"srcx", "3"}}},
      {"move a file named like a directory",
       {{"src", "f"}, {"src/a", "1"}},
       "repo.moveFile",
       {{"source", "src"}, {"destination", "dst"}},
       {{"destination", "dst"}, {"source", "src"}},
       "Move src -> dst",
       {{"dst", "f"}, {"src/a", "1"}}},
      {"move over an existing file",
       {{"a", "1"}, {"b", "2"}},
       "repo.moveFile",
       {{"source", "a"}, {"destination", "b"}},
       {{"destination", "b"}, {"source", "a"}},
       "Move a -> b",
       {{"b", "1"}}},
      {"move a missing file",
       {{"a", "1"}},
       "repo.moveFile",
       {{"source", "x"}, {"destination", "y"}},
       {{"destination", "y"}, {"source", "x"}},
       "Move x -> y",
       {{"a", "1"}}},
      {"copy a file",
       {{"a", "1"}},
       "repo.copyFile",
       {{"source", "a"}, {"destination", "d/a"}},
       {{"destination", "d/a"}, {"source", "a"}},
       "Copy a -> d/a",
       {{"a", "1"}, {"d/a", "1"}}},
      {"copy a directory into itself copies what was there",
       {{"d/x", "1"}, {"d/sub/y", "2"}},
       "repo.copyFile",
       {{"source", "d/"}, {"destination", "d/sub/"}},
       {{"destination", "d/sub/"}, {"source", "d/"}},
       "Copy d/ -> d/sub/",
       {{"d/x", "1"}, {"d/sub/y", "2"}, {"d/sub/x", "1"}, {"d/sub/sub/y", "2"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces all of trunk's files, so nothing from the previous row is left in the tree this one
    // starts from.
    const std::string base = commit_tree(row.before);
    // Also catches a failed commit, since the empty string never equals a tip. All checks below
    // rely on `base` being the parent.
    ASSERT_EQ(tip("trunk"), base);
    Json params = row.params;
    params["repo"] = "core";
    params["branch"] = "trunk";
    const std::string body = call(row.method, params);

    std::variant<Json, JsonSyntaxError> parsed = parse_json(body);
    ASSERT_TRUE(std::holds_alternative<Json>(parsed)) << body;
    // Falls back to an empty string when the answer is an error. The comparison of the body then
    // fails and prints what the server really said.
    const std::string commit = std::get<Json>(parsed).value(Json::json_pointer("/result/commit"), "");
    Json expected = row.result;
    // The hash cannot be known in advance, so it is taken from the answer itself. That proves
    // nothing yet; the comparison with the stored tip below does.
    expected["commit"] = commit;
    EXPECT_EQ(body, ok(expected));

    EXPECT_EQ(tip("trunk"), commit);
    Result<CheckIn> checkin = open_store()->get_checkin_internal(commit);
    ASSERT_TRUE(checkin) << checkin.error().debug();
    EXPECT_EQ(checkin->message, row.message);
    // The edit methods take no author parameter here, and the server records this fixed name.
    // repo.commit, in contrast, stores the author it is given.
    EXPECT_EQ(checkin->author, "rpc");
    // A single parent equal to `base` shows that the edit made exactly one check-in: a second one
    // in between would have become the parent instead.
    EXPECT_EQ(checkin->parents, std::vector<std::string>{base});
    EXPECT_EQ(tree_hashes(), hashes_of(row.after));
  }
}

// Each row is written by RPC, then read back by readFile, by stat and straight from the store. The
// read limit thus shows up as a limit on answers, not on what can be stored.
TEST_F(FilesE2eTest, ContentIsBinarySafeAndReadsStopAtOneMebibyte) {
  constexpr size_t limit = 1048576;
  std::string every_byte;
  // Three rounds of all 256 byte values make 768 bytes, with NUL and sequences that are not UTF-8
  // among them.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  }
  const std::string text_at_limit(limit, 'x');
  std::string binary_at_limit(limit, '\xff');
  // With a letter in front, a look at the first byte alone would take this for text; the bytes
  // after it make it binary.
  binary_at_limit[0] = 'a';
  std::string over_limit = every_byte;
  // Resizing keeps the first 768 bytes and fills the rest with 0x80, one byte past the limit in
  // all.
  over_limit.resize(limit + 1, '\x80');

  struct Row {
    std::string path;
    std::string content;
    // Content that is not UTF-8 has to be sent this way. The text rows go as plain strings, so
    // both routes into the store are covered at full size.
    bool as_base64;
    std::string read_answer;
  };
  // The limit is inclusive: 1048576 bytes are still read and 1048577 are refused. Binary content
  // over the limit gets the same error as text, not a "binary" answer.
  const Row rows[] = {
      {"every_byte", every_byte, true,
       ok({{"content", nullptr},
           {"encoding", "binary"},
           {"path", "every_byte"},
           {"size", every_byte.size()}})},
      {"text_at_limit", text_at_limit, false,
       ok({{"content", text_at_limit}, {"encoding", "utf-8"}, {"path", "text_at_limit"}, {"size", limit}})},
      {"binary_at_limit", binary_at_limit, true,
       ok({{"content", nullptr}, {"encoding", "binary"}, {"path", "binary_at_limit"}, {"size", limit}})},
      {"over_limit", over_limit, true, fail(-32603, "File too large: 1048577 bytes (max: 1048576 bytes)")},
      {"text_over_limit", text_at_limit + "y", false,
       fail(-32603, "File too large: 1048577 bytes (max: 1048576 bytes)")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Json params = {{"repo", "core"}, {"branch", "trunk"}, {"path", row.path}};
    params["content"] = row.as_base64 ? base64_encode(row.content) : row.content;
    if (row.as_base64) params["encoding"] = "base64";
    Json written = result_of("repo.writeFile", params);
    ASSERT_TRUE(written.is_object());
    // The reported size is that of the decoded bytes, not of the text sent: the 768 bytes of
    // every_byte travel as 1024 base64 characters.
    EXPECT_EQ(written.at("size"), row.content.size());

    EXPECT_EQ(call("repo.readFile", {{"repo", "core"}, {"branch", "trunk"}, {"path", row.path}}),
              row.read_answer);
    // Stat has no size limit and reports the stored bytes' hash and length.
    EXPECT_EQ(call("repo.stat", {{"repo", "core"}, {"path", row.path}}),
              ok({{"exists", true},
                  {"file_type", "Regular"},
                  {"hash", sha3_256_hex(row.content)},
                  {"path", row.path},
                  {"size", row.content.size()}}));
    // The stored bytes themselves.
    Result<std::string> stored = open_store()->read_file_internal(tip("trunk"), row.path);
    ASSERT_TRUE(stored) << stored.error().debug();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, and
    // these run to a mebibyte.
    EXPECT_TRUE(*stored == row.content) << "stored content differs";
  }
}

// One sequence of commits in which each step starts from the state the last one left, so the steps
// cannot be reordered or run alone.
TEST_F(FilesE2eTest, CommitWritesExactlyTheGivenFiles) {
  const std::string seed = tip("trunk");

  // Every file of the parent that is not named is gone; values that are not strings are empty files.
  const std::string body =
      call("repo.commit", {{"repo", "core"},
                           {"message", "first"},
                           {"author", "alice"},
                           {"files", {{"b.txt", "B"}, {"a.txt", 5}, {"o", {{"k", 1}}}, {"z", nullptr}}}});
  // Read from the store, so the comparison below confirms that the hash in the answer really is
  // trunk's new tip.
  const std::string first = tip("trunk");
  // The count is of the files named in the call, those with non-string values included. The
  // README.md dropped from the seed tree is not counted.
  EXPECT_EQ(body, ok({{"files_changed", 4}, {"hash", first}}));
  EXPECT_EQ(tree_hashes(), hashes_of({{"a.txt", ""}, {"b.txt", "B"}, {"o", ""}, {"z", ""}}));
  Result<CheckIn> checkin = open_store()->get_checkin_internal(first);
  ASSERT_TRUE(checkin);
  EXPECT_EQ(checkin->message, "first");
  EXPECT_EQ(checkin->author, "alice");
  EXPECT_EQ(checkin->parents, std::vector<std::string>{seed});

  // A branch without check-ins: a check-in without parent, on trunk.
  const Json orphan = result_of(
      "repo.commit",
      {{"repo", "core"}, {"message", "m"}, {"author", "bob"}, {"branch", "dev"}, {"files", {{"x", "1"}}}});
  ASSERT_TRUE(orphan.is_object());
  // The call asked for "dev", yet trunk's tip is what moved. The last check of this step confirms
  // that "dev" still has no check-in of its own.
  EXPECT_EQ(tip("trunk"), orphan.at("hash"));
  checkin = open_store()->get_checkin_internal(orphan.at("hash").get<std::string>());
  ASSERT_TRUE(checkin);
  // No parent at all: the new trunk tip is not linked to `first`, the tip before it.
  EXPECT_TRUE(checkin->parents.empty());
  EXPECT_EQ(call("repo.listFiles", {{"repo", "core"}, {"branch", "dev"}}), fail(-32603, no_rows));

  // An empty file set is a check-in too.
  const Json empty = result_of(
      "repo.commit", {{"repo", "core"}, {"message", "m"}, {"author", "bob"}, {"files", Json::object()}});
  ASSERT_TRUE(empty.is_object());
  // Nothing is named, so the count is 0, although the check-in removes the file "x" that trunk
  // held until now.
  EXPECT_EQ(empty.at("files_changed"), 0);
  EXPECT_EQ(call("repo.listFiles", {{"repo", "core"}, {"branch", "trunk"}}), ok(listing({})));

  // On a branch that has a tip, the check-in builds on that tip and stays on the branch.
  const std::string trunk_tip = tip("trunk");
  // Created through the store, as the step above shows that repo.commit does not start a branch.
  // From here on "dev" has a tip, and the same kind of call behaves differently.
  const std::string dev = make_branch("dev", {{"d", "1"}});
  const Json on_dev = result_of(
      "repo.commit",
      {{"repo", "core"}, {"message", "m"}, {"author", "bob"}, {"branch", "dev"}, {"files", {{"d", "2"}}}});
  ASSERT_TRUE(on_dev.is_object());
  EXPECT_EQ(tip("dev"), on_dev.at("hash"));
  // Compared with the tip taken before the branch was made, so this covers both the making of the
  // branch and the commit on it.
  EXPECT_EQ(tip("trunk"), trunk_tip);
  checkin = open_store()->get_checkin_internal(on_dev.at("hash").get<std::string>());
  ASSERT_TRUE(checkin);
  EXPECT_EQ(checkin->parents, std::vector<std::string>{dev});
}

// Both branches hold a file "a" with different content, so a read or write that went to the wrong
// branch cannot pass unnoticed.
TEST_F(FilesE2eTest, EditsOfAnotherBranchStayOnIt) {
  ASSERT_FALSE(commit_tree({{"a", "trunk a"}}).empty());
  const std::string trunk_tip = tip("trunk");
  const std::string dev = make_branch("dev", {{"a", "dev a"}, {"d/x", "1"}});

  const Json written =
      result_of("repo.writeFile", {{"repo", "core"}, {"branch", "dev"}, {"path", "d/y"}, {"content", "2"}});
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(tip("dev"), written.at("commit"));
  EXPECT_EQ(tip("trunk"), trunk_tip);
  Result<CheckIn> checkin = open_store()->get_checkin_internal(written.at("commit").get<std::string>());
  ASSERT_TRUE(checkin);
  // The parent is dev's own tip and not trunk's, which is where the branch started.
  EXPECT_EQ(checkin->parents, std::vector<std::string>{dev});

  // The move covers d/y, which was written just before, as well as d/x. Finding both under e/
  // shows that the second edit built on the first.
  const Json moved = result_of(
      "repo.moveFile", {{"repo", "core"}, {"branch", "dev"}, {"source", "d/"}, {"destination", "e/"}});
  ASSERT_TRUE(moved.is_object());
  EXPECT_EQ(tip("dev"), moved.at("commit"));

  // Reads of the branch see its own tree; trunk is untouched.
  EXPECT_EQ(tree_hashes("dev"), hashes_of({{"a", "dev a"}, {"e/x", "1"}, {"e/y", "2"}}));
  // Checked after both edits, so neither of them may have leaked into trunk.
  EXPECT_EQ(tree_hashes("trunk"), hashes_of({{"a", "trunk a"}}));
  EXPECT_EQ(call("repo.readFile", {{"repo", "core"}, {"branch", "dev"}, {"path", "a"}}),
            ok({{"content", "dev a"}, {"encoding", "utf-8"}, {"path", "a"}, {"size", 5}}));
  EXPECT_EQ(call("repo.listFiles", {{"repo", "core"}, {"branch", "dev"}}),
            ok(listing({dir_entry("e"), file_entry("a", "dev a")})));
  // Stat has no branch: it reads trunk whatever is asked.
  EXPECT_EQ(call("repo.stat", {{"repo", "core"}, {"branch", "dev"}, {"path", "e/x"}}),
            ok({{"exists", false}, {"path", "e/x"}}));
}

// Sends each call on its own connection, all at once; the bodies in call order.
std::vector<std::string> call_in_parallel(const ServerProcess& server, std::string_view method,
                                          const std::vector<Json>& params) {
  // Sized before the threads start and not resized afterwards, so each thread writes its own
  // element without a lock. A call that fails leaves its element empty, which `expect_one_line`
  // then reports as no JSON answer.
  std::vector<std::string> bodies(params.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < params.size(); ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs. The
    // rest is captured by reference, which holds because all threads are joined before this
    // function returns.
    threads.emplace_back([&, i] {
      // A connection per thread lets the requests overlap; on a shared one they would have to take
      // turns and could not race for the tip.
      std::optional<HttpConnection> connection = server.connect();
      if (!connection) return;
      std::optional<HttpReply> reply =
          connection->request("POST", "/rpc", rpc_body(method, dump_json(params[i])));
      if (reply) bodies[i] = reply->body;
    });
  }
  // Must come before the return: the threads write into `bodies`, and destroying a thread that has
  // not been joined ends the process.
  for (std::thread& thread : threads) thread.join();
  return bodies;
}

// Checks that the check-ins named by `key` in the results of `bodies` form one line on top of `base`:
// each has one parent, no two share it, and `base` is among the parents. Returns the check-ins.
std::set<std::string> expect_one_line(const std::filesystem::path& database,
                                      const std::vector<std::string>& bodies, std::string_view key,
                                      const std::string& base) {
  Result<std::shared_ptr<Repository>> store = Repository::open(database);
  EXPECT_TRUE(store);
  if (!store) return {};
  // Sets drop duplicates, and the size checks at the end depend on that: a repeated hash or a
  // shared parent leaves fewer entries than there are bodies.
  std::set<std::string> checkins;
  std::set<std::string> parents;
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    std::variant<Json, JsonSyntaxError> parsed = parse_json(body);
    if (!std::holds_alternative<Json>(parsed)) {
      ADD_FAILURE() << "no JSON answer";
      // Goes on with the next body, so one bad answer does not hide the state of the others. The
      // skipped one also makes the size checks fail.
      continue;
    }
    // With the key "commit" this looks up /result/commit. An error answer has no such member and
    // gives an empty hash, for which the lookup in the store must fail.
    const std::string hash =
        std::get<Json>(parsed).value(Json::json_pointer("/result/" + std::string(key)), "");
    Result<CheckIn> checkin = (*store)->get_checkin_internal(hash);
    if (!checkin || checkin->parents.size() != 1) {
      ADD_FAILURE() << "not a check-in with one parent";
      continue;
    }
    checkins.insert(hash);
    parents.insert(checkin->parents[0]);
  }
  EXPECT_EQ(checkins.size(), bodies.size());
  // If two of eight writers had both built on `base`, there would be eight check-ins but just
  // seven different parents.
  EXPECT_EQ(parents.size(), bodies.size()) << "two check-ins share a parent: the branch forked";
  EXPECT_TRUE(parents.contains(base));
  // Returned so that the caller can check that the branch tip is one of them, meaning that the
  // line ends on the branch itself.
  return checkins;
}

// Each writer adds a file of its own, so the final tree tells whether a write was lost: one based
// on an outdated tree would be missing another writer's file.
TEST_F(FilesE2eTest, ParallelWritesOnTrunkLineUpInsteadOfForking) {
  constexpr int writers = 8;
  const std::string base = tip("trunk");
  // Starts with the seeded README.md, which has to survive because writeFile keeps the files it
  // does not name. With the eight new ones the tree ends at nine files.
  Tree expected = {{"README.md", *open_store()->read_file_internal(base, "README.md")}};
  std::vector<Json> params;
  for (int i = 0; i < writers; ++i) {
    const std::string path = "w/" + std::to_string(i);
    params.push_back({{"repo", "core"}, {"branch", "trunk"}, {"path", path}, {"content", std::to_string(i)}});
    expected[path] = std::to_string(i);
  }
  // The calls run to completion while the arguments are evaluated, so the store is opened for
  // checking after the last write.
  const std::set<std::string> checkins =
      expect_one_line(database(), call_in_parallel(*server_, "repo.writeFile", params), "commit", base);
  EXPECT_TRUE(checkins.contains(tip("trunk")));
  EXPECT_EQ(tree_hashes(), hashes_of(expected));
}

// The same race through repo.commit, which replaces the whole tree. Which writer comes last is
// open, so the final content of "c" is not checked, just the line of check-ins.
TEST_F(FilesE2eTest, ParallelCommitsOnTrunkLineUpInsteadOfForking) {
  constexpr int writers = 8;
  const std::string base = tip("trunk");
  std::vector<Json> params;
  for (int i = 0; i < writers; ++i) {
    params.push_back(
        {{"repo", "core"}, {"message", "m"}, {"author", "a"}, {"files", {{"c", std::to_string(i)}}}});
  }
  // repo.commit names its new check-in "hash", where the edit methods call it "commit"; hence the
  // different key.
  const std::set<std::string> checkins =
      expect_one_line(database(), call_in_parallel(*server_, "repo.commit", params), "hash", base);
  EXPECT_TRUE(checkins.contains(tip("trunk")));
}

}  // namespace
}  // namespace zq::server::testing
