// Repository::rebuild: derives the timeline, parent, tag and file rows of artifacts that arrived as
// bare rows (a sync stores only blob and delta rows), then recomputes the leaf table.
//
// It works in two passes. The first reads every artifact without a timeline event once, keeps the
// ones that read as check-in manifests or tag artifacts, and notes which of them are parents of
// which. The second writes their rows: check-ins with every parent before its children (received
// artifacts are stored in no particular order, so record ids say nothing about ancestry), then tag
// artifacts, oldest first. Writes go in short transactions on one held connection, so a failure
// never leaves an artifact half derived and a second run picks up exactly what is missing.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/artifact/delta.h"
#include "zelk_quarvel/artifact/manifest.h"
#include "zelk_quarvel/repo/repository.h"
#include "zelk_quarvel/utf8.h"

namespace zq {

namespace {

using Clock = std::chrono::steady_clock;

// How long one connection lease (and, while writing, one transaction with the write lock) is kept
// before it is handed back, so other operations on the handle get their turn during a long rebuild.
constexpr std::chrono::milliseconds lease_slice_ms(200);
// Bounds one delta chain, as the artifact reader does: a damaged or hostile repository cannot make
// us loop or read without end.
constexpr std::size_t max_delta_chain_links = 10000;

constexpr std::string_view leaf_recompute =
    "INSERT INTO leaf SELECT rid FROM blob WHERE rid NOT IN (SELECT pid FROM plink)\n"
    "             AND rid IN (SELECT objid FROM event WHERE type='ci')";
constexpr std::string_view insert_tagxref_row =
    "INSERT OR REPLACE INTO tagxref(tagid, tagtype, rid, mtime, value, srcid, origid)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?3, ?3)";
constexpr std::string_view branch_of_checkin =
    "SELECT value FROM tagxref WHERE rid = ?1 AND tagid IN\n"
    "             (SELECT tagid FROM tag WHERE tagname = 'branch')\n"
    "             ORDER BY mtime DESC LIMIT 1";

// ---------------------------------------------------------------------------------------------------
// Statements on a held connection

Status bind_one(Statement& statement, int index, std::int64_t value) { return statement.bind(index, value); }
Status bind_one(Statement& statement, int index, double value) { return statement.bind(index, value); }
Status bind_one(Statement& statement, int index, std::string_view text) {
  return statement.bind(index, text);
}
Status bind_one(Statement& statement, int index, const std::optional<std::string_view>& text) {
  if (!text) return statement.bind(index, std::nullopt);
  return statement.bind(index, *text);
}

template <class... Args>
Result<Statement> prepared(Connection& conn, std::string_view sql, const Args&... args) {
  Result<Statement> statement = conn.prepare(sql);
  if (!statement) return statement;
  int index = 0;
  Status bound;
  ((bound = bound ? bind_one(*statement, ++index, args) : bound), ...);
  if (!bound) return bound.error();
  return statement;
}

// Runs one statement to its end.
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

// The integer in the first column of the first row; absent for no row, a non-integer or a failure.
template <class... Args>
std::optional<std::int64_t> first_int(Connection& conn, std::string_view sql, const Args&... args) {
  Result<Statement> statement = prepared(conn, sql, args...);
  if (!statement) return std::nullopt;
  Result<bool> row = statement->step();
  if (!row || !*row || statement->column_type(0) != ColumnType::Integer) return std::nullopt;
  return statement->column_int64(0);
}

// The full content of artifact `rid`, read on the held connection: the same decoding and delta chain
// walk as the artifact reader, without taking connections of its own. A missing row gives
// ArtifactNotFound; a failing statement gives its Database error, which is not a property of the
// artifact and so must not make rebuild pass it over.
Result<std::string> read_artifact(Connection& conn, std::int64_t rid) {
  std::vector<std::string> chain;  // decoded rows, from `rid` down to the row stored whole
  std::unordered_set<std::int64_t> on_chain;
  std::int64_t current = rid;
  for (;;) {
    Result<Statement> row = prepared(conn, "SELECT content FROM blob WHERE rid = ?1", current);
    if (!row) return row.error();
    Result<bool> found = row->step();
    if (!found) return found.error();
    if (!*found || row->column_type(0) != ColumnType::Blob) {
      return ZelkQuarvelError::artifact_not_found(std::to_string(current));
    }
    Result<std::string> decoded = decode_blob(row->column_blob(0));
    if (!decoded) return decoded.error();
    chain.push_back(std::move(*decoded));
    on_chain.insert(current);

    Result<Statement> delta = prepared(conn, "SELECT srcid FROM delta WHERE rid = ?1", current);
    if (!delta) return delta.error();
    Result<bool> has_source = delta->step();
    if (!has_source) return has_source.error();
    if (!*has_source || delta->column_type(0) != ColumnType::Integer) break;
    const std::int64_t source = delta->column_int64(0);
    if (on_chain.contains(source) || chain.size() > max_delta_chain_links) {
      return ZelkQuarvelError::delta_failed("delta chain loops or is too long at record " +
                                            std::to_string(source));
    }
    current = source;
  }
  std::string content = std::move(chain.back());
  for (std::size_t i = chain.size() - 1; i-- > 0;) {
    Result<std::string> applied = apply_delta(content, chain[i]);
    if (!applied) return applied.error();
    content = std::move(*applied);
  }
  return content;
}

// ---------------------------------------------------------------------------------------------------
// Reading artifact texts

// The lines of a text: split at "\n", a carriage return right before it removed; a last line without
// "\n" is kept as it is, and a text ending in "\n" has no empty last line.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::vector<std::string_view> split_spaces(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t space = value.find(' ', start);
    if (space == std::string_view::npos) {
      pieces.push_back(value.substr(start));
      return pieces;
    }
    pieces.push_back(value.substr(start, space - start));
    start = space + 1;
  }
}

// One "T " line: the tag type from the first character of its first piece (2 for "*", 1 for "+",
// 0 for "-"), the tag name after it, the target (second piece) and the value (third piece).
struct TagCard {
  std::int64_t type = 0;
  std::string_view name;
  std::optional<std::string_view> target;
  std::optional<std::string_view> value;
};

std::optional<TagCard> parse_tag_card(std::string_view line) {
  std::vector<std::string_view> pieces = split_spaces(line.substr(2));
  std::string_view first = pieces[0];
  if (first.empty()) return std::nullopt;
  TagCard card;
  switch (first[0]) {
    case '*': card.type = 2; break;
    case '+': card.type = 1; break;
    case '-': card.type = 0; break;
    default: return std::nullopt;
  }
  card.name = first.substr(1);
  if (pieces.size() > 1) card.target = pieces[1];
  if (pieces.size() > 2) card.value = pieces[2];
  return card;
}

// The card letter of a line as the manifest parser sees it; absent for lines it skips.
std::optional<char> card_letter(std::string_view line) {
  if (line.empty()) return std::nullopt;
  if (line.size() >= 5 && (starts_with(line, "-----") || starts_with(line, "Hash:"))) return std::nullopt;
  std::size_t space = line.find(' ');
  if ((space == std::string_view::npos ? line.size() : space) != 1) return std::nullopt;
  return line[0];
}

enum class ArtifactKind { CheckIn, Tag };

// A check-in manifest, or a tag artifact: one whose every T card names another artifact (a target
// other than "*") and that has no F, C or P card. Tag artifacts are never recorded as check-ins.
ArtifactKind kind_of(const std::vector<std::string_view>& lines) {
  bool has_tag_cards = false;
  for (std::string_view line : lines) {
    if (std::optional<char> letter = card_letter(line);
        letter && (*letter == 'F' || *letter == 'C' || *letter == 'P')) {
      return ArtifactKind::CheckIn;
    }
    if (!starts_with(line, "T ")) continue;
    std::vector<std::string_view> pieces = split_spaces(line.substr(2));
    if (pieces.size() < 2 || pieces[1].empty() || pieces[1] == "*") return ArtifactKind::CheckIn;
    has_tag_cards = true;
  }
  return has_tag_cards ? ArtifactKind::Tag : ArtifactKind::CheckIn;
}

// A parsed artifact that rebuild derives rows for.
struct ControlArtifact {
  std::string text;
  Manifest manifest;
  ArtifactKind kind = ArtifactKind::CheckIn;
};

// Absent for every artifact rebuild leaves alone: missing, undecodable, not UTF-8, without "D ", "U "
// and "Z " lines, or not parsing as a manifest. Fails only with the Database error of a statement.
Result<std::optional<ControlArtifact>> read_control_artifact(Connection& conn, std::int64_t rid) {
  Result<std::string> content = read_artifact(conn, rid);
  if (!content && content.error().kind() == ErrorKind::Database) return content.error();
  if (!content || !is_valid_utf8(*content)) return std::optional<ControlArtifact>();
  ControlArtifact artifact;
  artifact.text = std::move(*content);
  const std::vector<std::string_view> lines = text_lines(artifact.text);
  bool has_d = false, has_u = false, has_z = false;
  for (std::string_view line : lines) {
    has_d = has_d || (starts_with(line, "D ") && line.size() > 1);
    has_u = has_u || starts_with(line, "U ");
    has_z = has_z || starts_with(line, "Z ");
  }
  if (!has_d || !has_u || !has_z) return std::optional<ControlArtifact>();
  Result<Manifest> manifest = parse_manifest(artifact.text);
  if (!manifest) return std::optional<ControlArtifact>();
  artifact.manifest = std::move(*manifest);
  artifact.kind = kind_of(lines);
  return std::optional<ControlArtifact>(std::move(artifact));
}

// ---------------------------------------------------------------------------------------------------
// Times

std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Seconds since 1970-01-01T00:00:00 (with the fraction) of "YYYY-MM-DD?HH:MM:SS[.fff...]" followed by
// `rest`, where "?" is one of `separators`; `rest` receives whatever follows the time.
std::optional<double> parse_date_time(std::string_view text, std::string_view separators,
                                      std::string_view& rest) {
  std::optional<int> year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  std::optional<int> hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || separators.find(text[10]) == std::string_view::npos ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // A second of 60 is a leap second.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  double fraction = 0;
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t first_digit = ++pos;
    double scale = 0.1;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first_digit) return std::nullopt;
  }
  rest = text.substr(pos);
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  return static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second) + fraction;
}

// RFC 3339: a date-time with "Z" or a numeric offset.
std::optional<double> parse_rfc3339(std::string_view text) {
  std::string_view rest;
  std::optional<double> local = parse_date_time(text, "Tt ", rest);
  if (!local) return std::nullopt;
  if (rest == "Z" || rest == "z") return local;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
  std::optional<int> hours = digits(rest, 1, 2), minutes = digits(rest, 4, 2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  const double offset = (*hours * 3600.0 + *minutes * 60.0) * (rest[0] == '-' ? -1 : 1);
  return *local - offset;
}

// The Julian day of a manifest date: RFC 3339 with offset, else "%Y-%m-%dT%H:%M:%S" with an optional
// fraction taken as UTC, else the current time in whole seconds.
double julian_day_of(std::string_view date) {
  std::optional<double> seconds = parse_rfc3339(date);
  if (!seconds) {
    std::string_view rest;
    seconds = parse_date_time(date, "T", rest);
    if (seconds && !rest.empty()) seconds.reset();
  }
  if (!seconds) {
    using namespace std::chrono;
    seconds =
        static_cast<double>(floor<std::chrono::seconds>(system_clock::now().time_since_epoch()).count());
  }
  return *seconds / 86400.0 + 2440587.5;
}

// ---------------------------------------------------------------------------------------------------
// Hash lookups

// Every artifact's hash, read once at the start: the exact and prefix lookups of the artifact store
// answered from memory. Rebuild adds no artifacts, so the set stays true while it runs.
class ArtifactIndex {
 public:
  void add(std::string hash, std::int64_t rid) { entries_.emplace_back(std::move(hash), rid); }

  void seal() {
    std::sort(entries_.begin(), entries_.end());
    for (const auto& [hash, rid] : entries_) {
      if (std::any_of(hash.begin(), hash.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        upper_case_ = true;
    }
  }

  const std::vector<std::pair<std::string, std::int64_t>>& entries() const { return entries_; }

  // The record id of `text` as an exact hash or the unique artifact it abbreviates (case-insensitive,
  // "%" and "_" as wildcards, like the store's lookup). Absent when nothing or several match.
  std::optional<std::int64_t> find(const Database& db, Connection& conn, std::string_view text) const {
    auto exact = std::lower_bound(entries_.begin(), entries_.end(), text,
                                  [](const auto& entry, std::string_view key) { return entry.first < key; });
    if (exact != entries_.end() && exact->first == text) return exact->second;
    // Wildcards, or stored hashes with upper-case letters, are left to the database's own matching.
    if (upper_case_ || text.find_first_of("%_") != std::string_view::npos) {
      Result<std::int64_t> rid = db.get_rid_by_hash_with_conn(conn, text);
      if (!rid) return std::nullopt;
      return *rid;
    }
    std::string prefix(text);
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto first =
        std::lower_bound(entries_.begin(), entries_.end(), prefix,
                         [](const auto& entry, const std::string& key) { return entry.first < key; });
    if (first == entries_.end() || !starts_with(first->first, prefix)) return std::nullopt;
    auto second = std::next(first);
    if (second != entries_.end() && starts_with(second->first, prefix)) return std::nullopt;
    return first->second;
  }

 private:
  std::vector<std::pair<std::string, std::int64_t>> entries_;  // sorted by hash after seal()
  bool upper_case_ = false;
};

// ---------------------------------------------------------------------------------------------------
// Connection leases and write batches

// A connection lease that is handed back and taken again once it has been held for a slice, so
// other operations on the handle interleave with a long rebuild. While `writing`, the lease also
// holds the repository's write lock and an open transaction that is committed at the end of each
// slice.
class Lease {
 public:
  Lease(const Database& db, bool writing) : db_(db), writing_(writing) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { abandon(); }

  // The held connection, after ending the current slice if it is used up.
  Result<Connection*> get() {
    if (conn_ && Clock::now() - taken_at_ >= lease_slice_ms) {
      if (Status ended = end(); !ended) return ended.error();
    }
    if (!conn_) {
      if (writing_) write_lock_ = db_.lock_writes();
      Result<PooledConnection> conn = db_.connection();
      if (!conn) {
        if (write_lock_.owns_lock()) write_lock_.unlock();
        return conn.error();
      }
      conn_.emplace(std::move(*conn));
      taken_at_ = Clock::now();
      ++slices_;
      if (writing_) {
        if (Status begun = (*conn_)->execute("BEGIN IMMEDIATE"); !begun) {
          release();
          return begun.error();
        }
      }
    }
    return &**conn_;
  }

  // Counts the slices begun so far; a new value means a new transaction.
  std::uint64_t slices() const { return slices_; }

  // Ends the current slice: commits what it wrote and hands the connection back.
  Status end() {
    if (!conn_) return {};
    if (writing_) {
      if (Status committed = (*conn_)->execute("COMMIT"); !committed) {
        // Leave no transaction open on the connection, whatever state the failed COMMIT left.
        (void)(*conn_)->execute("ROLLBACK");
        release();
        return committed;
      }
    }
    release();
    return {};
  }

  // Undoes what the current slice wrote, after a failure. Returns the failure to report: `cause`,
  // or the rollback's own failure when the transaction could not be undone.
  ZelkQuarvelError fail(ZelkQuarvelError cause) {
    if (conn_ && writing_) {
      if (Status rolled_back = (*conn_)->execute("ROLLBACK"); !rolled_back) cause = rolled_back.error();
    }
    release();
    return cause;
  }

 private:
  void abandon() {
    if (conn_ && writing_) (void)(*conn_)->execute("ROLLBACK");
    release();
  }
  void release() {
    conn_.reset();
    if (write_lock_.owns_lock()) write_lock_.unlock();
  }

  const Database& db_;
  const bool writing_;
  std::uint64_t slices_ = 0;
  WriteLock write_lock_;
  std::optional<PooledConnection> conn_;
  Clock::time_point taken_at_;
};

// ---------------------------------------------------------------------------------------------------
// Writing the rows of one artifact, all on one connection inside the current transaction

class RowWriter {
 public:
  RowWriter(const Database& db, const ArtifactIndex& index) : db_(db), index_(index) {}

  // A new transaction may follow a concurrent change to the tag or file name tables between slices.
  void forget_ids() {
    tag_ids_.clear();
    filename_ids_.clear();
  }

  Status checkin(Connection& conn, std::int64_t rid, const ControlArtifact& artifact) {
    const Manifest& manifest = artifact.manifest;
    const double time = julian_day_of(manifest.date);
    if (Status s =
            run(conn, "INSERT INTO event(type, objid, mtime, user, comment) VALUES (?1, ?2, ?3, ?4, ?5)",
                std::string_view("ci"), rid, time, std::string_view(manifest.user),
                std::string_view(manifest.comment));
        !s) {
      return s;
    }
    for (const std::string& parent : manifest.parents) {
      std::optional<std::int64_t> pid = index_.find(db_, conn, parent);
      if (!pid) continue;
      if (Status s = run(conn, "INSERT OR IGNORE INTO plink(pid, cid, isprim, mtime) VALUES (?1, ?2, 1, ?3)",
                         *pid, rid, time);
          !s) {
        return s;
      }
      if (Status s = run(conn, "DELETE FROM leaf WHERE rid = ?1", *pid); !s) return s;
      if (Status s = run(conn, "INSERT OR IGNORE INTO leaf(rid) VALUES (?1)", rid); !s) return s;
    }

    // The manifest's own tag cards go to the check-in itself, whatever target they name.
    std::optional<std::string> branch_from_cards;
    for (std::string_view line : text_lines(artifact.text)) {
      if (!starts_with(line, "T ")) continue;
      std::optional<TagCard> card = parse_tag_card(line);
      if (!card) continue;
      if (Status s = assign_tag(conn, card->name, card->type, rid, card->value, time); !s) return s;
      if (card->name == "branch") {
        branch_from_cards.reset();
        if (card->value) branch_from_cards = std::string(*card->value);
      }
    }

    // Without branch cards: the first parent's branch, or "trunk" when the first parent is missing or
    // has none. A failing statement is an error here, not "trunk": the answer would be silently wrong.
    std::string branch = "trunk";
    if (branch_from_cards) {
      branch = *branch_from_cards;
    } else if (!manifest.parents.empty()) {
      if (std::optional<std::int64_t> first = index_.find(db_, conn, manifest.parents.front())) {
        Result<Statement> row = prepared(conn, branch_of_checkin, *first);
        if (!row) return row.error();
        Result<bool> found = row->step();
        if (!found) return found.error();
        if (*found && row->column_type(0) == ColumnType::Text) branch = row->column_text(0);
      }
    }
    if (Status s = assign_tag(conn, "branch", 2, rid, std::string_view(branch), time); !s) return s;
    if (Status s = assign_tag(conn, "sym-" + branch, 2, rid, std::nullopt, time); !s) return s;

    if (manifest.files.empty()) return {};
    std::vector<std::int64_t> name_ids;
    name_ids.reserve(manifest.files.size());
    for (const FileEntry& file : manifest.files) {
      Result<std::int64_t> id = filename_id(conn, file.name);
      if (!id) return id.error();
      name_ids.push_back(*id);
    }
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
      const FileEntry& file = manifest.files[i];
      if (!file.hash) continue;
      std::optional<std::int64_t> fid = index_.find(db_, conn, *file.hash);
      if (!fid) continue;
      if (Status s =
              run(conn, "INSERT INTO mlink(mid, fid, fnid) VALUES (?1, ?2, ?3)", rid, *fid, name_ids[i]);
          !s) {
        return s;
      }
    }
    return {};
  }

  // A tag artifact: its "g" event, and each tag card applied to the artifact it names. A card whose
  // target is not in the repository is skipped, and so is one that would replace a newer assignment
  // of the same tag on the same target.
  Status tag(Connection& conn, std::int64_t rid, const ControlArtifact& artifact) {
    const double time = julian_day_of(artifact.manifest.date);
    std::vector<TagCard> cards;
    for (std::string_view line : text_lines(artifact.text)) {
      if (!starts_with(line, "T ")) continue;
      if (std::optional<TagCard> card = parse_tag_card(line)) cards.push_back(*card);
    }
    // Named as the local tag writer names its events.
    std::string comment;
    for (const TagCard& card : cards) {
      if (card.type == 1 && starts_with(card.name, "sym-")) {
        comment = "Add tag " + std::string(card.name.substr(4));
        break;
      }
    }
    if (Status s =
            run(conn, "INSERT INTO event(type, objid, mtime, user, comment) VALUES (?1, ?2, ?3, ?4, ?5)",
                std::string_view("g"), rid, time, std::string_view(artifact.manifest.user),
                std::string_view(comment));
        !s) {
      return s;
    }
    for (const TagCard& card : cards) {
      if (!card.target) continue;
      std::optional<std::int64_t> target = index_.find(db_, conn, *card.target);
      if (!target) continue;
      Result<std::int64_t> tagid = tag_id(conn, card.name);
      if (!tagid) return tagid.error();
      Result<bool> newer_exists = has_newer_assignment(conn, *tagid, *target, time);
      if (!newer_exists) return newer_exists.error();
      if (*newer_exists) continue;
      if (Status s = run(conn, insert_tagxref_row, *tagid, card.type, *target, time, card.value); !s)
        return s;
    }
    return {};
  }

 private:
  Result<bool> has_newer_assignment(Connection& conn, std::int64_t tagid, std::int64_t rid, double time) {
    Result<Statement> existing =
        prepared(conn, "SELECT mtime FROM tagxref WHERE tagid = ?1 AND rid = ?2", tagid, rid);
    if (!existing) return existing.error();
    Result<bool> found = existing->step();
    if (!found) return found.error();
    return *found && existing->column_double(0) > time;
  }

  Status assign_tag(Connection& conn, std::string_view name, std::int64_t type, std::int64_t rid,
                    std::optional<std::string_view> value, double time) {
    Result<std::int64_t> tagid = tag_id(conn, name);
    if (!tagid) return tagid.error();
    return run(conn, insert_tagxref_row, *tagid, type, rid, time, value);
  }

  Result<std::int64_t> tag_id(Connection& conn, std::string_view name) {
    auto known = tag_ids_.find(name);
    if (known != tag_ids_.end()) return known->second;
    std::optional<std::int64_t> id = first_int(conn, "SELECT tagid FROM tag WHERE tagname = ?1", name);
    if (!id) {
      if (Status s = run(conn, "INSERT INTO tag(tagname) VALUES (?1)", name); !s) return s.error();
      id = conn.last_insert_rowid();
    }
    tag_ids_.emplace(std::string(name), *id);
    return *id;
  }

  Result<std::int64_t> filename_id(Connection& conn, std::string_view name) {
    auto known = filename_ids_.find(name);
    if (known != filename_ids_.end()) return known->second;
    if (Status s = run(conn, "INSERT OR IGNORE INTO filename(name) VALUES (?1)", name); !s) return s.error();
    std::optional<std::int64_t> id = first_int(conn, "SELECT fnid FROM filename WHERE name = ?1", name);
    if (!id) return ZelkQuarvelError::no_rows();
    filename_ids_.emplace(std::string(name), *id);
    return *id;
  }

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using IdCache = std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>>;

  const Database& db_;
  const ArtifactIndex& index_;
  IdCache tag_ids_;
  IdCache filename_ids_;
};

// ---------------------------------------------------------------------------------------------------
// Order of derivation

struct Candidate {
  std::int64_t rid = 0;
  ArtifactKind kind = ArtifactKind::CheckIn;
  std::vector<std::int64_t> parents;  // check-ins: the parents present in the repository
  double time = 0;                    // tag artifacts: the Julian day of their date
};

// The check-ins in an order that puts every parent among them before its children, and otherwise
// follows the record ids (so a repository stored in order is derived in record-id order); then the
// tag artifacts, oldest first, so that the newest of two taggings of one check-in is the one kept.
std::vector<const Candidate*> derivation_order(const std::vector<Candidate>& candidates) {
  std::unordered_map<std::int64_t, std::size_t> checkin_at;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].kind == ArtifactKind::CheckIn) checkin_at.emplace(candidates[i].rid, i);
  }
  std::vector<std::size_t> waiting_for(candidates.size(), 0);
  std::vector<std::vector<std::size_t>> children(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    for (std::int64_t parent : candidates[i].parents) {
      auto at = checkin_at.find(parent);
      if (at == checkin_at.end() || at->second == i) continue;
      children[at->second].push_back(i);
      ++waiting_for[i];
    }
  }

  // Candidates come in ascending record id, so the smallest index is the smallest record id.
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (const auto& [rid, i] : checkin_at) {
    if (waiting_for[i] == 0) ready.push(i);
  }
  std::vector<const Candidate*> order;
  order.reserve(candidates.size());
  std::vector<bool> placed(candidates.size(), false);
  while (!ready.empty()) {
    std::size_t i = ready.top();
    ready.pop();
    order.push_back(&candidates[i]);
    placed[i] = true;
    for (std::size_t child : children[i]) {
      if (--waiting_for[child] == 0) ready.push(child);
    }
  }
  // Parent links that form a cycle (possible only through abbreviated or forged hashes): the rest in
  // record-id order.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].kind == ArtifactKind::CheckIn && !placed[i]) order.push_back(&candidates[i]);
  }

  std::vector<const Candidate*> tags;
  for (const Candidate& candidate : candidates) {
    if (candidate.kind == ArtifactKind::Tag) tags.push_back(&candidate);
  }
  std::stable_sort(tags.begin(), tags.end(),
                   [](const Candidate* a, const Candidate* b) { return a->time < b->time; });
  order.insert(order.end(), tags.begin(), tags.end());
  return order;
}

}  // namespace

Status Repository::rebuild() const {
  // Every artifact, and every artifact that already has a timeline event of any type: those were
  // recorded by the check-in writer, the tag writer or an earlier rebuild and are left as they are.
  ArtifactIndex index;
  std::unordered_set<std::int64_t> recorded;
  {
    Result<PooledConnection> conn = db_.connection();
    if (!conn) return conn.error();
    Result<Statement> blobs = (*conn)->prepare("SELECT rid, uuid FROM blob ORDER BY rid");
    if (!blobs) return blobs.error();
    for (;;) {
      Result<bool> row = blobs->step();
      if (!row) return row.error();
      if (!*row) break;
      if (blobs->column_type(0) != ColumnType::Integer || blobs->column_type(1) != ColumnType::Text) continue;
      index.add(blobs->column_text(1), blobs->column_int64(0));
    }
    Result<Statement> events = (*conn)->prepare("SELECT objid FROM event WHERE objid IS NOT NULL");
    if (!events) return events.error();
    for (;;) {
      Result<bool> row = events->step();
      if (!row) return row.error();
      if (!*row) break;
      recorded.insert(events->column_int64(0));
    }
  }
  std::vector<std::int64_t> unrecorded;
  for (const auto& [hash, rid] : index.entries()) {
    if (!recorded.contains(rid)) unrecorded.push_back(rid);
  }
  std::sort(unrecorded.begin(), unrecorded.end());
  index.seal();

  // First pass: which unrecorded artifacts are check-ins or tag artifacts, and their parents. Their
  // texts are not kept (a repository may hold many large manifests); the second pass reads them again.
  std::vector<Candidate> candidates;
  {
    Lease lease(db_, false);
    for (std::int64_t rid : unrecorded) {
      Result<Connection*> conn = lease.get();
      if (!conn) return conn.error();
      Result<std::optional<ControlArtifact>> artifact = read_control_artifact(**conn, rid);
      if (!artifact) return artifact.error();
      if (!*artifact) continue;
      const ControlArtifact& read = **artifact;
      Candidate candidate{rid, read.kind, {}, 0};
      if (read.kind == ArtifactKind::CheckIn) {
        for (const std::string& parent : read.manifest.parents) {
          if (std::optional<std::int64_t> pid = index.find(db_, **conn, parent))
            candidate.parents.push_back(*pid);
        }
      } else {
        candidate.time = julian_day_of(read.manifest.date);
      }
      candidates.push_back(std::move(candidate));
    }
  }

  // Second pass: the rows, in short transactions.
  RowWriter writer(db_, index);
  Lease lease(db_, true);
  std::uint64_t slice = 0;
  for (const Candidate* candidate : derivation_order(candidates)) {
    Result<Connection*> conn = lease.get();
    if (!conn) return conn.error();
    if (lease.slices() != slice) {
      slice = lease.slices();
      writer.forget_ids();
    }
    Result<std::optional<ControlArtifact>> artifact = read_control_artifact(**conn, candidate->rid);
    if (!artifact) return lease.fail(std::move(artifact).error());
    if (!*artifact) continue;
    Status written = candidate->kind == ArtifactKind::CheckIn
                         ? writer.checkin(**conn, candidate->rid, **artifact)
                         : writer.tag(**conn, candidate->rid, **artifact);
    if (!written) return lease.fail(std::move(written).error());
  }

  // The leaf table from scratch, in the same transaction as the last rows, so no reader sees it empty.
  Result<Connection*> conn = lease.get();
  if (!conn) return conn.error();
  if (Status s = (*conn)->execute("DELETE FROM leaf"); !s) return lease.fail(std::move(s).error());
  if (Status s = (*conn)->execute(leaf_recompute); !s) return lease.fail(std::move(s).error());
  return lease.end();
}

}  // namespace zq
