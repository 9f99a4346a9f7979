// Batched storing of rows received from a sync peer: several received rows share one IMMEDIATE
// transaction under the repository's write lock, committed every few hundred rows, after a short
// time, before the receiver waits on the network, and at the end. Each row is stored all-or-nothing
// inside the batch, so a failure keeps every row completed before it once the batch is committed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zelk_quarvel/error.h"
#include "zelk_quarvel/repo/database.h"

namespace zq {

class SyncStoreBatch {
 public:
  struct Limits {
    std::size_t max_rows = 500;                  // commit once this many rows are pending
    std::chrono::milliseconds max_age{100};      // ... or once the transaction is this old
  };

  // Borrows `db`, which must outlive the batch. Nothing is locked until the first row.
  explicit SyncStoreBatch(const Database& db) : SyncStoreBatch(db, Limits{}) {}
  SyncStoreBatch(const Database& db, Limits limits) : db_(&db), limits_(limits) {}
  // Commits what is pending; a failing commit here is dropped (call commit() to see it).
  ~SyncStoreBatch();
  SyncStoreBatch(const SyncStoreBatch&) = delete;
  SyncStoreBatch& operator=(const SyncStoreBatch&) = delete;

  // Stores one received row as Database::store_sync_blob does, but inside the batch's transaction
  // (opened here when none is open; the write lock is taken with it). On failure nothing of this row
  // stays and the rows before it stay pending. Commits when a limit is reached; a failing commit is
  // returned (and its rows are lost, as with a failing single-row store).
  Result<std::int64_t> store(std::string_view content, std::string_view hash, std::int64_t size,
                             std::optional<std::string_view> base_hash);
  // Commits the pending rows and releases the write lock. Success when nothing is pending. On
  // failure the transaction is rolled back.
  Status commit();
  // Rows stored since the last commit.
  std::size_t pending_rows() const { return rows_; }
  bool in_transaction() const { return open_; }

 private:
  Status begin();

  const Database* db_;
  Limits limits_;
  WriteLock lock_;
  bool open_ = false;
  std::size_t rows_ = 0;
  std::size_t unwritten_bytes_ = 0;  // stored since the kernel was last asked to start writing
  std::chrono::steady_clock::time_point opened_at_;
};

}  // namespace zq
