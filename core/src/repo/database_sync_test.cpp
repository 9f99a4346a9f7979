// Tests of the repository side of synchronisation: the hash listing, reading a row as it travels, and
// storing received rows, with deltas that arrive before their base.
#include <gtest/gtest.h>

#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/artifact/content.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/database.h"
#include "zelk_quarvel/repo/sync_store.h"

namespace zq {
namespace {

using testing::count_rows;
using testing::query;
using testing::query_value;
using testing::Rows;

// "hello there" built from "hello world": header 11 ("B"), copy 6 bytes from 0, literal "there", end.
constexpr std::string_view base_text = "hello world";
constexpr std::string_view target_text = "hello there";
constexpr std::string_view delta_text = "B\n6@0,5:there0;";

std::string stored(std::string_view content) {
  Result<std::string> encoded = compress(content);
  EXPECT_TRUE(encoded);
  return *encoded;
}

class DatabaseSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Database> created = Database::init(dir_ / "db.quarvel");
    ASSERT_TRUE(created) << created.error().display();
    db_.emplace(std::move(*created));
  }

  const Database& db() { return *db_; }

  std::int64_t store(std::string_view content, std::string_view hash, std::int64_t size,
                     std::optional<std::string_view> base = std::nullopt) {
    Result<std::int64_t> rid = db().store_sync_blob(content, hash, size, base);
    EXPECT_TRUE(rid) << rid.error().display();
    return rid ? *rid : 0;
  }

  std::string content_of(std::string_view hash) {
    Result<std::int64_t> rid = db().get_rid_by_hash(hash);
    if (!rid) return "lookup failed: " + rid.error().display();
    Result<std::string> content = get_artifact_content(db(), *rid);
    if (!content) return "read failed: " + content.error().display();
    return *content;
  }

  std::vector<std::string> hashes() {
    Result<std::vector<std::string>> all = db().get_all_hashes();
    EXPECT_TRUE(all) << all.error().display();
    return all ? *all : std::vector<std::string>{};
  }

  // Everything a stored row can touch, to show that a failed store left nothing behind.
  Rows snapshot() {
    Rows rows = query(db(), "SELECT rid, uuid, size, quote(content) FROM blob ORDER BY rid", 4);
    for (auto& row : query(db(), "SELECT rid, srcid FROM delta ORDER BY rid", 2)) rows.push_back(row);
    for (auto& row : query(db(), "SELECT rid FROM phantom ORDER BY rid")) rows.push_back(row);
    return rows;
  }

  testing::TempDir dir_;
  std::optional<Database> db_;
};

TEST_F(DatabaseSyncTest, HashListingIsInRecordOrderAndLeavesPhantomsOut) {
  std::string a = sha3_256_hex("a"), b = sha3_256_hex("b"), c = sha3_256_hex("c");
  store(stored("b"), b, 1);
  store(stored("a"), a, 1);
  // c arrives as a delta of a base that is not here yet: the base becomes a phantom.
  std::string missing = sha3_256_hex("missing base");
  store("1\n0;", c, 1, missing);
  EXPECT_EQ(hashes(), (std::vector<std::string>{b, a, c}));
  EXPECT_EQ(query_value(db(), "SELECT COUNT(*) FROM blob WHERE uuid = '" + missing + "'"), "1");
}

TEST_F(DatabaseSyncTest, BlobForSyncCarriesTheStoredRowAndItsBase) {
  std::string base = sha3_256_hex(base_text), target = sha3_256_hex(target_text);
  store(stored(base_text), base, 11);
  store(stored(delta_text), target, 11, base);

  Result<Database::SyncBlob> whole = db().get_blob_for_sync(base);
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->content, stored(base_text));
  EXPECT_EQ(whole->size, 11);
  EXPECT_FALSE(whole->base_hash);

  // Looked up by a prefix, the delta row travels as stored, with its base's hash.
  Result<Database::SyncBlob> delta = db().get_blob_for_sync(target.substr(0, 12));
  ASSERT_TRUE(delta) << delta.error().display();
  EXPECT_EQ(delta->content, stored(delta_text));
  EXPECT_EQ(delta->size, 11);
  EXPECT_EQ(delta->base_hash, base);
}

TEST_F(DatabaseSyncTest, BlobForSyncGivesTheStoredBytesWhateverTheBufferHeld) {
  // A row over several pages, a short one, an empty one, and one whose content column holds TEXT (as
  // rows written by other tools may): each comes back byte for byte, through a spare buffer that
  // already holds other, longer bytes.
  std::string large(200000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 11);
  const std::string text_content = "stored as text\n";
  struct Row {
    const char* name;
    std::string content;
    bool as_text;
  };
  const Row rows[] = {
      {"large", large, false},
      {"short", std::string("x\0y", 3), false},
      {"empty", std::string(), false},
      {"text", text_content, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string hash = sha3_256_hex(std::string(row.name));
    store(row.content, hash, static_cast<std::int64_t>(row.content.size()));
    if (row.as_text) {
      Result<PooledConnection> conn = db().connection();
      ASSERT_TRUE(conn);
      Result<Statement> update =
          (*conn)->prepare("UPDATE blob SET content = CAST(content AS TEXT) WHERE uuid = ?1");
      ASSERT_TRUE(update && update->bind(1, std::string_view(hash)));
      ASSERT_TRUE(update->step());
    }
    EXPECT_EQ(query_value(db(), "SELECT typeof(content) FROM blob WHERE uuid = '" + hash + "'"),
              row.as_text ? "text" : "blob");
    Result<Database::SyncBlob> blob = db().get_blob_for_sync(hash, std::string(300000, '#'));
    ASSERT_TRUE(blob) << blob.error().display();
    EXPECT_TRUE(blob->content == row.content);
    EXPECT_EQ(blob->size, static_cast<std::int64_t>(row.content.size()));
    EXPECT_FALSE(blob->base_hash);
  }
}

TEST_F(DatabaseSyncTest, BlobForSyncFailures) {
  // Two hashes that share their first character, and a phantom.
  std::string first = "a" + std::string(63, '1'), second = "a" + std::string(63, '2');
  store("x", first, 1);
  store("y", second, 1);
  std::string phantom = sha3_256_hex("never arrived");
  store("1\n0;", sha3_256_hex("delta"), 1, phantom);

  struct Row {
    const char* name;
    std::string hash;
    std::string display;
  };
  const Row rows[] = {
      {"unknown", "ffff", "Artifact not found: ffff"},
      {"ambiguous prefix", "a", "Ambiguous hash prefix: a"},
      {"phantom", phantom, "Artifact not found: " + phantom},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Database::SyncBlob> blob = db().get_blob_for_sync(row.hash);
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().display(), row.display);
  }
}

TEST_F(DatabaseSyncTest, DeltaBeforeItsBaseIsNeverReadAsFullContent) {
  std::string base = sha3_256_hex(base_text), target = sha3_256_hex(target_text);
  std::int64_t target_rid = store(stored(delta_text), target, 11, base);

  // Linked at once to a phantom base: reading fails instead of returning the delta's own bytes.
  std::string base_rid = query_value(db(), "SELECT rid FROM blob WHERE uuid = '" + base + "'");
  EXPECT_EQ(query(db(), "SELECT rid, srcid FROM delta", 2), (Rows{{std::to_string(target_rid), base_rid}}));
  EXPECT_EQ(query(db(), "SELECT rid FROM phantom"), (Rows{{base_rid}}));
  EXPECT_EQ(content_of(target), "read failed: Artifact not found: " + base_rid);
  EXPECT_EQ(hashes(), (std::vector<std::string>{target}));

  // The base arrives: the phantom row gets its content and size, keeping its record id.
  EXPECT_EQ(store(stored(base_text), base, 11), std::stoll(base_rid));
  EXPECT_EQ(count_rows(db(), "phantom"), 0);
  EXPECT_EQ(query_value(db(), "SELECT size FROM blob WHERE rid = " + base_rid), "11");
  EXPECT_EQ(content_of(target), target_text);
  EXPECT_EQ(content_of(base), base_text);
  EXPECT_EQ(hashes(), (std::vector<std::string>{target, base}));
}

TEST_F(DatabaseSyncTest, PhantomFilledByADeltaOfItsOwn) {
  // c is a delta of b, b a delta of a; they arrive c, b, a.
  std::string a = sha3_256_hex("aaaa"), b = sha3_256_hex("aaab"), c = sha3_256_hex("aabb");
  store(stored("4\n2@0,2:bb0;"), c, 4, b);
  store(stored("4\n3@0,1:b0;"), b, 4, a);
  EXPECT_EQ(count_rows(db(), "phantom"), 1);
  EXPECT_EQ(content_of(c), "read failed: Artifact not found: " +
                               query_value(db(), "SELECT rid FROM blob WHERE uuid = '" + a + "'"));
  store(stored("aaaa"), a, 4);
  EXPECT_EQ(count_rows(db(), "phantom"), 0);
  EXPECT_EQ(content_of(c), "aabb");
  EXPECT_EQ(content_of(b), "aaab");
}

TEST_F(DatabaseSyncTest, StoredRowsAreKept) {
  std::string base = sha3_256_hex(base_text), target = sha3_256_hex(target_text);
  std::int64_t base_rid = store(stored(base_text), base, 11);
  std::int64_t target_rid = store(stored(target_text), target, 11);
  Rows before = snapshot();

  // Same hash again with other bytes: the first row stays.
  EXPECT_EQ(store("other bytes", base, 3), base_rid);
  // A delta for a row held whole: no link, or the full content would be read as a delta.
  EXPECT_EQ(store(stored(delta_text), target, 11, base), target_rid);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(content_of(target), target_text);
}

TEST_F(DatabaseSyncTest, DeltaAgainstItselfIsRefused) {
  std::string hash = sha3_256_hex("loop");
  Result<std::int64_t> rid = db().store_sync_blob("1\n0;", hash, 1, hash);
  ASSERT_FALSE(rid);
  EXPECT_EQ(rid.error().display(), "Sync error: artifact " + hash + " is a delta against itself");
  EXPECT_EQ(count_rows(db(), "blob"), 0);
}

TEST_F(DatabaseSyncTest, FailedStoreLeavesNothingBehind) {
  std::string base = sha3_256_hex(base_text), target = sha3_256_hex(target_text);
  Rows empty = snapshot();
  // Fail each statement of the store in turn (BEGIN, lookups, inserts, link, COMMIT): either all of
  // it is there afterwards or none of it.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    db().fail_statement_for_testing(n);
    Result<std::int64_t> rid = db().store_sync_blob(stored(delta_text), target, 11, base);
    db().fail_statement_for_testing(0);
    if (rid) {
      EXPECT_GT(n, 5);
      break;
    }
    EXPECT_EQ(rid.error().kind(), ErrorKind::Database);
    EXPECT_EQ(snapshot(), empty);
    ASSERT_LT(n, 20);
  }
  EXPECT_EQ(count_rows(db(), "delta"), 1);
  EXPECT_EQ(count_rows(db(), "phantom"), 1);
}

TEST_F(DatabaseSyncTest, FailedRowInABatchKeepsTheRowsBeforeIt) {
  // A new row without a base is stored inside a batch without a savepoint of its own: a failure at
  // any of its statements must leave nothing of it, keep the row stored before it once the batch is
  // committed, and let the batch go on storing.
  const std::string target = sha3_256_hex(target_text);
  const std::string first = sha3_256_hex("first"), after = sha3_256_hex("after");
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    testing::TempDir dir;
    Result<Database> created = Database::init(dir / "db.quarvel");
    ASSERT_TRUE(created) << created.error().display();
    db_.emplace(std::move(*created));
    Result<std::int64_t> stored_rid = 0;
    {
      SyncStoreBatch batch(db());
      ASSERT_TRUE(batch.store(stored("first"), first, 5, std::nullopt));
      Rows before = snapshot();
      db().fail_statement_for_testing(n);
      stored_rid = batch.store(stored(target_text), target, 11, std::nullopt);
      db().fail_statement_for_testing(0);
      if (!stored_rid) {
        EXPECT_EQ(stored_rid.error().kind(), ErrorKind::Database);
        EXPECT_EQ(snapshot(), before);
      }
      ASSERT_TRUE(batch.store(stored("after"), after, 5, std::nullopt));
      ASSERT_TRUE(batch.commit());
    }
    EXPECT_EQ(content_of(first), "first");
    EXPECT_EQ(content_of(after), "after");
    EXPECT_EQ(content_of(target),
              stored_rid ? std::string(target_text) : "lookup failed: Artifact not found: " + target);
    if (stored_rid) break;
    ASSERT_LT(n, 10);
  }
}

TEST_F(DatabaseSyncTest, ReadOnlyHandleRefusesToStore) {
  Result<Database> read_only = Database::open(dir_ / "db.quarvel");
  ASSERT_TRUE(read_only);
  Result<std::int64_t> rid = read_only->store_sync_blob("x", sha3_256_hex("x"), 1, std::nullopt);
  ASSERT_FALSE(rid);
  EXPECT_EQ(rid.error().kind(), ErrorKind::Database);
  EXPECT_EQ(count_rows(db(), "blob"), 0);
}

}  // namespace
}  // namespace zq
