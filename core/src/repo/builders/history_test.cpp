#include "zelk_quarvel/repo/builders/history.h"

#include <gtest/gtest.h>

#include <limits>

#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/repo/builders/branches.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {
namespace {

std::vector<std::string> hashes_of(const Result<std::vector<CheckIn>>& listed) {
  std::vector<std::string> hashes;
  if (!listed) {
    ADD_FAILURE() << listed.error().display();
    return hashes;
  }
  for (const CheckIn& checkin : *listed) hashes.push_back(checkin.hash);
  return hashes;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<Repository>> created = Repository::init(dir_ / "db.quarvel");
    ASSERT_TRUE(created);
    repo_ = *created;
  }

  // A check-in on trunk on top of `parent` (none: the first one) with one file named after the message.
  std::string trunk_commit(std::string_view message, const std::string& parent = {}) {
    CommitBuilder commit = repo_->commit().message(message).author("alice").file("f", message);
    if (!parent.empty())
      commit.parent(parent);
    else
      commit.initial();
    Result<std::string> hash = commit.execute();
    EXPECT_TRUE(hash) << hash.error().display();
    return hash ? *hash : std::string();
  }

  std::string rid_of(const std::string& hash) {
    return testing::query_value(repo_->db(), "SELECT rid FROM blob WHERE uuid = '" + hash + "'");
  }

  testing::TempDir dir_;
  std::shared_ptr<Repository> repo_;
};

TEST_F(HistoryTest, ListsOnlyTheBranchNewestFirstWithinTheLimit) {
  const std::string t1 = trunk_commit("one");
  const std::string t2 = trunk_commit("two", t1);
  const std::string t3 = trunk_commit("three", t2);
  Result<std::string> d1 = repo_->branches().create("dev").from_commit(t2).author("bob").execute();
  ASSERT_TRUE(d1);
  Result<std::string> d2 =
      repo_->commit().message("dev work").author("bob").parent(*d1).branch("dev").execute();
  ASSERT_TRUE(d2);

  struct Row {
    const char* name;
    const char* branch;  // "trunk" uses on_trunk
    std::optional<std::uint64_t> limit;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"trunk, default limit", "trunk", std::nullopt, {t3, t2, t1}},
      {"trunk, limit 2", "trunk", 2, {t3, t2}},
      {"trunk, limit 1", "trunk", 1, {t3}},
      {"trunk, limit 0", "trunk", 0, {}},
      {"trunk, huge limit", "trunk", std::numeric_limits<std::uint64_t>::max(), {t3, t2, t1}},
      // The branch's first check-in cancels its parent's trunk tag, so it is dev's only.
      {"dev", "dev", std::nullopt, {*d2, *d1}},
      {"unknown branch", "nosuch", std::nullopt, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HistoryQuery query = std::string_view(row.branch) == "trunk" ? repo_->history().on_trunk()
                                                                 : repo_->history().on_branch(row.branch);
    if (row.limit) query.limit(*row.limit);
    EXPECT_EQ(hashes_of(query.list()), row.expected);
  }
}

TEST_F(HistoryTest, EntriesCarryManifestAndEventFields) {
  const std::string t1 = trunk_commit("one");
  const std::string t2 = trunk_commit("two", t1);
  // Author and message come from the timeline, timestamp and parents from the manifest.
  (void)testing::query(repo_->db(),
                       "UPDATE event SET user = 'carol', comment = 'edited' WHERE objid = " + rid_of(t2));

  Result<std::vector<CheckIn>> listed = repo_->history().on_trunk().list();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  Result<CheckIn> read_back = repo_->get_checkin_internal(t2);
  ASSERT_TRUE(read_back);
  const CheckIn& newest = (*listed)[0];
  EXPECT_EQ(newest.hash, t2);
  EXPECT_EQ(newest.timestamp, read_back->timestamp);
  EXPECT_EQ(newest.author, "carol");
  EXPECT_EQ(newest.message, "edited");
  EXPECT_EQ(newest.parents, std::vector<std::string>{t1});
  EXPECT_FALSE(newest.branch.has_value());
  EXPECT_EQ(std::to_string(newest.rid), rid_of(t2));
  const CheckIn& first = (*listed)[1];
  EXPECT_TRUE(first.parents.empty());
  EXPECT_EQ(first.author, "alice");
  EXPECT_EQ(first.message, "one");
}

TEST_F(HistoryTest, OrdersByEventTimeBeforeRecordId) {
  const std::string t1 = trunk_commit("one");
  const std::string t2 = trunk_commit("two", t1);
  const std::string t3 = trunk_commit("three", t2);
  // The oldest row gets the latest time: time decides, the record id only breaks ties.
  (void)testing::query(repo_->db(), "UPDATE event SET mtime = mtime + 1 WHERE objid = " + rid_of(t1));
  EXPECT_EQ(hashes_of(repo_->history().on_trunk().list()), (std::vector<std::string>{t1, t3, t2}));
}

TEST_F(HistoryTest, EmptyRepositoryListsNothing) {
  Result<std::vector<CheckIn>> listed = repo_->history().on_trunk().list();
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_TRUE(listed->empty());
}

TEST_F(HistoryTest, UnreadableManifestAmongTwiceTheLimitFailsTheListing) {
  const std::string t1 = trunk_commit("one");
  const std::string t2 = trunk_commit("two", t1);
  const std::string t3 = trunk_commit("three", t2);
  // Stored bytes shorter than five are the content itself: a text without any card.
  (void)testing::query(repo_->db(), "UPDATE blob SET content = x'2020' WHERE rid = " + rid_of(t2));

  // Limit 1 still reads the two newest manifests, so the broken second one fails the listing.
  Result<std::vector<CheckIn>> listed = repo_->history().on_trunk().limit(1).list();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "Invalid artifact format: Missing D (date) card");
  // A check-in whose artifact row is gone is left out, not an error.
  (void)testing::query(repo_->db(), "DELETE FROM blob WHERE rid = " + rid_of(t2));
  EXPECT_EQ(hashes_of(repo_->history().on_trunk().list()), (std::vector<std::string>{t3, t1}));
}

}  // namespace
}  // namespace zq
