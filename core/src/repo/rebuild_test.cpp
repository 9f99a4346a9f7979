#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {
namespace {

using testing::count_rows;
using testing::query;
using testing::query_value;
using testing::Rows;

// The card text of an artifact with its Z card: the MD5 of every line before it.
std::string with_checksum(const std::vector<std::string>& cards) {
  std::string text;
  for (const std::string& card : cards) text += card + "\n";
  return text + "Z " + md5_hex(text) + "\n";
}

// The Julian day of a UTC time, with `extra_seconds` added.
double julian(std::chrono::sys_days day, int hour, int minute, int second, double extra_seconds = 0) {
  const double seconds = static_cast<double>(day.time_since_epoch().count()) * 86400 + hour * 3600 +
                         minute * 60 + second + extra_seconds;
  return seconds / 86400 + 2440587.5;
}

// One Julian day is 86400 s; this is well under a millisecond.
constexpr double same_time = 2e-9;

class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<Repository>> source = Repository::init(dir_ / "source.quarvel");
    ASSERT_TRUE(source) << source.error().display();
    source_ = *source;
    Result<std::shared_ptr<Repository>> target = Repository::init(dir_ / "target.quarvel");
    ASSERT_TRUE(target) << target.error().display();
    target_ = *target;
  }

  std::string commit(const FileList& files, std::string_view message, std::optional<std::string_view> parent,
                     std::optional<std::string_view> branch) {
    Result<std::string> hash = source_->commit_internal(files, message, "alice", parent, branch);
    EXPECT_TRUE(hash) << hash.error().display();
    return hash ? *hash : std::string();
  }

  // What a sync does: the source's artifacts stored as bare rows in the target, in the given order
  // of source record ids ("DESC": every child before its parent).
  void receive_all(std::string_view order) {
    Result<PooledConnection> conn = source_->db().connection();
    ASSERT_TRUE(conn);
    Result<Statement> rows =
        (*conn)->prepare("SELECT uuid, size, content FROM blob ORDER BY rid " + std::string(order));
    ASSERT_TRUE(rows);
    for (;;) {
      Result<bool> row = rows->step();
      ASSERT_TRUE(row);
      if (!*row) break;
      ASSERT_TRUE(
          target_->db().insert_raw_blob(rows->column_blob(2), rows->column_text(0), rows->column_int64(1)));
    }
  }

  // Stores a text as a received artifact; returns its hash.
  std::string receive(std::string_view text) {
    Result<std::string> encoded = compress(text);
    EXPECT_TRUE(encoded);
    const std::string hash = sha3_256_hex(text);
    EXPECT_TRUE(target_->db().insert_raw_blob(*encoded, hash, static_cast<int64_t>(text.size())));
    return hash;
  }

  std::string rid_of(const std::string& hash) {
    return query_value(target(), "SELECT rid FROM blob WHERE uuid = '" + hash + "'");
  }

  // Read as a REAL: its text form has too few digits to tell milliseconds apart.
  double event_time(const std::string& hash) {
    Result<PooledConnection> conn = target().connection();
    EXPECT_TRUE(conn);
    Result<Statement> row =
        (*conn)->prepare("SELECT e.mtime FROM event e JOIN blob b ON b.rid = e.objid WHERE b.uuid = ?1");
    EXPECT_TRUE(row && row->bind(1, std::string_view(hash)));
    Result<bool> found = row->step();
    EXPECT_TRUE(found && *found) << hash;
    return found && *found ? row->column_double(0) : 0;
  }

  std::string tip(std::string_view branch) {
    Result<CheckIn> checkin = target_->branch_tip_internal(branch);
    return checkin ? checkin->hash : "no tip: " + checkin.error().display();
  }

  std::string branch_of(const std::string& hash) {
    Result<std::string> branch = target_->db().get_checkin_branch(std::stoll(rid_of(hash)));
    return branch ? *branch : branch.error().display();
  }

  void rebuild() {
    Status rebuilt = target_->rebuild();
    ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  }

  // The derived rows of a repository told by hashes and names rather than ids, so two repositories
  // (or two runs) can be compared.
  static Rows derived_rows(const Database& db) {
    Rows rows;
    const char* queries[] = {
        "SELECT 'event', b.uuid, e.type, e.user, e.comment FROM event e JOIN blob b ON b.rid = e.objid",
        "SELECT 'plink', p.uuid, c.uuid, x.isprim, '' FROM plink x JOIN blob p ON p.rid = x.pid "
        "JOIN blob c ON c.rid = x.cid",
        "SELECT 'tagxref', b.uuid, t.tagname, x.tagtype, x.value FROM tagxref x JOIN tag t USING(tagid) "
        "JOIN blob b ON b.rid = x.rid",
        "SELECT 'mlink', m.uuid, f.uuid, n.name, '' FROM mlink x JOIN blob m ON m.rid = x.mid "
        "JOIN blob f ON f.rid = x.fid JOIN filename n ON n.fnid = x.fnid",
        "SELECT 'leaf', b.uuid, '', '', '' FROM leaf JOIN blob b USING(rid)",
        "SELECT 'filename', name, '', '', '' FROM filename",
    };
    for (const char* sql : queries) {
      Rows part = query(db, std::string(sql) + " ORDER BY 1, 2, 3, 4, 5", 5);
      rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
  }

  // Every row of every derived table exactly as stored, row ids included, so a row that was deleted
  // and written again shows up as a difference.
  static Rows stored_rows(const Database& db, bool with_leaf) {
    Rows rows;
    const std::pair<const char*, int> tables[] = {{"event", 13},   {"plink", 6}, {"tag", 3}, {"tagxref", 8},
                                                  {"filename", 3}, {"mlink", 9}, {"leaf", 2}};
    for (const auto& [table, columns] : tables) {
      if (!with_leaf && std::string_view(table) == "leaf") continue;
      Rows part = query(db, "SELECT rowid, * FROM " + std::string(table) + " ORDER BY rowid", columns);
      for (auto& row : part) row.insert(row.begin(), table);
      rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
  }

  const Database& target() { return target_->db(); }

  testing::TempDir dir_;
  std::shared_ptr<Repository> source_;
  std::shared_ptr<Repository> target_;
};

TEST_F(RebuildTest, ReceivedCheckInsGetEveryDerivedRow) {
  const std::string c1 = commit({{"a", "1"}, {"dir/b", "2"}}, "first", std::nullopt, std::nullopt);
  const std::string c2 = commit({{"a", "1"}, {"dir/b", "3"}}, "second", c1, std::nullopt);
  receive_all("DESC");
  ASSERT_EQ(count_rows(target(), "event"), 0);

  rebuild();

  const std::string h1 = sha3_256_hex("1"), h2 = sha3_256_hex("2"), h3 = sha3_256_hex("3");
  Rows expected = {
      {"event", c1, "ci", "alice", "first"},
      {"event", c2, "ci", "alice", "second"},
      {"plink", c1, c2, "1", ""},
      // The first check-in's own cards, then the second's branch taken from its parent.
      {"tagxref", c1, "branch", "2", "trunk"},
      {"tagxref", c1, "sym-trunk", "2", "NULL"},
      {"tagxref", c2, "branch", "2", "trunk"},
      {"tagxref", c2, "sym-trunk", "2", "NULL"},
      {"mlink", c1, h1, "a", ""},
      {"mlink", c1, h2, "dir/b", ""},
      {"mlink", c2, h1, "a", ""},
      {"mlink", c2, h3, "dir/b", ""},
      {"leaf", c2, "", "", ""},
      {"filename", "a", "", "", ""},
      {"filename", "dir/b", "", "", ""},
  };
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    // The same order as derived_rows: by table in query order, then by the columns.
    static const std::vector<std::string> table_order = {"event", "plink", "tagxref",
                                                         "mlink", "leaf",  "filename"};
    auto rank = [&](const std::string& t) {
      return std::find(table_order.begin(), table_order.end(), t) - table_order.begin();
    };
    if (rank(a[0]) != rank(b[0])) return rank(a[0]) < rank(b[0]);
    return a < b;
  });
  EXPECT_EQ(derived_rows(target()), expected);

  EXPECT_EQ(tip("trunk"), c2);
  Result<CheckIn> second = source_->get_checkin_internal(c2);
  ASSERT_TRUE(second);
  // The writer's date has milliseconds; the rebuilt event time keeps them.
  const std::string& date = second->timestamp;
  const std::chrono::sys_days day{std::chrono::year(std::stoi(date.substr(0, 4))) /
                                  std::stoi(date.substr(5, 2)) / std::stoi(date.substr(8, 2))};
  EXPECT_NEAR(event_time(c2),
              julian(day, std::stoi(date.substr(11, 2)), std::stoi(date.substr(14, 2)),
                     std::stoi(date.substr(17, 2)), std::stoi(date.substr(20, 3)) / 1000.0),
              same_time);
}

// Rebuild used to derive in record-id order. Received artifacts come in hash order, so a child is
// often stored before its parent; a child without branch cards then found no branch on its parent and
// landed on trunk.
TEST_F(RebuildTest, BranchStoredChildFirstIsDerivedOntoItsBranch) {
  const std::string c1 = commit({{"f", "0"}}, "base", std::nullopt, std::nullopt);
  const std::string d1 = commit({{"f", "1"}}, "d1", c1, "dev");
  // Without a branch argument the manifests carry no branch cards: their branch is their parent's.
  const std::string d2 = commit({{"f", "2"}}, "d2", d1, std::nullopt);
  const std::string d3 = commit({{"f", "3"}}, "d3", d2, std::nullopt);
  receive_all("DESC");

  rebuild();

  EXPECT_EQ(tip("dev"), d3);
  EXPECT_EQ(tip("trunk"), c1);
  for (const std::string& hash : {d1, d2, d3}) {
    SCOPED_TRACE(hash);
    EXPECT_EQ(branch_of(hash), "dev");
  }
  EXPECT_EQ(branch_of(c1), "trunk");
  EXPECT_EQ(query(target(), "SELECT b.uuid FROM leaf JOIN blob b USING(rid)"), (Rows{{d3}}));
}

TEST_F(RebuildTest, HandWrittenManifestFollowsItsCards) {
  const std::string on_dev = commit({{"x", "x"}}, "dev root", std::nullopt, "dev");
  const std::string on_trunk = commit({{"y", "y"}}, "trunk root", std::nullopt, std::nullopt);
  receive_all("ASC");
  rebuild();

  const std::string missing(64, 'e');
  const std::string merge = receive(with_checksum({
      "C merge\\sit",
      "D 2099-01-31T12:00:00.250",  // newer than the check-ins written today
      "F x.txt " + sha3_256_hex("x"),
      "F gone.txt " + missing,
      "P " + on_dev + " " + missing + " " + on_trunk,
      "T -sym-trunk *",
      "U bob\\sb",
  }));
  rebuild();

  EXPECT_EQ(query(target(), "SELECT user, comment, type FROM event WHERE objid = " + rid_of(merge), 3),
            (Rows{{"bob b", "merge it", "ci"}}));
  EXPECT_NEAR(event_time(merge),
              julian(std::chrono::sys_days{std::chrono::year(2099) / 1 / 31}, 12, 0, 0, 0.25), same_time);
  // Both parents present are linked; the missing one is skipped.
  EXPECT_EQ(query(target(), "SELECT pid FROM plink WHERE cid = " + rid_of(merge) + " ORDER BY pid"),
            (Rows{{rid_of(on_dev)}, {rid_of(on_trunk)}}));
  // The branch follows the first parent; the cancelling card stays a type-0 assignment.
  EXPECT_EQ(
      query(target(),
            "SELECT t.tagname, x.tagtype, x.value FROM tagxref x JOIN tag t USING(tagid) WHERE x.rid = " +
                rid_of(merge) + " ORDER BY t.tagname",
            3),
      (Rows{{"branch", "2", "dev"}, {"sym-dev", "2", "NULL"}, {"sym-trunk", "0", "NULL"}}));
  // A file whose content is not stored gets its name but no file link.
  EXPECT_EQ(query(target(),
                  "SELECT n.name FROM mlink x JOIN filename n USING(fnid) WHERE x.mid = " + rid_of(merge)),
            (Rows{{"x.txt"}}));
  EXPECT_EQ(query_value(target(), "SELECT COUNT(*) FROM filename WHERE name = 'gone.txt'"), "1");
  EXPECT_EQ(tip("dev"), merge);
  EXPECT_EQ(tip("trunk"), on_trunk);
}

TEST_F(RebuildTest, EventTimeComesFromTheDateCard) {
  const std::chrono::sys_days day{std::chrono::year(2026) / 1 / 31};
  const double noon = julian(day, 12, 0, 0);
  const double before =
      std::floor(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  const struct {
    const char* date;
    std::optional<double> expected;  // absent: the time of the rebuild
  } rows[] = {
      {"2026-01-31T12:00:00.250", noon + 0.25 / 86400},
      {"2026-01-31T12:00:00", noon},
      {"2026-01-31T12:00:00Z", noon},
      {"2026-01-31T13:30:00+01:30", noon},
      {"2026-01-31T10:00:00.5-02:00", noon + 0.5 / 86400},
      {"2026-02-30T12:00:00", std::nullopt},
      {"2026-01-31 12:00:00", std::nullopt},
      {"2026-01-31T12:00:00.", std::nullopt},
      {"yesterday", std::nullopt},
  };
  std::vector<std::string> hashes;
  for (const auto& row : rows) {
    hashes.push_back(
        receive(with_checksum({std::string("C ") + row.date, std::string("D ") + row.date, "U u"})));
  }
  rebuild();
  const double after =
      std::ceil(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());

  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].date);
    const double time = event_time(hashes[i]);
    if (rows[i].expected) {
      EXPECT_NEAR(time, *rows[i].expected, same_time);
    } else {
      const double seconds = (time - 2440587.5) * 86400;
      EXPECT_GE(seconds, before - 0.001);
      EXPECT_LE(seconds, after + 0.001);
      EXPECT_NEAR(seconds, std::round(seconds), 0.001) << "the current time counts whole seconds";
    }
  }
}

TEST_F(RebuildTest, SecondRebuildWritesNothingButLeaf) {
  const std::string c1 = commit({{"f", "0"}}, "base", std::nullopt, std::nullopt);
  const std::string d1 = commit({{"f", "1"}}, "d1", c1, "dev");
  commit({{"f", "2"}}, "d2", d1, std::nullopt);
  receive_all("DESC");
  receive(with_checksum({"D 2026-02-01T10:00:00", "T +sym-release " + c1, "U carol"}));
  rebuild();
  const Rows first = stored_rows(target(), true);

  {
    Result<PooledConnection> conn = target().connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("DELETE FROM leaf"));
  }
  rebuild();
  EXPECT_EQ(stored_rows(target(), true), first);
}

TEST_F(RebuildTest, RepositoryOfTheCheckInWriterChangesOnlyInLeaf) {
  const std::string c1 =
      commit({{"a", "1"}, {"b", "manifest-like\nD x\nU y\n"}}, "base", std::nullopt, std::nullopt);
  const std::string d1 = commit({{"a", "2"}}, "d1", c1, "dev");
  const std::string c2 = commit({{"a", "3"}}, "c2", c1, std::nullopt);
  commit({{"a", "4"}}, "d2", d1, "dev");
  commit({}, "empty", c2, "trunk");
  std::swap(source_, target_);  // rebuild the repository the writer filled
  const Rows before = stored_rows(target(), false);
  const Rows leaves = query(target(), "SELECT rid FROM leaf ORDER BY rid");
  {
    Result<PooledConnection> conn = target().connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("DELETE FROM leaf WHERE rid IN (SELECT MIN(rid) FROM leaf)"));
    ASSERT_TRUE((*conn)->execute("INSERT INTO leaf(rid) VALUES (1)"));
  }

  rebuild();
  EXPECT_EQ(stored_rows(target(), false), before);
  EXPECT_EQ(query(target(), "SELECT rid FROM leaf ORDER BY rid"), leaves);
}

TEST_F(RebuildTest, ReceivedTagArtifactTagsItsTarget) {
  const std::string c1 = commit({{"f", "0"}}, "base", std::nullopt, std::nullopt);
  const std::string c2 = commit({{"f", "1"}}, "next", c1, std::nullopt);
  // Stored before the check-ins it names, and one of its cards names an artifact that is not there.
  const std::string tag = receive(with_checksum({
      "D 2026-02-01T10:00:00",
      "T +sym-release " + c1,
      "T +sym-nightly " + std::string(64, 'd'),
      "U carol",
  }));
  receive_all("DESC");

  rebuild();

  Result<std::string> tagged = target_->get_tag_checkin_internal("release");
  ASSERT_TRUE(tagged) << tagged.error().display();
  EXPECT_EQ(*tagged, c1);
  EXPECT_FALSE(target_->get_tag_checkin_internal("nightly"));
  EXPECT_EQ(query(target(), "SELECT type, user, comment FROM event WHERE objid = " + rid_of(tag), 3),
            (Rows{{"g", "carol", "Add tag release"}}));
  EXPECT_NEAR(event_time(tag), julian(std::chrono::sys_days{std::chrono::year(2026) / 2 / 1}, 10, 0, 0),
              same_time);
  EXPECT_EQ(query(target(),
                  "SELECT x.tagtype, x.value, x.srcid, x.origid FROM tagxref x JOIN tag t USING(tagid) "
                  "WHERE t.tagname = 'sym-release' AND x.rid = " +
                      rid_of(c1),
                  4),
            (Rows{{"1", "NULL", rid_of(c1), rid_of(c1)}}));
  // The tag artifact is no check-in: nothing is assigned to it, and the tips are unchanged.
  EXPECT_EQ(query_value(target(), "SELECT COUNT(*) FROM tagxref WHERE rid = " + rid_of(tag)), "0");
  EXPECT_EQ(tip("trunk"), c2);
  EXPECT_EQ(query(target(), "SELECT b.uuid FROM leaf JOIN blob b USING(rid)"), (Rows{{c2}}));
}

TEST_F(RebuildTest, NewestTaggingOfACheckInWins) {
  const std::string c1 = commit({{"f", "0"}}, "base", std::nullopt, std::nullopt);
  receive_all("ASC");
  // The newer cancellation is stored first; the older tagging must not override it.
  receive(with_checksum({"D 2026-02-01T11:00:00", "T -sym-release " + c1, "U carol"}));
  receive(with_checksum({"D 2026-02-01T10:00:00", "T +sym-release " + c1, "U carol"}));
  rebuild();
  EXPECT_EQ(query(target(),
                  "SELECT x.tagtype FROM tagxref x JOIN tag t USING(tagid) WHERE t.tagname = 'sym-release'"),
            (Rows{{"0"}}));

  // A later tagging received in another rebuild does not replace a newer assignment either.
  receive(with_checksum({"D 2026-02-01T09:00:00", "T +sym-release " + c1, "U dave"}));
  rebuild();
  EXPECT_EQ(query(target(),
                  "SELECT x.tagtype FROM tagxref x JOIN tag t USING(tagid) WHERE t.tagname = 'sym-release'"),
            (Rows{{"0"}}));
}

TEST_F(RebuildTest, ArtifactsWithAnyEventAreLeftAlone) {
  const std::string c1 = commit({{"f", "0"}}, "base", std::nullopt, std::nullopt);
  receive_all("ASC");
  // A tag made here: its artifact already has its "g" event.
  const std::string tag =
      receive(with_checksum({"D 2026-02-01T10:00:00", "T +sym-release " + c1, "U carol"}));
  ASSERT_TRUE(target().insert_event("g", std::stoll(rid_of(tag)), 2461000.0, "carol", "Add tag release"));

  rebuild();

  EXPECT_EQ(query(target(), "SELECT type, comment FROM event WHERE objid = " + rid_of(tag), 2),
            (Rows{{"g", "Add tag release"}}));
  EXPECT_EQ(query_value(target(), "SELECT COUNT(*) FROM tag WHERE tagname = 'sym-release'"), "0");
}

TEST_F(RebuildTest, ArtifactsThatAreNoManifestsAreSkipped) {
  const std::string good = with_checksum({"C ok", "D 2026-01-31T12:00:00", "U u"});
  const struct {
    const char* name;
    std::string stored;  // as stored in the row
  } rows[] = {
      {"plain text", "just a file\n"},
      {"binary", std::string("\x00\x01\x02\xff", 4)},
      {"broken zlib", std::string("\x00\x00\x00\x10\x78\x9c\x01\x02", 8)},
      {"not utf-8", with_checksum({"C caf\xe9", "D 2026-01-31T12:00:00", "U u"})},
      {"no Z card", "C x\nD 2026-01-31T12:00:00\nU u\n"},
      {"empty U card", "C x\nD 2026-01-31T12:00:00\nU \nZ 0\n"},
      {"no D card", "C x\nU u\nZ 0\n"},
  };
  for (const auto& row : rows) {
    const std::string hash = sha3_256_hex(std::string(row.name));
    ASSERT_TRUE(target().insert_raw_blob(row.stored, hash, static_cast<int64_t>(row.stored.size())))
        << row.name;
  }
  const std::string manifest = receive(good);

  rebuild();

  EXPECT_EQ(query(target(), "SELECT b.uuid FROM event JOIN blob b ON b.rid = event.objid"),
            (Rows{{manifest}}));
}

TEST_F(RebuildTest, ManifestStoredAsADeltaIsRead) {
  const std::string text = with_checksum({"C delta", "D 2026-01-31T12:00:00", "U u"});
  const std::string source = receive("unrelated source");
  // A delta that inserts the whole text: "<len>\n<len>:<text>0;" with lengths in the delta's base-64.
  auto number = [](std::size_t n) {
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~";
    std::string out;
    do {
      out.insert(out.begin(), digits[n % 64]);
      n /= 64;
    } while (n > 0);
    return out;
  };
  const std::string delta = number(text.size()) + "\n" + number(text.size()) + ":" + text + "0;";
  Result<std::string> encoded = compress(delta);
  ASSERT_TRUE(encoded);
  const std::string hash = sha3_256_hex(text);
  Result<int64_t> rid = target().insert_raw_blob(*encoded, hash, static_cast<int64_t>(text.size()));
  ASSERT_TRUE(rid);
  ASSERT_TRUE(target().insert_delta(*rid, std::stoll(rid_of(source))));

  rebuild();

  EXPECT_EQ(query(target(), "SELECT comment FROM event WHERE objid = " + std::to_string(*rid)),
            (Rows{{"delta"}}));
}

TEST_F(RebuildTest, FailureLeavesNoHalfDerivedArtifactAndARerunCompletes) {
  const std::string c1 = commit({{"f", "0"}, {"g", "1"}}, "base", std::nullopt, std::nullopt);
  const std::string d1 = commit({{"f", "1"}}, "d1", c1, "dev");
  commit({{"f", "2"}}, "d2", d1, std::nullopt);
  receive_all("DESC");
  receive(with_checksum({"D 2026-02-01T10:00:00", "T +sym-release " + c1, "U carol"}));

  // The rows of a rebuild that nothing interrupted, from a copy of the received repository.
  Rows clean;
  {
    Result<std::shared_ptr<Repository>> copy = Repository::init(dir_ / "copy.quarvel");
    ASSERT_TRUE(copy);
    std::swap(target_, *copy);
    receive_all("DESC");
    receive(with_checksum({"D 2026-02-01T10:00:00", "T +sym-release " + c1, "U carol"}));
    rebuild();
    clean = derived_rows(target());
    std::swap(target_, *copy);
  }

  // Fail each statement in turn. A failure while writing ends the rebuild with a Database error; one
  // while reading only makes it skip that artifact. Either way nothing may be left half derived, and
  // a second run must give the rows of a run without failures.
  int failures = 0;
  int clean_runs_in_a_row = 0;
  {
    // Many small rebuilds follow; durability on disk is not what this test is about, and journal
    // files on disk would make it slow. Rollback works the same with the journal in memory.
    Result<PooledConnection> conn = target().connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("PRAGMA synchronous = OFF"));
    ASSERT_TRUE((*conn)->execute("PRAGMA journal_mode = MEMORY"));
  }
  for (int n = 1; clean_runs_in_a_row < 20; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 1000);
    {
      Result<PooledConnection> conn = target().connection();
      ASSERT_TRUE(conn);
      ASSERT_TRUE(
          (*conn)->execute_batch("BEGIN; DELETE FROM event; DELETE FROM plink; DELETE FROM tagxref; DELETE "
                                 "FROM tag; DELETE FROM mlink; "
                                 "DELETE FROM filename; DELETE FROM leaf; COMMIT"));
    }
    target().fail_statement_for_testing(n);
    Status first = target_->rebuild();
    target().fail_statement_for_testing(0);
    if (!first) {
      ++failures;
      EXPECT_EQ(first.error().kind(), ErrorKind::Database);
    }
    EXPECT_EQ(query_value(
                  target(),
                  "SELECT COUNT(*) FROM event e WHERE e.type = 'ci' AND NOT EXISTS (SELECT 1 FROM tagxref x "
                  "JOIN tag t USING(tagid) WHERE t.tagname = 'branch' AND x.rid = e.objid)"),
              "0")
        << "a check-in event without its branch assignment";
    // Past the last statement the injected failure never strikes.
    clean_runs_in_a_row = first && derived_rows(target()) == clean ? clean_runs_in_a_row + 1 : 0;
    rebuild();
    EXPECT_EQ(derived_rows(target()), clean);
  }
  EXPECT_GT(failures, 10);
}

TEST_F(RebuildTest, ReadOnlyHandleFailsAndWritesNothing) {
  commit({{"f", "0"}}, "base", std::nullopt, std::nullopt);
  receive_all("ASC");
  Result<std::shared_ptr<Repository>> read_only = Repository::open(dir_ / "target.quarvel");
  ASSERT_TRUE(read_only);
  Status failed = (*read_only)->rebuild();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_EQ(count_rows(target(), "event"), 0);
  EXPECT_EQ(count_rows(target(), "tagxref"), 0);
}

}  // namespace
}  // namespace zq
