// The repository side of synchronisation: listing the hashes a peer may ask for, reading one row as
// it travels, and storing a received row, deltas included, so that no delta is ever readable as if it
// were full content.
#include <utility>

#include "zelk_quarvel/repo/database.h"
#include "zelk_quarvel/repo/sync_store.h"

namespace zq {

namespace {

// Value of a phantom's size column: the content, and so its length, is not known yet.
constexpr std::int64_t phantom_size = -1;
// Contents of at least this many bytes are read for sending on their own, straight into the caller's
// buffer; below it, opening the value separately costs more than the copy it saves.
constexpr std::int64_t direct_read_min_bytes = 64 * 1024;

// The statement with ?1, ?2, ... bound to `args`, not yet stepped.
template <class... Args>
Result<Statement> prepared(Connection& conn, std::string_view sql, const Args&... args) {
  Result<Statement> statement = conn.prepare(sql);
  if (!statement) return statement;
  int index = 0;
  Status bound;
  [[maybe_unused]] auto bind_one = [&](const auto& arg) {
    if (bound) bound = statement->bind(++index, arg);
  };
  (bind_one(args), ...);
  if (!bound) return bound.error();
  return statement;
}

template <class... Args>
Status run(Connection& conn, std::string_view sql, const Args&... args) {
  Result<Statement> statement = prepared(conn, sql, args...);
  if (!statement) return statement.error();
  for (;;) {
    Result<bool> row = statement->step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

// Stored content is read as bytes whether SQLite holds it as a BLOB or as TEXT; NULL (a phantom) has
// no content.
std::optional<std::string> content_of(const Statement& row, int column) {
  switch (row.column_type(column)) {
    case ColumnType::Blob: return row.column_blob(column);
    case ColumnType::Text: return row.column_text(column);
    default: return std::nullopt;
  }
}

struct FoundRow {
  std::int64_t rid = 0;
  bool phantom = false;
};

// The row stored under exactly `hash`, absent when there is none.
Result<std::optional<FoundRow>> find_exact(Connection& conn, std::string_view hash) {
  Result<Statement> row = prepared(
      conn,
      "SELECT b.rid, p.rid IS NOT NULL FROM blob b LEFT JOIN phantom p ON p.rid = b.rid WHERE b.uuid = ?1",
      hash);
  if (!row) return row.error();
  Result<bool> found = row->step();
  if (!found) return found.error();
  if (!*found) return std::optional<FoundRow>();
  return std::optional<FoundRow>(FoundRow{row->column_int64(0), row->column_int64(1) != 0});
}

// Already held whole or as a delta of its own: the stored row wins and gets no new link, since
// linking a full row to a base would make it read as a delta.
bool held(const std::optional<FoundRow>& existing) { return existing && !existing->phantom; }

// The writing steps of storing one received row, inside the caller's transaction, given what
// find_exact said about `hash` there; `existing` must not be held().
Result<std::int64_t> write_in_transaction(Connection& conn, const std::optional<FoundRow>& existing,
                                          std::string_view content, std::string_view hash, std::int64_t size,
                                          std::optional<std::string_view> base_hash) {
  std::int64_t rid = 0;
  // run() is done with its statement before it returns, so `content` may be bound without a copy.
  if (existing) {
    rid = existing->rid;
    if (Status s = run(conn, "UPDATE blob SET size = ?2, content = ?3 WHERE rid = ?1", rid, size,
                       BorrowedBlobRef{content});
        !s) {
      return s.error();
    }
    if (Status s = run(conn, "DELETE FROM phantom WHERE rid = ?1", rid); !s) return s.error();
  } else {
    if (Status s = run(conn, "INSERT INTO blob(uuid, size, content) VALUES (?1, ?2, ?3)", hash, size,
                       BorrowedBlobRef{content});
        !s) {
      return s.error();
    }
    rid = conn.last_insert_rowid();
  }
  if (!base_hash) return rid;

  Result<std::optional<FoundRow>> base = find_exact(conn, *base_hash);
  if (!base) return base.error();
  std::int64_t base_rid = 0;
  if (*base) {
    base_rid = (*base)->rid;
  } else {
    if (Status s = run(conn, "INSERT INTO blob(uuid, size, content) VALUES (?1, ?2, NULL)", *base_hash,
                       phantom_size);
        !s) {
      return s.error();
    }
    base_rid = conn.last_insert_rowid();
    if (Status s = run(conn, "INSERT INTO phantom(rid) VALUES (?1)", base_rid); !s) return s.error();
  }
  if (Status s = run(conn, "INSERT OR REPLACE INTO delta(rid, srcid) VALUES (?1, ?2)", rid, base_rid); !s) {
    return s.error();
  }
  return rid;
}

// The steps of store_sync_blob that run inside its transaction.
Result<std::int64_t> store_in_transaction(Connection& conn, std::string_view content, std::string_view hash,
                                          std::int64_t size, std::optional<std::string_view> base_hash) {
  Result<std::optional<FoundRow>> existing = find_exact(conn, hash);
  if (!existing) return existing.error();
  if (held(*existing)) return (*existing)->rid;
  return write_in_transaction(conn, *existing, content, hash, size, base_hash);
}

}  // namespace

Result<std::vector<std::string>> Database::get_all_hashes() const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  Result<Statement> rows =
      prepared(**conn, "SELECT uuid FROM blob WHERE rid NOT IN (SELECT rid FROM phantom) ORDER BY rid");
  if (!rows) return rows.error();
  std::vector<std::string> hashes;
  for (;;) {
    Result<bool> row = rows->step();
    if (!row) return row.error();
    if (!*row) break;
    if (rows->column_type(0) == ColumnType::Text) hashes.push_back(rows->column_text(0));
  }
  return hashes;
}

Result<Database::SyncBlob> Database::get_blob_for_sync(std::string_view hash, std::string buffer) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();

  std::int64_t rid = 0;
  std::optional<std::string> content;
  bool found = false;
  // typeof() and length() leave the content unread: a large BLOB goes from the file straight into
  // `buffer`, read while the lookup is still open so that both see the same state; anything else comes
  // with the row.
  if (Result<Statement> exact = prepared(**conn,
                                         "SELECT rid, typeof(content), CASE WHEN typeof(content) = 'blob' "
                                         "AND length(content) >= ?2 THEN NULL ELSE content END "
                                         "FROM blob WHERE uuid = ?1",
                                         hash, direct_read_min_bytes)) {
    Result<bool> row = exact->step();
    if (row && *row) {
      found = true;
      rid = exact->column_int64(0);
      if (exact->column_text(1) == "blob" && exact->column_is_null(2)) {
        if (Status read = (*conn)->read_blob("blob", "content", rid, buffer); !read) return read.error();
        content = std::move(buffer);
      } else {
        content = content_of(*exact, 2);
      }
    }
  }
  if (!found) {
    Result<Statement> prefix =
        prepared(**conn, "SELECT rid, content, uuid FROM blob WHERE uuid LIKE ?1 || '%'", hash);
    if (!prefix) return prefix.error();
    Result<bool> first = prefix->step();
    if (!first) return first.error();
    if (!*first) return ZelkQuarvelError::artifact_not_found(std::string(hash));
    rid = prefix->column_int64(0);
    content = content_of(*prefix, 1);
    Result<bool> second = prefix->step();
    if (!second) return second.error();
    if (*second) return ZelkQuarvelError::ambiguous_hash(std::string(hash));
  }
  // A phantom has nothing to send.
  if (!content) return ZelkQuarvelError::artifact_not_found(std::string(hash));

  SyncBlob blob;
  blob.content = std::move(*content);
  {
    Result<Statement> size = prepared(**conn, "SELECT size FROM blob WHERE rid = ?1", rid);
    if (!size) return size.error();
    Result<bool> row = size->step();
    if (!row) return row.error();
    if (!*row) return ZelkQuarvelError::no_rows();
    blob.size = size->column_int64(0);
  }
  if (std::optional<std::int64_t> source = get_delta_source_with_conn(**conn, rid)) {
    Result<std::string> base = get_hash_by_rid_with_conn(**conn, *source);
    if (!base) return base.error();
    blob.base_hash = std::move(*base);
  }
  return blob;
}

Result<std::int64_t> Database::store_sync_blob(std::string_view content, std::string_view hash,
                                               std::int64_t size,
                                               std::optional<std::string_view> base_hash) const {
  if (base_hash && *base_hash == hash) {
    return ZelkQuarvelError::sync_error("artifact " + std::string(hash) + " is a delta against itself");
  }
  // The write lock keeps this transaction apart from a check-in that may be open on the same
  // connection between its steps.
  WriteLock write_lock = lock_writes();
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  if (Status begun = (*conn)->execute("BEGIN IMMEDIATE"); !begun) return begun.error();
  Result<std::int64_t> rid = store_in_transaction(**conn, content, hash, size, base_hash);
  Status finished = rid ? (*conn)->execute("COMMIT") : Status(rid.error());
  if (finished) return rid;
  // The first failure is what the caller needs to see; a failing rollback adds nothing to it.
  (void)(*conn)->execute("ROLLBACK");
  return finished.error();
}

// Stored bytes after which the file is written out to disk (by a thread of the database layer).
constexpr std::size_t writeback_bytes = 4 * 1024 * 1024;

SyncStoreBatch::~SyncStoreBatch() { (void)commit(); }

Status SyncStoreBatch::begin() {
  // The write lock keeps this transaction apart from a check-in that may be open on the same
  // connection between its steps, and keeps other threads' statements out of it while it is open.
  lock_ = db_->lock_writes();
  Result<PooledConnection> conn = db_->connection();
  if (!conn) {
    lock_.unlock();
    return conn.error();
  }
  if (Status begun = (*conn)->execute("BEGIN IMMEDIATE"); !begun) {
    lock_.unlock();
    return begun;
  }
  open_ = true;
  rows_ = 0;
  opened_at_ = std::chrono::steady_clock::now();
  return {};
}

Result<std::int64_t> SyncStoreBatch::store(std::string_view content, std::string_view hash, std::int64_t size,
                                           std::optional<std::string_view> base_hash) {
  if (base_hash && *base_hash == hash) {
    return ZelkQuarvelError::sync_error("artifact " + std::string(hash) + " is a delta against itself");
  }
  if (!open_) {
    if (Status begun = begin(); !begun) return begun.error();
  }
  Result<std::int64_t> rid = [&]() -> Result<std::int64_t> {
    // The pool's single read-write connection carries the open transaction; it is taken per row and
    // given back, so the row's own lookups (on this thread) can take it too.
    Result<PooledConnection> conn = db_->connection();
    if (!conn) return conn.error();
    // A failure that ended the whole transaction (the database does so on some errors) leaves
    // nothing to keep.
    auto closed_if_ended = [&] {
      if ((*conn)->in_transaction()) return;
      open_ = false;
      rows_ = 0;
      lock_.unlock();
    };
    // The lookup writes nothing, so a failure there leaves nothing of this row to undo.
    Result<std::optional<FoundRow>> existing = find_exact(**conn, hash);
    if (!existing) {
      closed_if_ended();
      return existing.error();
    }
    if (held(*existing)) return (*existing)->rid;
    if (!*existing && !base_hash) {
      // A new row without a base is one INSERT, which the database undoes by itself when it fails,
      // keeping the rows before it: no savepoint is needed.
      Result<std::int64_t> inserted = write_in_transaction(**conn, *existing, content, hash, size, base_hash);
      if (!inserted) closed_if_ended();
      return inserted;
    }
    // A savepoint per row of several writes: a row that fails half-way leaves nothing behind, and
    // the rows before it stay in the transaction.
    if (Status saved = (*conn)->execute("SAVEPOINT sync_row"); !saved) return saved.error();
    Result<std::int64_t> stored = write_in_transaction(**conn, *existing, content, hash, size, base_hash);
    if (stored) {
      if (Status released = (*conn)->execute("RELEASE sync_row"); !released) return released.error();
      return stored;
    }
    if (Status undone = (*conn)->execute("ROLLBACK TO sync_row"); undone) {
      (void)(*conn)->execute("RELEASE sync_row");
      return stored.error();
    }
    // The savepoint is gone (the database ended the transaction itself): nothing is left to keep.
    (void)(*conn)->execute("ROLLBACK");
    open_ = false;
    rows_ = 0;
    lock_.unlock();
    return stored.error();
  }();
  if (!rid) return rid;
  ++rows_;
  // Large contents are handed to the disk as they come, instead of all at once by the commit's fsync
  // (which would keep the receiver waiting for the lot).
  unwritten_bytes_ += content.size();
  if (unwritten_bytes_ >= writeback_bytes) {
    unwritten_bytes_ = 0;
    db_->start_writeback();
  }
  if (rows_ >= limits_.max_rows || std::chrono::steady_clock::now() - opened_at_ >= limits_.max_age) {
    if (Status committed = commit(); !committed) return committed.error();
  }
  return rid;
}

Status SyncStoreBatch::commit() {
  if (!open_) return {};
  open_ = false;
  rows_ = 0;
  Status finished = [&]() -> Status {
    Result<PooledConnection> conn = db_->connection();
    if (!conn) return conn.error();
    Status committed = (*conn)->execute("COMMIT");
    // A transaction whose COMMIT fails stays open (for example when the file is busy); end it so the
    // connection is usable again.
    if (!committed) (void)(*conn)->execute("ROLLBACK");
    return committed;
  }();
  lock_.unlock();
  return finished;
}

}  // namespace zq
