// Tests of the file-system builders: edits applied in order to the tip's tree and written as one
// check-in, concurrent edits that must not fork a branch, file search, and single-file metadata.
#include "zelk_quarvel/repo/builders/fs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/builders/files.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {
namespace {

using Tree = std::map<std::string, std::string>;

// The names overlap on purpose: "docs" is a file as well as a directory prefix, "docs2/c.md"
// begins with "docs" but lies outside that directory, and "m/a" with "m/m/a" lets a move land on a
// path it also has to move. Several tables below spell out paths of this tree, so a changed entry
// has to be followed there too.
const Tree base_tree = {
    {"README.md", "readme"}, {"docs", "docs-file"}, {"docs/a.md", "a"}, {"docs/sub/b.md", "b"},
    {"docs2/c.md", "c"},     {"src/a", "sa"},       {"src/b/c", "sbc"}, {"x.tmp", "t1"},
    {"d/y.tmp", "t2"},       {"m/a", "outer"},      {"m/m/a", "inner"},
};

class FsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so a test never runs with a null repo_.
  void SetUp() override {
    Result<std::shared_ptr<Repository>> created = Repository::init(dir_ / "db.quarvel");
    ASSERT_TRUE(created) << created.error().debug();
    repo_ = *created;
  }

  // A first check-in on trunk holding `tree`.
  std::string seed(const Tree& tree) {
    // The whole tree goes into one builder and one execute, so the seed is a single check-in
    // without a parent for later edits to build on.
    CommitBuilder commit = repo_->commit().message("seed").author("test").initial();
    for (const auto& [path, content] : tree) commit.file(path, content);
    Result<std::string> hash = commit.execute();
    EXPECT_TRUE(hash) << hash.error().debug();
    // ASSERT macros need a function returning void, so a failed seed is recorded by EXPECT and the
    // caller goes on with an empty hash.
    return hash ? *hash : std::string();
  }

  // Every file of a check-in with its content.
  Tree tree_of(std::string_view hash) {
    Tree tree;
    Result<std::vector<FileInfo>> files = repo_->list_files_internal(hash);
    if (!files) {
      // The failure is recorded but does not stop the test; the caller then compares against an
      // empty tree.
      ADD_FAILURE() << files.error().debug();
      return tree;
    }
    for (const FileInfo& file : *files) {
      Result<std::string> content = repo_->read_file_internal(hash, file.name);
      EXPECT_TRUE(content) << content.error().debug();
      // A file that cannot be read is left out of the map, so a tree comparison in the caller
      // fails as well as the expectation above.
      if (content) tree[file.name] = *content;
    }
    return tree;
  }

  // Gives the hash of the branch's current tip, read anew on each call; when the lookup fails the
  // test is marked failed and the result is an empty string.
  std::string tip(std::string_view branch = "trunk") {
    Result<CheckIn> checkin = repo_->branch_tip_internal(branch);
    EXPECT_TRUE(checkin) << checkin.error().debug();
    return checkin ? checkin->hash : std::string();
  }

  // Comparing this count before and after a call shows whether a refused or failed edit left an
  // event behind.
  int events() { return testing::count_rows(repo_->db(), "event"); }

  // Members are destroyed in reverse order, so repo_ is released before the directory object it
  // was created in.
  testing::TempDir dir_;
  std::shared_ptr<Repository> repo_;
};

TEST_F(FsTest, RequiresMessageThenAuthorBeforeReadingAnything) {
  // An empty repository: the argument checks come before the trunk lookup that would fail here.
  struct Row {
    const char* name;
    std::function<void(FsBuilder&)> set;
    const char* display;
  };
  // "neither" and "author only" expect the same text, which fixes the order of the checks: a
  // missing message is reported first, and a missing author only once there is a message.
  const Row rows[] = {
      {"neither", [](FsBuilder&) {}, "Invalid artifact format: commit message required for fs operations"},
      {"author only", [](FsBuilder& b) { b.author("rpc"); },
       "Invalid artifact format: commit message required for fs operations"},
      {"message only", [](FsBuilder& b) { b.message("m"); },
       "Invalid artifact format: author required for fs operations"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FsBuilder builder = repo_->fs();
    // A queued write makes this a real edit, so the refusal can only come from the missing message
    // or author.
    builder.write("a", "1");
    row.set(builder);
    Result<std::string> hash = builder.execute();
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().display(), row.display);
  }
  EXPECT_EQ(events(), 0);
}

// Nothing is seeded, so trunk has no tip. Edit, find and stat each have to pass the failed lookup
// on as an error rather than treat it as an empty tree.
TEST_F(FsTest, TrunkLookupFailsOnAnEmptyRepository) {
  Result<std::string> edit = repo_->fs().message("m").author("rpc").write("a", "1").execute();
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().display(), "Database error: Query returned no rows");
  Result<FindResult> found = repo_->find().execute();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().display(), "Database error: Query returned no rows");
  // Here stat is an error; on a trunk that exists, a path that is not there gives a success
  // holding an empty optional instead.
  Result<std::optional<FsEntry>> stat = repo_->fs_ops().stat("a");
  ASSERT_FALSE(stat);
  EXPECT_EQ(stat.error().display(), "Database error: Query returned no rows");
}

TEST_F(FsTest, AppliesOperationsInOrderToTheTipTree) {
  // The expected tree is base_tree without `removed`, then with `set` laid over it. A path may
  // stand in both: "delete_dir then write inside it" drops three docs paths and gets docs/a.md
  // back with new content, so only two of them are listed as removed.
  struct Row {
    const char* name;
    std::function<void(FsBuilder&)> ops;
    std::vector<std::string> removed;  // paths of the base tree that are gone
    Tree set;                          // paths added or changed
  };
  const std::vector<std::string> everything = [] {
    std::vector<std::string> paths;
    for (const auto& [path, content] : base_tree) paths.push_back(path);
    return paths;
  }();
  // The prefix is joined as it stands and must end in a slash: "archive/" and "docs/a.md" give
  // "archive/docs/a.md".
  auto under = [](std::string_view prefix) {
    Tree moved;
    for (const auto& [path, content] : base_tree) moved[std::string(prefix) + path] = content;
    return moved;
  };
  // A trailing slash on the source makes a move or copy act on a directory, and then the file
  // named like it goes along. Sources are those present before the operation: moving "m/" to
  // "m/m/" turns m/a into m/m/a ("outer") and the old m/m/a into m/m/m/a ("inner"), whereas going
  // file by file in place would overwrite "inner" before it was moved. Moving "docs/" to "/"
  // leaves the file "docs" where it is, since nothing of its name remains below the root. Missing
  // sources and malformed globs change nothing, yet the edit succeeds.
  const std::vector<Row> rows = {
      {"write replaces an existing file",
       [](FsBuilder& b) { b.write("README.md", "new"); },
       {},
       {{"README.md", "new"}}},
      {"write adds a file", [](FsBuilder& b) { b.write("new/file", ""); }, {}, {{"new/file", ""}}},
      {"no operations", [](FsBuilder&) {}, {}, {}},
      {"delete of a missing path", [](FsBuilder& b) { b.delete_file("nowhere"); }, {}, {}},
      {"delete_file of one file", [](FsBuilder& b) { b.delete_file("docs"); }, {"docs"}, {}},
      {"delete_dir removes the directory and the file named like it",
       [](FsBuilder& b) { b.delete_dir("docs"); },
       {"docs", "docs/a.md", "docs/sub/b.md"},
       {}},
      {"delete_dir strips trailing slashes",
       [](FsBuilder& b) { b.delete_dir("docs///"); },
       {"docs", "docs/a.md", "docs/sub/b.md"},
       {}},
      {"delete_file of a path ending in a slash",
       [](FsBuilder& b) { b.delete_file("docs/"); },
       {"docs", "docs/a.md", "docs/sub/b.md"},
       {}},
      {"delete_dir of the root removes every file", [](FsBuilder& b) { b.delete_dir("/"); }, everything, {}},
      {"delete with a glob crosses directories",
       [](FsBuilder& b) { b.delete_file("glob:*.tmp"); },
       {"x.tmp", "d/y.tmp"},
       {}},
      {"delete with a recursive glob",
       [](FsBuilder& b) { b.delete_file("glob:**/*.md"); },
       {"README.md", "docs/a.md", "docs/sub/b.md", "docs2/c.md"},
       {}},
      {"delete with a malformed glob does nothing", [](FsBuilder& b) { b.delete_file("glob:[abc"); }, {}, {}},
      {"delete_dir does not read a glob", [](FsBuilder& b) { b.delete_dir("glob:*.tmp"); }, {}, {}},
      {"move of a directory",
       [](FsBuilder& b) { b.move_file("src/", "dst/"); },
       {"src/a", "src/b/c"},
       {{"dst/a", "sa"}, {"dst/b/c", "sbc"}}},
      {"move of a directory takes the file named like it",
       [](FsBuilder& b) { b.move_file("docs/", "notes"); },
       {"docs", "docs/a.md", "docs/sub/b.md"},
       {{"notes", "docs-file"}, {"notes/a.md", "a"}, {"notes/sub/b.md", "b"}}},
      {"move without a trailing slash moves one file",
       [](FsBuilder& b) { b.move_file("docs", "notes"); },
       {"docs"},
       {{"notes", "docs-file"}}},
      {"move of a missing file", [](FsBuilder& b) { b.move_file("src", "dst"); }, {}, {}},
      {"move onto an existing file replaces it",
       [](FsBuilder& b) { b.move_file("README.md", "docs/a.md"); },
       {"README.md"},
       {{"docs/a.md", "readme"}}},
      {"move of a directory into itself loses nothing",
       [](FsBuilder& b) { b.move_file("m/", "m/m/"); },
       {"m/a"},
       {{"m/m/a", "outer"}, {"m/m/m/a", "inner"}}},
      {"copy of a file", [](FsBuilder& b) { b.copy_file("README.md", "r2.md"); }, {}, {{"r2.md", "readme"}}},
      {"copy of a missing file", [](FsBuilder& b) { b.copy_file("nope", "r2.md"); }, {}, {}},
      {"copy of a directory into itself copies only what was there",
       [](FsBuilder& b) { b.copy_file("docs/", "docs/sub/"); },
       {},
       {{"docs/sub", "docs-file"}, {"docs/sub/a.md", "a"}, {"docs/sub/sub/b.md", "b"}}},
      {"write, move, delete apply in order",
       [](FsBuilder& b) { b.write("a", "fresh").move_file("a", "b").delete_file("a"); },
       {},
       {{"b", "fresh"}}},
      {"delete_dir then write inside it",
       [](FsBuilder& b) { b.delete_dir("docs").write("docs/a.md", "again"); },
       {"docs", "docs/sub/b.md"},
       {{"docs/a.md", "again"}}},
      {"copy then edit leaves the source alone",
       [](FsBuilder& b) { b.copy_file("src/", "lib/").write("lib/a", "changed"); },
       {},
       {{"lib/a", "changed"}, {"lib/b/c", "sbc"}}},
      {"move of the root puts every file below the destination",
       [](FsBuilder& b) { b.move_file("/", "archive/"); }, everything, under("archive/")},
      {"copy of the root", [](FsBuilder& b) { b.copy_file("//", "backup"); }, {}, under("backup/")},
      {"move to the root lifts the files below the source",
       [](FsBuilder& b) { b.move_file("docs/", "/"); },
       {"docs/a.md", "docs/sub/b.md"},
       {{"a.md", "a"}, {"sub/b.md", "b"}}},
      {"move of the root to itself", [](FsBuilder& b) { b.move_file("/", "/"); }, {}, {}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // A fresh repository per row, so no row sees another's check-ins.
    Result<std::shared_ptr<Repository>> fresh = Repository::init(dir_ / ("row" + std::to_string(i)));
    ASSERT_TRUE(fresh);
    // The helpers go through repo_, so replacing it points seed, tree_of and tip at this row's
    // repository.
    repo_ = *fresh;
    const std::string base = seed(base_tree);
    FsBuilder builder = repo_->fs();
    // Message and author are set first because they are required even for the row that queues no
    // operations.
    builder.message("edit").author("rpc");
    row.ops(builder);
    Result<std::string> hash = builder.execute();
    ASSERT_TRUE(hash) << hash.error().debug();

    Tree expected = base_tree;
    // Insisting that each path was there catches a misspelt entry in the table, which would
    // otherwise be erased without effect.
    for (const std::string& path : row.removed) ASSERT_EQ(expected.erase(path), 1u) << path;
    for (const auto& [path, content] : row.set) expected[path] = content;
    // Whole trees are compared, so a file the operations should not have touched is checked as
    // well.
    EXPECT_EQ(tree_of(*hash), expected);
    EXPECT_EQ(tip(), *hash);

    Result<CheckIn> checkin = repo_->get_checkin_internal(*hash);
    ASSERT_TRUE(checkin);
    // The only parent is the seed, so several chained operations make one check-in rather than one
    // each. The "no operations" row gets a new check-in too, with an unchanged tree.
    EXPECT_EQ(checkin->parents, std::vector<std::string>{base});
    EXPECT_EQ(checkin->message, "edit");
    EXPECT_EQ(checkin->author, "rpc");
  }
}

// The branch tip is resolved when on_branch is called, not in execute, and the test puts another
// check-in between the two calls to tell them apart.
TEST_F(FsTest, EditsABranchFromTheTipTakenAtOnBranch) {
  const std::string trunk = seed({{"a", "1"}});
  Result<std::string> dev =
      repo_->commit().message("m").author("t").parent(trunk).branch("dev").file("a", "2").execute();
  ASSERT_TRUE(dev);

  // An unknown branch is reported by this call already, which is why it returns a Result around
  // the builder instead of the builder itself.
  Result<FsBuilder> builder = repo_->fs().on_branch("dev");
  ASSERT_TRUE(builder) << builder.error().debug();
  // A check-in that lands after on_branch does not change the parent of the edit.
  Result<std::string> later =
      repo_->commit().message("m").author("t").parent(*dev).branch("dev").file("a", "3").execute();
  ASSERT_TRUE(later);
  Result<std::string> hash = std::move(*builder).message("edit").author("rpc").write("b", "x").execute();
  ASSERT_TRUE(hash) << hash.error().debug();

  EXPECT_EQ(repo_->get_checkin_internal(*hash)->parents, std::vector<std::string>{*dev});
  // "a" is "2", as in *dev; a tree taken from `later` would have "3".
  EXPECT_EQ(tree_of(*hash), (Tree{{"a", "2"}, {"b", "x"}}));
  // The edit and `later` are both children of *dev; the edit was written last and is the one
  // reported as the tip.
  EXPECT_EQ(tip("dev"), *hash);
  EXPECT_EQ(tip("trunk"), trunk);
  // The edit never names a branch for its check-in, so "dev" must have come from the tip it was
  // built on.
  Result<std::string> branch = repo_->db().get_checkin_branch(repo_->get_checkin_internal(*hash)->rid);
  ASSERT_TRUE(branch);
  EXPECT_EQ(*branch, "dev");

  Result<FsBuilder> unknown = repo_->fs().on_branch("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Database error: Query returned no rows");
  // The failed lookup released the edit lock: another edit goes through.
  EXPECT_TRUE(repo_->fs().message("m").author("rpc").execute());
}

// Each writer adds a file of its own. If two edits took the same tip as parent, the final tree
// would lack one of their files, so comparing the tip's tree with all the names at the end detects
// a fork.
TEST_F(FsTest, ConcurrentEditsBuildOnEachOther) {
  const std::string trunk = seed({{"a", "1"}});
  // dev starts with the same single file as trunk, so one expected tree serves both rounds.
  ASSERT_TRUE(repo_->commit().message("m").author("t").parent(trunk).branch("dev").file("a", "1").execute());
  constexpr int writers = 8;
  for (const char* branch : {"trunk", "dev"}) {
    SCOPED_TRACE(branch);
    std::vector<std::thread> threads;
    // Slots start out as errors, so a thread that stored nothing counts as failed. The vector is
    // not resized while threads run and each writes only its own slot, so no lock is needed.
    std::vector<Result<std::string>> results(writers, ZelkQuarvelError::no_rows());
    for (int i = 0; i < writers; ++i) {
      // `i` is captured by value because the loop changes it while threads are running; the rest
      // is captured by reference and outlives the threads thanks to the joins below.
      threads.emplace_back([&, i] {
        FsBuilder builder = repo_->fs();
        // Trunk edits take the tip inside execute; branch edits take it in on_branch.
        if (std::string_view(branch) != "trunk") {
          if (Status found = builder.on_branch(branch); !found) {
            results[i] = found.error();
            return;
          }
        }
        results[i] = builder.message("w").author("rpc").write("w" + std::to_string(i), "x").execute();
      });
    }
    // Joining comes before the results are read, and before any ASSERT could leave the scope the
    // threads refer to.
    for (std::thread& t : threads) t.join();
    for (const Result<std::string>& r : results) ASSERT_TRUE(r) << r.error().debug();

    Tree expected = {{"a", "1"}};
    for (int i = 0; i < writers; ++i) expected["w" + std::to_string(i)] = "x";
    EXPECT_EQ(tree_of(tip(branch)), expected);
  }
}

// Edits in a row on one handle start from the tree the previous edit wrote; what they write must be
// what edits starting from a fresh read would write: the same trees, and links naming the records of
// the contents the manifests list. Check-ins by other writers and edits of other branches come in
// between.
TEST_F(FsTest, EditsInARowWriteWhatAFreshReadWould) {
  seed(base_tree);
  // A commit holds just the files given to it, so dev's tree is {"d"} and shares nothing with
  // trunk's.
  ASSERT_TRUE(repo_->commit().message("m").author("t").parent(tip()).branch("dev").file("d", "1").execute());
  struct Step {
    const char* name;
    std::function<Result<std::string>()> run;
    const char* branch;
    Tree expected;
  };
  // Returns a callable and edits nothing yet; the builder is created when the step runs, and so
  // starts from the tip of that moment.
  auto edit = [this](std::function<void(FsBuilder&)> ops) {
    return [this, ops] {
      FsBuilder builder = repo_->fs();
      ops(builder);
      return builder.message("m").author("rpc").execute();
    };
  };
  // Running model of trunk. on_trunk changes it and returns a copy, and the entries of a braced
  // list are evaluated left to right, so each step's expected tree includes the changes of the
  // trunk steps above it.
  Tree trunk = base_tree;
  auto on_trunk = [&](std::function<void(Tree&)> change) {
    change(trunk);
    return trunk;
  };
  // The order matters, as every step runs on the same handle. By the second step README.md holds
  // "new", but "readme" is still stored from the seed, so x.tmp reuses a stored content. The other
  // writer then replaces the tree with {"only"}; "two" is added to that, and after the dev edit
  // the last step must end at {"two", "three"}. A tree remembered from before that writer, or from
  // dev, would show up as extra or missing files.
  const std::vector<Step> steps = {
      {"write and copy",
       edit([](FsBuilder& b) { b.write("README.md", "new").copy_file("src/a", "src/a2"); }),
       "trunk",
       on_trunk([](Tree& t) {
         t["README.md"] = "new";
         t["src/a2"] = "sa";
       })},
      {"a content that is stored already, and a new one",
       edit([](FsBuilder& b) { b.write("x.tmp", "readme").write("e", "fresh"); }),
       "trunk",
       on_trunk([](Tree& t) {
         t["x.tmp"] = "readme";
         t["e"] = "fresh";
       })},
      {"move of a written file",
       edit([](FsBuilder& b) { b.move_file("e", "f/e"); }),
       "trunk",
       on_trunk([](Tree& t) {
         t.erase("e");
         t["f/e"] = "fresh";
       })},
      {"another writer moves the tip",
       [this] { return repo_->commit().message("m").author("t").parent(tip()).file("only", "one").execute(); },
       "trunk",
       on_trunk([](Tree& t) { t = {{"only", "one"}}; })},
      {"edit on top of it", edit([](FsBuilder& b) { b.write("two", "2"); }), "trunk",
       on_trunk([](Tree& t) { t["two"] = "2"; })},
      {"edit of another branch",
       [this] {
         Result<FsBuilder> builder = repo_->fs().on_branch("dev");
         if (!builder) return Result<std::string>(builder.error());
         return std::move(*builder).message("m").author("rpc").write("d", "2").execute();
       },
       "dev",
       Tree{{"d", "2"}}},
      {"trunk again", edit([](FsBuilder& b) { b.write("three", "3").delete_file("only"); }), "trunk",
       on_trunk([](Tree& t) {
         t["three"] = "3";
         t.erase("only");
       })},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Result<std::string> hash = step.run();
    // Stops at the first failed step, since later expectations build on it.
    ASSERT_TRUE(hash) << hash.error().debug();
    EXPECT_EQ(tip(step.branch), *hash);
    EXPECT_EQ(tree_of(*hash), step.expected);

    Result<std::vector<FileInfo>> listed = repo_->list_files_internal(*hash);
    ASSERT_TRUE(listed);
    testing::Rows named;
    // The listing comes from the check-in and serves as the reference for the link rows. No
    // sorting is done here, so the listing has to be in name order already to match the ORDER BY
    // below.
    for (const FileInfo& file : *listed) named.push_back({file.name, file.hash});
    const testing::Rows linked = testing::query(
        repo_->db(),
        "SELECT filename.name, blob.uuid FROM mlink JOIN filename USING(fnid) JOIN blob ON blob.rid = mlink.fid"
        " WHERE mlink.mid = (SELECT rid FROM blob WHERE uuid = '" + *hash + "') ORDER BY filename.name",
        2);
    // Every listed file needs exactly one link row, unchanged files included, and its record must
    // have the hash the listing gives. A link to a stale record or a row for a deleted file breaks
    // the equality.
    EXPECT_EQ(linked, named);
  }
}

// A check-in whose manifest does not read back (a file name that is not UTF-8) is not kept for the
// next edit: that edit reads it, as a fresh handle would, and fails the same way.
TEST_F(FsTest, AnEditOnACheckInThatDoesNotReadBackFailsAsOnAFreshHandle) {
  seed({{"a", "1"}});
  // Writing the odd name succeeds; it is the next edit, which needs this check-in's tree, that
  // fails.
  Result<std::string> odd = repo_->fs().message("m").author("rpc").write("bad\xff", "x").execute();
  ASSERT_TRUE(odd) << odd.error().debug();
  Result<std::shared_ptr<Repository>> fresh = Repository::open_rw(dir_ / "db.quarvel");
  ASSERT_TRUE(fresh) << fresh.error().debug();
  // The fresh handle has made no edits, so its error is what a plain read of the tip gives. It
  // must fail without writing, or the edit on repo_ below would start from another tip.
  Result<std::string> on_fresh = (*fresh)->fs().message("m").author("rpc").write("b", "2").execute();
  Result<std::string> on_same = repo_->fs().message("m").author("rpc").write("b", "2").execute();
  ASSERT_FALSE(on_fresh);
  ASSERT_FALSE(on_same);
  EXPECT_EQ(on_same.error().display(), on_fresh.error().display());
}

TEST_F(FsTest, FailedEditLeavesTheRepositoryUnchanged) {
  seed({{"a", "1"}, {"b", "2"}});
  // Fail each statement of the edit in turn: reading the tree and writing the check-in. An attempt
  // either writes the whole edit or nothing at all.
  int failures = 0;
  for (int n = 1; n <= 60; ++n) {
    SCOPED_TRACE(n);
    // Taken anew each round, because a round whose edit succeeds moves the tip for those after it.
    const std::string before = tip();
    const int events_before = events();
    repo_->db().fail_statement_for_testing(n);
    Result<std::string> hash =
        repo_->fs().message("m").author("rpc").write("c", "3").delete_file("a").execute();
    // Reset before the checks, whose own statements could otherwise be the ones to fail.
    repo_->db().fail_statement_for_testing(0);
    if (hash) {
      EXPECT_EQ(tip(), *hash);
      // This holds for repeated successes as well: on a tip that already is {"b", "c"}, writing
      // "c" gives the same content and deleting the missing "a" does nothing.
      EXPECT_EQ(tree_of(*hash), (Tree{{"b", "2"}, {"c", "3"}}));
      continue;
    }
    ++failures;
    EXPECT_EQ(tip(), before);
    // The event count is compared along with the tip, so an event left by a half-written check-in
    // is noticed even if the tip did not move.
    EXPECT_EQ(events(), events_before);
  }
  // Without a lower bound the test would pass even if no failure was ever injected.
  EXPECT_GT(failures, 15);
}

TEST_F(FsTest, FindFiltersByPatternDirectoryAndDepth) {
  seed(base_tree);
  struct Row {
    const char* name;
    std::vector<std::string> patterns;
    std::optional<std::string> dir;
    std::optional<uint64_t> depth;
    std::vector<std::string> paths;
  };
  // Byte order, which is also the order find must return: capitals come before lower case, and '/'
  // sorts before '2', so docs/sub/b.md precedes docs2/c.md.
  const std::vector<std::string> all = {"README.md",     "d/y.tmp",    "docs", "docs/a.md",
                                        "docs/sub/b.md", "docs2/c.md", "m/a",  "m/m/a",
                                        "src/a",         "src/b/c",    "x.tmp"};
  // Without a directory, or with "/", depth counts the slashes in the path, so depth 0 keeps
  // README.md. Within "docs", docs/a.md is at depth 1 and docs/sub/b.md at 2, so depth 0 finds
  // nothing. Unlike delete_dir, a directory filter leaves out the file named like the directory.
  // Malformed patterns are dropped, and if none remain the search is unfiltered: "[abc" alone
  // returns every file.
  const std::vector<Row> rows = {
      {"no pattern", {}, {}, {}, all},
      {"star crosses directories",
       {"*.md"},
       {},
       {},
       {"README.md", "docs/a.md", "docs/sub/b.md", "docs2/c.md"}},
      {"only a malformed pattern", {"[abc"}, {}, {}, all},
      {"malformed patterns are dropped", {"***", "*.tmp"}, {}, {}, {"d/y.tmp", "x.tmp"}},
      {"any pattern may match", {"**/b.md", "README.md"}, {}, {}, {"README.md", "docs/sub/b.md"}},
      {"directory", {}, "docs", {}, {"docs/a.md", "docs/sub/b.md"}},
      {"directory with trailing slashes", {}, "docs//", {}, {"docs/a.md", "docs/sub/b.md"}},
      {"root directory", {}, "/", {}, all},
      {"directory and depth 1", {}, "docs", 1, {"docs/a.md"}},
      {"directory and depth 0", {}, "docs", 0, {}},
      {"nested directory and depth 1", {}, "docs/sub", 1, {"docs/sub/b.md"}},
      {"depth 0 keeps the root files", {}, {}, 0, {"README.md", "docs", "x.tmp"}},
      {"root directory and depth 0", {}, "/", 0, {"README.md", "docs", "x.tmp"}},
      {"pattern within a directory", {"*a*"}, "m", {}, {"m/a", "m/m/a"}},
      {"pattern within a directory and depth", {"*a*"}, "m", 1, {"m/a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FindBuilder find = repo_->find();
    // Patterns add up over the calls, and a file is kept if one of them matches; directory and
    // depth narrow the result further.
    for (const std::string& p : row.patterns) find.pattern(p);
    if (row.dir) find.in_dir(*row.dir);
    if (row.depth) find.max_depth(*row.depth);
    Result<FindResult> found = find.execute();
    ASSERT_TRUE(found) << found.error().debug();
    std::vector<std::string> paths;
    for (const FsEntry& entry : found->files) paths.push_back(entry.path);
    // Order is part of the comparison, not just membership.
    EXPECT_EQ(paths, row.paths);
    EXPECT_EQ(found->count, row.paths.size());
  }
}

TEST_F(FsTest, FindReportsListedEntriesOfTheChosenBranch) {
  const std::string trunk = seed({{"README.md", "readme"}});
  // dev holds only dev.md, so the same "*.md" pattern must give a different file on each branch.
  ASSERT_TRUE(
      repo_->commit().message("m").author("t").parent(trunk).branch("dev").file("dev.md", "dev").execute());
  // The listed size is reported as stored, whatever the content's length.
  const std::string hash = sha3_256_hex("readme");
  testing::query(repo_->db(), "UPDATE blob SET size = 999 WHERE uuid = '" + hash + "'", 0);

  Result<FindResult> on_trunk = repo_->find().pattern("*.md").execute();
  ASSERT_TRUE(on_trunk);
  ASSERT_EQ(on_trunk->files.size(), 1u);
  const FsEntry& entry = on_trunk->files[0];
  EXPECT_EQ(entry.path, "README.md");
  EXPECT_EQ(entry.hash, hash);
  // 999 is the altered column value; "readme" itself is 6 bytes long.
  EXPECT_EQ(entry.size, std::optional<uint64_t>(999));
  EXPECT_EQ(entry.file_type, FileType::regular());

  // As with edits, the branch is resolved in on_branch, so an unknown name fails there and not in
  // execute.
  Result<FindBuilder> dev = repo_->find().pattern("*.md").on_branch("dev");
  ASSERT_TRUE(dev);
  Result<FindResult> on_dev = dev->execute();
  ASSERT_TRUE(on_dev);
  ASSERT_EQ(on_dev->count, 1u);
  EXPECT_EQ(on_dev->files[0].path, "dev.md");

  Result<FindBuilder> unknown = repo_->find().on_branch("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Database error: Query returned no rows");
}

TEST_F(FsTest, StatTellsLinksFromRegularFiles) {
  struct Row {
    const char* path;
    std::string content;
    FileType type;
  };
  // A link is content that is valid UTF-8 and begins with exactly "link " in lower case. The
  // target is the rest with white space trimmed at both ends, Unicode spaces included, and inner
  // spaces kept: "link \t ../t \r\n" gives "../t" and "link a b" gives "a b". The bare prefix is
  // still a link, with an empty target; anything else is a regular file.
  const std::vector<Row> rows = {
      {"link", "link ../target", FileType::symlink("../target")},
      {"spaced", "link \t ../t \r\n", FileType::symlink("../t")},
      {"inner space", "link a b", FileType::symlink("a b")},
      {"unicode space", "link \xc2\xa0x\xe3\x80\x80", FileType::symlink("x")},
      {"bare prefix", "link ", FileType::symlink("")},
      {"no space", "link", FileType::regular()},
      {"tab instead of space", "link\tx", FileType::regular()},
      {"capital", "Link x", FileType::regular()},
      {"not utf-8", "link \xff", FileType::regular()},
      {"leading space", " link x", FileType::regular()},
      {"plain", "hello", FileType::regular()},
      {"empty", "", FileType::regular()},
  };
  Tree tree;
  for (const Row& row : rows) tree[row.path] = row.content;
  const std::string trunk = seed(tree);
  ASSERT_TRUE(
      repo_->commit().message("m").author("t").parent(trunk).branch("dev").file("dev", "x").execute());
  // The size is the content's length, not the size stored with it.
  testing::query(repo_->db(), "UPDATE blob SET size = 999 WHERE uuid = '" + sha3_256_hex("hello") + "'", 0);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Result<std::optional<FsEntry>> stat = repo_->fs_ops().stat(row.path);
    ASSERT_TRUE(stat) << stat.error().debug();
    // A missing path is a success with an empty optional, so this has to be checked before the
    // double dereference below.
    ASSERT_TRUE(stat->has_value());
    const FsEntry& entry = **stat;
    EXPECT_EQ(entry.path, row.path);
    EXPECT_EQ(entry.hash, sha3_256_hex(row.content));
    EXPECT_EQ(entry.size, std::optional<uint64_t>(row.content.size()));
    EXPECT_EQ(entry.file_type, row.type);
  }

  // Missing paths: an exact match only, and only on trunk.
  for (const char* missing : {"nowhere", "/link", "lin", "dev"}) {
    SCOPED_TRACE(missing);
    Result<std::optional<FsEntry>> stat = repo_->fs_ops().stat(missing);
    ASSERT_TRUE(stat) << stat.error().debug();
    EXPECT_FALSE(stat->has_value());
  }
}

}  // namespace
}  // namespace zq
