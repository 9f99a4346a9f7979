/*
 * Exercises branch creation, listing, lookup and closing on a repository created afresh in a
 * temporary directory, and checks the outcome by reading check-ins back. The fixture commits two
 * check-ins on trunk with different files, so a parent hash or the content of "a" tells which
 * source a new branch started from. Where several sources or failures share the same checks,
 * unexecuted builders are held in a table and run in a loop. Error texts are compared word for
 * word, so rewording a message breaks these tests.
 */
#include "zelk_quarvel/repo/builders/branches.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/builders/tags.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {
namespace {

class BranchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<Repository>> created = Repository::init(dir_ / "db.quarvel");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null repo_
    // or an empty hash.
    ASSERT_TRUE(created);
    repo_ = *created;
    Result<std::string> t1 =
        repo_->commit().message("one").author("alice").initial().file("a", "1").file("dir/b", "2").execute();
    ASSERT_TRUE(t1);
    t1_ = *t1;
    // Names no branch, yet the tests expect this check-in to be the trunk tip, so it follows its
    // parent's branch. It lists only "a", which drops "dir/b" and gives t1 and t2 different file
    // sets as well as different contents.
    Result<std::string> t2 =
        repo_->commit().message("two").author("alice").parent(t1_).file("a", "1'").execute();
    ASSERT_TRUE(t2);
    t2_ = *t2;
  }

  // Maps each file name of a check-in to its content, so comparing two maps compares whole trees.
  // A failed listing is recorded as a test failure and yields an empty map; a listed file must be
  // readable, because the read result is dereferenced unchecked.
  std::map<std::string, std::string> files_of(const std::string& checkin) {
    std::map<std::string, std::string> files;
    Result<std::vector<FileInfo>> listed = repo_->list_files_internal(checkin);
    EXPECT_TRUE(listed) << listed.error().display();
    if (!listed) return files;
    for (const FileInfo& file : *listed) files[file.name] = *repo_->read_file_internal(checkin, file.name);
    return files;
  }

  // Puts the error text in place of the hash when the lookup fails, so a mismatch shows the reason
  // instead of ending the test.
  std::string tip_of(std::string_view branch) {
    Result<CheckIn> tip = repo_->branch_tip_internal(branch);
    return tip ? tip->hash : tip.error().display();
  }

  // Counts check-ins straight from the event table, so a test can compare the number before and
  // after a call that must write nothing.
  int checkins() {
    return std::stoi(testing::query_value(repo_->db(), "SELECT COUNT(*) FROM event WHERE type = 'ci'"));
  }

  testing::TempDir dir_;
  std::shared_ptr<Repository> repo_;
  std::string t1_, t2_;
};

TEST_F(BranchesTest, CreatingFromTrunkCopiesItsTip) {
  Result<std::string> dev = repo_->branches().create("dev").from_branch("trunk").author("bob").execute();
  ASSERT_TRUE(dev) << dev.error().display();

  // Creating a branch writes a check-in of its own: execute() returns its hash, and the source tip
  // becomes its only parent.
  Result<CheckIn> first = repo_->get_checkin_internal(*dev);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, "Create new branch named \"dev\"");
  EXPECT_EQ(first->author, "bob");
  EXPECT_EQ(first->parents, std::vector<std::string>{t2_});
  EXPECT_EQ(files_of(*dev), files_of(t2_));
  EXPECT_EQ(tip_of("dev"), *dev);
  EXPECT_EQ(tip_of("trunk"), t2_) << "the trunk tip does not move";
}

TEST_F(BranchesTest, EachSourceStartsWhereItNames) {
  // The tag sits on t1 while trunk is at t2, so a branch from the tag must see "1" in "a" and one
  // from trunk "1'".
  ASSERT_TRUE(repo_->tags().create("release").at_commit(t1_).author("alice").execute());
  struct Row {
    const char* name;
    BranchBuilder builder;
    std::string parent;  // as the source gave it
    std::string content_of_a;
  };
  Row rows[] = {
      {"from trunk", repo_->branches().create("b1").from_branch("trunk"), t2_, "1'"},
      {"from a tag", repo_->branches().create("b2").from_tag("release"), t1_, "1"},
      {"from a full hash", repo_->branches().create("b3").from_commit(t1_), t1_, "1"},
      {"from an abbreviated hash", repo_->branches().create("b4").from_commit(t1_.substr(0, 10)),
       t1_.substr(0, 10), "1"},
      {"from another branch", repo_->branches().create("b5").from_branch("b2"), "", "1"},
      {"last source wins", repo_->branches().create("b6").from_tag("release").from_branch("trunk"), t2_,
       "1'"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The tip of b2 exists only once the second row has run, so the row for b5 leaves its parent
    // empty and gets it here. The b2 row must therefore stay ahead of the b5 row.
    if (row.parent.empty()) row.parent = tip_of("b2");
    Result<std::string> created = std::move(row.builder).author("bob").execute();
    ASSERT_TRUE(created) << created.error().display();
    Result<CheckIn> first = repo_->get_checkin_internal(*created);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parents, std::vector<std::string>{row.parent});
    EXPECT_EQ(files_of(*created)["a"], row.content_of_a);
  }
}

TEST_F(BranchesTest, RefusesBeforeWriting) {
  struct Row {
    const char* name;
    BranchBuilder builder;
    std::string error;
  };
  const std::string no_rows = "Database error: Query returned no rows";
  // The first row lacks both author and source and expects the author error, which fixes the order
  // of the two checks. The later rows break one thing at a time.
  Row rows[] = {
      {"neither author nor source", repo_->branches().create("x"),
       "Invalid artifact format: branch author is required"},
      {"no author", repo_->branches().create("x").from_branch("trunk"),
       "Invalid artifact format: branch author is required"},
      {"no source", repo_->branches().create("x").author("bob"),
       "Invalid artifact format: branch source is required (use from_branch, from_tag, or from_commit)"},
      {"unknown branch", repo_->branches().create("x").from_branch("nosuch").author("bob"), no_rows},
      {"unknown tag", repo_->branches().create("x").from_tag("nosuch").author("bob"), no_rows},
      {"unknown commit", repo_->branches().create("x").from_commit("ffff").author("bob"),
       "Artifact not found: ffff"},
      {"name with a space", repo_->branches().create("my branch").from_branch("trunk").author("bob"),
       "Invalid artifact format: branch name must not contain white space or control characters"},
      {"empty name", repo_->branches().create("").from_branch("trunk").author("bob"),
       "Invalid artifact format: branch name must not be empty"},
  };
  const int before = checkins();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::string> created = row.builder.execute();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().display(), row.error);
  }
  // An error alone would not show that nothing was stored, so both the check-in count and the
  // branch list must be as they were.
  EXPECT_EQ(checkins(), before);
  EXPECT_EQ(*repo_->branches().list(), (std::vector<std::string>{"trunk"}));
}

TEST_F(BranchesTest, CreatingAnExistingNameMovesItsTip) {
  Result<std::string> first = repo_->branches().create("dev").from_commit(t1_).author("bob").execute();
  ASSERT_TRUE(first);
  // Reusing a name is not an error. The second check-in hangs off trunk's tip t2, not off the
  // first "dev" check-in, and the name then leads to the newer one.
  Result<std::string> again = repo_->branches().create("dev").from_branch("trunk").author("bob").execute();
  ASSERT_TRUE(again);
  EXPECT_EQ(tip_of("dev"), *again);
  EXPECT_EQ(repo_->get_checkin_internal(*again)->parents, std::vector<std::string>{t2_});
}

TEST_F(BranchesTest, ListsNamesAndKeepsADeletedBranch) {
  ASSERT_TRUE(repo_->branches().create("dev").from_branch("trunk").author("bob").execute());
  ASSERT_TRUE(repo_->tags().create("release").at_branch("trunk").author("bob").execute());
  ASSERT_TRUE(repo_->branches().create("Zeta").from_branch("trunk").author("bob").execute());
  // The tag "release" is listed among the branches. The order is by byte value, so the capital in
  // "Zeta" sorts before the lower-case names.
  EXPECT_EQ(*repo_->branches().list(), (std::vector<std::string>{"Zeta", "dev", "release", "trunk"}));

  // Read before closing, so the checks below can show that the tip stayed on the same check-in.
  const std::string dev_tip = tip_of("dev");
  ASSERT_TRUE(repo_->db().delete_branch("dev"));
  // Closing only marks the tip; the branch is still listed, found and at the same tip.
  EXPECT_EQ(
      testing::query(repo_->db(),
                     "SELECT x.tagtype, x.value, x.srcid = x.rid, x.origid = x.rid, b.uuid FROM tagxref x "
                     "JOIN tag t ON t.tagid = x.tagid JOIN blob b ON b.rid = x.rid "
                     "WHERE t.tagname = 'closed'",
                     5),
      (testing::Rows{{"2", "NULL", "1", "1", dev_tip}}));
  EXPECT_EQ(*repo_->branches().list(), (std::vector<std::string>{"Zeta", "dev", "release", "trunk"}));
  Result<BranchRef> dev = repo_->branches().get("dev");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->name(), "dev");
  EXPECT_EQ(tip_of("dev"), dev_tip);
}

TEST_F(BranchesTest, UnknownBranchIsNotFoundAndCannotBeDeleted) {
  Result<BranchRef> missing = repo_->branches().get("nosuch");
  ASSERT_FALSE(missing);
  // Tests the kind of error rather than its text, which is how a caller can tell an unknown branch
  // from other failures.
  EXPECT_TRUE(missing.error().is_no_rows());
  Status deleted = repo_->db().delete_branch("nosuch");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().display(), "Database error: Query returned no rows");
  // The refused delete must not leave a "closed" row behind in the tag table.
  EXPECT_EQ(testing::count_rows(repo_->db(), "tag WHERE tagname = 'closed'"), 0);
}

}  // namespace
}  // namespace zq
