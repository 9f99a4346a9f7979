// Database: the access layer over one repository database file. It creates a repository with its full
// schema, opens one read-only or read-write through a small fixed-size connection pool, and is the only
// road by which the rest of the system runs SQL. Statement and Connection are SQLite in our own types.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_quarvel/error.h"

struct sqlite3_stmt;

namespace zq {

struct DatabaseTestAccess;

namespace detail {
struct ConnectionState;
struct CachedStatement;
struct PoolState;
}  // namespace detail

// Marks bytes to be bound as a BLOB rather than as TEXT.
struct BlobRef {
  std::string_view bytes;
};

// Bytes bound as a BLOB without the copy bind() otherwise makes (worth it for large contents): they
// must stay valid and unchanged until the Statement is destroyed.
struct BorrowedBlobRef {
  std::string_view bytes;
};

// The storage class of one column value of the current row.
enum class ColumnType { Integer, Real, Text, Blob, Null };

// A prepared statement of one Connection. Parameters are numbered from 1, columns from 0. Bound values
// are copied, so the caller's buffers may go away right after bind(). Column accessors are valid only
// after step() returned true. A Statement must not outlive the lease of its connection; destroying it
// resets it and hands it back to the connection's statement cache.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, std::int64_t value);
  template <std::integral I>
  requires(!std::same_as<I, std::int64_t> && !std::same_as<I, bool>) Status bind(int index, I value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind(int index, BlobRef blob);          // an empty blob is stored as a zero-length BLOB, not NULL
  Status bind(int index, BorrowedBlobRef blob);  // as BlobRef, without a copy
  Status bind(int index, std::nullopt_t);

  // True when a row is available, false when the statement has finished. Fails with Database.
  Result<bool> step();

  ColumnType column_type(int column) const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::string column_blob(int column) const;

  // Makes the statement ready to run again; bindings are kept.
  void reset();

 private:
  friend class Connection;
  Statement(detail::ConnectionState* connection, detail::CachedStatement* cache_entry, sqlite3_stmt* stmt);
  void release();

  detail::ConnectionState* connection_ = nullptr;
  detail::CachedStatement* cache_entry_ = nullptr;  // null: finalized instead of cached
  sqlite3_stmt* stmt_ = nullptr;
  bool started_ = false;  // stepped since the last reset
};

// One SQLite connection. It is used by one thread at a time: the pool hands it out through a lease.
class Connection {
 public:
  // Connections are made by the database layer only.
  explicit Connection(std::unique_ptr<detail::ConnectionState> state);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Exactly one statement; served from this connection's statement cache. Fails with Database.
  Result<Statement> prepare(std::string_view sql);
  // Runs one statement to its end; rows it yields are ignored.
  Status execute(std::string_view sql);
  // Runs every statement of `sql` in order, stopping at the first failure.
  Status execute_batch(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  // True while a transaction is open on this connection.
  bool in_transaction() const;
  // The whole BLOB value of `column` in the row `rowid` of `table`, into `out` (whose storage is
  // reused). The bytes go from the database file straight into `out`, where a statement's column
  // would first assemble its own copy of a large value. Fails with Database when there is no such row
  // or the value is NULL.
  Status read_blob(const char* table, const char* column, std::int64_t rowid, std::string& out);

 private:
  friend class Database;
  friend struct detail::PoolState;
  friend struct DatabaseTestAccess;
  std::unique_ptr<detail::ConnectionState> state_;
};

// A connection borrowed from a pool; it goes back to the pool when the lease is destroyed. The lease
// keeps the pool alive, so it may outlive the Database it came from.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Connection> connection);
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  // A lease on the connection of the calling thread's ReadSession: gives nothing back.
  explicit PooledConnection(Connection* session_connection) : borrowed_(session_connection) {}

  Connection* operator->() const { return connection_ ? connection_.get() : borrowed_; }
  Connection& operator*() const { return *operator->(); }

 private:
  void give_back();

  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<Connection> connection_;
  Connection* borrowed_ = nullptr;
};

// A run of reads on one connection inside one read transaction: while it lives, every operation of
// its Database on the creating thread uses the session's connection, so SQLite takes its file lock
// once instead of once per statement, and the reads see one consistent state. It holds a connection
// for its whole life (on a read-write handle, the only one): keep it short, and end it before
// writing (a check-in cannot begin inside it). Inside an already open transaction it only shares
// the connection. If no connection can be had, it does nothing and operations take their own.
class ReadSession {
 public:
  ReadSession() = default;
  ReadSession(ReadSession&&) = delete;
  ReadSession& operator=(ReadSession&&) = delete;
  ~ReadSession();

 private:
  friend class Database;
  std::optional<PooledConnection> lease_;
  detail::PoolState* pool_ = nullptr;
  bool began_ = false;
};

// Held write lock of a Database (see Database::lock_writes); released on destruction.
class WriteLock {
 public:
  WriteLock() = default;
  explicit WriteLock(std::shared_ptr<detail::PoolState> pool);
  WriteLock(WriteLock&& other) noexcept;
  WriteLock& operator=(WriteLock&& other) noexcept;
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock();

  bool owns_lock() const { return pool_ != nullptr; }
  void unlock();

 private:
  std::shared_ptr<detail::PoolState> pool_;
};

// A try at some reads on the calling thread that must never make it wait (an I/O thread answering a
// short read itself). While it lives, every Database gives this thread a connection only when its
// pool has one free at once (never one reserved for another thread's write, nor one that would have
// to be reopened first), and with SQLite's busy wait switched off on it for the time of the lease.
// Whatever would have waited gives the attempt up instead: no free connection, a write of another
// thread in the way, a read session the thread opened before the attempt, and every failure SQLite
// reports (SQLITE_BUSY and SQLITE_LOCKED among them). Code outside this layer that would wait (a
// lock) gives it up through give_up(). A given-up attempt still runs to its end, but what it made is
// worthless: the caller throws it away and does the work again where waiting is allowed, and no
// cache keeps anything computed after the give-up. One attempt per thread at a time.
class NoWaitAttempt {
 public:
  NoWaitAttempt();
  ~NoWaitAttempt();
  NoWaitAttempt(const NoWaitAttempt&) = delete;
  NoWaitAttempt& operator=(const NoWaitAttempt&) = delete;

  bool given_up() const;

  // True while an attempt runs on the calling thread.
  static bool running();
  // Gives up the attempt running on the calling thread; nothing without one.
  static void give_up();
  // True when an attempt runs on the calling thread and has been given up: a result computed now
  // may rest on an error that was passed over, and must not be kept.
  static bool given_up_here();
};

// The handle on one repository database. Every method may be called from any thread. Each operation
// takes one connection from the pool for its own duration (waiting up to 30 s, or not at all inside a
// NoWaitAttempt; otherwise Pool "Failed to get connection from pool: " + reason) unless its name
// ends in _with_conn, in which case
// it runs on the connection the caller holds. A moved-from Database may only be destroyed or assigned.
class Database {
 public:
  // Creates the repository file at `path` (parent directories must exist) with its schema and initial
  // rows, then returns open_rw(path). Fails with Database on an existing repository, leaving it as it was.
  static Result<Database> init(const std::filesystem::path& path);
  // Read-only handle over an existing repository (pool of 4). Pool when the file cannot be opened,
  // Database when it is not an SQLite file, NotARepository when it has no blob table.
  static Result<Database> open(const std::filesystem::path& path);
  // Read-write handle over an existing file (pool of exactly 1); no repository check.
  static Result<Database> open_rw(const std::filesystem::path& path);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  bool read_only() const { return read_only_; }

  Result<PooledConnection> connection() const;
  // Starts a read session on the calling thread (see ReadSession). Nested sessions share the first.
  void begin_read_session(ReadSession& session) const;

  // The check-in transaction. Each takes the connection, runs "BEGIN IMMEDIATE" / "COMMIT" /
  // "ROLLBACK" and gives it back; on a read-write handle the transaction stays open on its single
  // connection in between, so the ordinary operations run inside it.
  Status begin_immediate() const;
  Status commit_transaction() const;
  Status rollback() const;

  // The per-repository write lock. A writer of several steps (a check-in) holds it from before
  // begin_immediate() until after commit or rollback. While it is held, the pool hands connections
  // only to the holding thread: no statement of another thread can slip into the open transaction,
  // and a second writer waits instead of failing. Operations of the holding thread take connections
  // as usual.
  WriteLock lock_writes() const;

  // Has the file's modified pages written to disk now by a thread of ours (a sync of the file),
  // without waiting for it: a long transaction's commit then finds most of them written already and
  // the file system's own journal up to date. Nothing else changes; failures are ignored.
  void start_writeback() const;

  // For tests: the n-th statement executed through this handle from now on (n >= 1) fails with a
  // Database error before it runs; n = 0 switches the failure off.
  void fail_statement_for_testing(int n) const;

  // Artifact store. Hashes are lower-case hex; `content` is the stored (encoded) form.
  // Record id of the row with `hash`, new or already present (an existing row is left unchanged).
  Result<std::int64_t> insert_blob(std::string_view content, std::string_view hash, std::int64_t size) const;
  // The record id the next new row of insert_blob gets: one past the largest (1 in an empty table).
  // Absent when that cannot be told in advance (the largest is already the greatest possible id).
  Result<std::optional<std::int64_t>> next_blob_rid() const;
  // Record id of the row found for `hash` (exact or unique prefix), or of a new row when none is found.
  Result<std::int64_t> insert_raw_blob(std::string_view content, std::string_view hash,
                                       std::int64_t size) const;
  // `rid` holds a delta against the full content of `source_rid`; replaces an earlier source.
  Status insert_delta(std::int64_t rid, std::int64_t source_rid) const;
  // The stored bytes of the row; ArtifactNotFound carrying the record id in decimal on any failure
  // other than Pool.
  Result<std::string> get_blob_by_rid(std::int64_t rid) const;
  // The hash of the row; ArtifactNotFound carrying the record id in decimal on any failure but Pool.
  Result<std::string> get_hash_by_rid(std::int64_t rid) const;
  Result<std::string> get_hash_by_rid_with_conn(Connection& conn, std::int64_t rid) const;
  // Exact match first, then a prefix match (ASCII case-insensitive, as SQL LIKE: "%" and "_" are
  // wildcards). ArtifactNotFound carrying `hash` when nothing matches, AmbiguousHash carrying `hash`
  // when several rows match the prefix.
  Result<std::int64_t> get_rid_by_hash(std::string_view hash) const;
  Result<std::int64_t> get_rid_by_hash_with_conn(Connection& conn, std::string_view hash) const;
  // The delta source of `rid`, absent when it has none; every failure counts as none.
  std::optional<std::int64_t> get_delta_source_with_conn(Connection& conn, std::int64_t rid) const;

  // Check-in rows. `mtime` values are Julian day numbers.
  Status insert_event(std::string_view type, std::int64_t objid, double mtime, std::string_view user,
                      std::string_view comment) const;
  // Parent link pid -> cid; pid leaves the leaf table and cid joins it.
  Status insert_plink(std::int64_t pid, std::int64_t cid, double mtime) const;
  Status insert_leaf(std::int64_t rid) const;
  Result<std::int64_t> get_or_create_tag(std::string_view name) const;
  // Replaces an earlier row of the same tag on the same rid; srcid and origid are set to `rid`.
  Status insert_tagxref(std::int64_t tagid, std::int64_t tagtype, std::int64_t rid,
                        std::optional<std::string_view> value, double mtime) const;
  // The id of every name, in the order given, created where missing (new rows in the order of the
  // names). Inside a transaction begun with begin_immediate() the ids come from the connection's
  // memory of earlier check-ins where that cannot be stale: any commit by another connection or
  // process, any other change through this connection and any rollback make it start over.
  Result<std::vector<std::int64_t>> get_or_create_filenames(std::span<const std::string_view> names) const;
  // One mlink row per (fid, fnid) pair, in the given order.
  Status insert_mlinks(std::int64_t mid, std::span<const std::pair<std::int64_t, std::int64_t>> links) const;
  // The branch recorded for check-in `rid`: "trunk" when it has none or the lookup fails; only a pool
  // failure is an error.
  Result<std::string> get_checkin_branch(std::int64_t rid) const;

  // Readers. The tip is the newest check-in (ties: larger record id) carrying the branch tag with a
  // positive tag type. No check-in gives the Database "no rows" error.
  Result<std::int64_t> get_trunk_tip() const;
  Result<std::int64_t> get_branch_tip(std::string_view branch) const;
  // Hash of the newest check-in carrying tag "sym-" + `tag`, of any tag type. None: "no rows" error.
  Result<std::string> get_tag_checkin(std::string_view tag) const;

  // Branch and tag names (defined in database_refs.cpp). Both hold the write lock.
  // Closes `branch`: its tip gets the tag "closed" (type 2); the name, its check-ins and its tip stay.
  // A branch without check-ins gives the "no rows" error.
  Status delete_branch(std::string_view branch) const;
  // Removes the name `tag` (a branch's name as well) and every assignment of it; earlier tag artifacts
  // and events stay. ArtifactNotFound "tag: " + name for an unknown name; a failing delete gives
  // InvalidArtifact carrying the database's text.
  Status delete_tag(std::string_view tag) const;
  // Fails with Database when the repository has no project code.
  Result<std::string> project_code() const;
  // Absent when the repository has no project name; only a pool failure is an error.
  Result<std::optional<std::string>> project_name() const;

  // Artifact transfer between peers. A phantom is a row that names an artifact whose content has not
  // arrived yet: its content is NULL and its record id is listed in the phantom table.
  struct SyncBlob {
    std::string content;                   // the content column, exactly as stored
    std::int64_t size = 0;                 // the size column
    std::optional<std::string> base_hash;  // the delta source's hash when the row holds a delta
  };
  // Every stored hash in record-id order, phantoms left out; a hash that is not text is skipped.
  Result<std::vector<std::string>> get_all_hashes() const;
  // The row of `hash` (exact match, else a unique prefix) as it is sent to a peer. ArtifactNotFound
  // carrying `hash` when nothing matches or the row is a phantom, AmbiguousHash when several rows
  // match the prefix; other failures are returned unchanged. The content may be read into `buffer`
  // (a spare string from an earlier row), so a run of large rows reuses its memory.
  Result<SyncBlob> get_blob_for_sync(std::string_view hash, std::string buffer = {}) const;
  // Stores a row received from a peer, as received, and returns its record id. An existing row with
  // that hash is kept unchanged; a phantom gets its content. With `base_hash`, a row written here is
  // linked to its delta source at once, the source becoming a phantom when it is not stored yet. All
  // of it is one transaction under the write lock: on failure nothing of it stays.
  // SyncError "artifact <hash> is a delta against itself" when `base_hash` equals `hash`.
  Result<std::int64_t> store_sync_blob(std::string_view content, std::string_view hash, std::int64_t size,
                                       std::optional<std::string_view> base_hash) const;

 private:
  friend struct DatabaseTestAccess;
  Database(std::shared_ptr<detail::PoolState> pool, bool read_only);

  std::shared_ptr<detail::PoolState> pool_;
  bool read_only_ = false;
};

}  // namespace zq
