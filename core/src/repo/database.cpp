// SQLite behind our own types: statements with a per-connection cache, the fixed-size connection pool,
// the repository schema with its initial rows, and every statement of the artifact store and of the
// check-in rows. The only file that includes sqlite3.h.
#include "zelk_quarvel/repo/database.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "database_internal.h"
#include "zelk_quarvel/hash.h"

namespace zq {

namespace {

constexpr int read_only_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
constexpr int read_write_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
constexpr int create_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(read_only_flags == 0x8001 && read_write_flags == 0x8002 && create_flags == 0x8046);

constexpr int busy_timeout_ms = 5000;
constexpr std::size_t read_only_pool_size = 4;
constexpr std::size_t read_write_pool_size = 1;
// Read-only connections a read-write pool opens beside its one connection, for NoWaitAttempts only
// (one per thread that makes such attempts at the same time; beyond that an attempt gives up).
constexpr std::size_t max_side_readers = 4;
constexpr std::size_t max_known_tips = 256;
constexpr std::chrono::milliseconds connection_wait = std::chrono::seconds(30);
constexpr std::chrono::seconds idle_limit(600);
constexpr std::chrono::seconds lifetime_limit(1800);
// Every statement we run is one of a fixed set of texts, so the cache stays small; the bounds only
// guard against a caller that builds texts.
constexpr std::size_t max_cached_sql_texts = 256;
constexpr std::size_t max_idle_statements_per_text = 4;

using Clock = std::chrono::steady_clock;

// The NoWaitAttempt of the calling thread.
struct NoWaitState {
  bool running = false;
  bool given_up = false;
};
thread_local NoWaitState no_wait;

// The one place where an SQLite failure becomes our Database error. With a connection, its latest
// error code and message; without one (or for a failure we detect ourselves), the text of `code`.
// Any failure gives up a NoWaitAttempt of the thread: a busy or locked database is one, and callers
// that pass over a failure would not say so.
ZelkQuarvelError database_error(int code, sqlite3* db = nullptr) {
  if (no_wait.running) no_wait.given_up = true;
  if (db != nullptr) return ZelkQuarvelError::database(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  return ZelkQuarvelError::database(code, sqlite3_errstr(code));
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

bool only_whitespace(const char* text) {
  for (; *text != '\0'; ++text) {
    if (std::strchr(" \t\r\n\f\v", *text) == nullptr) return false;
  }
  return true;
}

}  // namespace

namespace detail {

// The idle prepared statements of one SQL text.
struct CachedStatement {
  std::vector<sqlite3_stmt*> idle;
};

// The filename ids a read-write connection has looked up or created, so that a check-in of a large
// tree need not look every name up again. A name's id changes only when its row is deleted or the
// table replaced, which nothing of ours does, and a rolled-back insert takes its id back; another
// program may do anything. So the ids are trusted only while the connection's data version (which
// moves with every commit, whether through this connection or any other, in any process) and its
// count of changed rows are what they were right after the commit of the transaction that last used
// them; begin_immediate() checks that once the transaction holds the file's write lock.
struct FilenameIds {
  std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> ids;
  // The data version and changed-row count right after that commit; none: `ids` is empty.
  std::optional<std::pair<unsigned, sqlite3_int64>> committed_at;
  // The open transaction began with the check passed: its lookups may use and extend `ids`.
  bool trusted = false;
  // The open transaction used `ids`: what they hold becomes committed with it.
  bool used = false;

  void forget() {
    ids.clear();
    committed_at.reset();
    trusted = false;
    used = false;
  }
};

struct ConnectionState {
  sqlite3* db = nullptr;
  // The pool's injected-failure countdown; null for a connection outside a pool.
  std::atomic<int>* fail_countdown = nullptr;
  Clock::time_point opened_at;
  Clock::time_point last_used;
  // Leased to a NoWaitAttempt: SQLite's busy wait is off until the connection goes back.
  bool busy_wait_off = false;
  // A read-only side reader of a read-write pool (see PoolState::checkout_side_reader); its busy
  // wait stays off.
  bool side_reader = false;
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> cache;
  FilenameIds filename_ids;

  ~ConnectionState() {
    for (auto& [sql, entry] : cache) {
      for (sqlite3_stmt* stmt : entry.idle) sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
  }

  // True when the statement about to run is the one a test asked to fail. A NoWaitAttempt, whose
  // statements may all be run again, leaves the count alone and gives up instead.
  bool injected_failure_due() {
    if (fail_countdown == nullptr) return false;
    if (no_wait.running) {
      if (fail_countdown->load() > 0) no_wait.given_up = true;
      return false;
    }
    int left = fail_countdown->load();
    while (left > 0 && !fail_countdown->compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
  }
};

}  // namespace detail

namespace {

// An injected failure looks like an I/O failure of the disk.
constexpr int injected_failure_code = SQLITE_IOERR;

// ---------------------------------------------------------------------------------------------------
// Gathered writes
//
// A check-in over a large tree changes hundreds of pages, and SQLite saves each one to the rollback
// journal as three appended writes (page number, page, checksum); a large content fills hundreds of
// new pages, which SQLite writes to the database one call per page. On a virtual machine each write
// call costs far more than copying its bytes. Our VFS is the system one except that consecutive
// writes are gathered in memory and reach the file as one call:
//
// - Rollback journal: anything else done with it (read, size, truncate, sync, file control, close)
//   writes the gathered bytes first, so SQLite sees the same file, every sync makes the same bytes
//   durable as before, and the calls to sync are the same. Until its first sync a journal that was
//   never written out is as good as one that was: SQLite marks it as one to roll back only with the
//   write that follows that sync, and writes no database page before it (a rollback journal with
//   synchronous on, as every connection of ours uses).
// - Database file: only writes made while the connection holds the file's exclusive lock are
//   gathered (in rollback mode every write is), and anything else done with the file (read, size,
//   truncate, sync, unlock, file control, shared memory, mapping, close) writes them first. So no
//   other connection or process can read the file while bytes are held back, this connection's own
//   reads see its writes, and each sync covers the same bytes as before. The bytes reach the file
//   no later than the sync SQLite makes before it deletes the journal.
//
// Reads of a database file that continue where the previous one ended (a large content's overflow
// pages, a scan) read ahead: one call fetches the next pages too, and the following reads are served
// from memory. What was read ahead is used only while the connection keeps holding at least the
// file's shared lock it held when reading it, and is dropped with anything this connection changes
// in the file: in rollback mode no other connection or process can change the file while a shared
// lock is held, which is what SQLite's own page cache relies on too. A file in WAL mode (shared
// memory used, or the header says so) never reads ahead, since there a checkpoint writes the file
// under the readers' feet.
//
// Other files go to the system VFS untouched.

// The unix VFS reads and writes less than 128 KiB in one call (it masks larger sizes), so one gathering
// or read-ahead must too: 31 pages of 4 KiB.
constexpr int gathered_write_bytes = 124 << 10;
// Read-ahead starts small and doubles with each sequential read up to the largest call.
constexpr int read_ahead_first_bytes = 16 << 10;
constexpr int read_ahead_most_bytes = 124 << 10;
constexpr const char* gathered_vfs_name = "zq-gathered-writes";

struct GatheredFile {
  sqlite3_file base;  // must come first: SQLite sees this
  char* bytes;        // sqlite3_malloc'd on first use
  int used;
  sqlite3_int64 start;  // file offset of bytes[0]
  bool gathers;         // opened for writing: writes may be gathered
  bool database;        // a main database file (else a rollback journal)
  bool wal;             // database file in WAL mode: no read-ahead
  int lock_level;       // database file: the lock the system VFS holds for us
  char* ahead;          // read-ahead bytes, sqlite3_malloc'd on first use
  int ahead_used;       // 0: nothing read ahead
  int ahead_next;       // size of the next read-ahead
  sqlite3_int64 ahead_start;
  sqlite3_int64 last_read_end;  // -1: no read to continue
  sqlite3_int64 known_size;     // the file's size while the lock is held, -1: not known
};

// The system VFS's file, stored behind ours in the same allocation.
constexpr std::size_t real_file_offset = (sizeof(GatheredFile) + 15) / 16 * 16;

GatheredFile* gathered_of(sqlite3_file* file) { return reinterpret_cast<GatheredFile*>(file); }

sqlite3_file* real_of(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + real_file_offset);
}

int flush_gathered(sqlite3_file* file) {
  GatheredFile* gathered = gathered_of(file);
  if (gathered->used == 0) return SQLITE_OK;
  sqlite3_file* real = real_of(file);
  const int used = std::exchange(gathered->used, 0);
  return real->pMethods->xWrite(real, gathered->bytes, used, gathered->start);
}

bool may_gather(const GatheredFile& file) {
  return file.gathers && (!file.database || file.lock_level == SQLITE_LOCK_EXCLUSIVE);
}

void drop_read_ahead(GatheredFile& file) {
  file.ahead_used = 0;
  file.ahead_next = read_ahead_first_bytes;
  file.last_read_end = -1;
  file.known_size = -1;
}

int gathered_close(sqlite3_file* file) {
  const int flushed = flush_gathered(file);
  sqlite3_file* real = real_of(file);
  const int closed = real->pMethods->xClose(real);
  sqlite3_free(gathered_of(file)->bytes);
  gathered_of(file)->bytes = nullptr;
  sqlite3_free(gathered_of(file)->ahead);
  gathered_of(file)->ahead = nullptr;
  return flushed != SQLITE_OK ? flushed : closed;
}

// Serves a read of a database file from what was read ahead, or reads ahead when it continues the
// previous read. False: the read is to be made as asked.
bool read_from_ahead(GatheredFile& file, sqlite3_file* real, void* out, int amount, sqlite3_int64 offset) {
  if (file.wal || file.lock_level < SQLITE_LOCK_SHARED || amount <= 0) return false;
  const auto covered = [&] {
    return file.ahead_used > 0 && offset >= file.ahead_start &&
           offset + amount <= file.ahead_start + file.ahead_used;
  };
  if (!covered()) {
    if (offset != file.last_read_end || amount >= read_ahead_most_bytes) return false;
    if (file.ahead == nullptr) {
      file.ahead = static_cast<char*>(sqlite3_malloc(read_ahead_most_bytes));
      if (file.ahead == nullptr) return false;
    }
    file.ahead_used = 0;
    // Reading ahead stops at the end of the file, which cannot move while the lock is held.
    if (file.known_size < 0 && real->pMethods->xFileSize(real, &file.known_size) != SQLITE_OK) {
      file.known_size = -1;
      return false;
    }
    const sqlite3_int64 left = file.known_size - offset;
    if (left < amount) return false;
    const int size = static_cast<int>(std::min<sqlite3_int64>(std::max(file.ahead_next, amount), left));
    if (real->pMethods->xRead(real, file.ahead, size, offset) != SQLITE_OK) return false;
    file.ahead_start = offset;
    file.ahead_used = size;
    file.ahead_next = std::min(size * 2, read_ahead_most_bytes);
  }
  std::memcpy(out, file.ahead + (offset - file.ahead_start), static_cast<std::size_t>(amount));
  file.last_read_end = offset + amount;
  return true;
}

int gathered_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (int rc = flush_gathered(file); rc != SQLITE_OK) return rc;
  GatheredFile& gathered = *gathered_of(file);
  sqlite3_file* real = real_of(file);
  if (!gathered.database) return real->pMethods->xRead(real, out, amount, offset);
  if (read_from_ahead(gathered, real, out, amount, offset)) return SQLITE_OK;
  const int rc = real->pMethods->xRead(real, out, amount, offset);
  gathered.ahead_next = read_ahead_first_bytes;
  gathered.last_read_end = rc == SQLITE_OK ? offset + amount : -1;
  // Bytes 18 and 19 of the header: the file format's write and read versions, 2 in WAL mode.
  const auto* header = static_cast<const unsigned char*>(out);
  if (rc == SQLITE_OK && offset == 0 && amount >= 20 && (header[18] == 2 || header[19] == 2)) {
    gathered.wal = true;
    drop_read_ahead(gathered);
  }
  return rc;
}

int gathered_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  GatheredFile* gathered = gathered_of(file);
  drop_read_ahead(*gathered);
  const bool follows = gathered->used > 0 && offset == gathered->start + gathered->used;
  if (gathered->used > 0 && (!follows || gathered->used + amount > gathered_write_bytes)) {
    if (int rc = flush_gathered(file); rc != SQLITE_OK) return rc;
  }
  if (may_gather(*gathered) && gathered->bytes == nullptr) {
    gathered->bytes = static_cast<char*>(sqlite3_malloc(gathered_write_bytes));
  }
  if (!may_gather(*gathered) || gathered->bytes == nullptr || amount > gathered_write_bytes) {
    if (int rc = flush_gathered(file); rc != SQLITE_OK) return rc;
    sqlite3_file* real = real_of(file);
    return real->pMethods->xWrite(real, data, amount, offset);
  }
  if (gathered->used == 0) gathered->start = offset;
  std::memcpy(gathered->bytes + gathered->used, data, static_cast<std::size_t>(amount));
  gathered->used += amount;
  return SQLITE_OK;
}

int gathered_truncate(sqlite3_file* file, sqlite3_int64 size) {
  drop_read_ahead(*gathered_of(file));
  if (int rc = flush_gathered(file); rc != SQLITE_OK) return rc;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xTruncate(real, size);
}

int gathered_sync(sqlite3_file* file, int flags) {
  if (int rc = flush_gathered(file); rc != SQLITE_OK) return rc;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xSync(real, flags);
}

int gathered_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (int rc = flush_gathered(file); rc != SQLITE_OK) return rc;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileSize(real, size);
}

int gathered_lock(sqlite3_file* file, int level) {
  sqlite3_file* real = real_of(file);
  GatheredFile& gathered = *gathered_of(file);
  // Nothing read ahead survives a time without a lock; this is only a second guard.
  if (gathered.lock_level < SQLITE_LOCK_SHARED) drop_read_ahead(gathered);
  const int rc = real->pMethods->xLock(real, level);
  if (rc == SQLITE_OK) gathered.lock_level = std::max(gathered.lock_level, level);
  return rc;
}

int gathered_unlock(sqlite3_file* file, int level) {
  const int flushed = flush_gathered(file);
  sqlite3_file* real = real_of(file);
  GatheredFile& gathered = *gathered_of(file);
  if (level < SQLITE_LOCK_SHARED) drop_read_ahead(gathered);
  const int rc = real->pMethods->xUnlock(real, level);
  if (rc == SQLITE_OK) gathered.lock_level = std::min(gathered.lock_level, level);
  return flushed != SQLITE_OK ? flushed : rc;
}

int gathered_check_reserved_lock(sqlite3_file* file, int* out) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xCheckReservedLock(real, out);
}

int gathered_file_control(sqlite3_file* file, int op, void* arg) {
  drop_read_ahead(*gathered_of(file));
  if (int rc = flush_gathered(file); rc != SQLITE_OK) return rc;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileControl(real, op, arg);
}

int gathered_sector_size(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xSectorSize(real);
}

int gathered_device_characteristics(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xDeviceCharacteristics(real);
}

int gathered_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  gathered_of(file)->wal = true;
  drop_read_ahead(*gathered_of(file));
  if (int rc = flush_gathered(file); rc != SQLITE_OK) return rc;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xShmMap(real, region, size, extend, out);
}

int gathered_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  if (int rc = flush_gathered(file); rc != SQLITE_OK) return rc;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xShmLock(real, offset, n, flags);
}

void gathered_shm_barrier(sqlite3_file* file) {
  (void)flush_gathered(file);
  sqlite3_file* real = real_of(file);
  real->pMethods->xShmBarrier(real);
}

int gathered_shm_unmap(sqlite3_file* file, int delete_flag) {
  if (int rc = flush_gathered(file); rc != SQLITE_OK) return rc;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xShmUnmap(real, delete_flag);
}

int gathered_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  if (int rc = flush_gathered(file); rc != SQLITE_OK) return rc;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFetch(real, offset, amount, out);
}

int gathered_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xUnfetch(real, offset, page);
}

// A table of our methods; `version` says which of them SQLite may call (1: no shared memory and no
// mapping, 3: both), the same as the system file's.
constexpr sqlite3_io_methods gathered_methods(int version) {
  return {
      version,
      gathered_close,
      gathered_read,
      gathered_write,
      gathered_truncate,
      gathered_sync,
      gathered_file_size,
      gathered_lock,
      gathered_unlock,
      gathered_check_reserved_lock,
      gathered_file_control,
      gathered_sector_size,
      gathered_device_characteristics,
      version >= 2 ? gathered_shm_map : nullptr,
      version >= 2 ? gathered_shm_lock : nullptr,
      version >= 2 ? gathered_shm_barrier : nullptr,
      version >= 2 ? gathered_shm_unmap : nullptr,
      version >= 3 ? gathered_fetch : nullptr,
      version >= 3 ? gathered_unfetch : nullptr,
  };
}

const sqlite3_io_methods gathered_methods_v1 = gathered_methods(1);
const sqlite3_io_methods gathered_methods_v3 = gathered_methods(3);

int gathered_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  const bool database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  if (!database && (flags & SQLITE_OPEN_MAIN_JOURNAL) == 0) {
    return system->xOpen(system, name, file, flags, out_flags);
  }
  GatheredFile* gathered = gathered_of(file);
  gathered->base.pMethods = nullptr;
  sqlite3_file* real = real_of(file);
  real->pMethods = nullptr;
  const int rc = system->xOpen(system, name, real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (real->pMethods != nullptr) real->pMethods->xClose(real);
    return rc;
  }
  gathered->bytes = nullptr;
  gathered->used = 0;
  gathered->start = 0;
  // A read-only connection never writes.
  gathered->gathers = (flags & SQLITE_OPEN_READWRITE) != 0;
  gathered->database = database;
  gathered->wal = false;
  gathered->lock_level = SQLITE_LOCK_NONE;
  gathered->ahead = nullptr;
  drop_read_ahead(*gathered);
  // Shared memory and mapping only where the system file offers them (version 3 has both).
  gathered->base.pMethods = real->pMethods->iVersion >= 3 ? &gathered_methods_v3 : &gathered_methods_v1;
  return SQLITE_OK;
}

// Removing a file gives its blocks back to the file system, which takes a good part of a millisecond
// where the disk is told of every freed block (a mount with discard); a check-in removes its rollback
// journal before it returns. A descriptor of our own keeps the journal's blocks while its name is
// removed; they are given back when a thread of ours closes the descriptor a moment later.
class ReleaseLater {
 public:
  static void close(int fd) {
    // Never destroyed: the thread may still be waiting on it while the process exits.
    static ReleaseLater* const releaser = new ReleaseLater();
    // A child made by fork has no such thread (and the lock may have been held when it was made).
    if (!releaser->started_ || ::getpid() != releaser->owner_) {
      ::close(fd);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(releaser->mutex_);
      releaser->waiting_.push_back(fd);
    }
    releaser->wake_.notify_one();
  }

 private:
  ReleaseLater() {
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
      started_ = false;
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !waiting_.empty(); });
      std::vector<int> fds;
      fds.swap(waiting_);
      lock.unlock();
      for (int fd : fds) ::close(fd);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int> waiting_;
  const pid_t owner_ = ::getpid();
  bool started_ = false;
};

bool same_file(int fd, const struct stat& file) {
  struct stat found {};
  return ::fstat(fd, &found) == 0 && found.st_dev == file.st_dev && found.st_ino == file.st_ino;
}

// Writes database files out to disk on a thread of ours while their writer goes on. A plain hint to
// start writing (sync_file_range) is not enough on a journalling file system with ordered data
// (ext4's default): the blocks the hint gets allocated wait in the file system's journal, and the
// commit's first sync (of SQLite's rollback journal) then has to commit them all, ~10 ms here
// however little was left to write. A sync of the file as its contents come keeps both small.
// The thread syncs through a descriptor SQLite holds; SQLite's closes of its descriptors come here
// first (see install_close_hook), so none is closed while the thread uses it.
class SyncLater {
 public:
  // Lets sync() use the thread (started on first use); until then it only hints.
  static void enable() { allowed_.store(true, std::memory_order_release); }

  static void sync(int fd, const struct stat& file) {
    SyncLater* const syncer = allowed_.load(std::memory_order_acquire) ? instance() : nullptr;
    // A child made by fork has no such thread (and the lock may have been held when it was made).
    if (syncer == nullptr || !syncer->started_here()) {
      (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(syncer->mutex_);
      for (const Waiting& w : syncer->waiting_) {
        if (w.fd == fd && w.device == file.st_dev && w.inode == file.st_ino) return;
      }
      syncer->waiting_.push_back({fd, file.st_dev, file.st_ino});
    }
    syncer->wake_.notify_one();
  }

  // `fd` is about to be closed: nothing more is synced through it, and a sync under way ends first.
  static void closing(int fd) {
    SyncLater* const syncer = running();
    if (syncer == nullptr) return;
    std::unique_lock<std::mutex> lock(syncer->mutex_);
    std::erase_if(syncer->waiting_, [fd](const Waiting& w) { return w.fd == fd; });
    syncer->done_.wait(lock, [syncer, fd] { return syncer->syncing_fd_ != fd; });
  }

  static void wait_until_idle() {
    SyncLater* const syncer = running();
    if (syncer == nullptr) return;
    std::unique_lock<std::mutex> lock(syncer->mutex_);
    syncer->done_.wait(lock, [syncer] { return syncer->waiting_.empty() && syncer->syncing_fd_ < 0; });
  }

 private:
  struct Waiting {
    int fd;
    dev_t device;
    ino_t inode;
  };

  static SyncLater* instance() {
    // Never destroyed: the thread may still be syncing while the process exits.
    static SyncLater* const syncer = new SyncLater();
    return syncer;
  }

  // The instance once its thread runs in this process, or null.
  static SyncLater* running() {
    SyncLater* const syncer = started_.load(std::memory_order_acquire);
    return syncer != nullptr && syncer->started_here() ? syncer : nullptr;
  }

  bool started_here() const {
    return started_.load(std::memory_order_acquire) == this && ::getpid() == owner_;
  }

  SyncLater() {
    try {
      std::thread([this] { run(); }).detach();
      started_.store(this, std::memory_order_release);
    } catch (const std::system_error&) {
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !waiting_.empty(); });
      const Waiting next = waiting_.front();
      waiting_.erase(waiting_.begin());
      syncing_fd_ = next.fd;
      lock.unlock();
      // Checked again: a descriptor closed other than by SQLite may have been reused meanwhile
      // (then at worst another file is synced).
      struct stat file {};
      file.st_dev = next.device;
      file.st_ino = next.inode;
      if (same_file(next.fd, file)) (void)::fdatasync(next.fd);
      lock.lock();
      syncing_fd_ = -1;
      done_.notify_all();
    }
  }

  static inline std::atomic<bool> allowed_{false};
  static inline std::atomic<SyncLater*> started_{nullptr};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;  // a sync ended
  std::vector<Waiting> waiting_;
  int syncing_fd_ = -1;
  const pid_t owner_ = ::getpid();
};

// SQLite's unix VFS closes every descriptor of its own through this once installed.
sqlite3_syscall_ptr system_close = nullptr;

int close_after_syncs(int fd) {
  SyncLater::closing(fd);
  return reinterpret_cast<int (*)(int)>(system_close)(fd);
}

// Routes the system VFS's closes through close_after_syncs and enables the sync thread; without the
// VFS's system-call table the thread stays off and the writer only hints.
void install_close_hook(sqlite3_vfs* system) {
  if (system->iVersion < 3 || system->xGetSystemCall == nullptr || system->xSetSystemCall == nullptr) return;
  system_close = system->xGetSystemCall(system, "close");
  if (system_close == nullptr) return;
  if (system->xSetSystemCall(system, "close", reinterpret_cast<sqlite3_syscall_ptr>(close_after_syncs)) !=
      SQLITE_OK)
    return;
  SyncLater::enable();
}

bool is_rollback_journal(std::string_view name) { return name.ends_with("-journal"); }

int gathered_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  sqlite3_vfs* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  const int held = is_rollback_journal(name) ? ::open(name, O_RDONLY | O_CLOEXEC) : -1;
  const int rc = system->xDelete(system, name, sync_dir);
  if (held >= 0) ReleaseLater::close(held);
  return rc;
}

int gathered_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  sqlite3_vfs* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return system->xAccess(system, name, flags, out);
}

int gathered_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  sqlite3_vfs* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return system->xFullPathname(system, name, size, out);
}

void* gathered_dl_open(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return system->xDlOpen(system, name);
}

void gathered_dl_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  system->xDlError(system, size, out);
}

void (*gathered_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  sqlite3_vfs* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return system->xDlSym(system, handle, symbol);
}

void gathered_dl_close(sqlite3_vfs* vfs, void* handle) {
  sqlite3_vfs* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  system->xDlClose(system, handle);
}

int gathered_randomness(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return system->xRandomness(system, size, out);
}

int gathered_sleep(sqlite3_vfs* vfs, int microseconds) {
  sqlite3_vfs* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return system->xSleep(system, microseconds);
}

int gathered_current_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_vfs* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return system->xCurrentTime(system, out);
}

int gathered_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return system->xGetLastError(system, size, out);
}

int gathered_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return system->xCurrentTimeInt64(system, out);
}

// The VFS to open our files with: ours when it could be registered, otherwise the system one.
const char* gathered_vfs() {
  static const char* const name = []() -> const char* {
    // Nothing here reads SQLite's memory statistics; without them its allocations take no global
    // lock. Only possible before SQLite initialises, which the lookup below does; refused (and
    // harmless) if something initialised it earlier.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    if (system == nullptr || system->iVersion < 2) return nullptr;
    // Before any file is opened, so that every descriptor SQLite opens is also closed through it.
    install_close_hook(system);
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(real_file_offset) + system->szOsFile;
    vfs.mxPathname = system->mxPathname;
    vfs.zName = gathered_vfs_name;
    vfs.pAppData = system;
    vfs.xOpen = gathered_open;
    vfs.xDelete = gathered_delete;
    vfs.xAccess = gathered_access;
    vfs.xFullPathname = gathered_full_pathname;
    vfs.xDlOpen = gathered_dl_open;
    vfs.xDlError = gathered_dl_error;
    vfs.xDlSym = gathered_dl_sym;
    vfs.xDlClose = gathered_dl_close;
    vfs.xRandomness = gathered_randomness;
    vfs.xSleep = gathered_sleep;
    vfs.xCurrentTime = gathered_current_time;
    vfs.xGetLastError = gathered_get_last_error;
    vfs.xCurrentTimeInt64 = gathered_current_time_int64;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return gathered_vfs_name;
  }();
  return name;
}

Result<std::unique_ptr<Connection>> open_connection(const std::filesystem::path& path, int flags,
                                                    std::atomic<int>* fail_countdown) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, gathered_vfs());
  if (rc != SQLITE_OK) {
    ZelkQuarvelError error = database_error(rc, db);
    sqlite3_close_v2(db);
    return error;
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  auto state = std::make_unique<detail::ConnectionState>();
  state->db = db;
  state->fail_countdown = fail_countdown;
  state->opened_at = state->last_used = Clock::now();
  return std::make_unique<Connection>(std::move(state));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Statement

Statement::Statement(detail::ConnectionState* connection, detail::CachedStatement* cache_entry,
                     sqlite3_stmt* stmt)
    : connection_(connection), cache_entry_(cache_entry), stmt_(stmt) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      cache_entry_(other.cache_entry_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      started_(other.started_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = other.connection_;
    cache_entry_ = other.cache_entry_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    started_ = other.started_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (cache_entry_ != nullptr && cache_entry_->idle.size() < max_idle_statements_per_text) {
    cache_entry_->idle.push_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

namespace {
Status bind_result(sqlite3_stmt* stmt, int rc) {
  if (rc != SQLITE_OK) return database_error(rc, sqlite3_db_handle(stmt));
  return {};
}
}  // namespace

Status Statement::bind(int index, std::int64_t value) {
  return bind_result(stmt_, sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, double value) {
  return bind_result(stmt_, sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text must stay an empty TEXT.
  const char* data = text.data() != nullptr ? text.data() : "";
  return bind_result(stmt_,
                     sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, BlobRef blob) {
  // sqlite3_bind_blob with no bytes binds NULL; a zero-length BLOB needs zeroblob.
  if (blob.bytes.empty()) return bind_result(stmt_, sqlite3_bind_zeroblob(stmt_, index, 0));
  return bind_result(
      stmt_, sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT));
}

Status Statement::bind(int index, BorrowedBlobRef blob) {
  if (blob.bytes.empty()) return bind_result(stmt_, sqlite3_bind_zeroblob(stmt_, index, 0));
  return bind_result(stmt_,
                     sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_STATIC));
}

Status Statement::bind(int index, std::nullopt_t) {
  return bind_result(stmt_, sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
  if (!started_) {
    started_ = true;
    if (connection_ != nullptr && connection_->injected_failure_due())
      return database_error(injected_failure_code);
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return database_error(rc, sqlite3_db_handle(stmt_));
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const unsigned char* data = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  started_ = false;
}

// ---------------------------------------------------------------------------------------------------
// Connection

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}

Connection::~Connection() = default;

Result<Statement> Connection::prepare(std::string_view sql) {
  auto& cache = state_->cache;
  auto found = cache.find(sql);
  if (found != cache.end() && !found->second.idle.empty()) {
    sqlite3_stmt* stmt = found->second.idle.back();
    found->second.idle.pop_back();
    return Statement(state_.get(), &found->second, stmt);
  }

  if (sql.size() > static_cast<std::size_t>(INT32_MAX)) return database_error(SQLITE_TOOBIG);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, &tail);
  if (rc != SQLITE_OK) return database_error(rc, state_->db);
  // A text without any statement (only blanks or comments).
  if (stmt == nullptr) return database_error(SQLITE_MISUSE);
  // Refuse a second statement after the first: it would silently never run.
  std::string rest(tail, sql.data() + sql.size());
  if (!only_whitespace(rest.c_str())) {
    sqlite3_stmt* second = nullptr;
    int second_rc = sqlite3_prepare_v2(state_->db, rest.c_str(), -1, &second, nullptr);
    bool has_second = second_rc != SQLITE_OK || second != nullptr;
    sqlite3_finalize(second);
    if (has_second) {
      sqlite3_finalize(stmt);
      return database_error(SQLITE_MISUSE);
    }
  }

  detail::CachedStatement* entry = nullptr;
  if (found != cache.end()) {
    entry = &found->second;
  } else if (cache.size() < max_cached_sql_texts) {
    entry = &cache.emplace(std::string(sql), detail::CachedStatement{}).first->second;
  }
  return Statement(state_.get(), entry, stmt);
}

Status Connection::execute(std::string_view sql) {
  Result<Statement> statement = prepare(sql);
  if (!statement) return statement.error();
  for (;;) {
    Result<bool> row = statement->step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

Status Connection::execute_batch(std::string_view sql) {
  if (state_->injected_failure_due()) return database_error(injected_failure_code);
  std::string text(sql);
  int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return database_error(rc, state_->db);
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(state_->db); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(state_->db) == 0; }

Status Connection::read_blob(const char* table, const char* column, std::int64_t rowid, std::string& out) {
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(state_->db, "main", table, column, rowid, 0, &blob);
  if (rc != SQLITE_OK) {
    ZelkQuarvelError error = database_error(rc, state_->db);
    sqlite3_blob_close(blob);
    return error;
  }
  const int bytes = sqlite3_blob_bytes(blob);
  // The read overwrites every byte: a reused buffer is only cut or grown to length (growth is zeroed).
  out.resize(static_cast<std::size_t>(bytes));
  rc = bytes > 0 ? sqlite3_blob_read(blob, out.data(), bytes, 0) : SQLITE_OK;
  // The read's error is taken before the close, which would replace it.
  std::optional<ZelkQuarvelError> failed;
  if (rc != SQLITE_OK) failed = database_error(rc, state_->db);
  sqlite3_blob_close(blob);
  if (failed) {
    out.clear();
    return *failed;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Connection pool

namespace detail {

// A fixed number of connections over one file, all opened when the pool is made. Checking out waits
// for a free connection; checking in wakes one waiter. Replacement of old or idle connections happens
// at checkout, so no maintenance thread is needed.
// The read sessions open on this thread: each pool has at most one, nested sessions share it.
struct SessionSlot {
  const PoolState* pool;
  Connection* connection;
};
thread_local std::vector<SessionSlot> open_sessions;

Connection* session_connection(const PoolState* pool) {
  for (const SessionSlot& slot : open_sessions) {
    if (slot.pool == pool) return slot.connection;
  }
  return nullptr;
}

struct PoolState : std::enable_shared_from_this<PoolState> {
  std::filesystem::path path;
  int flags = 0;
  std::atomic<int> fail_countdown{0};
  std::mutex write_lock;

  std::mutex mutex;  // guards `idle`, `wait` and `reserved_for`
  std::condition_variable available;
  // The thread holding the write lock, if any: only it may take connections meanwhile.
  std::optional<std::thread::id> reserved_for;
  std::vector<std::unique_ptr<Connection>> idle;
  std::chrono::milliseconds wait = connection_wait;
  // The idle side readers of a read-write pool, and how many exist (idle or leased).
  std::vector<std::unique_ptr<Connection>> side_readers;
  std::size_t side_readers_open = 0;

  // Branch tips that NoWaitAttempts looked up, each with the file's change counter of the state it
  // was read from (see known_tip).
  struct KnownTip {
    std::uint32_t change_counter = 0;
    std::int64_t rid = 0;
  };
  std::mutex tips_mutex;
  std::unordered_map<std::string, KnownTip, TextHash, std::equal_to<>> known_tips;
  // A descriptor SQLite holds on the file, for write-back hints (see Database::start_writeback).
  std::atomic<int> writeback_fd{-1};

  // Errors carry the pool's own text; callers add the prefix that says what they were doing.
  static Result<std::shared_ptr<PoolState>> create(const std::filesystem::path& path, int flags,
                                                   std::size_t size) {
    auto pool = std::make_shared<PoolState>();
    pool->path = path;
    pool->flags = flags;
    // Capacity for every connection, so giving one back never allocates.
    pool->idle.reserve(size);
    if (flags == read_write_flags) pool->side_readers.reserve(max_side_readers);
    for (std::size_t i = 0; i < size; ++i) {
      // A file that cannot be opened now will not open later either: report it at once instead of
      // waiting out the checkout time.
      Result<std::unique_ptr<Connection>> connection = open_connection(path, flags, &pool->fail_countdown);
      if (!connection) return ZelkQuarvelError::pool(connection.error().message());
      pool->idle.push_back(std::move(*connection));
    }
    return pool;
  }

  Result<PooledConnection> checkout() {
    if (Connection* session = session_connection(this)) {
      // A session the thread opened before its NoWaitAttempt has the busy wait on.
      if (no_wait.running && !session->state_->busy_wait_off) return refuse_without_waiting();
      return PooledConnection(session);
    }
    if (no_wait.running) return checkout_now();
    std::unique_ptr<Connection> connection;
    {
      std::unique_lock<std::mutex> lock(mutex);
      const std::thread::id self = std::this_thread::get_id();
      auto ready = [this, self] { return !idle.empty() && (!reserved_for || *reserved_for == self); };
      if (!available.wait_for(lock, wait, ready)) {
        return ZelkQuarvelError::pool("timed out waiting for connection");
      }
      connection = std::move(idle.back());
      idle.pop_back();
    }
    if (Status usable = refresh(connection); !usable) {
      give_back(std::move(connection));
      return usable.error();
    }
    return PooledConnection(shared_from_this(), std::move(connection));
  }

  // The checkout of a NoWaitAttempt: a connection that is free right now and fit for use as it is,
  // with the busy wait off; otherwise the attempt is given up.
  Result<PooledConnection> checkout_now() {
    if (no_wait.given_up) return refuse_without_waiting();
    // A test's injected failure counts statements; an attempt that may be run again leaves it alone.
    if (fail_countdown.load() > 0) return refuse_without_waiting();
    if (flags == read_write_flags) return checkout_side_reader();
    std::unique_ptr<Connection> connection;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // While a write holds the lock its transaction may be open on an idle connection; only the
      // writer's thread may use it.
      if (idle.empty() || reserved_for) return refuse_without_waiting();
      connection = std::move(idle.back());
      idle.pop_back();
    }
    ConnectionState& state = *connection->state_;
    // A connection due for replacement would have to be reopened first; one inside a transaction
    // belongs to a writer.
    if (!is_usable(state) || is_stale(state, Clock::now()) || sqlite3_get_autocommit(state.db) == 0) {
      give_back(std::move(connection));
      return refuse_without_waiting();
    }
    sqlite3_busy_timeout(state.db, 0);
    state.busy_wait_off = true;
    return PooledConnection(shared_from_this(), std::move(connection));
  }

  // The checkout of a NoWaitAttempt on a read-write pool. Its one connection serves every other
  // operation, so attempts of several threads would take turns on it; they read through read-only
  // connections of their own instead, opened on first use, with the busy wait off for good. Such a
  // connection sees what is committed. While a write holds the lock the attempt gives up as before,
  // so a read during a write still goes the ordinary way; a read that begins just before a write
  // takes the lock reads the state before it, as if it had run first.
  Result<PooledConnection> checkout_side_reader() {
    std::unique_ptr<Connection> connection;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (reserved_for) return refuse_without_waiting();
      if (!side_readers.empty()) {
        connection = std::move(side_readers.back());
        side_readers.pop_back();
      } else if (side_readers_open < max_side_readers) {
        ++side_readers_open;
      } else {
        return refuse_without_waiting();
      }
    }
    if (connection != nullptr &&
        (!is_usable(*connection->state_) || is_stale(*connection->state_, Clock::now()))) {
      connection.reset();
    }
    if (connection == nullptr) {
      Result<std::unique_ptr<Connection>> opened = open_connection(path, read_only_flags, &fail_countdown);
      if (!opened) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          --side_readers_open;
        }
        return refuse_without_waiting();
      }
      connection = std::move(*opened);
      ConnectionState& state = *connection->state_;
      state.side_reader = true;
      state.busy_wait_off = true;
      sqlite3_busy_timeout(state.db, 0);
    }
    return PooledConnection(shared_from_this(), std::move(connection));
  }

  // The change counter in the database file's header, which SQLite raises with every commit that
  // changes the file. Read through the connection's own file handle, without any lock: a commit
  // under way that has not yet written the header reads as the state before it, which is what a
  // read made a moment earlier would have seen. Nothing when the counter cannot be relied on: a
  // file in WAL mode (its commits leave the counter alone), or a connection anywhere holding the
  // reserved lock (a writer in exclusive locking mode raises the counter only once while it holds
  // the file, and a writer of this process may be between its steps).
  static std::optional<std::uint32_t> change_counter(Connection& connection, bool check_reserved) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(connection.state_->db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr) {
      return std::nullopt;
    }
    if (check_reserved) {
      int reserved = 1;
      if (file->pMethods->xCheckReservedLock(file, &reserved) != SQLITE_OK || reserved != 0) return std::nullopt;
    }
    unsigned char header[28];
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return std::nullopt;
    // Bytes 18 and 19: the file format's write and read versions, 2 in WAL mode.
    if (header[18] != 1 || header[19] != 1) return std::nullopt;
    return (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) |
           (std::uint32_t{header[26]} << 8) | std::uint32_t{header[27]};
  }

  // A branch tip for a NoWaitAttempt on its side reader. A tip read before is used again while the
  // file's change counter still shows the state it was read from; otherwise `query` runs in a read
  // transaction that also takes the counter, so what is kept always belongs to the counter kept.
  Result<std::int64_t> known_tip(Connection& connection, std::string_view key,
                                 const std::function<Result<std::int64_t>()>& query) {
    // Inside a read session the statement alone is as cheap.
    if (connection.in_transaction()) return query();
    if (std::optional<std::uint32_t> now = change_counter(connection, true)) {
      std::lock_guard<std::mutex> lock(tips_mutex);
      auto found = known_tips.find(key);
      if (found != known_tips.end() && found->second.change_counter == *now) return found->second.rid;
    }
    if (Status begun = connection.execute("BEGIN"); !begun) return begun.error();
    Result<std::int64_t> tip = query();
    // While the read transaction holds the file's shared lock no commit can change it.
    std::optional<std::uint32_t> read_at = tip ? change_counter(connection, false) : std::nullopt;
    if (Status ended = connection.execute("COMMIT"); !ended) return ended.error();
    if (tip && read_at) {
      std::lock_guard<std::mutex> lock(tips_mutex);
      // Branch names come from callers; a bounded map is simply started over when full.
      if (known_tips.size() >= max_known_tips && known_tips.find(key) == known_tips.end()) known_tips.clear();
      known_tips.insert_or_assign(std::string(key), KnownTip{*read_at, *tip});
    }
    return tip;
  }

  static ZelkQuarvelError refuse_without_waiting() {
    no_wait.given_up = true;
    return ZelkQuarvelError::pool("no connection free at once");
  }

  void give_back(std::unique_ptr<Connection> connection) {
    ConnectionState& state = *connection->state_;
    state.last_used = Clock::now();
    if (state.side_reader) {
      if (sqlite3_get_autocommit(state.db) == 0) sqlite3_exec(state.db, "ROLLBACK", nullptr, nullptr, nullptr);
      std::lock_guard<std::mutex> lock(mutex);
      side_readers.push_back(std::move(connection));
      return;
    }
    if (state.busy_wait_off) {
      // Nothing of an attempt stays open on the connection: a read session whose COMMIT failed
      // would otherwise keep the file's shared lock and hold every writer off. (Ending a read
      // transaction never waits.)
      if (sqlite3_get_autocommit(state.db) == 0)
        sqlite3_exec(state.db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_busy_timeout(state.db, busy_timeout_ms);
      state.busy_wait_off = false;
    }
    bool reserved = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      idle.push_back(std::move(connection));
      reserved = reserved_for.has_value();
    }
    // Without a reservation any waiter may take the connection, so waking one is enough (waking all
    // of them costs every blocked worker a wake-up per request). With one, the waiter woken might not
    // be allowed to take it, so all are woken.
    if (reserved) {
      available.notify_all();
    } else {
      available.notify_one();
    }
  }

  void reserve() {
    write_lock.lock();
    std::lock_guard<std::mutex> lock(mutex);
    reserved_for = std::this_thread::get_id();
  }

  void release_reservation() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      reserved_for.reset();
    }
    available.notify_all();
    write_lock.unlock();
  }

  // False for a broken connection.
  static bool is_usable(const ConnectionState& state) {
    return state.db != nullptr && sqlite3_db_readonly(state.db, "main") >= 0;
  }
  // True for a connection idle or old beyond the limits.
  static bool is_stale(const ConnectionState& state, Clock::time_point now) {
    return now - state.last_used > idle_limit || now - state.opened_at > lifetime_limit;
  }

  // The check made before a connection is handed out: a broken connection must be replaced; one
  // idle or old beyond the limits is replaced when it can be. A connection inside an open transaction
  // (a check-in between its steps) is kept, since replacing it would silently drop the transaction.
  Status refresh(std::unique_ptr<Connection>& connection) {
    ConnectionState& state = *connection->state_;
    const bool usable = is_usable(state);
    const bool stale = is_stale(state, Clock::now());
    if (usable && !(stale && sqlite3_get_autocommit(state.db) != 0)) return {};

    Result<std::unique_ptr<Connection>> fresh = open_connection(path, flags, &fail_countdown);
    if (fresh) {
      connection = std::move(*fresh);
      return {};
    }
    // An old but working connection is still better than none; the next checkout tries again.
    if (usable) return {};
    return ZelkQuarvelError::pool(fresh.error().message());
  }
};

}  // namespace detail

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> pool,
                                   std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), connection_(std::move(other.connection_)), borrowed_(other.borrowed_) {
  other.borrowed_ = nullptr;
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    borrowed_ = other.borrowed_;
    other.borrowed_ = nullptr;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (pool_ != nullptr && connection_ != nullptr) pool_->give_back(std::move(connection_));
  connection_.reset();
  pool_.reset();
  borrowed_ = nullptr;
}

NoWaitAttempt::NoWaitAttempt() {
  assert(!no_wait.running);
  no_wait = NoWaitState{true, false};
}

NoWaitAttempt::~NoWaitAttempt() { no_wait = NoWaitState{}; }

bool NoWaitAttempt::given_up() const { return no_wait.given_up; }

bool NoWaitAttempt::running() { return no_wait.running; }

void NoWaitAttempt::give_up() {
  if (no_wait.running) no_wait.given_up = true;
}

bool NoWaitAttempt::given_up_here() { return no_wait.running && no_wait.given_up; }

void DatabaseTestAccess::set_connection_wait(const Database& db, std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(db.pool_->mutex);
  db.pool_->wait = wait;
}

void DatabaseTestAccess::backdate_idle_connections(const Database& db, std::chrono::seconds opened_earlier,
                                                   std::chrono::seconds used_earlier) {
  std::lock_guard<std::mutex> lock(db.pool_->mutex);
  for (auto& connection : db.pool_->idle) {
    connection->state_->opened_at -= opened_earlier;
    connection->state_->last_used -= used_earlier;
  }
}

// ---------------------------------------------------------------------------------------------------
// Statement helpers

namespace {

inline Status bind_all(Statement&) { return {}; }

template <class... Args>
Status bind_all(Statement& statement, const Args&... args) {
  int index = 0;
  Status status;
  auto bind_one = [&](const auto& arg) {
    if (status) status = statement.bind(++index, arg);
  };
  (bind_one(args), ...);
  return status;
}

// Runs one statement with its parameters ?1, ?2, ... bound to `args`, to its end.
template <class... Args>
Status run(Connection& conn, std::string_view sql, const Args&... args) {
  Result<Statement> statement = conn.prepare(sql);
  if (!statement) return statement.error();
  if (Status bound = bind_all(*statement, args...); !bound) return bound;
  for (;;) {
    Result<bool> row = statement->step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

// The statement standing on its first row; the "no rows" error when it yields none.
template <class... Args>
Result<Statement> first_row(Connection& conn, std::string_view sql, const Args&... args) {
  Result<Statement> statement = conn.prepare(sql);
  if (!statement) return statement;
  if (Status bound = bind_all(*statement, args...); !bound) return bound.error();
  Result<bool> row = statement->step();
  if (!row) return row.error();
  if (!*row) return ZelkQuarvelError::no_rows();
  return statement;
}

// Column readers that accept only their own storage class, so a NULL or a value of another type is
// an error rather than a silent 0 or "".
Result<std::int64_t> read_int64(const Statement& statement, int column) {
  if (statement.column_type(column) != ColumnType::Integer) return database_error(SQLITE_MISMATCH);
  return statement.column_int64(column);
}

Result<std::string> read_text(const Statement& statement, int column) {
  if (statement.column_type(column) != ColumnType::Text) return database_error(SQLITE_MISMATCH);
  return statement.column_text(column);
}

Result<std::string> read_blob(const Statement& statement, int column) {
  if (statement.column_type(column) != ColumnType::Blob) return database_error(SQLITE_MISMATCH);
  return statement.column_blob(column);
}

template <class... Args>
Result<std::int64_t> query_int64(Connection& conn, std::string_view sql, const Args&... args) {
  Result<Statement> row = first_row(conn, sql, args...);
  if (!row) return row.error();
  return read_int64(*row, 0);
}

template <class... Args>
Result<std::string> query_text(Connection& conn, std::string_view sql, const Args&... args) {
  Result<Statement> row = first_row(conn, sql, args...);
  if (!row) return row.error();
  return read_text(*row, 0);
}

// ---------------------------------------------------------------------------------------------------
// Schema and initial rows

constexpr std::string_view first_schema_batch = R"sql(
CREATE TABLE IF NOT EXISTS blob(
  rid INTEGER PRIMARY KEY,
  rcvid INTEGER,
  size INTEGER,
  uuid TEXT UNIQUE NOT NULL,
  content BLOB,
  CHECK( length(uuid)>=40 AND rid>0 )
);
CREATE TABLE IF NOT EXISTS delta(
  rid INTEGER PRIMARY KEY,
  srcid INTEGER NOT NULL REFERENCES blob
);
CREATE TABLE IF NOT EXISTS config(
  name TEXT PRIMARY KEY NOT NULL,
  value CLOB,
  mtime DATE
);
CREATE TABLE IF NOT EXISTS event(
  type TEXT,
  mtime DATETIME,
  objid INTEGER PRIMARY KEY,
  tagid INTEGER,
  uid INTEGER,
  bgcolor TEXT,
  euser TEXT,
  user TEXT,
  ecomment TEXT,
  comment TEXT,
  brief TEXT,
  omtime DATETIME
);
CREATE INDEX IF NOT EXISTS event_i1 ON event(mtime);
CREATE TABLE IF NOT EXISTS tag(
  tagid INTEGER PRIMARY KEY,
  tagname TEXT UNIQUE
);
CREATE TABLE IF NOT EXISTS tagxref(
  tagid INTEGER REFERENCES tag,
  tagtype INTEGER,
  srcid INTEGER REFERENCES blob,
  origid INTEGER REFERENCES blob,
  value TEXT,
  mtime TIMESTAMP,
  rid INTEGER REFERENCES blob,
  UNIQUE(rid, tagid)
);
CREATE INDEX IF NOT EXISTS tagxref_i1 ON tagxref(tagid, mtime);
CREATE TABLE IF NOT EXISTS plink(
  pid INTEGER REFERENCES blob,
  cid INTEGER REFERENCES blob,
  isprim BOOLEAN,
  mtime DATETIME,
  baseid INTEGER REFERENCES blob,
  UNIQUE(pid, cid)
);
CREATE INDEX IF NOT EXISTS plink_i2 ON plink(cid,pid);
CREATE TABLE IF NOT EXISTS filename(
  fnid INTEGER PRIMARY KEY,
  name TEXT UNIQUE
);
CREATE TABLE IF NOT EXISTS mlink(
  mid INTEGER,
  fid INTEGER,
  pmid INTEGER,
  pid INTEGER,
  fnid INTEGER REFERENCES filename,
  pfnid INTEGER,
  mperm INTEGER,
  isaux BOOLEAN DEFAULT 0
);
CREATE INDEX IF NOT EXISTS mlink_i1 ON mlink(mid);
CREATE INDEX IF NOT EXISTS mlink_i2 ON mlink(fnid);
CREATE INDEX IF NOT EXISTS mlink_i3 ON mlink(fid);
CREATE INDEX IF NOT EXISTS mlink_i4 ON mlink(pid);
CREATE INDEX IF NOT EXISTS blob_uuid ON blob(uuid);
CREATE TABLE IF NOT EXISTS rcvfrom(
  rcvid INTEGER PRIMARY KEY,
  uid INTEGER,
  mtime DATETIME,
  nonce TEXT UNIQUE,
  ipaddr TEXT
);
)sql";

constexpr std::string_view second_schema_batch = R"sql(
CREATE TABLE IF NOT EXISTS user(
  uid INTEGER PRIMARY KEY,
  login TEXT UNIQUE,
  pw TEXT,
  cap TEXT,
  cookie TEXT,
  ipaddr TEXT,
  cexpire DATETIME,
  info TEXT,
  mtime DATE,
  photo BLOB
);
CREATE TABLE IF NOT EXISTS leaf(
  rid INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS phantom(
  rid INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS orphan(
  rid INTEGER PRIMARY KEY,
  baseline INTEGER
);
CREATE TABLE IF NOT EXISTS unclustered(
  rid INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS unsent(
  rid INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS private(
  rid INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS shun(
  uuid UNIQUE,
  mtime DATE,
  scom TEXT
);
CREATE TABLE IF NOT EXISTS reportfmt(
  rn INTEGER PRIMARY KEY,
  owner TEXT,
  title TEXT UNIQUE,
  mtime DATE,
  cols TEXT,
  sqlcode TEXT
);
CREATE TABLE IF NOT EXISTS concealed(
  hash TEXT PRIMARY KEY,
  content TEXT
);
CREATE TABLE IF NOT EXISTS cherrypick(
  parentid INT,
  childid INT,
  isExclude BOOLEAN DEFAULT false,
  PRIMARY KEY(parentid, childid)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS backlink(
  target TEXT,
  srctype INT,
  srcid INT,
  mtime TIMESTAMP,
  UNIQUE(target, srctype, srcid)
);
CREATE TABLE IF NOT EXISTS attachment(
  attachid INTEGER PRIMARY KEY,
  isLatest BOOLEAN DEFAULT 0,
  mtime TIMESTAMP,
  src TEXT,
  target TEXT,
  filename TEXT,
  comment TEXT,
  user TEXT
);
CREATE TABLE IF NOT EXISTS ticket(
  tkt_id INTEGER PRIMARY KEY,
  tkt_uuid TEXT UNIQUE,
  tkt_mtime DATE,
  tkt_ctime DATE
);
CREATE TABLE IF NOT EXISTS ticketchng(
  tkt_id INTEGER PRIMARY KEY,
  tkt_rid INT,
  tkt_mtime DATE,
  tkt_user TEXT
);
)sql";

struct InitialUser {
  std::string_view login;
  std::string_view pw;
  std::string_view cap;
};
constexpr InitialUser initial_users[] = {
    {"anonymous", "", "cgjorz"},
    {"nobody", "", ""},
    {"developer", "", "deghijkmnorstvwz"},
};

// SHA3-256 hex of the text of a fresh random UUID (36 lower-case characters with hyphens).
std::string new_random_code() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return sha3_256_hex(std::string_view(text, 36));
}

// Schema and rows on a plain connection, in autocommit mode: each step stops at its first failing
// statement and nothing is rolled back. On an existing repository the first batch changes nothing and
// the first config row fails on its primary key.
Status create_repository(Connection& conn) {
  if (Status s = conn.execute_batch(first_schema_batch); !s) return s;
  if (Status s =
          run(conn, "INSERT INTO config(name, value, mtime) VALUES ('project-code', ?1, julianday('now'))",
              new_random_code());
      !s) {
    return s;
  }
  if (Status s =
          run(conn, "INSERT INTO config(name, value, mtime) VALUES ('server-code', ?1, julianday('now'))",
              new_random_code());
      !s) {
    return s;
  }
  for (std::string_view sql : {
           "INSERT INTO config(name, value, mtime) VALUES ('content-schema', '2', julianday('now'))",
           "INSERT INTO config(name, value, mtime) VALUES ('aux-schema', '2015-01-24', julianday('now'))",
           "INSERT INTO config(name, value, mtime) VALUES ('hash-policy', '2', julianday('now'))",
       }) {
    if (Status s = run(conn, sql); !s) return s;
  }
  if (Status s = conn.execute_batch(second_schema_batch); !s) return s;
  for (const InitialUser& user : initial_users) {
    if (Status s = run(
            conn, "INSERT OR REPLACE INTO user(login, pw, cap, mtime) VALUES (?1, ?2, ?3, julianday('now'))",
            user.login, user.pw, user.cap);
        !s) {
      return s;
    }
  }
  return {};
}

constexpr std::string_view select_rid_by_uuid = "SELECT rid FROM blob WHERE uuid = ?1";

constexpr std::string_view tip_of_trunk =
    "SELECT event.objid FROM event\n"
    "               JOIN tagxref ON tagxref.rid = event.objid\n"
    "               JOIN tag ON tag.tagid = tagxref.tagid\n"
    "               WHERE tag.tagname = 'sym-trunk'\n"
    "               AND tagxref.tagtype > 0\n"
    "               AND event.type = 'ci'\n"
    "               ORDER BY event.mtime DESC, event.objid DESC\n"
    "               LIMIT 1";

constexpr std::string_view tip_of_branch =
    "SELECT event.objid FROM event\n"
    "               JOIN tagxref ON tagxref.rid = event.objid\n"
    "               JOIN tag ON tag.tagid = tagxref.tagid\n"
    "               WHERE tag.tagname = ?1\n"
    "               AND tagxref.tagtype > 0\n"
    "               AND event.type = 'ci'\n"
    "               ORDER BY event.mtime DESC, event.objid DESC\n"
    "               LIMIT 1";

constexpr std::string_view checkin_of_tag =
    "SELECT b.uuid FROM blob b\n"
    "             JOIN tagxref x ON x.rid = b.rid\n"
    "             JOIN tag t ON t.tagid = x.tagid\n"
    "             WHERE t.tagname = ?1\n"
    "             ORDER BY x.mtime DESC LIMIT 1";

constexpr std::string_view branch_of_checkin =
    "SELECT value FROM tagxref WHERE rid = ?1 AND tagid IN\n"
    "             (SELECT tagid FROM tag WHERE tagname = 'branch')\n"
    "             ORDER BY mtime DESC LIMIT 1";

constexpr std::string_view insert_tagxref_row =
    "INSERT OR REPLACE INTO tagxref(tagid, tagtype, rid, mtime, value, srcid, origid)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?3, ?3)";

ZelkQuarvelError no_connection(const ZelkQuarvelError& pool_error) {
  return ZelkQuarvelError::pool("Failed to get connection from pool: " + pool_error.message());
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Database

Database::Database(std::shared_ptr<detail::PoolState> pool, bool read_only)
    : pool_(std::move(pool)), read_only_(read_only) {}

Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

Result<Database> Database::init(const std::filesystem::path& path) {
  {
    Result<std::unique_ptr<Connection>> conn = open_connection(path, create_flags, nullptr);
    if (!conn) return conn.error();
    // One transaction for the whole schema and its rows: one sync to disk instead of one per
    // statement. A file that already holds a repository fails at its first config row either way,
    // and is left exactly as it was.
    if (Status begun = (*conn)->execute("BEGIN"); !begun) return begun.error();
    if (Status created = create_repository(**conn); !created) {
      (void)(*conn)->execute("ROLLBACK");
      return created.error();
    }
    if (Status committed = (*conn)->execute("COMMIT"); !committed) {
      (void)(*conn)->execute("ROLLBACK");
      return committed.error();
    }
  }  // the plain connection is closed before the pool opens the file
  return open_rw(path);
}

Result<Database> Database::open(const std::filesystem::path& path) {
  Result<std::shared_ptr<detail::PoolState>> pool =
      detail::PoolState::create(path, read_only_flags, read_only_pool_size);
  if (!pool) return ZelkQuarvelError::pool("Failed to create connection pool: " + pool.error().message());
  {
    Result<PooledConnection> conn = (*pool)->checkout();
    if (!conn) return ZelkQuarvelError::pool("Failed to get connection: " + conn.error().message());
    Result<std::int64_t> has_blob =
        query_int64(**conn, "SELECT COUNT(*) > 0 FROM sqlite_master WHERE name='blob'");
    if (!has_blob) return has_blob.error();
    if (*has_blob == 0) return ZelkQuarvelError::not_a_repository();
  }
  return Database(std::move(*pool), true);
}

Result<Database> Database::open_rw(const std::filesystem::path& path) {
  Result<std::shared_ptr<detail::PoolState>> pool =
      detail::PoolState::create(path, read_write_flags, read_write_pool_size);
  if (!pool) return ZelkQuarvelError::pool("Failed to create connection pool: " + pool.error().message());
  return Database(std::move(*pool), false);
}

void Database::begin_read_session(ReadSession& session) const {
  if (session.lease_ || detail::session_connection(pool_.get()) != nullptr) return;
  Result<PooledConnection> conn = pool_->checkout();
  if (!conn) return;
  Connection& connection = **conn;
  if (connection.in_transaction()) {
    session.began_ = false;
  } else {
    if (!connection.execute("BEGIN")) return;
    session.began_ = true;
  }
  session.lease_.emplace(std::move(*conn));
  session.pool_ = pool_.get();
  detail::open_sessions.push_back({pool_.get(), &connection});
}

ReadSession::~ReadSession() {
  if (!lease_) return;
  auto& slots = detail::open_sessions;
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    if (it->pool == pool_) {
      slots.erase(it);
      break;
    }
  }
  // A read transaction has nothing to keep; ending it can only fail if it is already gone.
  if (began_) (void)(*lease_)->execute("COMMIT");
  lease_.reset();
}

Result<PooledConnection> Database::connection() const {
  Result<PooledConnection> conn = pool_->checkout();
  if (!conn) return no_connection(conn.error());
  return conn;
}

namespace {

// What has changed of the file as seen by connection `db`: its data version and its count of changed
// rows. None when the version cannot be read.
std::optional<std::pair<unsigned, sqlite3_int64>> change_mark(sqlite3* db) {
  unsigned version = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return std::nullopt;
  return std::pair<unsigned, sqlite3_int64>(version, sqlite3_total_changes64(db));
}

}  // namespace

Status Database::begin_immediate() const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  detail::ConnectionState& state = *(*conn)->state_;
  state.filename_ids.trusted = false;
  state.filename_ids.used = false;
  if (Status begun = (*conn)->execute("BEGIN IMMEDIATE"); !begun) return begun;
  // The write lock is held from here on, and taking it made the connection look at the file: a
  // commit by anyone else since the mark was taken has moved the data version.
  detail::FilenameIds& names = state.filename_ids;
  const std::optional<std::pair<unsigned, sqlite3_int64>> now = change_mark(state.db);
  if (!now || names.committed_at != now) names.forget();
  names.trusted = now.has_value();
  return {};
}

Status Database::commit_transaction() const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  detail::ConnectionState& state = *(*conn)->state_;
  Status committed = (*conn)->execute("COMMIT");
  detail::FilenameIds& names = state.filename_ids;
  if (!committed) {
    names.forget();
  } else if (names.used) {
    names.committed_at = change_mark(state.db);
    if (!names.committed_at) names.forget();
  }
  names.trusted = false;
  names.used = false;
  return committed;
}

Status Database::rollback() const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  // Ids created by the transaction go with it, and may later be given to other names.
  (*conn)->state_->filename_ids.forget();
  return (*conn)->execute("ROLLBACK");
}

WriteLock Database::lock_writes() const { return WriteLock(pool_); }

WriteLock::WriteLock(std::shared_ptr<detail::PoolState> pool) : pool_(std::move(pool)) {
  if (pool_) pool_->reserve();
}

WriteLock::WriteLock(WriteLock&& other) noexcept : pool_(std::move(other.pool_)) {}

WriteLock& WriteLock::operator=(WriteLock&& other) noexcept {
  if (this != &other) {
    unlock();
    pool_ = std::move(other.pool_);
  }
  return *this;
}

WriteLock::~WriteLock() { unlock(); }

void WriteLock::unlock() {
  if (pool_) {
    pool_->release_reservation();
    pool_.reset();
  }
}

void Database::fail_statement_for_testing(int n) const { pool_->fail_countdown.store(n > 0 ? n : 0); }

Result<std::int64_t> Database::insert_blob(std::string_view content, std::string_view hash,
                                           std::int64_t size) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  if (Status s = run(**conn, "INSERT OR IGNORE INTO blob(uuid, size, content) VALUES (?1, ?2, ?3)", hash,
                     size, BlobRef{content});
      !s) {
    return s.error();
  }
  return query_int64(**conn, select_rid_by_uuid, hash);
}

namespace {

// A descriptor this process has open on `file`, or -1.
int find_open_descriptor(const struct stat& file) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    if (same_file(static_cast<int>(fd), file)) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

void Database::start_writeback() const {
  // Any descriptor of the file will do, as the kernel writes back and syncs per file; but not one
  // of our own: closing a descriptor of a file drops every POSIX lock the process holds on it,
  // SQLite's included, in the middle of its transaction. So it goes through a descriptor SQLite has
  // open on the file, found among the process's descriptors once and checked again before each use
  // (a descriptor closed and reused meanwhile fails the check, or at worst another file is synced).
  struct stat file {};
  if (::stat(pool_->path.c_str(), &file) != 0) return;
  int fd = pool_->writeback_fd.load(std::memory_order_relaxed);
  if (fd < 0 || !same_file(fd, file)) {
    fd = find_open_descriptor(file);
    pool_->writeback_fd.store(fd, std::memory_order_relaxed);
    if (fd < 0) return;
  }
  SyncLater::sync(fd, file);
}

void DatabaseTestAccess::wait_for_writeback() { SyncLater::wait_until_idle(); }

Result<std::optional<std::int64_t>> Database::next_blob_rid() const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  // SQLite gives a new row one more than the largest record id, unless that one is the greatest
  // possible id (then it picks one at random).
  Result<Statement> row = first_row(**conn, "SELECT max(rid) FROM blob");
  if (!row) return row.error();
  if (row->column_type(0) == ColumnType::Null) return std::optional<std::int64_t>(1);
  const std::int64_t largest = row->column_int64(0);
  if (largest == std::numeric_limits<std::int64_t>::max()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(std::max<std::int64_t>(largest, 0) + 1);
}

Result<std::int64_t> Database::insert_raw_blob(std::string_view content, std::string_view hash,
                                               std::int64_t size) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  // Any failure of the lookup (not found, ambiguous, an SQL error) means: store the row.
  if (Result<std::int64_t> found = get_rid_by_hash_with_conn(**conn, hash)) return found;
  Status inserted =
      run(**conn, "INSERT INTO blob(uuid, size, content) VALUES (?1, ?2, ?3)", hash, size, BlobRef{content});
  if (!inserted) {
    // Another writer may have stored the same hash between our lookup and our insert; its row is
    // the answer then.
    int code = inserted.error().code();
    if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
      if (Result<std::int64_t> stored = query_int64(**conn, select_rid_by_uuid, hash)) return stored;
    }
    return inserted.error();
  }
  return (*conn)->last_insert_rowid();
}

Status Database::insert_delta(std::int64_t rid, std::int64_t source_rid) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  return run(**conn, "INSERT OR REPLACE INTO delta(rid, srcid) VALUES (?1, ?2)", rid, source_rid);
}

Result<std::string> Database::get_blob_by_rid(std::int64_t rid) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  Result<Statement> row = first_row(**conn, "SELECT content FROM blob WHERE rid = ?1", rid);
  if (!row) return ZelkQuarvelError::artifact_not_found(std::to_string(rid));
  Result<std::string> content = read_blob(*row, 0);
  if (!content) return ZelkQuarvelError::artifact_not_found(std::to_string(rid));
  return content;
}

Result<std::string> Database::get_hash_by_rid(std::int64_t rid) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  return get_hash_by_rid_with_conn(**conn, rid);
}

Result<std::string> Database::get_hash_by_rid_with_conn(Connection& conn, std::int64_t rid) const {
  Result<std::string> hash = query_text(conn, "SELECT uuid FROM blob WHERE rid = ?1", rid);
  if (!hash) return ZelkQuarvelError::artifact_not_found(std::to_string(rid));
  return hash;
}

Result<std::int64_t> Database::get_rid_by_hash(std::string_view hash) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  return get_rid_by_hash_with_conn(**conn, hash);
}

Result<std::int64_t> Database::get_rid_by_hash_with_conn(Connection& conn, std::string_view hash) const {
  // An exact match wins even when other hashes start with the same text; any failure here only
  // means the prefix search runs.
  if (Result<std::int64_t> exact = query_int64(conn, select_rid_by_uuid, hash)) return exact;

  Result<Statement> statement = conn.prepare("SELECT rid FROM blob WHERE uuid LIKE ?1 || '%'");
  if (!statement) return statement.error();
  if (Status bound = statement->bind(1, hash); !bound) return bound.error();
  Result<bool> first = statement->step();
  if (!first) return first.error();
  if (!*first) return ZelkQuarvelError::artifact_not_found(std::string(hash));
  Result<std::int64_t> rid = read_int64(*statement, 0);
  if (!rid) return rid.error();
  Result<bool> second = statement->step();
  if (!second) return second.error();
  if (*second) return ZelkQuarvelError::ambiguous_hash(std::string(hash));
  return rid;
}

std::optional<std::int64_t> Database::get_delta_source_with_conn(Connection& conn, std::int64_t rid) const {
  Result<std::int64_t> source = query_int64(conn, "SELECT srcid FROM delta WHERE rid = ?1", rid);
  if (!source) return std::nullopt;
  return *source;
}

Status Database::insert_event(std::string_view type, std::int64_t objid, double mtime, std::string_view user,
                              std::string_view comment) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  return run(**conn, "INSERT INTO event(type, objid, mtime, user, comment) VALUES (?1, ?2, ?3, ?4, ?5)", type,
             objid, mtime, user, comment);
}

Status Database::insert_plink(std::int64_t pid, std::int64_t cid, double mtime) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  if (Status s = run(**conn, "INSERT OR IGNORE INTO plink(pid, cid, isprim, mtime) VALUES (?1, ?2, 1, ?3)",
                     pid, cid, mtime);
      !s) {
    return s;
  }
  if (Status s = run(**conn, "DELETE FROM leaf WHERE rid = ?1", pid); !s) return s;
  return run(**conn, "INSERT OR IGNORE INTO leaf(rid) VALUES (?1)", cid);
}

Status Database::insert_leaf(std::int64_t rid) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  return run(**conn, "INSERT OR IGNORE INTO leaf(rid) VALUES (?1)", rid);
}

Result<std::int64_t> Database::get_or_create_tag(std::string_view name) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  if (Result<std::int64_t> existing = query_int64(**conn, "SELECT tagid FROM tag WHERE tagname = ?1", name)) {
    return existing;
  }
  if (Status s = run(**conn, "INSERT INTO tag(tagname) VALUES (?1)", name); !s) return s.error();
  return (*conn)->last_insert_rowid();
}

Status Database::insert_tagxref(std::int64_t tagid, std::int64_t tagtype, std::int64_t rid,
                                std::optional<std::string_view> value, double mtime) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  if (value) return run(**conn, insert_tagxref_row, tagid, tagtype, rid, mtime, *value);
  return run(**conn, insert_tagxref_row, tagid, tagtype, rid, mtime, std::nullopt);
}

Result<std::vector<std::int64_t>> Database::get_or_create_filenames(
    std::span<const std::string_view> names) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  detail::FilenameIds& known = (*conn)->state_->filename_ids;
  const bool remembered = known.trusted && (*conn)->in_transaction();
  if (remembered) known.used = true;
  // Names already known are only looked up; the others are inserted in the order given, which
  // leaves the rows an INSERT OR IGNORE of every name would.
  std::unordered_map<std::string_view, std::int64_t> found;
  std::vector<std::string_view> missing;
  auto look_up = [&](std::string_view name) -> std::optional<std::int64_t> {
    if (auto hit = found.find(name); hit != found.end()) return hit->second;
    if (remembered) {
      if (auto hit = known.ids.find(name); hit != known.ids.end()) return hit->second;
    }
    return std::nullopt;
  };
  auto learn = [&](std::string_view name, std::int64_t id) {
    found.emplace(name, id);
    if (remembered) known.ids.emplace(std::string(name), id);
  };
  for (std::string_view name : names) {
    if (look_up(name)) continue;
    Result<std::int64_t> id = query_int64(**conn, "SELECT fnid FROM filename WHERE name = ?1", name);
    if (id) {
      learn(name, *id);
    } else if (id.error().is_no_rows()) {
      missing.push_back(name);
    } else {
      return id.error();
    }
  }
  for (std::string_view name : missing) {
    if (look_up(name)) continue;
    if (Status s = run(**conn, "INSERT OR IGNORE INTO filename(name) VALUES (?1)", name); !s)
      return s.error();
    Result<std::int64_t> id = query_int64(**conn, "SELECT fnid FROM filename WHERE name = ?1", name);
    if (!id) return id.error();
    learn(name, *id);
  }
  std::vector<std::int64_t> ids;
  ids.reserve(names.size());
  for (std::string_view name : names) ids.push_back(*look_up(name));
  return ids;
}

namespace {

// Links go in groups of this many rows through one statement, which opens the table's and the four
// indexes' cursors once per group instead of once per row.
constexpr std::size_t mlinks_per_statement = 64;

// "INSERT INTO mlink(mid, fid, fnid) VALUES (?1, ?2, ?3), (?1, ?4, ?5), ..." with `rows` rows. A
// multi-row VALUES list inserts its rows in the order written, so each gets the record id it would
// get from a statement of its own.
std::string mlinks_insert_sql(std::size_t rows) {
  std::string sql = "INSERT INTO mlink(mid, fid, fnid) VALUES ";
  for (std::size_t row = 0; row < rows; ++row) {
    if (row > 0) sql += ", ";
    sql += "(?1, ?" + std::to_string(2 + 2 * row) + ", ?" + std::to_string(3 + 2 * row) + ")";
  }
  return sql;
}

}  // namespace

Status Database::insert_mlinks(std::int64_t mid,
                               std::span<const std::pair<std::int64_t, std::int64_t>> links) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  static const std::string grouped_sql = mlinks_insert_sql(mlinks_per_statement);
  static const std::string single_sql = mlinks_insert_sql(1);
  while (!links.empty()) {
    const bool grouped = links.size() >= mlinks_per_statement;
    const std::size_t rows = grouped ? mlinks_per_statement : 1;
    Result<Statement> insert = (*conn)->prepare(grouped ? grouped_sql : single_sql);
    if (!insert) return insert.error();
    if (Status s = insert->bind(1, mid); !s) return s;
    for (std::size_t row = 0; row < rows; ++row) {
      if (Status s = insert->bind(static_cast<int>(2 + 2 * row), links[row].first); !s) return s;
      if (Status s = insert->bind(static_cast<int>(3 + 2 * row), links[row].second); !s) return s;
    }
    Result<bool> stepped = insert->step();
    if (!stepped) return stepped.error();
    links = links.subspan(rows);
  }
  return {};
}

Result<std::string> Database::get_checkin_branch(std::int64_t rid) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  Result<std::string> branch = query_text(**conn, branch_of_checkin, rid);
  if (!branch) return std::string("trunk");
  return branch;
}

Result<std::int64_t> Database::get_trunk_tip() const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  auto query = [&] { return query_int64(**conn, tip_of_trunk); };
  // A key no branch can have: the trunk's tip is found by its own statement.
  if ((*conn)->state_->side_reader) return pool_->known_tip(**conn, std::string_view("\0trunk", 6), query);
  return query();
}

Result<std::int64_t> Database::get_branch_tip(std::string_view branch) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  const std::string tagname = "sym-" + std::string(branch);
  auto query = [&] { return query_int64(**conn, tip_of_branch, tagname); };
  if ((*conn)->state_->side_reader) return pool_->known_tip(**conn, tagname, query);
  return query();
}

Result<std::string> Database::get_tag_checkin(std::string_view tag) const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  return query_text(**conn, checkin_of_tag, "sym-" + std::string(tag));
}

Result<std::string> Database::project_code() const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  return query_text(**conn, "SELECT value FROM config WHERE name = 'project-code'");
}

Result<std::optional<std::string>> Database::project_name() const {
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  Result<std::string> name = query_text(**conn, "SELECT value FROM config WHERE name = 'project-name'");
  if (!name) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*name));
}

}  // namespace zq
