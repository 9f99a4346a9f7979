// Tests of reading an artifact's full content: whole rows, delta chains, and damaged chains.
#include "zelk_quarvel/artifact/content.h"

#include <gtest/gtest.h>

#include "repo/database_internal.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/database.h"

namespace zq {
namespace {

// Each test writes rows into a new database in a temporary directory, links some of them as
// deltas, and compares what `get_artifact_content` gives with the expected text. The helpers turn
// stored bytes into a record id and a record id back into a string. Since a failed read becomes
// its display text, one table can hold expected contents and expected errors alike.
class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Database> db = Database::init(dir_ / "db.quarvel");
    ASSERT_TRUE(db) << db.error().debug();
    db_.emplace(std::move(*db));
  }

  // Stores `stored` as the row of a new artifact and returns its record id.
  std::int64_t store(std::string_view stored) {
    // The hash comes from a counter, not from the bytes, so rows with identical contents still get
    // distinct hashes.
    Result<std::int64_t> rid = db_->insert_blob(stored, sha3_256_hex("row " + std::to_string(next_++)), 0);
    EXPECT_TRUE(rid) << rid.error().debug();
    return *rid;
  }

  std::int64_t store_compressed(std::string_view content) {
    Result<std::string> encoded = compress(content);
    EXPECT_TRUE(encoded);
    return store(*encoded);
  }

  // The content, or the error's display text.
  std::string read(std::int64_t rid) {
    Result<std::string> content = get_artifact_content(*db_, rid);
    return content ? *content : content.error().display();
  }

  testing::TempDir dir_;
  // Declared after `dir_`, so the database is destroyed before the directory that holds its file.
  std::optional<Database> db_;
  int next_ = 0;
};

TEST_F(ContentTest, WholeRowsInEveryStoredForm) {
  struct Row {
    const char* name;
    std::string stored;
    std::string content;
  };
  const Row rows[] = {
      {"compressed", *compress("hello, world"), "hello, world"},
      {"empty", "", ""},
      {"stored uncompressed", "plain text", "plain text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read(store(row.stored)), row.content);
  }
}

TEST_F(ContentTest, ChainOfThreeRowsIsAppliedOutward) {
  std::int64_t r1 = store_compressed("abcdef");
  // Neither the first nor the fifth byte is 0x78, so `decode_blob` returns this delta unchanged,
  // while r3's delta has to be inflated first.
  std::int64_t r2 = store("3\n3@2,0;");                  // "cde": three bytes of r1 from offset 2
  std::int64_t r3 = store_compressed("5\n2@1,3:XYZ0;");  // "de" from r2, then the literal "XYZ"
  ASSERT_TRUE(db_->insert_delta(r2, r1));
  ASSERT_TRUE(db_->insert_delta(r3, r2));
  EXPECT_EQ(read(r3), "deXYZ");
  EXPECT_EQ(read(r2), "cde");
  EXPECT_EQ(read(r1), "abcdef");
}

TEST_F(ContentTest, FailuresNameWhatWentWrong) {
  std::int64_t base = store("abcdef");
  struct Row {
    const char* name;
    std::string stored;
    std::optional<std::int64_t> source;
    std::string display;
  };
  // A missing base fails while the chain is walked, before its delta is applied; the other two
  // rows fail in `apply_delta`. In the last one, offset 4 plus count 3 ends at 7, past the 6 bytes
  // of `base`.
  const Row rows[] = {
      {"missing base", "3\n3@0,0;", 999, "Artifact not found: 999"},
      {"empty delta", "", base, "Delta application failed: Empty delta"},
      {"copy past the source", "3\n3@4,0;", base,
       "Delta application failed: Copy range out of bounds: 4..7 > 6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::int64_t rid = store(row.stored);
    if (row.source) {
      ASSERT_TRUE(db_->insert_delta(rid, *row.source));
    }
    EXPECT_EQ(read(rid), row.display);
  }
  EXPECT_EQ(read(12345), "Artifact not found: 12345");

  // A row that does not decode fails as such, before its delta source is looked at.
  std::int64_t corrupt = store(std::string("\x78\x9c not zlib", 11));
  ASSERT_TRUE(db_->insert_delta(corrupt, 999));
  Result<std::string> content = get_artifact_content(*db_, corrupt);
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().kind(), ErrorKind::Decompression);
}

TEST_F(ContentTest, LoopingChainsAreDetected) {
  std::int64_t self = store("1\n1:a0;");
  ASSERT_TRUE(db_->insert_delta(self, self));
  EXPECT_EQ(read(self), "Delta application failed: delta chain loops at record " + std::to_string(self));

  std::int64_t a = store("1\n1:a0;");
  std::int64_t b = store("1\n1:b0;");
  std::int64_t c = store("1\n1:c0;");
  ASSERT_TRUE(db_->insert_delta(a, b));
  ASSERT_TRUE(db_->insert_delta(b, c));
  ASSERT_TRUE(db_->insert_delta(c, b));
  // The walk goes a, b, c and then meets b again, so the message names b and not the requested
  // record.
  EXPECT_EQ(read(a), "Delta application failed: delta chain loops at record " + std::to_string(b));
}

TEST_F(ContentTest, ChainsLongerThanTenThousandLinksFailWithoutRecursing) {
  // Records r[0] .. r[20000]; r[i] is a delta against r[i + 1], and r[20000] is stored whole.
  constexpr int records = 20001;
  std::vector<std::int64_t> r(records);
  // One transaction spans all the inserts and is committed before the reads, which take their
  // connections from the pool.
  ASSERT_TRUE(db_->begin_immediate());
  // Each delta copies the three bytes of its source, so every readable record yields "abc".
  for (int i = 0; i < records; ++i) r[i] = store(i + 1 == records ? "abc" : "3\n3@0,0;");
  for (int i = 0; i + 1 < records; ++i) ASSERT_TRUE(db_->insert_delta(r[i], r[i + 1]));
  ASSERT_TRUE(db_->commit_transaction());

  EXPECT_EQ(read(r[10000]), "abc");  // exactly 10000 links
  const std::string too_long = "Delta application failed: delta chain longer than 10000";
  // With 10001 records on the chain, r[20000] is still to come, so the limit is hit; from r[10000]
  // the 10001st record is the last and has no source.
  EXPECT_EQ(read(r[9999]), too_long);
  EXPECT_EQ(read(r[0]), too_long);  // 20000 links
}

TEST_F(ContentTest, PoolFailureIsReported) {
  std::int64_t rid = store("abc");
  DatabaseTestAccess::set_connection_wait(*db_, std::chrono::milliseconds(20));
  // `held` has to outlive the read below, which then finds no free connection within the 20 ms
  // wait.
  Result<PooledConnection> held = db_->connection();
  ASSERT_TRUE(held);
  EXPECT_EQ(read(rid),
            "Connection pool error: Failed to get connection from pool: timed out waiting for connection");
}

}  // namespace
}  // namespace zq
