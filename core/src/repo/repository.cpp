// Repository: constructors, project queries, the check-in writer and the check-in readers.
#include "zelk_quarvel/repo/repository.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/artifact/content.h"
#include "zelk_quarvel/artifact/manifest.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/builders/files.h"
#include "../side_job.h"

namespace zq {

namespace {

// The instant of a check-in: the D card text (milliseconds) and the Julian day of its whole seconds.
struct CheckInTime {
  std::string date;
  double julian_day;
};

// Nanoseconds since the epoch of the instant tests fix for every check-in; the lowest value: none.
std::atomic<int64_t> fixed_checkin_ns{std::numeric_limits<int64_t>::min()};
// Set by pin_contents_split_for_testing.
std::atomic<bool> pinned_split_shift_set{false};
std::atomic<double> pinned_split_shift{0};

CheckInTime now_for_checkin() {
  using namespace std::chrono;
  const int64_t fixed = fixed_checkin_ns.load(std::memory_order_relaxed);
  const auto now = fixed == std::numeric_limits<int64_t>::min()
                       ? system_clock::now()
                       : system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(fixed)));
  const auto since_epoch = now.time_since_epoch();
  const int64_t whole_seconds = floor<seconds>(since_epoch).count();
  const int64_t millis = floor<milliseconds>(since_epoch).count() - whole_seconds * 1000;
  const std::time_t t = static_cast<std::time_t>(whole_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return {buffer, static_cast<double>(whole_seconds) / 86400.0 + 2440587.5};
}

// Branch names go into T cards unescaped, so a name with white space or a line break would be read
// back as a different card; such names are refused before anything is written.
Status check_branch_name(std::string_view name) {
  if (name.empty()) return ZelkQuarvelError::invalid_artifact("branch name must not be empty");
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      return ZelkQuarvelError::invalid_artifact("branch name must not contain white space or control characters");
    }
  }
  return {};
}

// One stored content per distinct hash: looks the hash up and compresses and inserts only what is
// not stored yet. The rows are those an INSERT OR IGNORE of every file would leave. `compressed`, when
// given, is `content` compressed already (its result is taken from it).
Result<int64_t> store_content(Connection& conn, std::string_view hash, std::string_view content,
                              Result<std::string>* compressed = nullptr) {
  {
    Result<Statement> find = conn.prepare("SELECT rid FROM blob WHERE uuid = ?1");
    if (!find) return find.error();
    if (Status s = find->bind(1, hash); !s) return s.error();
    Result<bool> row = find->step();
    if (!row) return row.error();
    if (*row) return find->column_int64(0);
  }
  Result<std::string> encoded = compressed ? std::move(*compressed) : compress(content);
  if (!encoded) return encoded.error();
  Result<Statement> insert = conn.prepare("INSERT OR IGNORE INTO blob(uuid, size, content) VALUES (?1, ?2, ?3)");
  if (!insert) return insert.error();
  if (Status s = insert->bind(1, hash); !s) return s.error();
  if (Status s = insert->bind(2, static_cast<int64_t>(content.size())); !s) return s.error();
  if (Status s = insert->bind(3, BlobRef{*encoded}); !s) return s.error();
  if (Result<bool> done = insert->step(); !done) return done.error();
  Result<Statement> find = conn.prepare("SELECT rid FROM blob WHERE uuid = ?1");
  if (!find) return find.error();
  if (Status s = find->bind(1, hash); !s) return s.error();
  Result<bool> row = find->step();
  if (!row) return row.error();
  if (!*row) return ZelkQuarvelError::no_rows();
  return find->column_int64(0);
}

// Holds the side job that writes a manifest until the writer's thread has taken in its part of the
// contents' MD5 (the R card), which the side job then finishes.
class ContentsChecksumGate {
 public:
  struct OpenOnExit {
    ContentsChecksumGate& gate;
    ~OpenOnExit() { gate.open(); }
  };

  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The new contents of a check-in that brings many (a first import, say), compressed by two threads:
// the side thread, once the manifest is done, takes them from the last one back while the writer
// stores them from the first one on; each is compressed by whichever thread claims it first, and the
// writer stores them all, in order, as before.
class SharedCompression {
 public:
  // Fewer new contents are not worth the hand-over.
  static constexpr size_t min_contents = 32;

  explicit SharedCompression(std::vector<std::string_view> contents)
      : contents_(std::move(contents)), claims_(contents_.size()), compressed_(contents_.size()) {}

  // The side thread's part: compresses contents from the last one back until it meets one the writer
  // has claimed (or the writer has given up).
  void compress_from_back() {
    for (size_t k = contents_.size(); k-- > 0;) {
      if (abandoned_.load(std::memory_order_relaxed)) return;
      Claim expected = Claim::Free;
      if (!claims_[k].compare_exchange_strong(expected, Claim::Side, std::memory_order_acq_rel)) return;
      Claim outcome = Claim::SideDone;
      try {
        compressed_[k] = compress(contents_[k]);
      } catch (...) {
        outcome = Claim::Free;  // given back: the writer compresses it, and the rest, itself
      }
      claims_[k].store(outcome, std::memory_order_release);
      claims_[k].notify_one();
      if (outcome == Claim::Free) return;
    }
  }

  // The writer's part for content `k` (the k-th it stores): nothing when the content is the writer's
  // to compress, else the side thread's result, once it is there.
  Result<std::string>* take(size_t k) {
    for (;;) {
      Claim seen = Claim::Free;
      if (claims_[k].compare_exchange_strong(seen, Claim::Writer, std::memory_order_acq_rel)) return nullptr;
      if (seen == Claim::SideDone) return &*compressed_[k];
      claims_[k].wait(Claim::Side, std::memory_order_acquire);
    }
  }

  // The writer stores no more: the side thread stops at its next content.
  void abandon() { abandoned_.store(true, std::memory_order_relaxed); }

  struct AbandonOnExit {
    SharedCompression* shared;
    ~AbandonOnExit() {
      if (shared != nullptr) shared->abandon();
    }
  };

 private:
  enum class Claim : unsigned char { Free, Side, SideDone, Writer };

  const std::vector<std::string_view> contents_;
  std::vector<std::atomic<Claim>> claims_;
  std::vector<std::optional<Result<std::string>>> compressed_;
  std::atomic<bool> abandoned_{false};
};

struct SortedFile {
  std::string_view path;
  std::string_view content;
  std::string_view hash;
  std::string computed_hash;  // owns `hash` when the caller gave none
  int64_t rid = 0;
  size_t index = 0;  // place in the caller's list
};

// Where the writer's thread stops taking in the contents' MD5 (it starts at file `next`) and turns to
// the database work, leaving the rest to the side thread, which first writes and compresses the
// manifest's head: chosen so that both threads finish about together. The weights are measured
// costs in bytes of MD5: compressing a byte of manifest costs about 20, the database work for one
// file (its link row, entered in four indexes) about 1 500. `shift` moves the stop by that many
// content bytes (see ContentsMd5Points::learn).
struct ContentsSplit {
  size_t end = 0;   // the first file left to the side thread
  double rest = 0;  // content bytes from `next` on
};
ContentsSplit writer_part_of_contents(const std::vector<SortedFile>& files, size_t next, double shift) {
  constexpr double compress_weight = 20;
  constexpr double database_weight_per_file = 1500;
  double head = 0;
  double rest = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    head += static_cast<double>(files[i].path.size() + files[i].hash.size() + 4);
    if (i >= next) rest += static_cast<double>(files[i].content.size());
  }
  const double side_work = compress_weight * head;
  const double writer_work = database_weight_per_file * static_cast<double>(files.size());
  const double writer_share = std::clamp((side_work + rest - writer_work) / 2 + shift, 0.0, rest);
  double taken = 0;
  size_t end = next;
  while (end < files.size() && taken < writer_share) taken += static_cast<double>(files[end++].content.size());
  return {end, rest};
}

// A hash the writer itself would compute for a content: 64 lower-case hexadecimal digits.
bool is_writer_hash(std::string_view hash) {
  // Checked for every file of every check-in, so by table rather than by ranges.
  static constexpr auto lower_hex = [] {
    std::array<bool, 256> table{};
    for (char c : std::string_view("0123456789abcdef")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  if (hash.size() != 64) return false;
  return std::all_of(hash.begin(), hash.end(), [](char c) { return lower_hex[static_cast<unsigned char>(c)]; });
}

Result<Manifest> read_manifest(const Database& db, int64_t rid) {
  Result<std::string> content = get_artifact_content(db, rid);
  if (!content) return content.error();
  return parse_manifest(*content);
}

// The file entries of a parsed check-in that have a hash: its own F cards, or with a baseline the
// resolved list. Sorted by name (stable).
Result<std::vector<FileEntry>> checkin_entries(const Database& db, const Manifest& manifest) {
  std::vector<FileEntry> entries;
  if (!manifest.baseline) {
    for (const FileEntry& entry : manifest.files) {
      if (entry.hash) entries.push_back(entry);
    }
  } else {
    Result<std::map<std::string, FileEntry>> full = get_full_file_list(manifest, db);
    if (!full) return full.error();
    for (auto& [name, entry] : *full) {
      if (entry.hash) entries.push_back(std::move(entry));
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
  return entries;
}



}  // namespace

// Least recently used first out; the bound keeps a handle's memory small (a 1 000-file manifest
// parses to roughly 150 KB).
struct Repository::ManifestCache {
  static constexpr size_t max_entries = 8;
  std::mutex mutex;
  std::list<std::pair<int64_t, std::shared_ptr<const Manifest>>> entries;  // most recent first

  // The manifest of `rid`, made the most recent; null when it is not cached.
  std::shared_ptr<const Manifest> find(int64_t rid);
  // Keeps `manifest` as the most recent, in place of an entry of the same record.
  void insert(int64_t rid, std::shared_ptr<const Manifest> manifest);
};

// Decompressed file contents by full hash, least recently used first out, bounded by bytes. A
// one-file edit rebuilds the whole tree of its branch, and the reads of a busy file hit the same
// records again; both are served from here instead of being inflated anew.
struct Repository::ContentCache {
  static constexpr size_t max_bytes = size_t{8} << 20;
  static constexpr size_t max_entry_bytes = size_t{1} << 20;
  struct Entry {
    std::string hash;
    StoredFile file;
  };
  std::mutex mutex;
  std::list<Entry> entries;  // most recent first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_hash;
  size_t bytes = 0;

  std::optional<StoredFile> find(std::string_view hash) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = by_hash.find(hash);
    if (found == by_hash.end()) return std::nullopt;
    entries.splice(entries.begin(), entries, found->second);
    return found->second->file;
  }

  void insert(std::string_view hash, const StoredFile& file) {
    const size_t size = file.content->size() + hash.size();
    if (size > max_entry_bytes) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (by_hash.contains(hash)) return;
    entries.push_front({std::string(hash), file});
    by_hash.emplace(entries.front().hash, entries.begin());
    bytes += size;
    while (bytes > max_bytes) {
      const Entry& last = entries.back();
      bytes -= last.file.content->size() + last.hash.size();
      by_hash.erase(last.hash);
      entries.pop_back();
    }
  }
};

// Where the MD5 over every content of a check-in (its R card) stood at some file boundaries of the
// last check-in this handle built. A check-in whose leading files are the same contents starts from
// the last such point at or before its first different file instead of hashing them again. Files are
// told apart by their hashes: an artifact never changes under its hash, so equal leading hashes mean
// equal leading bytes.
struct Repository::ContentsMd5Points {
  static constexpr size_t hash_width = 64;
  // Points are at least this many content bytes apart, and a check-in keeps at most about
  // max_points of them, so a large tree costs no more memory than a small one.
  static constexpr size_t min_spacing = size_t{16} << 10;
  static constexpr size_t max_points = 256;

  struct Point {
    size_t files = 0;  // how many leading files the state has taken in
    Md5 md5;
  };
  struct State {
    std::string hashes;  // the files' hashes in order, hash_width characters each
    std::vector<Point> points;  // ascending by `files`
  };

  std::mutex mutex;
  State last;
  // Content bytes the writer's thread takes in beyond what the weights of writer_part_of_contents
  // give. The weights are estimates and the machine's load moves the real costs, so the shift is
  // learnt from which thread finished first in this handle's earlier check-ins.
  double writer_shift = 0;

  double shift();
  // Moves the shift after a check-in whose side thread finished `late` after the writer's thread
  // came for its result (negative: before), keeping it within `limit` bytes either way.
  void learn(std::chrono::duration<double> late, double limit);

  // One digest under way; between its steps it may pass from one thread to another.
  struct Run {
    State state;
    Md5 md5;
    bool keep = false;       // every hash has the width the points are kept for
    size_t next = 0;         // the first file not taken in yet
    size_t spacing = 0;      // content bytes between points
    size_t since_point = 0;  // content bytes taken in since the last point
  };

  // Starts the MD5 over the contents of `files` in order, from the latest point of the previous
  // digest that lies within the files both share.
  template <typename Files>
  Run start(const Files& files);
  // Takes in the contents of the files before `end`.
  template <typename Files>
  static void take(Run& run, const Files& files, size_t end);
  // The digest (32 hex characters) of a run that has taken in every file; its points replace the
  // kept ones.
  template <typename Files>
  std::string finish(Run run, const Files& files);
};

double Repository::ContentsMd5Points::shift() {
  if (pinned_split_shift_set.load(std::memory_order_relaxed)) return pinned_split_shift.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex);
  return writer_shift;
}

void Repository::ContentsMd5Points::learn(std::chrono::duration<double> late, double limit) {
  // Moving x bytes of MD5 from one thread to the other closes a gap of 2x / rate. A quarter of the
  // gap's worth per check-in, at a nominal rate (it only sets how fast the shift moves), keeps one
  // check-in that ran on a busy machine from throwing the split far off.
  constexpr double md5_bytes_per_second = 600e6;
  std::lock_guard<std::mutex> lock(mutex);
  writer_shift = std::clamp(writer_shift + late.count() * md5_bytes_per_second / 4, -limit, limit);
}

template <typename Files>
Repository::ContentsMd5Points::Run Repository::ContentsMd5Points::start(const Files& files) {
  Run run;
  run.keep = std::all_of(files.begin(), files.end(),
                         [](const auto& file) { return file.hash.size() == hash_width; });
  {
    std::lock_guard<std::mutex> lock(mutex);
    run.state = std::move(last);
    last = State{};
  }
  size_t same = 0;
  if (run.keep) {
    const std::string_view known = run.state.hashes;
    while (same < files.size() && (same + 1) * hash_width <= known.size() &&
           files[same].hash == known.substr(same * hash_width, hash_width)) {
      ++same;
    }
  }
  std::vector<Point>& points = run.state.points;
  while (!points.empty() && points.back().files > same) points.pop_back();
  if (!points.empty()) {
    run.md5 = points.back().md5.snapshot();
    run.next = points.back().files;
  }
  size_t total = 0;
  for (const auto& file : files) total += file.content.size();
  run.spacing = std::max(min_spacing, total / max_points);
  return run;
}

template <typename Files>
void Repository::ContentsMd5Points::take(Run& run, const Files& files, size_t end) {
  for (; run.next < end; ++run.next) {
    const std::string_view content = files[run.next].content;
    run.md5.update(content);
    run.since_point += content.size();
    if (run.keep && run.since_point >= run.spacing && run.next + 1 < files.size()) {
      run.state.points.push_back({run.next + 1, run.md5.snapshot()});
      run.since_point = 0;
    }
  }
}

template <typename Files>
std::string Repository::ContentsMd5Points::finish(Run run, const Files& files) {
  std::string hex = run.md5.hex_digest();
  if (run.keep) {
    run.state.hashes.clear();
    run.state.hashes.reserve(files.size() * hash_width);
    for (const auto& file : files) run.state.hashes += file.hash;
    std::lock_guard<std::mutex> lock(mutex);
    last = std::move(run.state);
  }
  return hex;
}

Repository::Repository(Database db)
    : db_(std::move(db)),
      manifest_cache_(std::make_shared<ManifestCache>()),
      content_cache_(std::make_shared<ContentCache>()),
      contents_md5_points_(std::make_shared<ContentsMd5Points>()) {}

Result<StoredFile> Repository::file_content(std::string_view hash) const {
  // Only full hashes are cached: an abbreviation that is unique today may not be tomorrow.
  const bool full = hash.size() == 40 || hash.size() == 64;
  if (full) {
    if (std::optional<StoredFile> cached = content_cache_->find(hash)) return std::move(*cached);
  }
  Result<int64_t> rid = db_.get_rid_by_hash(hash);
  if (!rid) return rid.error();
  Result<std::string> content = get_artifact_content(db_, *rid);
  if (!content) return content.error();
  StoredFile file{*rid, std::make_shared<const std::string>(std::move(*content))};
  // A given-up attempt may have passed over a failure on its way here (see NoWaitAttempt).
  if (full && !NoWaitAttempt::given_up_here()) content_cache_->insert(hash, file);
  return file;
}

std::shared_ptr<const Manifest> Repository::ManifestCache::find(int64_t rid) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first == rid) {
      entries.splice(entries.begin(), entries, it);
      return entries.front().second;
    }
  }
  return nullptr;
}

void Repository::ManifestCache::insert(int64_t rid, std::shared_ptr<const Manifest> manifest) {
  std::lock_guard<std::mutex> lock(mutex);
  std::erase_if(entries, [rid](const auto& entry) { return entry.first == rid; });
  entries.emplace_front(rid, std::move(manifest));
  if (entries.size() > max_entries) entries.pop_back();
}

Result<std::shared_ptr<const Manifest>> Repository::manifest_at(int64_t rid) const {
  if (std::shared_ptr<const Manifest> cached = manifest_cache_->find(rid)) return cached;
  Result<Manifest> parsed = read_manifest(db_, rid);
  if (!parsed) return parsed.error();
  auto manifest = std::make_shared<const Manifest>(std::move(*parsed));
  // A given-up attempt may have passed over a failure on its way here (see NoWaitAttempt).
  if (NoWaitAttempt::given_up_here()) return std::shared_ptr<const Manifest>(manifest);
  manifest_cache_->insert(rid, manifest);
  return std::shared_ptr<const Manifest>(manifest);
}

Result<std::shared_ptr<Repository>> Repository::init(const std::filesystem::path& path) {
  Result<Database> db = Database::init(path);
  if (!db) return db.error();
  return std::make_shared<Repository>(std::move(*db));
}

Result<std::shared_ptr<Repository>> Repository::open(const std::filesystem::path& path) {
  Result<Database> db = Database::open(path);
  if (!db) return db.error();
  return std::make_shared<Repository>(std::move(*db));
}

Result<std::shared_ptr<Repository>> Repository::open_rw(const std::filesystem::path& path) {
  Result<Database> db = Database::open_rw(path);
  if (!db) return db.error();
  return std::make_shared<Repository>(std::move(*db));
}

Result<std::string> Repository::project_code() const { return db_.project_code(); }

Result<std::optional<std::string>> Repository::project_name() const { return db_.project_name(); }

Result<std::string> Repository::commit_internal(const FileList& files, std::string_view message,
                                                std::string_view author, std::optional<std::string_view> parent,
                                                std::optional<std::string_view> branch) const {
  std::vector<CommitFile> list;
  list.reserve(files.size());
  for (const auto& [path, content] : files) list.push_back({path, content, {}, 0});
  return commit_files_internal(list, message, author, parent, branch);
}

void Repository::pin_contents_split_for_testing(std::optional<double> writer_shift_bytes) {
  pinned_split_shift.store(writer_shift_bytes.value_or(0), std::memory_order_relaxed);
  pinned_split_shift_set.store(writer_shift_bytes.has_value(), std::memory_order_relaxed);
}

void Repository::fix_checkin_time_for_testing(std::optional<std::chrono::system_clock::time_point> at) {
  using namespace std::chrono;
  fixed_checkin_ns = at ? duration_cast<nanoseconds>(at->time_since_epoch()).count()
                        : std::numeric_limits<int64_t>::min();
}

Result<std::string> Repository::commit_files_internal(const std::vector<CommitFile>& files, std::string_view message,
                                                std::string_view author, std::optional<std::string_view> parent,
                                                std::optional<std::string_view> branch,
                                                WrittenCheckIn* written_files) const {
  if (branch) {
    if (Status valid = check_branch_name(*branch); !valid) return valid.error();
  }
  const std::string_view branch_name = branch ? *branch : std::string_view("trunk");

  // Held for the whole check-in: nothing else of this handle runs inside the open transaction, and a
  // second check-in waits here instead of failing at its BEGIN.
  WriteLock write_lock = db_.lock_writes();
  if (Status begun = db_.begin_immediate(); !begun) return begun.error();

  // The new check-in's record and its parsed manifest, kept in the cache once committed: the next
  // edit of this branch starts from it.
  int64_t written_rid = 0;
  std::string manifest;
  std::optional<Manifest> written_manifest;
  // The parsed form is only wanted once the check-in is committed; a side thread makes it meanwhile.
  auto parse_written = [&] {
    if (Result<Manifest> parsed = parse_manifest(manifest)) written_manifest = std::move(*parsed);
  };
  std::optional<SideJob> parsing;
  std::vector<WrittenFile> hashed_here;
  auto write_rows = [&]() -> Result<std::string> {
    const CheckInTime time = now_for_checkin();

    std::vector<SortedFile> sorted;
    sorted.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const CommitFile& file = files[i];
      // A content read back from this repository under a hash the writer would give it is not
      // hashed or looked up again.
      if (file.rid != 0 && is_writer_hash(file.hash)) {
        sorted.push_back({file.path, file.content, file.hash, {}, file.rid, i});
      } else {
        sorted.push_back({file.path, file.content, {}, {}, 0, i});
      }
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const SortedFile& a, const SortedFile& b) { return a.path < b.path; });

    for (SortedFile& file : sorted) {
      if (file.rid == 0) {
        file.computed_hash = sha3_256_hex(file.content);
        file.hash = file.computed_hash;
      }
    }

    // The manifest (the MD5 of every content for its R card, the text, its hash and its stored form)
    // is pure computation; it runs on the side thread while this one does the database work that
    // does not need it. The check-in's links are written ahead under the record id its manifest row
    // is about to get; every table still receives its rows in the same order with the same ids.
    CheckInManifestInput input;
    input.comment = message;
    input.date = time.date;
    input.files.reserve(sorted.size());
    for (const SortedFile& file : sorted) input.files.emplace_back(file.path, file.hash);
    input.parent = parent;
    input.branch = branch_name;
    input.branch_given = branch.has_value();
    input.author = author;
    // The side thread writes and compresses the manifest's cards before the R card while this thread
    // takes in the first part of the contents' MD5 for it; the side thread then takes in the rest and
    // finishes the text, its hash and its stored form while this one goes on with the database work.
    std::string r_card;
    std::string checkin_hash;
    Result<std::string> encoded{std::string()};
    ContentsMd5Points::Run contents = contents_md5_points_->start(sorted);
    const ContentsSplit split = writer_part_of_contents(sorted, contents.next, contents_md5_points_->shift());
    ContentsChecksumGate writer_part_taken;
    std::chrono::steady_clock::time_point side_done;
    auto build_manifest = [&] {
      manifest = checkin_manifest_head(input);
      const size_t head_size = manifest.size();
      Md5 head_md5;
      head_md5.update(manifest);
      PiecewiseCompressor compressor;
      Status compressed = compressor.add(manifest);
      writer_part_taken.wait();
      ContentsMd5Points::take(contents, sorted, sorted.size());
      r_card = contents_md5_points_->finish(std::move(contents), sorted);
      input.content_md5 = r_card;
      manifest += checkin_manifest_tail(input, std::move(head_md5));
      if (compressed) compressed = compressor.add(std::string_view(manifest).substr(head_size));
      encoded = compressed ? compressor.finish() : Result<std::string>(compressed.error());
      checkin_hash = sha3_256_hex(manifest);
      side_done = std::chrono::steady_clock::now();
    };
    // Many new contents: the side thread helps compress them once the manifest is done. Each one is
    // stored once, where the store loop below first meets its hash.
    std::optional<SharedCompression> shared;
    if (std::count_if(sorted.begin(), sorted.end(), [](const SortedFile& f) { return f.rid == 0; }) >=
        static_cast<std::ptrdiff_t>(SharedCompression::min_contents)) {
      std::unordered_set<std::string_view> met;
      for (const SortedFile& file : sorted) {
        if (file.rid != 0) met.insert(file.hash);
      }
      std::vector<std::string_view> new_contents;
      for (const SortedFile& file : sorted) {
        if (file.rid == 0 && met.insert(file.hash).second) new_contents.push_back(file.content);
      }
      if (new_contents.size() >= SharedCompression::min_contents) shared.emplace(std::move(new_contents));
    }
    std::optional<SideJob> side = SideJob::start([&] {
      build_manifest();
      if (shared) shared->compress_from_back();
    });
    // However this check-in ends, the side thread compresses nothing more for it; without the side
    // thread the writer compresses everything itself, as no one else claims any.
    SharedCompression::AbandonOnExit stop_helping{shared ? &*shared : nullptr};
    {
      // Opened however this block is left, so the side job never waits for a part that will not come.
      ContentsChecksumGate::OpenOnExit open_gate{writer_part_taken};
      ContentsMd5Points::take(contents, sorted, split.end);
    }
    if (!side) build_manifest();

    // Only record ids are written into `sorted` from here on; the side job reads the rest.
    {
      Result<PooledConnection> conn = db_.connection();
      if (!conn) return conn.error();
      std::unordered_map<std::string_view, int64_t> stored;
      for (const SortedFile& file : sorted) {
        if (file.rid != 0) stored.emplace(file.hash, file.rid);
      }
      size_t new_index = 0;  // of the contents stored below, as `shared` lists them
      for (SortedFile& file : sorted) {
        if (file.rid != 0) continue;
        auto known = stored.find(file.hash);
        if (known != stored.end()) {
          file.rid = known->second;
          continue;
        }
        Result<std::string>* compressed = shared ? shared->take(new_index++) : nullptr;
        Result<int64_t> rid = store_content(**conn, file.hash, file.content, compressed);
        if (!rid) return rid.error();
        file.rid = *rid;
        stored.emplace(file.hash, *rid);
      }
    }
    if (written_files) {
      for (const SortedFile& file : sorted) {
        if (!file.computed_hash.empty()) hashed_here.push_back({file.index, file.computed_hash, file.rid});
      }
    }

    std::vector<std::string_view> names;
    names.reserve(sorted.size());
    for (const SortedFile& file : sorted) names.push_back(file.path);
    Result<std::vector<int64_t>> name_ids = db_.get_or_create_filenames(names);
    if (!name_ids) return name_ids.error();
    std::vector<std::pair<int64_t, int64_t>> links;
    links.reserve(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) links.emplace_back(sorted[i].rid, (*name_ids)[i]);

    // Links written ahead sit behind a savepoint: should the manifest row turn out to exist already
    // (an identical check-in), its existing record id is the one they must carry.
    Result<std::optional<int64_t>> expected_m = db_.next_blob_rid();
    if (!expected_m) return expected_m.error();
    bool linked = false;
    if (*expected_m && !links.empty()) {
      {
        Result<PooledConnection> conn = db_.connection();
        if (!conn) return conn.error();
        if (Status s = (*conn)->execute("SAVEPOINT checkin_links"); !s) return s.error();
      }
      if (Status s = db_.insert_mlinks(**expected_m, links); !s) return s.error();
      linked = true;
    }

    if (side) {
      const std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
      side->wait();
      contents_md5_points_->learn(side_done - arrived, split.rest);
    }
    if (!encoded) return encoded.error();
    if (std::optional<SideJob> started = SideJob::start(parse_written)) parsing.emplace(std::move(*started));
    Result<int64_t> manifest_rid = db_.insert_blob(*encoded, checkin_hash, static_cast<int64_t>(manifest.size()));
    if (!manifest_rid) return manifest_rid.error();
    const int64_t m = *manifest_rid;
    if (linked) {
      Result<PooledConnection> conn = db_.connection();
      if (!conn) return conn.error();
      if (m != **expected_m) {
        if (Status s = (*conn)->execute("ROLLBACK TO checkin_links"); !s) return s.error();
        linked = false;
      }
      if (Status s = (*conn)->execute("RELEASE checkin_links"); !s) return s.error();
    }

    if (Status s = db_.insert_event("ci", m, time.julian_day, author, message); !s) return s.error();
    if (parent) {
      Result<int64_t> parent_rid = db_.get_rid_by_hash(*parent);
      if (!parent_rid) return parent_rid.error();
      if (Status s = db_.insert_plink(*parent_rid, m, time.julian_day); !s) return s.error();
    } else {
      if (Status s = db_.insert_leaf(m); !s) return s.error();
    }

    Result<int64_t> branch_tag = db_.get_or_create_tag("branch");
    if (!branch_tag) return branch_tag.error();
    if (Status s = db_.insert_tagxref(*branch_tag, 2, m, branch_name, time.julian_day); !s) return s.error();
    const std::string sym = "sym-" + std::string(branch_name);
    Result<int64_t> sym_tag = db_.get_or_create_tag(sym);
    if (!sym_tag) return sym_tag.error();
    if (Status s = db_.insert_tagxref(*sym_tag, 2, m, std::nullopt, time.julian_day); !s) return s.error();

    if (parent && branch) {
      Result<int64_t> parent_rid = db_.get_rid_by_hash(*parent);
      if (!parent_rid) return parent_rid.error();
      Result<std::string> parent_branch = db_.get_checkin_branch(*parent_rid);
      // Only a pool failure comes back here; it skips the cancellation without failing the check-in.
      if (parent_branch && *parent_branch != branch_name) {
        Result<int64_t> old_tag = db_.get_or_create_tag("sym-" + *parent_branch);
        if (!old_tag) return old_tag.error();
        if (Status s = db_.insert_tagxref(*old_tag, 0, m, std::nullopt, time.julian_day); !s) return s.error();
      }
    }

    if (!linked && !links.empty()) {
      if (Status s = db_.insert_mlinks(m, links); !s) return s.error();
    }
    written_rid = m;
    return checkin_hash;
  };

  Result<std::string> written = write_rows();
  if (!written) {
    if (Status rolled_back = db_.rollback(); !rolled_back) return rolled_back.error();
    return written.error();
  }
  if (Status committed = db_.commit_transaction(); !committed) {
    // Leave no transaction open on the connection, whatever state the failed COMMIT left.
    (void)db_.rollback();
    return committed.error();
  }
  if (parsing) {
    parsing->wait();
  } else if (written_rid != 0) {
    parse_written();
  }
  const bool reads_back = written_rid != 0 && written_manifest.has_value();
  if (reads_back) {
    manifest_cache_->insert(written_rid, std::make_shared<const Manifest>(std::move(*written_manifest)));
  }
  if (written_files) {
    std::sort(hashed_here.begin(), hashed_here.end(),
              [](const WrittenFile& a, const WrittenFile& b) { return a.index < b.index; });
    written_files->reads_back = reads_back;
    written_files->files = std::move(hashed_here);
  }
  return written;
}

Result<std::vector<FileEntry>> Repository::file_entries_internal(std::string_view checkin_hash) const {
  ReadSession session;
  db_.begin_read_session(session);
  Result<int64_t> rid = db_.get_rid_by_hash(checkin_hash);
  if (!rid) return rid.error();
  Result<std::shared_ptr<const Manifest>> manifest = manifest_at(*rid);
  if (!manifest) return manifest.error();
  return checkin_entries(db_, **manifest);
}

Result<std::vector<FileInfo>> Repository::list_files_internal(std::string_view checkin_hash) const {
  ReadSession session;
  db_.begin_read_session(session);
  Result<std::vector<FileEntry>> entries = file_entries_internal(checkin_hash);
  if (!entries) return entries.error();

  std::vector<FileInfo> files;
  files.reserve(entries->size());
  for (FileEntry& entry : *entries) {
    files.push_back({std::move(entry.name), std::move(*entry.hash), std::nullopt, std::move(entry.permissions)});
  }
  // Sizes in one pass on one connection; an entry whose size cannot be read keeps no size.
  Result<PooledConnection> conn = db_.connection();
  if (!conn) return files;
  for (FileInfo& file : files) {
    Result<Statement> exact = (*conn)->prepare("SELECT size FROM blob WHERE uuid = ?1");
    if (!exact) break;
    if (!exact->bind(1, file.hash)) continue;
    Result<bool> row = exact->step();
    if (row && *row) {
      if (!exact->column_is_null(0)) file.size = exact->column_int64(0);
      continue;
    }
    // Not stored under its exact hash: an abbreviated hash still finds its unique match.
    Result<int64_t> rid = db_.get_rid_by_hash_with_conn(**conn, file.hash);
    if (!rid) continue;
    Result<Statement> by_rid = (*conn)->prepare("SELECT size FROM blob WHERE rid = ?1");
    if (!by_rid || !by_rid->bind(1, *rid)) continue;
    Result<bool> size_row = by_rid->step();
    if (size_row && *size_row && !by_rid->column_is_null(0)) file.size = by_rid->column_int64(0);
  }
  return files;
}

Result<std::string> Repository::read_file_internal(std::string_view checkin_hash, std::string_view path) const {
  ReadSession session;
  db_.begin_read_session(session);
  Result<int64_t> rid = db_.get_rid_by_hash(checkin_hash);
  if (!rid) return rid.error();
  Result<std::shared_ptr<const Manifest>> manifest = manifest_at(*rid);
  if (!manifest) return manifest.error();
  return read_file_in_manifest(**manifest, path);
}

Result<std::string> Repository::read_file_in_manifest(const Manifest& manifest, std::string_view path) const {
  ReadSession session;
  db_.begin_read_session(session);
  // Without a baseline the first F card of that name with a hash is the file (the stable sort by
  // name keeps card order among equal names), so no list needs building.
  if (!manifest.baseline) {
    for (const FileEntry& entry : manifest.files) {
      if (!entry.hash || entry.name != path) continue;
      Result<StoredFile> file = file_content(*entry.hash);
      if (!file) return file.error();
      return *file->content;
    }
    return ZelkQuarvelError::artifact_not_found("file: " + std::string(path));
  }
  Result<std::vector<FileEntry>> entries = checkin_entries(db_, manifest);
  if (!entries) return entries.error();
  for (const FileEntry& entry : *entries) {
    if (entry.name != path) continue;
    Result<StoredFile> file = file_content(*entry.hash);
    if (!file) return file.error();
    return *file->content;
  }
  return ZelkQuarvelError::artifact_not_found("file: " + std::string(path));
}

std::optional<Result<std::string>> Repository::read_file_from_caches(int64_t rid,
                                                                     std::string_view path) const {
  std::shared_ptr<const Manifest> manifest = manifest_cache_->find(rid);
  if (manifest == nullptr || manifest->baseline) return std::nullopt;
  // The entry read_file_in_manifest picks: the first of that name with a hash.
  for (const FileEntry& entry : manifest->files) {
    if (!entry.hash || entry.name != path) continue;
    const std::string& hash = *entry.hash;
    if (hash.size() != 40 && hash.size() != 64) return std::nullopt;  // never cached
    std::optional<StoredFile> cached = content_cache_->find(hash);
    if (!cached) return std::nullopt;
    return Result<std::string>(*cached->content);
  }
  return Result<std::string>(ZelkQuarvelError::artifact_not_found("file: " + std::string(path)));
}

Result<CheckIn> Repository::get_checkin_internal(std::string_view hash) const {
  ReadSession session;
  db_.begin_read_session(session);
  Result<int64_t> rid = db_.get_rid_by_hash(hash);
  if (!rid) return rid.error();
  Result<std::string> full_hash = db_.get_hash_by_rid(*rid);
  if (!full_hash) return full_hash.error();
  Result<std::shared_ptr<const Manifest>> manifest = manifest_at(*rid);
  if (!manifest) return manifest.error();
  CheckIn checkin;
  checkin.hash = std::move(*full_hash);
  checkin.timestamp = (*manifest)->date;
  checkin.author = (*manifest)->user;
  checkin.message = (*manifest)->comment;
  checkin.parents = (*manifest)->parents;
  checkin.rid = *rid;
  return checkin;
}

Result<CheckIn> Repository::branch_tip_internal(std::string_view branch) const {
  ReadSession session;
  db_.begin_read_session(session);
  Result<int64_t> tip = branch == "trunk" ? db_.get_trunk_tip() : db_.get_branch_tip(branch);
  if (!tip) return tip.error();
  Result<std::string> hash = db_.get_hash_by_rid(*tip);
  if (!hash) return hash.error();
  return get_checkin_internal(*hash);
}

Result<std::string> Repository::get_tag_checkin_internal(std::string_view tag) const {
  return db_.get_tag_checkin(tag);
}

CommitBuilder Repository::commit() const { return CommitBuilder(*this); }

FilesBuilder Repository::files() const { return FilesBuilder(*this); }

}  // namespace zq
