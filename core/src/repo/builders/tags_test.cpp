/*
 * Exercises tags on a real repository in a temporary directory: creating, resolving, listing and
 * deleting them. The fixture commits two check-ins, and the tests chain a name, a source and an
 * author before execute does the work. What execute wrote is read back by two routes, the
 * repository's own lookups and plain SQL on its tables. The later tests cover refused input,
 * deletion by name and a database failure forced in the middle of a delete.
 */
#include "zelk_quarvel/repo/builders/tags.h"

#include <gtest/gtest.h>

#include <regex>

#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/artifact/content.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/builders/branches.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {
namespace {

class TagsTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp at once and GoogleTest then skips the test body, so the tests can
  // use repo_, t1_ and t2_ unchecked.
  void SetUp() override {
    Result<std::shared_ptr<Repository>> created = Repository::init(dir_ / "db.quarvel");
    ASSERT_TRUE(created);
    repo_ = *created;
    Result<std::string> t1 =
        repo_->commit().message("one").author("alice").initial().file("a", "1").execute();
    ASSERT_TRUE(t1);
    t1_ = *t1;
    // With t1_ as parent this becomes the tip of trunk, which is why at_branch("trunk") is
    // expected to resolve to t2_ below.
    Result<std::string> t2 =
        repo_->commit().message("two").author("alice").parent(t1_).file("a", "2").execute();
    ASSERT_TRUE(t2);
    t2_ = *t2;
  }

  // Goes from hash to row id to content. A failed step returns its error text, so the caller's
  // comparison fails with the cause shown.
  std::string artifact_text(const std::string& hash) {
    Result<std::int64_t> rid = repo_->db().get_rid_by_hash(hash);
    if (!rid) return rid.error().display();
    Result<std::string> content = get_artifact_content(repo_->db(), *rid);
    return content ? *content : content.error().display();
  }

  std::string rid_of(const std::string& hash) {
    return testing::query_value(repo_->db(), "SELECT rid FROM blob WHERE uuid = '" + hash + "'");
  }

  std::string tagged(std::string_view name) {
    Result<std::string> hash = repo_->get_tag_checkin_internal(name);
    return hash ? *hash : hash.error().display();
  }

  testing::TempDir dir_;
  std::shared_ptr<Repository> repo_;
  std::string t1_, t2_;
};

TEST_F(TagsTest, WritesAControlArtifactEventAndAssignment) {
  Result<std::string> tag = repo_->tags().create("release").at_branch("trunk").author("alice").execute();
  ASSERT_TRUE(tag) << tag.error().display();

  const std::string text = artifact_text(*tag);
  // The date comes from the clock and cannot be predicted, so its line is taken from the artifact,
  // checked for shape, and reused to rebuild the rest exactly.
  const std::string d_line = text.substr(0, text.find('\n'));
  EXPECT_TRUE(std::regex_match(d_line, std::regex("D [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}")))
      << d_line;
  std::string expected = d_line + "\nT +sym-release " + t2_ + "\nU alice\n";
  // The right side is computed before the append, so the checksum covers the D, T and U lines with
  // their line feeds but not the Z line.
  expected += "Z " + md5_hex(expected) + "\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(sha3_256_hex(text), *tag);

  const std::string artifact = rid_of(*tag);
  // The event hangs on the artifact's row id, not the check-in's, and size is the length before
  // compression.
  EXPECT_EQ(testing::query(repo_->db(),
                           "SELECT type, user, comment, size FROM event JOIN blob ON rid = objid "
                           "WHERE objid = " +
                               artifact,
                           4),
            (testing::Rows{{"g", "alice", "Add tag release", std::to_string(text.size())}}));
  // The assignment points the other way: rid, srcid and origid all hold the tagged check-in, and
  // the artifact's own id does not appear.
  EXPECT_EQ(testing::query(repo_->db(),
                           "SELECT x.tagtype, x.rid, x.srcid, x.origid, x.value FROM tagxref x "
                           "JOIN tag t ON t.tagid = x.tagid WHERE t.tagname = 'sym-release'",
                           5),
            (testing::Rows{{"1", rid_of(t2_), rid_of(t2_), rid_of(t2_), "NULL"}}));
  EXPECT_EQ(tagged("release"), t2_);
  Result<TagRef> ref = repo_->tags().get("release");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->name(), "release");
}

TEST_F(TagsTest, AbbreviatedTargetAndEscapedAuthor) {
  // Eight characters are enough here: execute resolves the prefix to a row id and reads the full
  // hash back from it.
  Result<std::string> tag =
      repo_->tags().create("v1").at_commit(t1_.substr(0, 8)).author("john doe").execute();
  ASSERT_TRUE(tag) << tag.error().display();
  const std::string text = artifact_text(*tag);
  // The T card names the full hash; the U card escapes the space so the card keeps its meaning.
  std::string expected = text.substr(0, text.find('\n')) + "\nT +sym-v1 " + t1_ + "\nU john\\sdoe\n";
  expected += "Z " + md5_hex(expected) + "\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(testing::query_value(repo_->db(), "SELECT user FROM event WHERE type = 'g'"), "john doe");
}

TEST_F(TagsTest, NewestTaggingWins) {
  ASSERT_TRUE(repo_->tags().create("release").at_commit(t1_).author("alice").execute());
  EXPECT_EQ(tagged("release"), t1_);
  ASSERT_TRUE(repo_->tags().create("release").at_commit(t2_).author("alice").execute());
  EXPECT_EQ(tagged("release"), t2_);
  // Back to the first check-in (another author, so the artifact differs within the same second).
  ASSERT_TRUE(repo_->tags().create("release").at_commit(t1_).author("bob").execute());
  EXPECT_EQ(tagged("release"), t1_);
  EXPECT_EQ(testing::count_rows(repo_->db(), "event WHERE type = 'g'"), 3);
}

TEST_F(TagsTest, ListsTagsButNotBranchesInNameOrder) {
  ASSERT_TRUE(repo_->branches().create("dev").from_branch("trunk").author("bob").execute());
  for (const char* name : {"v2", "alpha", "v1"}) {
    ASSERT_TRUE(repo_->tags().create(name).at_branch("dev").author("bob").execute());
  }
  EXPECT_EQ(*repo_->tags().list(), (std::vector<std::string>{"alpha", "v1", "v2"}));
  // The separation goes one way: the branch list is expected to hold the tag names as well as dev
  // and trunk.
  EXPECT_EQ(*repo_->branches().list(), (std::vector<std::string>{"alpha", "dev", "trunk", "v1", "v2"}));
}

TEST_F(TagsTest, RefusesBeforeWriting) {
  struct Row {
    const char* name;
    TagBuilder builder;
    std::string error;
  };
  const std::string bad_name =
      "Invalid artifact format: tag name must not contain white space or control characters";
  // The rows also pin the order of the checks: the first lacks both author and source, yet reports
  // the author. Rows with a bad name have a valid author and source, so only the name can fail.
  // The line feed row shows the danger: unchecked, its T card would become two lines, "T +sym-a"
  // and "T +sym-x" followed by the hash.
  Row rows[] = {
      {"neither author nor source", repo_->tags().create("x"),
       "Invalid artifact format: tag author is required"},
      {"no author", repo_->tags().create("x").at_branch("trunk"),
       "Invalid artifact format: tag author is required"},
      {"no source", repo_->tags().create("x").author("a"),
       "Invalid artifact format: tag source is required (use at_branch or at_commit)"},
      {"unknown branch", repo_->tags().create("x").at_branch("nosuch").author("a"),
       "Database error: Query returned no rows"},
      {"unknown commit", repo_->tags().create("x").at_commit("ffff").author("a"), "Artifact not found: ffff"},
      {"empty name", repo_->tags().create("").at_branch("trunk").author("a"),
       "Invalid artifact format: tag name must not be empty"},
      {"space", repo_->tags().create("a b").at_branch("trunk").author("a"), bad_name},
      {"line feed", repo_->tags().create("a\nT +sym-x").at_branch("trunk").author("a"), bad_name},
      {"tab", repo_->tags().create("a\tb").at_branch("trunk").author("a"), bad_name},
      {"delete", repo_->tags().create("a\x7f").at_branch("trunk").author("a"), bad_name},
  };
  // Counted after SetUp, whose commits already stored blobs, so the test compares counts instead
  // of expecting zero.
  const int blobs = testing::count_rows(repo_->db(), "blob");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::string> tag = row.builder.execute();
    ASSERT_FALSE(tag);
    EXPECT_EQ(tag.error().display(), row.error);
  }
  EXPECT_EQ(testing::count_rows(repo_->db(), "blob"), blobs);
  EXPECT_EQ(testing::count_rows(repo_->db(), "event WHERE type = 'g'"), 0);
  EXPECT_TRUE(repo_->tags().list()->empty());
}

TEST_F(TagsTest, DeleteRemovesTheNameButKeepsTheArtifact) {
  Result<std::string> tag = repo_->tags().create("release").at_branch("trunk").author("alice").execute();
  ASSERT_TRUE(tag);
  ASSERT_TRUE(repo_->db().delete_tag("release"));
  EXPECT_TRUE(repo_->tags().list()->empty());
  Result<TagRef> gone = repo_->tags().get("release");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_no_rows());
  EXPECT_EQ(testing::count_rows(repo_->db(), "tag WHERE tagname = 'sym-release'"), 0);
  EXPECT_EQ(artifact_text(*tag).substr(0, 2), "D ") << "the control artifact stays";

  Status unknown = repo_->db().delete_tag("release");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Artifact not found: tag: release");
}

TEST_F(TagsTest, DeletingABranchNameRemovesTheBranch) {
  ASSERT_TRUE(repo_->branches().create("dev").from_branch("trunk").author("bob").execute());
  // The same call serves for tag and branch names. Removing dev must leave trunk, from which it
  // was created, with its tip unchanged.
  ASSERT_TRUE(repo_->db().delete_tag("dev"));
  Result<CheckIn> tip = repo_->branch_tip_internal("dev");
  ASSERT_FALSE(tip);
  EXPECT_TRUE(tip.error().is_no_rows());
  EXPECT_EQ(*repo_->branches().list(), std::vector<std::string>{"trunk"});
  EXPECT_EQ(repo_->branch_tip_internal("trunk")->hash, t2_);
}

TEST_F(TagsTest, DeleteFailureIsReportedWithTheDatabaseText) {
  ASSERT_TRUE(repo_->tags().create("release").at_branch("trunk").author("alice").execute());
  // The lookup runs, then the first delete fails.
  repo_->db().fail_statement_for_testing(2);
  Status deleted = repo_->db().delete_tag("release");
  // Switched off before the assertions, because the tagged lookup at the end has to run its own
  // statements.
  repo_->db().fail_statement_for_testing(0);
  ASSERT_FALSE(deleted);
  // The failure carries the artifact kind, not ErrorKind::Database, with the database's message as
  // its text.
  EXPECT_EQ(deleted.error().kind(), ErrorKind::InvalidArtifact);
  EXPECT_EQ(deleted.error().display(), "Invalid artifact format: disk I/O error");
  EXPECT_EQ(tagged("release"), t2_) << "nothing was removed";
}

}  // namespace
}  // namespace zq
