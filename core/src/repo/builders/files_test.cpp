/*
 * Checks the commit builder and the file queries together: tests write check-ins through the one
 * and read them back through the other. The fixture only creates the repository, so each test
 * commits the files it needs. Covered are the required fields, the choice of branch, directory
 * filtering, files dropped between check-ins, and the ways to name a check-in.
 */
#include "zelk_quarvel/repo/builders/files.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {
namespace {

// A failed listing is recorded as a test failure before the empty list is returned, so a row that
// expects no names cannot pass by accident.
std::vector<std::string> names_of(const Result<std::vector<FileInfo>>& files) {
  std::vector<std::string> names;
  if (!files) {
    ADD_FAILURE() << files.error().display();
    return names;
  }
  for (const FileInfo& f : *files) names.push_back(f.name);
  return names;
}

class BuildersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<Repository>> created = Repository::init(dir_ / "db.quarvel");
    ASSERT_TRUE(created);
    repo_ = *created;
  }
  testing::TempDir dir_;
  std::shared_ptr<Repository> repo_;
};

TEST_F(BuildersTest, CommitRequiresMessageThenAuthor) {
  // With both fields missing, the message is the one reported.
  Result<std::string> neither = repo_->commit().file("a", "1").execute();
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().display(), "Invalid artifact format: commit message is required");
  Result<std::string> no_author = repo_->commit().message("m").execute();
  ASSERT_FALSE(no_author);
  EXPECT_EQ(no_author.error().display(), "Invalid artifact format: commit author is required");
}

TEST_F(BuildersTest, InitialAndBranchReplaceEachOther) {
  ASSERT_TRUE(repo_->commit().message("m").author("a").initial().branch("dev").file("x", "1").execute());
  EXPECT_TRUE(repo_->files().on_branch("dev").resolve_hash());
  // Trunk must not resolve yet, which shows that branch("dev") replaced the choice made by
  // initial() instead of adding to it.
  EXPECT_FALSE(repo_->files().on_trunk().resolve_hash());
  ASSERT_TRUE(repo_->commit().message("m").author("a").branch("dev").initial().file("x", "2").execute());
  Result<std::string> trunk = repo_->files().on_trunk().read("x");
  ASSERT_TRUE(trunk);
  EXPECT_EQ(*trunk, "2");
}

TEST_F(BuildersTest, ListAndSubdirsFilterByDirectory) {
  Result<std::string> first = repo_->commit()
                                  .message("m")
                                  .author("a")
                                  .initial()
                                  .file("root.txt", "r")
                                  .file("docs/a.md", "a")
                                  .file("docs/sub/b.md", "b")
                                  .file("a/y/z", "z")
                                  .file("b/c", "c")
                                  .execute();
  ASSERT_TRUE(first);
  FileQuery trunk = repo_->files().on_trunk();
  struct Row {
    const char* dir;
    std::vector<std::string> names;
  };
  // Trailing slashes are stripped before the prefix is built, so "docs//" filters by "docs/" and
  // "/" means the root. Only direct children are kept: "docs/sub/b.md" has another slash after the
  // prefix and is left out. "a" holds nothing but a subdirectory, and it gives an empty list just
  // as the unknown "nowhere" does.
  const Row rows[] = {
      {"docs", {"docs/a.md"}},
      {"docs/", {"docs/a.md"}},
      {"docs//", {"docs/a.md"}},
      {"", {"root.txt"}},
      {"/", {"root.txt"}},
      {"a", {}},
      {"nowhere", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dir);
    // Uses a new query for each row, because in_dir() on the named query would store the filter in
    // it and spoil the unfiltered count below.
    EXPECT_EQ(names_of(repo_->files().on_trunk().in_dir(row.dir).list()), row.names);
  }
  EXPECT_EQ(names_of(trunk.list()).size(), 5u) << "no filter lists every file at every depth";

  // Two files lie under "docs", yet the name comes back once; "root.txt" has no slash and adds
  // nothing.
  EXPECT_EQ(*trunk.subdirs(""), (std::vector<std::string>{"a", "b", "docs"}));
  EXPECT_EQ(*trunk.subdirs("a"), (std::vector<std::string>{"y"}));
  EXPECT_EQ(*trunk.subdirs("a/"), (std::vector<std::string>{"y"}));
  // "b" holds only the file "c", so the call succeeds with no names.
  EXPECT_TRUE(trunk.subdirs("b")->empty());

  // The branch named trunk and the trunk target are the same check-in.
  EXPECT_EQ(*repo_->files().on_branch("trunk").resolve_hash(), *trunk.resolve_hash());
}

TEST_F(BuildersTest, CommitWithoutAFileOfItsParentDropsIt) {
  Result<std::string> first = repo_->commit().message("m").author("a").initial().file("a", "1").file("b", "2").execute();
  ASSERT_TRUE(first);
  // The files given are the whole content of the new check-in, not changes to its parent, so
  // leaving out "b" removes it.
  ASSERT_TRUE(repo_->commit().message("m").author("a").parent(*first).file("a", "1").execute());
  EXPECT_EQ(names_of(repo_->files().on_trunk().list()), (std::vector<std::string>{"a"}));
  Result<std::string> gone = repo_->files().on_trunk().read("b");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "Artifact not found: file: b");
}

TEST_F(BuildersTest, TagAndCommitTargets) {
  Result<std::string> first = repo_->commit().message("m").author("a").initial().file("a", "1").execute();
  ASSERT_TRUE(first);
  // A branch name is also found as a tag: the newest check-in carrying "sym-trunk".
  Result<std::string> by_tag = FileQuery::tag(*repo_, "trunk").resolve_hash();
  ASSERT_TRUE(by_tag);
  EXPECT_EQ(*by_tag, *first);
  EXPECT_FALSE(FileQuery::tag(*repo_, "never").resolve_hash());
  // A commit target is taken as given.
  EXPECT_EQ(*FileQuery::commit(*repo_, "abc").resolve_hash(), "abc");
  // The query keeps the six-character prefix as given; it is matched to the full hash only when
  // the file is read.
  Result<std::string> read = FileQuery::commit(*repo_, first->substr(0, 6)).read("a");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "1");
}

}  // namespace
}  // namespace zq
