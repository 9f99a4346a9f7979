/*
 * Pins the texts and accessors of ZelkQuarvelError and the success and failure states of Result
 * and Status. Errors are built through the static factories and compared with literal strings, so
 * a change of wording in display() or debug() fails here. The glob tests compare display texts
 * too, so the "Invalid artifact format: " prefix is relied on in both places.
 */
#include "zelk_quarvel/error.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(ErrorTest, DisplayTextsOfEveryKind) {
  struct Row {
    ZelkQuarvelError error;
    const char* display;
  };
  // Database has two rows, one with a given text and one through no_rows(). The io(2) row expects
  // the system's own wording for error 2, so it depends on the platform's message table.
  const Row rows[] = {
      {ZelkQuarvelError::database(1, "near \"x\": syntax error"), "Database error: near \"x\": syntax error"},
      {ZelkQuarvelError::no_rows(), "Database error: Query returned no rows"},
      {ZelkQuarvelError::pool("Failed to get connection from pool: timed out"),
       "Connection pool error: Failed to get connection from pool: timed out"},
      {ZelkQuarvelError::io(2), "IO error: No such file or directory"},
      {ZelkQuarvelError::artifact_not_found("42"), "Artifact not found: 42"},
      {ZelkQuarvelError::invalid_artifact("Missing D (date) card"),
       "Invalid artifact format: Missing D (date) card"},
      {ZelkQuarvelError::decompression("incorrect header check"), "Decompression failed: incorrect header check"},
      {ZelkQuarvelError::delta_failed("Empty delta"), "Delta application failed: Empty delta"},
      {ZelkQuarvelError::hash_mismatch("a", "b"), "Hash mismatch: expected a, got b"},
      {ZelkQuarvelError::not_a_repository(), "Not a zelk_quarvel repository"},
      {ZelkQuarvelError::ambiguous_hash("abcd"), "Ambiguous hash prefix: abcd"},
      {ZelkQuarvelError::sync_error("idle timeout"), "Sync error: idle timeout"},
  };
  for (const Row& row : rows) {
    // Adds the expected text to a failure message, which tells the rows of the loop apart.
    SCOPED_TRACE(row.display);
    EXPECT_EQ(row.error.display(), row.display);
  }
}

TEST(ErrorTest, OnlyDatabaseAndIoHaveACause) {
  EXPECT_TRUE(ZelkQuarvelError::database(5, "database is locked").cause().has_value());
  EXPECT_EQ(ZelkQuarvelError::database(5, "database is locked").cause()->code, 5);
  EXPECT_TRUE(ZelkQuarvelError::io(13).cause().has_value());
  // Having a text is not enough to have a cause.
  EXPECT_FALSE(ZelkQuarvelError::pool("x").cause().has_value());
  EXPECT_FALSE(ZelkQuarvelError::not_a_repository().cause().has_value());
  EXPECT_FALSE(ZelkQuarvelError::hash_mismatch("a", "b").cause().has_value());
}

TEST(ErrorTest, DebugFormNamesKindAndFields) {
  EXPECT_EQ(ZelkQuarvelError::not_a_repository().debug(), "NotARepository");
  // Two different values show that the expected and actual fields are not swapped.
  EXPECT_EQ(ZelkQuarvelError::hash_mismatch("a", "b").debug(),
            "HashMismatch { expected: \"a\", actual: \"b\" }");
  EXPECT_EQ(ZelkQuarvelError::sync_error("x").debug(), "SyncError(\"x\")");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> ok = 7;
  // ASSERT ends the test on failure, so the value is not read from a result that holds an error.
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  Result<int> bad = ZelkQuarvelError::pool("p");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Pool);
  // A default-constructed Status means success; failure has to be assigned from an error.
  Status done;
  EXPECT_TRUE(done);
  Status failed = ZelkQuarvelError::not_a_repository();
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace zq
