// End-to-end tests of the repository and server management methods over the real binary: whole
// answers for every result shape and error, what each method leaves on disk and in the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "harness.h"
#include "json.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server::testing {
namespace {

namespace fs = std::filesystem;

// Answers are compared as raw text, so `result_json` must already be in the server's exact form:
// no spaces between members, and names in alphabetical order, such as last_accessed_secs, name,
// path, read_write. The id is fixed at 1 because call() sends its requests with that id.
std::string ok(std::string_view result_json) {
  return R"({"jsonrpc":"2.0","result":)" + std::string(result_json) + R"(,"id":1})";
}

// The message passes through dump_json so that characters needing an escape, such as the NUL byte
// in one of the invalid repository names, appear here in the same escaped form as in the answer.
std::string error(int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","error":)" + dump_json(Json{{"code", code}, {"message", message}}) +
         R"(,"id":1})";
}

// A text as a quoted JSON string.
std::string quoted(const std::string& text) { return dump_json(Json(text)); }

// Reads the bytes unchanged, so two calls can show whether a file was altered at all. A path that
// cannot be opened gives an empty string rather than an error.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A new, empty repository database made beside the server (creating its directory).
void make_repository(const fs::path& db_path) {
  fs::create_directories(db_path.parent_path());
  Result<std::shared_ptr<Repository>> repo = Repository::init(db_path);
  // A failed ASSERT leaves only this helper. The calling test carries on, and its rows that need
  // the database then fail as well.
  ASSERT_TRUE(repo) << repo.error().display();
}

// Opens the database directly in the test process, so the code does not come from the answers
// being tested. ASSERT needs a function that returns void, so failures are recorded with EXPECT
// and the caller gets an empty string.
std::string project_code_of(const fs::path& db_path) {
  Result<std::shared_ptr<Repository>> repo = Repository::open(db_path);
  EXPECT_TRUE(repo) << repo.error().display();
  if (!repo) return {};
  Result<std::string> code = (*repo)->project_code();
  EXPECT_TRUE(code);
  return code ? *code : std::string();
}

// One registry entry as listed, with its access time zeroed.
std::string entry(const std::string& name, const fs::path& db_path, bool read_write) {
  // Listings show resolved paths, hence canonical(). It throws when the file does not exist, so an
  // entry can be built only after its database has been created.
  return R"({"last_accessed_secs":0,"name":)" + quoted(name) + R"(,"path":)" +
         quoted(fs::canonical(db_path).string()) + R"(,"read_write":)" + (read_write ? "true" : "false") +
         "}";
}

// The refusal that repo.createUser and repo.reset give on a read-only registration. It has a code
// of its own, unlike the -32603 that repo.rebuild returns when the store itself rejects the write.
const std::string read_only_error = error(-32001, "Repository is in read-only mode");
// Expected both when the parameter is absent and when it has the wrong type, as in {"path":7}. The
// same holds for the name below, as in {"name":["a"]}.
const std::string no_path = error(-32602, "Missing 'path' parameter");
const std::string no_name = error(-32602, "Missing 'name' parameter");

// gtest builds a new fixture object for each test, so each one starts its own server process and
// registrations made in one test are not seen by the next. Within a test, calls share one
// connection and one registry, which makes their order significant.
class ManagementE2eTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use server_ and
  // connection_ without checking them again.
  void SetUp() override {
    std::string why;
    server_ = ServerProcess::start(&why);
    ASSERT_NE(server_, nullptr) << why;
    std::optional<HttpConnection> connection = server_->connect();
    ASSERT_TRUE(connection) << "cannot connect to " << server_->socket_path();
    connection_.emplace(std::move(*connection));
    // The database of the repository that listings show as "core" before a test has registered
    // anything.
    core_db_ = server_->base() / "core" / "db.quarvel";
  }

  // Sends one request and returns the whole body. The HTTP status must be 200 for JSON-RPC errors
  // too, since the failure rows also come through here. Without a reply the empty string returned
  // cannot match an expected answer, so the row fails instead of dereferencing an empty optional.
  std::string call(std::string_view method, std::string_view params_json) {
    std::optional<HttpReply> reply = connection_->request("POST", "/rpc", rpc_body(method, params_json, "1"));
    EXPECT_TRUE(reply) << "no reply to " << method << " " << params_json;
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200);
    return reply->body;
  }

  // The result of `body` with its "repositories" array sorted by name and each entry's access time,
  // once checked to be a whole number of seconds, set to 0: the registry's order is unspecified and
  // the seconds depend on timing. Any other answer comes back unchanged.
  static std::string with_listing_normalised(const std::string& body) {
    std::variant<Json, JsonSyntaxError> parsed = parse_json(body);
    if (!std::holds_alternative<Json>(parsed)) return body;
    Json answer = std::get<Json>(parsed);
    // Errors have no "result", and results such as {"success":true} have no listing. Both are
    // returned byte for byte, so those rows still check the complete text.
    if (!answer.contains("result") || !answer["result"].contains("repositories")) return body;
    Json& list = answer["result"]["repositories"];
    for (Json& item : list) {
      // A negative number, a fraction or a string fails here, and at() throws if the member is
      // missing. The check has to come before the overwrite below, which would hide a bad value.
      EXPECT_TRUE(item.at("last_accessed_secs").is_number_unsigned()) << body;
      item["last_accessed_secs"] = 0;
    }
    // Names are ordered by byte value, so capitals come first: "Keep As Given" sorts before
    // "core". Expected listings must be written in that order.
    std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
      return a.at("name").get<std::string>() < b.at("name").get<std::string>();
    });
    // The changed result is serialised again and wrapped by ok(), the same helper that builds the
    // expected text, so both sides have one form.
    return ok(dump_json(answer["result"]));
  }

  // One row of a test table. `params` is JSON text placed in the request as it stands, which lets
  // a row send wrong types or "[]", and `answer` is the complete expected response body.
  struct Step {
    std::string name;
    std::string method;
    std::string params;
    std::string answer;
  };

  // Rows run in order against the same server, and later rows often rely on what earlier ones
  // created or registered, so they cannot be freely reordered. A mismatch does not stop the run,
  // and the trace gives the name of the row that failed.
  void run_steps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      EXPECT_EQ(with_listing_normalised(call(step.method, step.params)), step.answer);
    }
  }

  // Members are destroyed in reverse order of declaration, so connection_, declared after server_,
  // is closed before the server process object goes away.
  std::unique_ptr<ServerProcess> server_;
  std::optional<HttpConnection> connection_;
  fs::path core_db_;
};

// repo.init and repo.open work on a client path, report on it and leave the registry alone.
TEST_F(ManagementE2eTest, InitAndOpenWorkOnPathsOutsideTheRegistry) {
  const fs::path dir = server_->root() / "loose";
  fs::create_directories(dir);
  const std::string path = (dir / "new.quarvel").string();
  // The parent directory is absent on purpose. The same path serves an init row and an open row,
  // which report different errors for it.
  const std::string missing_dir = (dir / "no_such_dir" / "new.quarvel").string();
  // The temporary stream is destroyed at the end of this statement, so the text is flushed to the
  // file before a request refers to it.
  std::ofstream(dir / "notes.txt") << "not a database\n";

  // The successful init creates the file that the later open rows use. Results give the name as
  // "unknown" and repeat the client's path. Only the JSON value true opens for writing: the string
  // "true" gives read_write false, just as leaving the flag out does. The closing listing still
  // holds core alone, which shows that none of these calls touched the registry.
  run_steps({
      {"init: path missing", "repo.init", "{}", no_path},
      {"init: path not a string", "repo.init", R"({"path":7})", no_path},
      {"init", "repo.init", dump_json(Json{{"path", path}}),
       ok(R"({"name":"unknown","path":)" + quoted(path) + R"(,"read_write":true})")},
      {"init: missing parents are not created", "repo.init", dump_json(Json{{"path", missing_dir}}),
       error(-32603, "Database error: unable to open database file")},
      {"open: path missing", "repo.open", R"({"read_write":true})", no_path},
      {"open read-only by default", "repo.open", dump_json(Json{{"path", path}}),
       ok(R"({"name":"unknown","path":)" + quoted(path) + R"(,"read_write":false})")},
      {"open for writing", "repo.open", dump_json(Json{{"path", path}, {"read_write", true}}),
       ok(R"({"name":"unknown","path":)" + quoted(path) + R"(,"read_write":true})")},
      {"a string flag does not count", "repo.open", dump_json(Json{{"path", path}, {"read_write", "true"}}),
       ok(R"({"name":"unknown","path":)" + quoted(path) + R"(,"read_write":false})")},
      {"open: no such file", "repo.open", dump_json(Json{{"path", missing_dir}}),
       error(-32603,
             "Connection pool error: Failed to create connection pool: unable to open database file")},
      {"open: not a database", "repo.open", dump_json(Json{{"path", (dir / "notes.txt").string()}}),
       error(-32603, "Database error: file is not a database")},
      {"nothing was registered", "server.listRepositories", "{}",
       ok(R"({"repositories":[)" + entry("core", core_db_, true) + "]}")},
  });
  // Covers both failing rows that used this path: neither init nor open may create the parent
  // directory.
  EXPECT_FALSE(fs::exists(dir / "no_such_dir"));

  // A second init on the same file fails and leaves it exactly as it was.
  const std::string before = read_whole(path);
  EXPECT_EQ(call("repo.init", dump_json(Json{{"path", path}})),
            error(-32603, "Database error: UNIQUE constraint failed: config.name"));
  EXPECT_EQ(read_whole(path), before);
}

// repo.info, repo.rebuild and repo.reset on registered repositories, with their checks in order.
TEST_F(ManagementE2eTest, InfoRebuildAndReset) {
  const std::string code = project_code_of(core_db_);
  // Stops here if project_code_of failed and returned an empty string, since the code is spliced
  // into the expected answers below.
  ASSERT_EQ(code.size(), 64u);
  // The two summaries differ only in read_write. The name is "unknown" and the path empty even
  // though the repository is registered as core.
  const std::string summary_rw =
      ok(R"({"code":")" + code + R"(","name":"unknown","path":"","read_write":true})");
  const std::string summary_ro =
      ok(R"({"code":")" + code + R"(","name":"unknown","path":"","read_write":false})");
  // These rows must run while core is the only registration, because the first one names no
  // repository. Its answer says read_write false although core itself is writable, as the second
  // row shows.
  run_steps({
      {"info without repo: the only repository, reported not writable", "repo.info", "{}", summary_ro},
      {"info", "repo.info", R"({"repo":"core"})", summary_rw},
  });
  // Registers the same database file a second time under another name. "core" and "ro" therefore
  // share their content and project code, and differ only in the flag held by the registration.
  ASSERT_EQ(call("server.registerRepository",
                 dump_json(Json{{"path", core_db_.string()}, {"name", "ro"}, {"read_write", false}})),
            ok(R"({"name":"ro","path":)" + quoted(core_db_.string()) + R"(,"read_write":false})"));

  Result<std::shared_ptr<Repository>> reader = Repository::open(core_db_);
  ASSERT_TRUE(reader);
  // The trunk tip has to be recorded before the reset row runs, as the checks at the end compare
  // the new tip with it.
  Result<CheckIn> seed = (*reader)->branch_tip_internal("trunk");
  ASSERT_TRUE(seed) << seed.error().display();

  // The reset rows fix the order of checks. Without a repo, or with an unknown one, the answer is
  // the read-only error and not "not found", and a read-only registration is refused even when the
  // author is missing too. Only for a writable repository is the author examined. The successful
  // reset comes last because it replaces the content of trunk.
  run_steps({
      {"info on a read-only registration", "repo.info", R"({"repo":"ro"})", summary_ro},
      {"info: unknown repository", "repo.info", R"({"repo":"nope"})",
       error(-32603, "Failed to get repository: Invalid artifact format: Repository 'nope' not found")},
      {"rebuild", "repo.rebuild", R"({"repo":"core"})", summary_rw},
      {"rebuild on a read-only registration fails in the store", "repo.rebuild", R"({"repo":"ro"})",
       error(-32603, "Database error: attempt to write a readonly database")},
      {"rebuild: unknown repository", "repo.rebuild", R"({"repo":"nope"})",
       error(-32603, "Failed to get repository: Invalid artifact format: Repository 'nope' not found")},
      {"reset without repo", "repo.reset", R"({"author":"bob"})", read_only_error},
      {"reset: read-only check before the author", "repo.reset", R"({"repo":"ro"})", read_only_error},
      {"reset: unknown repository", "repo.reset", R"({"repo":"nope","author":"bob"})", read_only_error},
      {"reset: author missing", "repo.reset", R"({"repo":"core"})",
       error(-32602, "Missing 'author' parameter")},
      {"reset: author not a string", "repo.reset", R"({"repo":"core","author":1})",
       error(-32602, "Missing 'author' parameter")},
      {"reset", "repo.reset", R"({"repo":"core","author":"bob"})", ok(R"({"success":true})")},
  });

  // Trunk now holds README.md alone, in a new check-in without parent; the seed check-in stays.
  Result<CheckIn> tip = (*reader)->branch_tip_internal("trunk");
  ASSERT_TRUE(tip) << tip.error().display();
  EXPECT_NE(tip->hash, seed->hash);
  EXPECT_EQ(tip->message, "Reset repository");
  EXPECT_EQ(tip->author, "bob");
  // No parents means the reset check-in is not a child of the seed, so trunk's history starts
  // afresh while the old check-in can still be fetched by its hash.
  EXPECT_TRUE(tip->parents.empty());
  Result<std::vector<FileInfo>> files = (*reader)->list_files_internal(tip->hash);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "README.md");
  Result<std::string> readme = (*reader)->read_file_internal(tip->hash, "README.md");
  ASSERT_TRUE(readme);
  EXPECT_EQ(*readme, "# Repository Reset\n\nThis repository has been reset.\n");
  // The heading takes 18 bytes, the two newlines 2, the sentence 31 and the final newline 1, which
  // makes 52.
  EXPECT_EQ(readme->size(), 52u);
  EXPECT_TRUE((*reader)->get_checkin_internal(seed->hash));
}

// Registering, opening, closing and unregistering by path and by name.
TEST_F(ManagementE2eTest, RegistryMethods) {
  // The directory names matter, because a registration without a name takes one derived from the
  // database's directory: "a" stays "a", and "Proj X" becomes "proj_x".
  const fs::path a_db = server_->root() / "elsewhere" / "a" / "db.quarvel";
  const fs::path proj_db = server_->root() / "Proj X" / "db.quarvel";
  make_repository(a_db);
  make_repository(proj_db);
  // Already a quoted JSON string, so the rows can splice it into both requests and expected
  // answers without further escaping.
  const std::string a = quoted(a_db.string());
  const std::string missing = (server_->root() / "missing" / "db.quarvel").string();
  const std::string bad_path =
      error(-32603, "Invalid artifact format: Invalid repository path: No such file or directory");

  // The expected NUL message needs an explicit length: 25 bytes of text, two dots, the NUL and "x"
  // make 29, while a plain literal would end at the NUL. Three names come to share a_db, so
  // entries are told apart by name, not by file. Opening "/..." fails on its derived name "..",
  // not on the absent path. Closing derives "a" from a path that does not exist, and works once.
  // The open answer is not a listing, so its access time of 0 is compared literally.
  run_steps({
      {"register: path missing", "server.registerRepository", R"({"name":"x"})", no_path},
      {"register: no such file", "server.registerRepository", dump_json(Json{{"path", missing}}), bad_path},
      {"register: name '.'", "server.registerRepository", R"({"path":)" + a + R"(,"name":"."})",
       error(-32602, "Invalid repository name: .")},
      {"register: name '..'", "server.registerRepository", R"({"path":)" + a + R"(,"name":".."})",
       error(-32602, "Invalid repository name: ..")},
      {"register: name with a slash", "server.registerRepository", R"({"path":)" + a + R"(,"name":"../up"})",
       error(-32602, "Invalid repository name: ../up")},
      {"register: name with a NUL byte", "server.registerRepository",
       R"({"path":)" + a + R"(,"name":"..\u0000x"})",
       error(-32602, std::string("Invalid repository name: ..\0x", 29))},
      {"register: name derived from the path", "server.registerRepository",
       dump_json(Json{{"path", proj_db.string()}}),
       ok(R"({"name":"proj_x","path":)" + quoted(proj_db.string()) + R"(,"read_write":true})")},
      {"register: a given name is kept as given", "server.registerRepository",
       R"({"path":)" + a + R"(,"name":"Keep As Given","read_write":false})",
       ok(R"({"name":"Keep As Given","path":)" + a + R"(,"read_write":false})")},
      {"register: a string flag counts as absent", "server.registerRepository",
       R"({"path":)" + a + R"(,"name":"second","read_write":"false"})",
       ok(R"({"name":"second","path":)" + a + R"(,"read_write":true})")},
      {"register: the same name again replaces", "server.registerRepository",
       R"({"path":)" + a + R"(,"name":"second","read_write":false})",
       ok(R"({"name":"second","path":)" + a + R"(,"read_write":false})")},
      {"writes refused on a read-only registration", "repo.createUser",
       R"({"repo":"Keep As Given","login":"x","capabilities":"v"})", read_only_error},
      {"reset refused on a replaced read-only registration", "repo.reset",
       R"({"repo":"second","author":"x"})", read_only_error},
      {"listing", "server.listRepositories", "{}",
       ok(R"({"repositories":[)" + entry("Keep As Given", a_db, false) + "," + entry("core", core_db_, true) +
          "," + entry("proj_x", proj_db, true) + "," + entry("second", a_db, false) + "]}")},

      {"open: path missing", "server.openRepository", "{}", no_path},
      {"open: no such file", "server.openRepository", dump_json(Json{{"path", missing}}), bad_path},
      {"open: a derived name that would leave the base directory", "server.openRepository",
       R"({"path":"/..."})", error(-32602, "Invalid repository name: ..")},
      {"open", "server.openRepository", R"({"path":)" + a + "}",
       ok(R"({"last_accessed_secs":0,"name":"a","path":)" + a + R"(,"read_write":true})")},
      {"close: path missing", "server.closeRepository", R"({"name":"a"})", no_path},
      {"close by the derived name, whatever the path", "server.closeRepository",
       R"({"path":"/not/there/a/db.quarvel"})", ok(R"({"success":true})")},
      {"close again", "server.closeRepository", R"({"path":"/not/there/a/db.quarvel"})",
       error(-32603, "Invalid artifact format: Repository 'a' not found")},

      {"unregister: name missing", "server.unregisterRepository", R"({"path":"x"})", no_name},
      {"unregister: names are exact", "server.unregisterRepository", R"({"name":"keep_as_given"})",
       error(-32603, "Invalid artifact format: Repository 'keep_as_given' not found")},
      {"unregister", "server.unregisterRepository", R"({"name":"Keep As Given"})", ok(R"({"success":true})")},
      {"what is left", "server.listRepositories", "{}",
       ok(R"({"repositories":[)" + entry("core", core_db_, true) + "," + entry("proj_x", proj_db, true) +
          "," + entry("second", a_db, false) + "]}")},
  });
}

// server.createRepository lays a repository out under the base directory and registers it.
TEST_F(ManagementE2eTest, CreateRepository) {
  const fs::path base = server_->base();
  const fs::path my_repo_db = base / "my_repo" / "db.quarvel";
  const fs::path bare_db = base / "bare" / "db.quarvel";
  // Obstacles for the failure rows.
  std::ofstream(base / "blocked") << "a file where the directory would go\n";
  // A directory stands where the metadata file belongs. The database is created before that write
  // fails, which is why the second attempt with "meta" reports that the repository already exists.
  fs::create_directories(base / "meta" / "repo.toml");
  fs::create_directories(base / "link");
  // The link's target lies in a directory that does not exist. A check that follows the link finds
  // no database, and creating one through it then fails.
  fs::create_symlink(server_->root() / "no_such_dir" / "db", base / "link" / "db.quarvel");

  const std::string ascii = error(-32602, "name must contain at least one ascii alphanumeric character");
  // "My Repo!" becomes "my_repo": lower case, an underscore for the space, and no trailing
  // punctuation. "my repo" gives the same result and is therefore a duplicate. A description that
  // is not a string, here 5, counts as absent and is reported as null. This table is separate from
  // the next because entry() and project_code_of() read databases that exist only after these rows
  // have run.
  run_steps({
      {"name missing", "server.createRepository", R"({"description":"x"})", no_name},
      {"name not a string", "server.createRepository", R"({"name":["a"]})", no_name},
      {"punctuation only", "server.createRepository", R"({"name":"!!!"})", ascii},
      {"no ascii letter or digit", "server.createRepository", R"({"name":"日本"})", ascii},
      {"create", "server.createRepository", R"({"name":"My Repo!","description":"Team notes"})",
       ok(R"({"description":"Team notes","name":"my_repo","path":)" + quoted(my_repo_db.string()) +
          R"(,"read_write":true})")},
      {"a name that normalises the same", "server.createRepository", R"({"name":"my repo"})",
       error(-32602, "Repository 'my_repo' already exists")},
      {"without description", "server.createRepository", R"({"name":"Bare","description":5})",
       ok(R"({"description":null,"name":"bare","path":)" + quoted(bare_db.string()) +
          R"(,"read_write":true})")},
      {"a file in the way of the directory", "server.createRepository", R"({"name":"blocked"})",
       error(-32603, "create dir: Not a directory")},
      {"a dangling link counts as no database", "server.createRepository", R"({"name":"link"})",
       error(-32603, "repo init: Database error: unable to open database file")},
      {"metadata cannot be written", "server.createRepository", R"({"name":"meta"})",
       error(-32603, "write metadata: io error: Is a directory")},
      {"what a failure created stays", "server.createRepository", R"({"name":"meta"})",
       error(-32602, "Repository 'meta' already exists")},
  });
  // Expectations below read the repositories made above.
  run_steps({
      {"new repositories are registered read-write, failed ones not at all", "server.listRepositories", "{}",
       ok(R"({"repositories":[)" + entry("bare", bare_db, true) + "," + entry("core", core_db_, true) + "," +
          entry("my_repo", my_repo_db, true) + "]}")},
      {"an empty repository", "repo.info", R"({"repo":"my_repo"})",
       ok(R"({"code":")" + project_code_of(my_repo_db) +
          R"(","name":"unknown","path":"","read_write":true})")},
      {"writable", "repo.createUser", R"({"repo":"my_repo","login":"a","capabilities":"v"})",
       ok(R"({"capabilities":"v","login":"a"})")},
  });

  std::vector<std::string> entries;
  for (const fs::directory_entry& item : fs::directory_iterator(base / "my_repo")) {
    entries.push_back(item.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before the exact comparison.
  // An extra file left behind by the creation would fail it.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"db.quarvel", "repo.toml"}));  // no webdav yet

  const std::string toml = read_whole(base / "my_repo" / "repo.toml");
  // The creation time varies from run to run, so only the text on either side of it is compared.
  // The tail still requires the time to end in the UTC offset +00:00.
  const std::string head = "name = \"my_repo\"\ndescription = \"Team notes\"\ncreated_at = \"";
  const std::string tail = "+00:00\"\ndefault_branch = \"trunk\"\n";
  EXPECT_TRUE(toml.starts_with(head) && toml.ends_with(tail)) << toml;
  const std::string bare_toml = read_whole(base / "bare" / "repo.toml");
  // With no usable description the line is left out altogether: created_at follows directly after
  // the name.
  EXPECT_TRUE(bare_toml.starts_with("name = \"bare\"\ncreated_at = \"") && bare_toml.ends_with(tail))
      << bare_toml;
}

// server.discoverRepositories registers every repository directory again, read-write, and counts
// each registration.
TEST_F(ManagementE2eTest, DiscoverRegistersEveryRepositoryAgain) {
  const fs::path base = server_->base();
  const fs::path team_db = base / "Team Repo" / "db.quarvel";
  make_repository(team_db);
  // This holds a real database, yet it is missing from the expected listing: a directory whose
  // name starts with a dot is passed over. The next two entries are a directory without a database
  // and a plain file, which are not registered either.
  make_repository(base / ".hidden" / "db.quarvel");
  fs::create_directories(base / "plain_dir");
  std::ofstream(base / "file.txt") << "x\n";

  // The count is 2 for core and team_repo although both are registered before the call. It counts
  // registrations made, not new names.
  const std::string discovered =
      ok(R"({"newly_registered":2,"repositories":[)" + entry("core", core_db_, true) + "," +
         entry("team_repo", team_db, true) + "]}");
  // The read-only registration comes first so that discovery has something to change: the same
  // createUser call is refused before it and succeeds after it. The second pass sends "[]" as
  // parameters and must give the same answer as "{}".
  run_steps({
      {"register one read-only", "server.registerRepository",
       dump_json(Json{{"path", team_db.string()}, {"name", "team_repo"}, {"read_write", false}}),
       ok(R"({"name":"team_repo","path":)" + quoted(team_db.string()) + R"(,"read_write":false})")},
      {"its writes are refused", "repo.createUser", R"({"repo":"team_repo","login":"a","capabilities":"v"})",
       read_only_error},
      {"discover", "server.discoverRepositories", "{}", discovered},
      {"now writable", "repo.createUser", R"({"repo":"team_repo","login":"a","capabilities":"v"})",
       ok(R"({"capabilities":"v","login":"a"})")},
      {"a second pass counts the same repositories again", "server.discoverRepositories", "[]", discovered},
  });
}

}  // namespace
}  // namespace zq::server::testing
