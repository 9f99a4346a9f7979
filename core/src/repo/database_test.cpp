// Tests of the database layer: schema and initial rows, opening rules, the connection pool, statements,
// the artifact store and the check-in row operations.
#include "zelk_quarvel/repo/database.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "database_internal.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/hash.h"

namespace zq {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads in binary mode so that two snapshots of a database file can be compared byte for byte. A
// file that cannot be opened yields an empty string rather than a test failure.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opening an ofstream this way truncates, so earlier content is replaced. Passing "" leaves a file
// of zero bytes, which SQLite accepts as a database with no tables; several tests start from that.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The helper returns a value, and gtest's ASSERT macros only work in void functions, so a failed
// init is recorded with ADD_FAILURE, together with the error's debug text, before value() is
// taken.
Database init_at(const std::filesystem::path& path) {
  Result<Database> db = Database::init(path);
  if (!db) ADD_FAILURE() << db.error().debug();
  return std::move(db).value();
}

// One value rendered for comparison: NULL, integers and reals as numbers, text as is, blobs as x'hex'.
std::string render(const Statement& row, int column) {
  // Dispatching on the stored type keeps storage classes apart in the expected strings: the text a
  // renders as a, while a blob of the same byte renders as x'61'. An empty text renders as
  // nothing, which differs from NULL.
  switch (row.column_type(column)) {
    case ColumnType::Null: return "NULL";
    case ColumnType::Integer: return std::to_string(row.column_int64(column));
    case ColumnType::Real: {
      std::ostringstream out;
      // Seventeen significant digits are enough to tell any two doubles apart. The default float
      // format drops trailing zeros, so 2.5 still prints as 2.5 and 2460000.25 as itself.
      out.precision(17);
      out << row.column_double(column);
      return out.str();
    }
    case ColumnType::Text: return row.column_text(column);
    case ColumnType::Blob: {
      static const char digits[] = "0123456789abcdef";
      std::string out = "x'";
      for (unsigned char c : row.column_blob(column)) {
        // High half first: the byte 0x62 gives '6' and then '2'. The loop variable is unsigned, so
        // bytes from 0x80 up index the digit table with 8 to 15 instead of a negative number.
        out += digits[c >> 4];
        out += digits[c & 15];
      }
      return out + "'";
    }
  }
  // Reached only for a type value that none of the cases names; the question mark then makes the
  // comparison in the test fail visibly.
  return "?";
}

// Every row of `sql`, each as its columns joined by "|".
std::vector<std::string> rows_of(const Database& db, std::string_view sql, int columns) {
  // Runs the query on a connection leased for the whole call. A read-write handle has a single
  // connection, so a test that still holds a lease must give it back first; this is why many tests
  // wrap their leases in a block. On a failure the test is marked failed and the rows read so far
  // are returned, so the caller's comparison still runs.
  std::vector<std::string> rows;
  Result<PooledConnection> conn = db.connection();
  if (!conn) {
    ADD_FAILURE() << conn.error().debug();
    return rows;
  }
  Result<Statement> statement = (*conn)->prepare(sql);
  if (!statement) {
    ADD_FAILURE() << statement.error().debug();
    return rows;
  }
  for (;;) {
    Result<bool> more = statement->step();
    if (!more) {
      ADD_FAILURE() << more.error().debug();
      return rows;
    }
    if (!*more) return rows;
    std::string line;
    // The separator goes in front of every column but the first, so three columns 1, 3 and 7
    // become "1|3|7". A query with more columns than `columns` says has the rest ignored; the two
    // numbers must be kept in step by hand.
    for (int c = 0; c < columns; ++c) line += (c ? "|" : "") + render(*statement, c);
    rows.push_back(line);
  }
}

// The ASSERT macros return from this helper only. A failing statement marks the test as failed,
// but the calling test carries on with its next line.
void execute(const Database& db, std::string_view sql) {
  Result<PooledConnection> conn = db.connection();
  ASSERT_TRUE(conn) << conn.error().debug();
  Status done = (*conn)->execute(sql);
  ASSERT_TRUE(done) << done.error().debug();
}

// The length is checked as well as the alphabet, so a truncated code and one in upper case are
// both refused.
bool is_lower_hex(const std::string& text, size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A distinct 64-character hash for test artifacts.
std::string hash_of(std::string_view seed) { return sha3_256_hex(seed); }

// gtest builds a new fixture object for every test, so no file is shared between tests. `dir_` has
// to stay declared before `path_`, because members are initialised in declaration order and the
// path is derived from the directory. Nothing is created at `path_` here: each test decides
// whether it starts from an initialised, an empty or a missing file.
class DatabaseTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "db.quarvel";
};

// ---------------------------------------------------------------------------------------------------
// Schema and initial rows

TEST_F(DatabaseTest, InitCreatesObjectsInOrder) {
  Database db = init_at(path_);
  std::vector<std::string> expected = {
      "table|blob",       "table|delta",     "table|config",      "table|event",      "index|event_i1",
      "table|tag",        "table|tagxref",   "index|tagxref_i1",  "table|plink",      "index|plink_i2",
      "table|filename",   "table|mlink",     "index|mlink_i1",    "index|mlink_i2",   "index|mlink_i3",
      "index|mlink_i4",   "index|blob_uuid", "table|rcvfrom",     "table|user",       "table|leaf",
      "table|phantom",    "table|orphan",    "table|unclustered", "table|unsent",     "table|private",
      "table|shun",       "table|reportfmt", "table|concealed",   "table|cherrypick", "table|backlink",
      "table|attachment", "table|ticket",    "table|ticketchng",
  };
  // SQLite adds a row to sqlite_master as each object is created, so ordering by rowid gives the
  // creation order. The filter drops the indexes SQLite makes by itself for UNIQUE and PRIMARY KEY
  // constraints, such as the one on blob.uuid; the explicit blob_uuid index is a separate object
  // and stays in the list.
  EXPECT_EQ(rows_of(db,
                    "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' "
                    "ORDER BY rowid",
                    2),
            expected);
}

TEST_F(DatabaseTest, InitCreatesEveryColumnAsDeclared) {
  Database db = init_at(path_);
  // PRAGMA table_info: name, declared type, not null, default, position in the primary key.
  struct Row {
    const char* table;
    std::vector<std::string> columns;
  };
  // The default is the text of the declared expression, so isExclude shows false while isaux shows
  // 0, and NULL means that no default was declared. The last number counts from 1 within the key:
  // cherrypick has parentid at 1 and childid at 2. Those two columns read as not null although the
  // declaration does not say so, because a WITHOUT ROWID table enforces it for its key. An
  // undeclared type, as for shun.uuid, is empty.
  const Row rows[] = {
      {"blob",
       {"rid|INTEGER|0|NULL|1", "rcvid|INTEGER|0|NULL|0", "size|INTEGER|0|NULL|0", "uuid|TEXT|1|NULL|0",
        "content|BLOB|0|NULL|0"}},
      {"delta", {"rid|INTEGER|0|NULL|1", "srcid|INTEGER|1|NULL|0"}},
      {"config", {"name|TEXT|1|NULL|1", "value|CLOB|0|NULL|0", "mtime|DATE|0|NULL|0"}},
      {"event",
       {"type|TEXT|0|NULL|0", "mtime|DATETIME|0|NULL|0", "objid|INTEGER|0|NULL|1", "tagid|INTEGER|0|NULL|0",
        "uid|INTEGER|0|NULL|0", "bgcolor|TEXT|0|NULL|0", "euser|TEXT|0|NULL|0", "user|TEXT|0|NULL|0",
        "ecomment|TEXT|0|NULL|0", "comment|TEXT|0|NULL|0", "brief|TEXT|0|NULL|0",
        "omtime|DATETIME|0|NULL|0"}},
      {"tag", {"tagid|INTEGER|0|NULL|1", "tagname|TEXT|0|NULL|0"}},
      {"tagxref",
       {"tagid|INTEGER|0|NULL|0", "tagtype|INTEGER|0|NULL|0", "srcid|INTEGER|0|NULL|0",
        "origid|INTEGER|0|NULL|0", "value|TEXT|0|NULL|0", "mtime|TIMESTAMP|0|NULL|0",
        "rid|INTEGER|0|NULL|0"}},
      {"plink",
       {"pid|INTEGER|0|NULL|0", "cid|INTEGER|0|NULL|0", "isprim|BOOLEAN|0|NULL|0", "mtime|DATETIME|0|NULL|0",
        "baseid|INTEGER|0|NULL|0"}},
      {"filename", {"fnid|INTEGER|0|NULL|1", "name|TEXT|0|NULL|0"}},
      {"mlink",
       {"mid|INTEGER|0|NULL|0", "fid|INTEGER|0|NULL|0", "pmid|INTEGER|0|NULL|0", "pid|INTEGER|0|NULL|0",
        "fnid|INTEGER|0|NULL|0", "pfnid|INTEGER|0|NULL|0", "mperm|INTEGER|0|NULL|0", "isaux|BOOLEAN|0|0|0"}},
      {"rcvfrom",
       {"rcvid|INTEGER|0|NULL|1", "uid|INTEGER|0|NULL|0", "mtime|DATETIME|0|NULL|0", "nonce|TEXT|0|NULL|0",
        "ipaddr|TEXT|0|NULL|0"}},
      {"user",
       {"uid|INTEGER|0|NULL|1", "login|TEXT|0|NULL|0", "pw|TEXT|0|NULL|0", "cap|TEXT|0|NULL|0",
        "cookie|TEXT|0|NULL|0", "ipaddr|TEXT|0|NULL|0", "cexpire|DATETIME|0|NULL|0", "info|TEXT|0|NULL|0",
        "mtime|DATE|0|NULL|0", "photo|BLOB|0|NULL|0"}},
      {"leaf", {"rid|INTEGER|0|NULL|1"}},
      {"phantom", {"rid|INTEGER|0|NULL|1"}},
      {"orphan", {"rid|INTEGER|0|NULL|1", "baseline|INTEGER|0|NULL|0"}},
      {"unclustered", {"rid|INTEGER|0|NULL|1"}},
      {"unsent", {"rid|INTEGER|0|NULL|1"}},
      {"private", {"rid|INTEGER|0|NULL|1"}},
      {"shun", {"uuid||0|NULL|0", "mtime|DATE|0|NULL|0", "scom|TEXT|0|NULL|0"}},
      {"reportfmt",
       {"rn|INTEGER|0|NULL|1", "owner|TEXT|0|NULL|0", "title|TEXT|0|NULL|0", "mtime|DATE|0|NULL|0",
        "cols|TEXT|0|NULL|0", "sqlcode|TEXT|0|NULL|0"}},
      {"concealed", {"hash|TEXT|0|NULL|1", "content|TEXT|0|NULL|0"}},
      {"cherrypick", {"parentid|INT|1|NULL|1", "childid|INT|1|NULL|2", "isExclude|BOOLEAN|0|false|0"}},
      {"backlink",
       {"target|TEXT|0|NULL|0", "srctype|INT|0|NULL|0", "srcid|INT|0|NULL|0", "mtime|TIMESTAMP|0|NULL|0"}},
      {"attachment",
       {"attachid|INTEGER|0|NULL|1", "isLatest|BOOLEAN|0|0|0", "mtime|TIMESTAMP|0|NULL|0",
        "src|TEXT|0|NULL|0", "target|TEXT|0|NULL|0", "filename|TEXT|0|NULL|0", "comment|TEXT|0|NULL|0",
        "user|TEXT|0|NULL|0"}},
      {"ticket",
       {"tkt_id|INTEGER|0|NULL|1", "tkt_uuid|TEXT|0|NULL|0", "tkt_mtime|DATE|0|NULL|0",
        "tkt_ctime|DATE|0|NULL|0"}},
      {"ticketchng",
       {"tkt_id|INTEGER|0|NULL|1", "tkt_rid|INT|0|NULL|0", "tkt_mtime|DATE|0|NULL|0",
        "tkt_user|TEXT|0|NULL|0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.table);
    EXPECT_EQ(rows_of(db,
                      "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                          std::string(row.table) + "')",
                      5),
              row.columns);
  }
  // The loop above only looks at tables it knows by name. Comparing the count makes a table that
  // was added to the schema without a row here fail the test.
  EXPECT_EQ(rows_of(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'", 1),
            std::vector<std::string>{std::to_string(std::size(rows))});
}

TEST_F(DatabaseTest, InitWritesConstraintsAndIndexesAsDeclared) {
  Database db = init_at(path_);
  struct Row {
    const char* name;
    const char* sql;
  };
  // sqlite_master keeps the text of the CREATE statement, line breaks and spacing included, so
  // even a change of layout in the schema shows up here. Constraints such as CHECK and UNIQUE are
  // not part of the column listing in the test above, which is why they are compared as text.
  const Row rows[] = {
      {"blob",
       "CREATE TABLE blob(\n  rid INTEGER PRIMARY KEY,\n  rcvid INTEGER,\n  size INTEGER,\n"
       "  uuid TEXT UNIQUE NOT NULL,\n  content BLOB,\n  CHECK( length(uuid)>=40 AND rid>0 )\n)"},
      {"tagxref",
       "CREATE TABLE tagxref(\n  tagid INTEGER REFERENCES tag,\n  tagtype INTEGER,\n"
       "  srcid INTEGER REFERENCES blob,\n  origid INTEGER REFERENCES blob,\n  value TEXT,\n"
       "  mtime TIMESTAMP,\n  rid INTEGER REFERENCES blob,\n  UNIQUE(rid, tagid)\n)"},
      {"cherrypick",
       "CREATE TABLE cherrypick(\n  parentid INT,\n  childid INT,\n  isExclude BOOLEAN DEFAULT false,\n"
       "  PRIMARY KEY(parentid, childid)\n) WITHOUT ROWID"},
      {"plink_i2", "CREATE INDEX plink_i2 ON plink(cid,pid)"},
      {"tagxref_i1", "CREATE INDEX tagxref_i1 ON tagxref(tagid, mtime)"},
      {"blob_uuid", "CREATE INDEX blob_uuid ON blob(uuid)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rows_of(db, "SELECT sql FROM sqlite_master WHERE name = '" + std::string(row.name) + "'", 1),
              std::vector<std::string>{row.sql});
  }
  // The table constraints work as declared.
  EXPECT_FALSE(db.insert_raw_blob("x", "too-short", 1));
  // This stores tag 1 with type 2 on record 3. The next statement uses the same pair of rid and
  // tagid, so UNIQUE(rid, tagid) makes OR REPLACE drop the first row, and a single row "1|3|7" is
  // left. Without the constraint there would be two.
  ASSERT_TRUE(db.insert_tagxref(1, 2, 3, std::nullopt, 1.0));
  execute(db, "INSERT OR REPLACE INTO tagxref(tagid, rid, tagtype) VALUES (1, 3, 7)");
  EXPECT_EQ(rows_of(db, "SELECT tagid, rid, tagtype FROM tagxref", 3), std::vector<std::string>{"1|3|7"});
}

TEST_F(DatabaseTest, InitWritesExactlyTheInitialRows) {
  Database db = init_at(path_);
  std::vector<std::string> config = rows_of(db, "SELECT name, value FROM config ORDER BY rowid", 2);
  ASSERT_EQ(config.size(), 5u);
  // The prefix "project-code|" is 13 characters long and "server-code|" is 12; what follows is the
  // value itself, checked as 64 lower-case hex digits. The two codes must also differ from each
  // other.
  EXPECT_EQ(config[0].substr(0, 13), "project-code|");
  EXPECT_TRUE(is_lower_hex(config[0].substr(13), 64)) << config[0];
  EXPECT_EQ(config[1].substr(0, 12), "server-code|");
  EXPECT_TRUE(is_lower_hex(config[1].substr(12), 64)) << config[1];
  EXPECT_NE(config[0].substr(13), config[1].substr(12));
  EXPECT_EQ(std::vector<std::string>(config.begin() + 2, config.end()),
            (std::vector<std::string>{"content-schema|2", "aux-schema|2015-01-24", "hash-policy|2"}));

  // Passwords are empty texts and not NULL, which the rendering shows as nothing between two bars.
  // For nobody the capabilities are empty as well, giving three bars in a row.
  EXPECT_EQ(
      rows_of(db, "SELECT uid, login, pw, cap, cookie, ipaddr, cexpire, info, photo FROM user ORDER BY uid",
              9),
      (std::vector<std::string>{"1|anonymous||cgjorz|NULL|NULL|NULL|NULL|NULL",
                                "2|nobody|||NULL|NULL|NULL|NULL|NULL",
                                "3|developer||deghijkmnorstvwz|NULL|NULL|NULL|NULL|NULL"}));

  // Every mtime is a Julian day of "now", stored as REAL.
  EXPECT_EQ(rows_of(db,
                    "SELECT count(*) FROM (SELECT mtime FROM config UNION ALL SELECT mtime FROM user) "
                    "WHERE typeof(mtime) = 'real' AND abs(mtime - julianday('now')) < 0.01",
                    1),
            std::vector<std::string>{"8"});

  // The two accessors treat a missing row differently: an absent project name is a success holding
  // nullopt, while an absent project code is the "no rows" error, as ProjectQueries checks.
  Result<std::string> code = db.project_code();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, config[0].substr(13));
  Result<std::optional<std::string>> name = db.project_name();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, std::nullopt);
  EXPECT_FALSE(db.read_only());
}

TEST_F(DatabaseTest, TwoInitsGiveDifferentCodes) {
  Database first = init_at(dir_ / "a.quarvel");
  Database second = init_at(dir_ / "b.quarvel");
  // Ordering by name puts project-code at index 0 and server-code at index 1 in both lists, so
  // like is compared with like below.
  const char* codes = "SELECT value FROM config WHERE name IN ('project-code', 'server-code') ORDER BY name";
  std::vector<std::string> a = rows_of(first, codes, 1);
  std::vector<std::string> b = rows_of(second, codes, 1);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_NE(a[0], b[0]);
  EXPECT_NE(a[1], b[1]);
}

// A second init trips over the config names that the first one wrote. Whatever it had done before
// that must be undone, down to the last byte of the file.
TEST_F(DatabaseTest, InitOnExistingRepositoryFailsAndLeavesFileUnchanged) {
  { init_at(path_); }
  // The handle from the line above was a temporary and is already closed, so the file is at rest
  // when this snapshot is taken.
  std::string before = read_file(path_);
  Result<Database> again = Database::init(path_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Database error: UNIQUE constraint failed: config.name");
  EXPECT_EQ(read_file(path_), before);
}

TEST_F(DatabaseTest, InitInMissingDirectoryFailsWithoutCreatingIt) {
  Result<Database> db = Database::init(dir_ / "missing" / "db.quarvel");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().display(), "Database error: unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// ---------------------------------------------------------------------------------------------------
// Opening

TEST_F(DatabaseTest, OpeningMissingFileFailsAtOnceAndCreatesNothing) {
  // Both openers have the same signature, so a pointer to the function is enough to run them
  // through the same checks.
  struct Row {
    const char* name;
    Result<Database> (*opener)(const std::filesystem::path&);
  };
  for (const Row& row : {Row{"open", &Database::open}, Row{"open_rw", &Database::open_rw}}) {
    SCOPED_TRACE(row.name);
    Result<Database> db = row.opener(path_);
    ASSERT_FALSE(db);
    // The same SQLite reason is reported differently by the two ways in: opening wraps it as a
    // failure to create the pool, whereas init on an unreachable path gives it as a plain Database
    // error.
    EXPECT_EQ(db.error().display(),
              "Connection pool error: Failed to create connection pool: unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

TEST_F(DatabaseTest, OpenRequiresBlobTableWhileOpenRwDoesNot) {
  write_file(path_, "");  // an empty file is an empty SQLite database
  {
    // A read-write open accepts a file without any tables. The block closes this handle after
    // creating an unrelated table, so the file is then a proper database that merely lacks `blob`,
    // and the read-only open has to tell the difference.
    Result<Database> rw = Database::open_rw(path_);
    ASSERT_TRUE(rw) << rw.error().debug();
    execute(*rw, "CREATE TABLE other(x)");
  }
  Result<Database> ro = Database::open(path_);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().kind(), ErrorKind::NotARepository);
  EXPECT_TRUE(Database::open_rw(path_));
}

TEST_F(DatabaseTest, OpenOnNonSqliteFileGivesDatabaseError) {
  // The 600 bytes more than cover SQLite's 100-byte file header, which must begin with a fixed
  // text. A run of 'z' does not, so the file is rejected as soon as something reads it.
  write_file(path_, std::string(600, 'z'));
  Result<Database> ro = Database::open(path_);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().display(), "Database error: file is not a database");

  // SQLite reads the file lazily: the read-write handle opens and fails at its first statement.
  Result<Database> rw = Database::open_rw(path_);
  ASSERT_TRUE(rw);
  Result<std::string> code = rw->project_code();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().display(), "Database error: file is not a database");
}

// The refusal comes from SQLite when the statement runs, not from a check at open time. The handle
// itself opens normally and reports read_only().
TEST_F(DatabaseTest, ReadOnlyHandleRefusesWrites) {
  { init_at(path_); }
  Result<Database> db = Database::open(path_);
  ASSERT_TRUE(db) << db.error().debug();
  EXPECT_TRUE(db->read_only());
  Result<std::int64_t> rid = db->insert_blob("x", hash_of("x"), 1);
  ASSERT_FALSE(rid);
  EXPECT_EQ(rid.error().display(), "Database error: attempt to write a readonly database");
  EXPECT_FALSE(db->insert_leaf(1));
}

// ---------------------------------------------------------------------------------------------------
// Transactions and injected failures

TEST_F(DatabaseTest, RollbackAfterBeginImmediateLeavesNothing) {
  Database db = init_at(path_);
  // The transaction stays open on the handle's single connection while the calls below each lease
  // that connection and give it back, so all three inserts fall inside it.
  ASSERT_TRUE(db.begin_immediate());
  Result<std::int64_t> rid = db.insert_blob("content", hash_of("a"), 7);
  ASSERT_TRUE(rid);
  ASSERT_TRUE(db.insert_event("ci", *rid, 2460000.5, "u", "c"));
  ASSERT_TRUE(db.insert_leaf(*rid));
  ASSERT_TRUE(db.rollback());
  EXPECT_EQ(
      rows_of(
          db,
          "SELECT (SELECT count(*) FROM blob) + (SELECT count(*) FROM event) + (SELECT count(*) FROM leaf)",
          1),
      std::vector<std::string>{"0"});
}

TEST_F(DatabaseTest, CommittedTransactionIsSeenByAnotherHandle) {
  Database db = init_at(path_);
  ASSERT_TRUE(db.begin_immediate());
  ASSERT_TRUE(db.insert_leaf(5));
  ASSERT_TRUE(db.commit_transaction());
  Result<Database> reader = Database::open(path_);
  ASSERT_TRUE(reader);
  EXPECT_EQ(rows_of(*reader, "SELECT rid FROM leaf", 1), std::vector<std::string>{"5"});
}

// The rollback journal's writes are gathered in memory before they reach the file. A transaction that
// saves far more pages than one gathering holds must still roll back to exactly what was there, both
// whole and to a savepoint (both read the journal back).
TEST_F(DatabaseTest, RollbackOfALargeTransactionRestoresEveryPage) {
  // A null `begin_undo` stands for undoing the whole transaction; otherwise it is the statement
  // that sets the savepoint `undo` returns to.
  const struct {
    const char* name;
    const char* begin_undo;
    const char* undo;
  } rows[] = {
      {"rollback", nullptr, "ROLLBACK"},
      {"rollback to a savepoint", "SAVEPOINT undo", "ROLLBACK TO undo"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Database db = init_at(dir_ / ("db" + std::to_string(++n) + ".quarvel"));
    ASSERT_TRUE(db.begin_immediate());
    // Three hundred rows of 3000 bytes come to 900000 bytes of content. The fill letter changes
    // with i and the size column holds i instead of the length, so a page restored to the wrong
    // place would show up as a wrong row.
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(
          db.insert_blob(std::string(3000, static_cast<char>('a' + i % 26)), hash_of(std::to_string(i)), i));
    }
    ASSERT_TRUE(db.commit_transaction());
    const std::vector<std::string> before =
        rows_of(db, "SELECT rid, uuid, size, content FROM blob ORDER BY rid", 4);
    ASSERT_EQ(before.size(), 300u);

    ASSERT_TRUE(db.begin_immediate());
    if (row.begin_undo != nullptr) execute(db, row.begin_undo);
    // Together with the DELETE this touches every row: contents shrink from 3000 to 2000 bytes,
    // and the hundred records whose id divides by three disappear. Undoing it therefore has to
    // restore changed pages as well as freed ones.
    execute(db, "UPDATE blob SET content = zeroblob(2000), size = -1");
    execute(db, "DELETE FROM blob WHERE rid % 3 = 0");
    execute(db, row.undo);
    // ROLLBACK TO undoes the changes but leaves the surrounding transaction open, so it must still
    // be ended. After the plain ROLLBACK there is no transaction left and a commit would fail.
    if (row.begin_undo != nullptr) {
      ASSERT_TRUE(db.commit_transaction());
    }
    EXPECT_EQ(rows_of(db, "SELECT rid, uuid, size, content FROM blob ORDER BY rid", 4), before);
    // A second handle has a page cache of its own, so it shows what is in the file rather than
    // what the first connection still remembers.
    Result<Database> other = Database::open(dir_ / ("db" + std::to_string(n) + ".quarvel"));
    ASSERT_TRUE(other) << other.error().debug();
    EXPECT_EQ(rows_of(*other, "SELECT rid, uuid, size, content FROM blob ORDER BY rid", 4), before);
  }
}

// Bytes that follow no pattern a misplaced page could repeat, different for each seed.
std::string scrambled(std::size_t size, unsigned seed) {
  // A xorshift generator: the result depends on nothing but size and seed, so a test can rebuild
  // the expected bytes instead of keeping them. With the same seed a shorter result is the
  // beginning of a longer one, so rows that must differ need different seeds.
  std::string out(size, '\0');
  // The state must not be zero, since shifting and xoring zero gives zero for ever and the output
  // would be all zero bytes. Adding one keeps seed 0 usable; the largest unsigned value would wrap
  // to zero and must not be passed.
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// A plain connection of the system's own, as another program would open the file.
struct OtherProgram {
  // Owned by the struct: opened by the constructor and closed by the destructor. Copying the
  // struct would close the same handle twice.
  sqlite3* db = nullptr;
  explicit OtherProgram(const std::filesystem::path& path) {
    // Without the CREATE flag a missing file is an error, so callers must have the file in place
    // first, if only as an empty one.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Waits up to five seconds for a lock held by the handle under test instead of failing at once
    // as busy.
    sqlite3_busy_timeout(db, 5000);
  }
  ~OtherProgram() { sqlite3_close_v2(db); }
  void execute(const std::string& sql) {
    char* error = nullptr;
    // SQLite allocates the message itself, so it has to be released with sqlite3_free, which
    // accepts the null left by a successful call.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
  }
  // Gives the first column of the first row. A failing statement and a query without rows both
  // give an empty string, which none of the expected values equals, so either one fails the
  // comparison. Counts are queried with || '' appended, so that they arrive as text.
  std::string text(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
      // The bytes belong to the statement and vanish with sqlite3_finalize, so they are copied out
      // before it. Taking an explicit length keeps NUL bytes in the value.
      out.assign(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                 static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    }
    sqlite3_finalize(statement);
    return out;
  }
  // Overwrites a value in place, so the new bytes land on the very pages the old ones were on.
  void overwrite(std::int64_t rid, const std::string& bytes) {
    // Incremental writing cannot change the length of a value, so the row must already hold at
    // least bytes.size() bytes; tests reserve them with zeroblob. Outside an explicit transaction
    // the change is committed when the handle is closed.
    sqlite3_blob* blob = nullptr;
    ASSERT_EQ(sqlite3_blob_open(db, "main", "blob", "content", rid, 1, &blob), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_blob_write(blob, bytes.data(), static_cast<int>(bytes.size()), 0), SQLITE_OK);
    sqlite3_blob_close(blob);
  }
};

// Large transactions outgrow the page cache, so pages reach the database file before the commit (and
// the rollback journal is synced in between). Whatever ends the transaction (commit, rollback, the
// process dying half-way), another program then finds exactly the rows it should and an intact file.
TEST_F(DatabaseTest, LargeTransactionsLeaveAWholeFileForOtherPrograms) {
  enum class End { Commit, Rollback, ProcessDies };
  const struct {
    const char* name;
    End end;
  } rows[] = {{"commit", End::Commit}, {"rollback", End::Rollback}, {"process dies", End::ProcessDies}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path path = dir_ / ("large" + std::to_string(++n) + ".quarvel");
    {
      // This row exists before the transaction under test and is what a rollback has to bring
      // back. The block closes the handle, so none is open in this process when the fork below
      // happens.
      Database db = init_at(path);
      ASSERT_TRUE(db.insert_blob(scrambled(300000, 0), hash_of("before"), 300000));
    }
    // 6 << 20 is 6291456 bytes. The default cache setting seen in OldOrIdleConnectionsAreReplaced,
    // -2000, means 2000 KiB, so this one row cannot stay in memory until the commit.
    const std::string added = scrambled(6 << 20, 1);
    // Runs the whole transaction and ends it the way the row asks. It returns false as soon as a
    // step fails, and also for a failing commit or rollback, which lets the caller tell an early
    // failure from the intended end.
    auto write = [&](const Database& db) {
      if (!db.begin_immediate()) return false;
      for (int i = 0; i < 40; ++i) {
        if (!db.insert_blob(scrambled(3000, 100 + i), hash_of("small" + std::to_string(i)), 3000)) return false;
      }
      if (!db.insert_blob(added, hash_of("added"), static_cast<std::int64_t>(added.size()))) return false;
      // Rewrites pages that existed before the transaction, after the large row pushed pages out.
      {
        // The lease lives only in this block. Committing or rolling back below takes a connection
        // too, and a read-write handle has just one.
        Result<PooledConnection> conn = db.connection();
        if (!conn || !(*conn)->execute("UPDATE blob SET size = -1 WHERE uuid = '" + hash_of("before") + "'")) {
          return false;
        }
      }
      // SIGKILL cannot be caught, so no destructor runs and no rollback is made. The journal stays
      // beside the file, and the next program to open the database must use it to undo the
      // half-written transaction.
      if (row.end == End::ProcessDies) ::raise(SIGKILL);
      return row.end == End::Commit ? static_cast<bool>(db.commit_transaction()) : static_cast<bool>(db.rollback());
    };
    // A writer that survives stays open while the other program looks.
    std::optional<Database> writer;
    if (row.end == End::ProcessDies) {
      // The child opens its own handle: a connection is never carried across a fork.
      const pid_t child = ::fork();
      if (child == 0) {
        // The child leaves through _exit, so it runs neither gtest's teardown nor this process's
        // exit handlers. It gets that far only if the write returned instead of dying, so an exit
        // code of any kind means the scenario did not happen, which the WIFSIGNALED check in the
        // parent reports.
        Result<Database> db = Database::open_rw(path);
        ::_exit(db && write(*db) ? 0 : 1);
      }
      ASSERT_GT(child, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed before it was to die";
    } else {
      Result<Database> db = Database::open_rw(path);
      ASSERT_TRUE(db);
      // Moved into the outer optional so that the handle, with whatever its connection has cached
      // or locked, is still alive while the other program reads.
      writer.emplace(std::move(*db));
      ASSERT_TRUE(write(*writer));
    }
    // Opened for writing because recovery from a leftover journal has to change the database file.
    OtherProgram other(path);
    EXPECT_EQ(other.text("PRAGMA integrity_check"), "ok");
    const bool kept = row.end == End::Commit;
    EXPECT_EQ(other.text(("SELECT count(*) || '' FROM blob WHERE uuid = '" + hash_of("added") + "'").c_str()),
              kept ? "1" : "0");
    // After the commit there are 42 rows: the one from before, 40 small ones and the large one. In
    // the other two cases only the first remains, with its size still at 300000.
    EXPECT_EQ(other.text("SELECT count(*) || '' FROM blob"), kept ? "42" : "1");
    EXPECT_EQ(other.text(("SELECT size || '' FROM blob WHERE uuid = '" + hash_of("before") + "'").c_str()),
              kept ? "-1" : "300000");
    if (kept) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two values of six megabytes
      // each.
      EXPECT_TRUE(other.text(("SELECT content FROM blob WHERE uuid = '" + hash_of("added") + "'").c_str()) == added);
    }
  }
}

// Reading a value that runs over several pages reads them ahead. Another program then changes the
// value in place, on the same pages, in rollback-journal mode and in WAL mode (where it also copies the
// change into the database file): the next read must give the new bytes, never the ones read ahead
// before. In a file holding just the one table its pages follow the header page, so the next read
// starts in what the last one read ahead; a long value is also read ahead further on.
TEST_F(DatabaseTest, ReadsNeverServeBytesAnotherProgramHasSinceChanged) {
  int n = 0;
  for (const bool wal : {false, true}) {
    // With SQLite's usual page of 4096 bytes the small value takes three pages and the large one
    // well over a hundred, which covers both a read that ends at once and one that goes on reading
    // ahead.
    for (const std::size_t size : {10000u, 700000u}) {
      SCOPED_TRACE(std::string(wal ? "WAL, " : "rollback journal, ") + std::to_string(size) + " bytes");
      const std::filesystem::path path = dir_ / ("ahead" + std::to_string(++n) + ".quarvel");
      const std::string first = scrambled(size, 7);
      write_file(path, "");
      OtherProgram other(path);
      other.execute("CREATE TABLE blob(rid INTEGER PRIMARY KEY, content BLOB)");
      // The row is created at its final length and filled through `overwrite`, as are all later
      // versions. The value therefore never moves to other pages, which is what would make stale
      // read-ahead bytes visible.
      other.execute("INSERT INTO blob(rid, content) VALUES (1, zeroblob(" + std::to_string(size) + "))");
      other.overwrite(1, first);
      if (wal) other.execute("PRAGMA journal_mode=WAL");
      Result<Database> reader = Database::open(path);
      ASSERT_TRUE(reader);
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Round 0 reads the bytes written at the start and so fills whatever is kept ahead. Rounds
        // 1 and 2 use seeds 21 and 22, so each read has just one right answer and old bytes cannot
        // pass for new ones.
        const std::string expected = round == 0 ? first : scrambled(size, 20 + round);
        if (round > 0) {
          other.overwrite(1, expected);
          // Copies the change from the log into the database file and empties the log, so the
          // pages of the main file change underneath the reader.
          if (wal) other.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        // The lease ends with each round, but the handle stays open over all three. Anything it
        // kept from the last read is still there when the other program writes.
        Result<PooledConnection> conn = reader->connection();
        ASSERT_TRUE(conn);
        std::string out;
        ASSERT_TRUE((*conn)->read_blob("blob", "content", 1, out));
        EXPECT_TRUE(out == expected);
      }
    }
  }
}

// Each commit removes its rollback journal before it returns, and whatever the process holds of the
// removed journals is let go of soon after: many check-ins in a row leave no descriptors behind.
TEST_F(DatabaseTest, CommitsRemoveTheirJournalAndKeepNoDescriptors) {
  // Counts the entries the kernel lists for this process, so the test depends on /proc. The
  // directory iterator has a descriptor of its own open while counting, but it does so in both
  // counts, so the comparison is unaffected.
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  Database db = init_at(path_);
  ASSERT_TRUE(db.insert_blob(scrambled(20000, 0), hash_of("first"), 20000));
  // Taken after a first write, so that anything the handle opens once and then keeps is already
  // part of the baseline.
  const auto before = open_descriptors();
  std::filesystem::path journal = path_;
  // += appends to the name without a separator, giving db.quarvel-journal, the name SQLite uses
  // for the rollback journal. The /= operator would make it a file in a subdirectory.
  journal += "-journal";
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(db.begin_immediate());
    // Rewrites the pages of the first row, so the journal holds pages.
    execute(db, "UPDATE blob SET size = " + std::to_string(i) + " WHERE uuid = '" + hash_of("first") + "'");
    ASSERT_TRUE(db.insert_blob(scrambled(5000, i + 1), hash_of("row" + std::to_string(i)), 5000));
    ASSERT_TRUE(db.commit_transaction());
    ASSERT_FALSE(std::filesystem::exists(journal)) << i;
  }
  auto after = open_descriptors();
  // The journals may be let go of a little after the commit returns, so the count is polled for up
  // to 500 times 10 ms, five seconds in all. Once it is down to the baseline the loop stops at
  // once.
  for (int waited = 0; after > before && waited < 500; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = open_descriptors();
  }
  EXPECT_LE(after, before);
  Result<Database> reader = Database::open(path_);
  ASSERT_TRUE(reader);
  // Only the 40 rows of the loop have size 5000. The first row's size was overwritten in each pass
  // and ends at 39, so it is not counted.
  EXPECT_EQ(rows_of(*reader, "SELECT count(*) FROM blob WHERE size = 5000", 1), std::vector<std::string>{"40"});
}

TEST_F(DatabaseTest, SecondBeginOnOneHandleFails) {
  Database db = init_at(path_);
  ASSERT_TRUE(db.begin_immediate());
  Status second = db.begin_immediate();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Database error: cannot start a transaction within a transaction");
  // The refused second BEGIN leaves the first transaction open and intact, so there is still one
  // to roll back.
  ASSERT_TRUE(db.rollback());
}

TEST_F(DatabaseTest, InjectedFailureHitsExactlyTheNthStatement) {
  Database db = init_at(path_);
  // Counting starts when the failure is armed: leaves 1 and 2 pass, the third statement fails, and
  // the fourth passes again because the failure strikes once.
  db.fail_statement_for_testing(3);
  EXPECT_TRUE(db.insert_leaf(1));
  EXPECT_TRUE(db.insert_leaf(2));
  Status third = db.insert_leaf(3);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), ErrorKind::Database);
  EXPECT_TRUE(db.insert_leaf(4));
  EXPECT_EQ(rows_of(db, "SELECT rid FROM leaf ORDER BY rid", 1), (std::vector<std::string>{"1", "2", "4"}));

  // Each statement of a multi-statement operation counts: insert_plink's second statement fails.
  db.fail_statement_for_testing(2);
  // No transaction surrounds this call, so its first statement has already taken effect when the
  // second fails. The link 4|9 is stored, yet 4 is still listed as a leaf. Callers that need all
  // or nothing must open a transaction themselves.
  EXPECT_FALSE(db.insert_plink(4, 9, 1.5));
  EXPECT_EQ(rows_of(db, "SELECT pid, cid FROM plink", 2), std::vector<std::string>{"4|9"});
  EXPECT_EQ(rows_of(db, "SELECT rid FROM leaf ORDER BY rid", 1), (std::vector<std::string>{"1", "2", "4"}));

  // Arming with 0 cancels the failure armed on the line before, so the next insert goes through.
  db.fail_statement_for_testing(1);
  db.fail_statement_for_testing(0);
  EXPECT_TRUE(db.insert_leaf(5));
}

TEST_F(DatabaseTest, WriteLockKeepsOtherThreadsOutOfTheConnection) {
  Database db = init_at(path_);
  // Shortens the wait for a connection so that the refused thread fails after 50 ms instead of the
  // pool's ordinary wait.
  DatabaseTestAccess::set_connection_wait(db, std::chrono::milliseconds(50));
  WriteLock held = db.lock_writes();
  // The holder keeps using the connection between the steps of its transaction.
  ASSERT_TRUE(db.begin_immediate());
  ASSERT_TRUE(db.insert_leaf(7));
  // Another thread can neither write into the open transaction nor take a second write lock.
  std::string other_error;
  bool other_locked = true;
  std::thread other([&] {
    // This leaf must never reach the table: if the call were given the shared connection, it would
    // land in the transaction opened by the main thread and be lost in the rollback without any
    // error.
    Status leaf = db.insert_leaf(8);
    other_error = leaf ? "" : leaf.error().display();
  });
  other.join();
  EXPECT_EQ(other_error, "Connection pool error: Failed to get connection from pool: timed out waiting for connection");
  ASSERT_TRUE(db.rollback());
  // Released only after the rollback, so that the next thread finds the connection outside any
  // transaction.
  held.unlock();
  std::thread after([&] {
    WriteLock second = db.lock_writes();
    other_locked = second.owns_lock() && static_cast<bool>(db.insert_leaf(9));
  });
  after.join();
  EXPECT_TRUE(other_locked);
  // Leaf 7 went with the rollback, 8 was refused, and only 9 was written after the lock was free.
  EXPECT_EQ(rows_of(db, "SELECT rid FROM leaf ORDER BY rid", 1), std::vector<std::string>{"9"});
}

// ---------------------------------------------------------------------------------------------------
// Statements

TEST_F(DatabaseTest, BoundValuesKeepTheirStorageClass) {
  Database db = init_at(path_);
  Result<PooledConnection> conn = db.connection();
  ASSERT_TRUE(conn);
  struct Row {
    const char* name;
    std::function<Status(Statement&)> bind;
    std::string expected;  // typeof(?1) || ':' || ?1 rendered
  };
  // -9007199254740993 is one beyond the range in which doubles hold every integer, so a detour
  // through a double would change its last digit. A default string_view has a null data pointer,
  // which SQLite's own bind calls take for NULL; the expected "text|" and x'' require an empty
  // value instead.
  const Row rows[] = {
      {"int64", [](Statement& s) { return s.bind(1, std::int64_t{-9007199254740993}); },
       "integer|-9007199254740993"},
      {"int", [](Statement& s) { return s.bind(1, 42); }, "integer|42"},
      {"double", [](Statement& s) { return s.bind(1, 2.5); }, "real|2.5"},
      {"text", [](Statement& s) { return s.bind(1, std::string_view("h\xc3\xa9")); }, "text|h\xc3\xa9"},
      {"empty text", [](Statement& s) { return s.bind(1, std::string_view()); }, "text|"},
      {"blob with NUL", [](Statement& s) { return s.bind(1, BlobRef{std::string_view("a\0b", 3)}); },
       "blob|x'610062'"},
      {"empty blob", [](Statement& s) { return s.bind(1, BlobRef{}); }, "blob|x''"},
      {"borrowed blob with NUL",
       [](Statement& s) { return s.bind(1, BorrowedBlobRef{std::string_view("a\0b", 3)}); },
       "blob|x'610062'"},
      {"empty borrowed blob", [](Statement& s) { return s.bind(1, BorrowedBlobRef{}); }, "blob|x''"},
      {"null", [](Statement& s) { return s.bind(1, std::nullopt); }, "null|NULL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Statement> statement = (*conn)->prepare("SELECT typeof(?1), ?1");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(row.bind(*statement));
    Result<bool> has_row = statement->step();
    ASSERT_TRUE(has_row && *has_row);
    EXPECT_EQ(render(*statement, 0) + "|" + render(*statement, 1), row.expected);
  }
}

TEST_F(DatabaseTest, BoundBytesAreCopied) {
  Database db = init_at(path_);
  Result<PooledConnection> conn = db.connection();
  ASSERT_TRUE(conn);
  Result<Statement> statement = (*conn)->prepare("SELECT ?1, ?2");
  ASSERT_TRUE(statement);
  {
    std::string text = "temporary text";
    std::string bytes = "temporary blob";
    ASSERT_TRUE(statement->bind(1, text));
    ASSERT_TRUE(statement->bind(2, BlobRef{bytes}));
    // Assigning the same length reuses the string's buffer, so a statement that had kept only the
    // pointer would now read '#' characters. The strings are then destroyed before the step. A
    // BorrowedBlobRef makes no such promise: its bytes must stay alive until the statement is
    // done.
    text.assign(text.size(), '#');
    bytes.assign(bytes.size(), '#');
  }
  Result<bool> row = statement->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(statement->column_text(0), "temporary text");
  EXPECT_EQ(statement->column_blob(1), "temporary blob");
}

TEST_F(DatabaseTest, ReadBlobGivesTheWholeValueOrADatabaseError) {
  Database db = init_at(path_);
  Result<PooledConnection> conn = db.connection();
  ASSERT_TRUE(conn);
  // Longer than a page, so the value runs through overflow pages; the bytes follow no pattern that a
  // misplaced page could repeat.
  std::string large(70000, '\0');
  // Multiplying by a large odd constant and dropping the low 13 bits gives neighbouring pages
  // different contents, so a page read twice or out of order changes the result.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  Result<Statement> insert =
      (*conn)->prepare("INSERT INTO blob(rid, uuid, size, content) VALUES (?1, ?2, 0, ?3)");
  ASSERT_TRUE(insert);
  struct Stored {
    std::int64_t rid;
    std::optional<std::string> content;  // absent: NULL
  };
  // One value for each kind of storage: overflow pages, a NUL in the middle, an empty blob and
  // NULL. Record 5 is left out on purpose and serves as the missing row below.
  const Stored stored[] = {{1, large}, {2, std::string("a\0b", 3)}, {3, std::string()}, {4, std::nullopt}};
  for (const Stored& row : stored) {
    // SQLite refuses to bind to a statement that has been stepped and not reset. On the first pass
    // the reset has nothing to do.
    insert->reset();
    ASSERT_TRUE(insert->bind(1, row.rid));
    // Forty characters just satisfy the CHECK on uuid, and the letter depends on the record id,
    // from b for 1 to e for 4, which keeps the UNIQUE constraint content.
    ASSERT_TRUE(insert->bind(2, std::string(40, static_cast<char>('a' + row.rid))));
    ASSERT_TRUE(row.content ? insert->bind(3, BlobRef{*row.content}) : insert->bind(3, std::nullopt));
    ASSERT_TRUE(insert->step());
  }

  struct Row {
    const char* name;
    std::int64_t rid;
    std::optional<std::string> expected;  // absent: a Database error
  };
  const Row rows[] = {
      {"overflow pages", 1, large},
      {"bytes with NUL", 2, std::string("a\0b", 3)},
      {"empty", 3, std::string()},
      {"NULL", 4, std::nullopt},
      {"missing row", 5, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The buffer comes with other, longer bytes in it: none of them may show through.
    std::string out(100000, '#');
    // The size column is 0 in every one of these rows, so the length of the result has to come
    // from the stored value. NULL is an error here and not an empty string, because SQLite can
    // only open blobs and texts for incremental reading.
    Status read = (*conn)->read_blob("blob", "content", row.rid, out);
    if (row.expected) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_TRUE(out == *row.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), ErrorKind::Database);
    }
  }
}

TEST_F(DatabaseTest, CachedStatementComesBackWithoutBindingsOrPosition) {
  Database db = init_at(path_);
  Result<PooledConnection> conn = db.connection();
  ASSERT_TRUE(conn);
  {
    // The query has two rows, the bound value and then 2. One step leaves the statement in the
    // middle, with 7 still bound, when the block hands it back.
    Result<Statement> first = (*conn)->prepare("SELECT ?1 UNION ALL SELECT 2");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->bind(1, 7));
    Result<bool> row = first->step();
    ASSERT_TRUE(row && *row);  // left standing on its first row
  }
  Result<Statement> again = (*conn)->prepare("SELECT ?1 UNION ALL SELECT 2");
  ASSERT_TRUE(again);
  Result<bool> row = again->step();
  ASSERT_TRUE(row && *row);
  // NULL proves two things at once: a leftover binding would give 7, and a leftover position would
  // give 2.
  EXPECT_TRUE(again->column_is_null(0));
}

TEST_F(DatabaseTest, SameTextPreparedTwiceGivesIndependentStatements) {
  Database db = init_at(path_);
  Result<PooledConnection> conn = db.connection();
  ASSERT_TRUE(conn);
  const char* sql = "SELECT ?1";
  // Both statements are alive at the same time, so the second prepare must not be answered with
  // the one already in use. If they shared one, the later bind and step would make `outer` read 2.
  Result<Statement> outer = (*conn)->prepare(sql);
  Result<Statement> inner = (*conn)->prepare(sql);
  ASSERT_TRUE(outer && inner);
  ASSERT_TRUE(outer->bind(1, 1));
  ASSERT_TRUE(inner->bind(1, 2));
  ASSERT_TRUE(*outer->step());
  ASSERT_TRUE(*inner->step());
  EXPECT_EQ(outer->column_int64(0), 1);
  EXPECT_EQ(inner->column_int64(0), 2);
}

TEST_F(DatabaseTest, ResetRunsTheStatementAgain) {
  Database db = init_at(path_);
  Result<PooledConnection> conn = db.connection();
  ASSERT_TRUE(conn);
  Result<Statement> insert = (*conn)->prepare("INSERT INTO leaf(rid) VALUES (?1)");
  ASSERT_TRUE(insert);
  for (int rid : {3, 4}) {
    ASSERT_TRUE(insert->bind(1, rid));
    ASSERT_TRUE(insert->step());
    EXPECT_EQ((*conn)->last_insert_rowid(), rid);
    // Without the reset the next bind would be refused. The bindings themselves are replaced in
    // the next pass.
    insert->reset();
  }
  Result<Statement> count = (*conn)->prepare("SELECT count(*) FROM leaf");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(count->column_int64(0), 2);
}

TEST_F(DatabaseTest, PrepareRefusesAnythingButOneStatement) {
  Database db = init_at(path_);
  Result<PooledConnection> conn = db.connection();
  ASSERT_TRUE(conn);
  struct Row {
    const char* name;
    const char* sql;
    const char* display;
  };
  // SQLite's own prepare would take the first three: it compiles the first statement and only
  // points at the rest, and it returns success with no statement for an empty text. The wrapper
  // reports them as misuse, so that a forgotten second statement cannot go unnoticed.
  const Row rows[] = {
      {"two statements", "SELECT 1; SELECT 2", "Database error: bad parameter or other API misuse"},
      {"empty", "", "Database error: bad parameter or other API misuse"},
      {"only a comment", "-- nothing", "Database error: bad parameter or other API misuse"},
      {"syntax error", "SELEC 1", "Database error: near \"SELEC\": syntax error"},
      {"unknown table", "SELECT * FROM nowhere", "Database error: no such table: nowhere"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Statement> statement = (*conn)->prepare(row.sql);
    ASSERT_FALSE(statement);
    EXPECT_EQ(statement.error().display(), row.display);
  }
  // A trailing semicolon, blanks or a comment after the one statement are fine.
  EXPECT_TRUE((*conn)->prepare("SELECT 1;  \n"));
  EXPECT_TRUE((*conn)->prepare("SELECT 1; -- done"));
}

TEST_F(DatabaseTest, ExecuteBatchStopsAtFirstFailure) {
  Database db = init_at(path_);
  {
    Result<PooledConnection> conn = db.connection();
    ASSERT_TRUE(conn);
    Status batch = (*conn)->execute_batch(
        "INSERT INTO leaf VALUES (1); INSERT INTO nowhere VALUES (2); INSERT INTO leaf VALUES (3);");
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().display(), "Database error: no such table: nowhere");
  }
  // The batch is not a transaction: the insert before the failing statement stays, and the one
  // after it is never run. Atomic batches need their own BEGIN.
  EXPECT_EQ(rows_of(db, "SELECT rid FROM leaf", 1), std::vector<std::string>{"1"});
}

// ---------------------------------------------------------------------------------------------------
// Connection pool

TEST_F(DatabaseTest, ReadWriteHandleHasExactlyOneConnection) {
  Database db = init_at(path_);
  DatabaseTestAccess::set_connection_wait(db, milliseconds(20));
  {
    Result<PooledConnection> held = db.connection();
    ASSERT_TRUE(held);
    Result<PooledConnection> second = db.connection();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(),
              "Connection pool error: Failed to get connection from pool: timed out waiting for connection");
    // Operations report the pool failure rather than a default answer.
    Result<std::string> branch = db.get_checkin_branch(1);
    ASSERT_FALSE(branch);
    EXPECT_EQ(branch.error().kind(), ErrorKind::Pool);
    Result<std::optional<std::string>> name = db.project_name();
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().kind(), ErrorKind::Pool);
    Result<std::string> blob = db.get_blob_by_rid(1);
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().kind(), ErrorKind::Pool);
  }
  EXPECT_TRUE(db.connection());
}

TEST_F(DatabaseTest, ReadOnlyHandleServesFourAtOnce) {
  { init_at(path_); }
  Result<Database> db = Database::open(path_);
  ASSERT_TRUE(db);
  DatabaseTestAccess::set_connection_wait(*db, milliseconds(20));
  // Each lease is moved in here, since it would otherwise go back to the pool at the end of its
  // loop pass and the limit would never be reached.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 4; ++i) {
    Result<PooledConnection> conn = db->connection();
    ASSERT_TRUE(conn) << i;
    held.push_back(std::move(*conn));
  }
  EXPECT_FALSE(db->connection());
  held.pop_back();
  EXPECT_TRUE(db->connection());
}

TEST_F(DatabaseTest, ReturnedConnectionWakesAWaiter) {
  Database db = init_at(path_);
  // Keeps the lease outside the block so that it can be returned at a chosen moment by resetting
  // it.
  std::optional<PooledConnection> held;
  {
    Result<PooledConnection> conn = db.connection();
    ASSERT_TRUE(conn);
    held.emplace(std::move(*conn));
  }
  // Signals that the other thread is running. It fires just before that thread asks for a
  // connection, so the lease may come back slightly before the wait or during it; the request has
  // to succeed either way.
  std::promise<void> waiting;
  std::future<bool> got = std::async(std::launch::async, [&] {
    waiting.set_value();
    return static_cast<bool>(db.connection());
  });
  waiting.get_future().wait();
  held.reset();
  EXPECT_TRUE(got.get());
}

TEST_F(DatabaseTest, LeaseOutlivesItsDatabase) {
  std::optional<Database> db = init_at(path_);
  Result<PooledConnection> conn = db->connection();
  ASSERT_TRUE(conn);
  // Destroying the handle must not close a connection that is still lent out. The query then finds
  // the three users written by init.
  db.reset();
  Result<Statement> statement = (*conn)->prepare("SELECT count(*) FROM user");
  ASSERT_TRUE(statement && *statement->step());
  EXPECT_EQ(statement->column_int64(0), 3);
}

TEST_F(DatabaseTest, OldOrIdleConnectionsAreReplaced) {
  struct Row {
    const char* name;
    int opened_seconds_ago;
    int used_seconds_ago;
    bool replaced;
  };
  // The times on either side of each limit place it at 600 seconds without use and 1800 seconds
  // since opening. The fourth row shows that use does not extend a connection's age, and that
  // being older than 600 seconds alone does no harm.
  const Row rows[] = {
      {"fresh", 0, 0, false},
      {"idle just under the limit", 599, 599, false},
      {"idle past the limit", 601, 601, true},
      {"old but busy, under the limit", 1799, 0, false},
      {"old past the limit", 1801, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    Database db = init_at(dir / "db.quarvel");
    // A per-connection setting tells a new connection from the old one.
    execute(db, "PRAGMA cache_size = 123");
    DatabaseTestAccess::backdate_idle_connections(db, seconds(row.opened_seconds_ago),
                                                  seconds(row.used_seconds_ago));
    EXPECT_EQ(rows_of(db, "PRAGMA cache_size", 1), std::vector<std::string>{row.replaced ? "-2000" : "123"});
    // The replacement waits on a locked database like the original.
    EXPECT_EQ(rows_of(db, "PRAGMA busy_timeout", 1), std::vector<std::string>{"5000"});
  }
}

TEST_F(DatabaseTest, ReplacedReadOnlyConnectionStillRefusesWrites) {
  { init_at(path_); }
  Result<Database> db = Database::open(path_);
  ASSERT_TRUE(db);
  // An hour is past both limits, so the insert runs on a fresh connection, which must have been
  // opened read-only like the first.
  DatabaseTestAccess::backdate_idle_connections(*db, seconds(3600), seconds(3600));
  Result<std::int64_t> rid = db->insert_blob("x", hash_of("x"), 1);
  ASSERT_FALSE(rid);
  EXPECT_EQ(rid.error().display(), "Database error: attempt to write a readonly database");
}

TEST_F(DatabaseTest, ConnectionInsideOpenTransactionIsNeverReplaced) {
  Database db = init_at(path_);
  ASSERT_TRUE(db.begin_immediate());
  ASSERT_TRUE(db.insert_leaf(1));
  // Both limits are exceeded, yet replacing the connection now would drop the open transaction:
  // leaf 1 would be lost, leaf 2 would be written outside it, and the rollback would find nothing
  // to end.
  DatabaseTestAccess::backdate_idle_connections(db, seconds(3600), seconds(3600));
  ASSERT_TRUE(db.insert_leaf(2));
  ASSERT_TRUE(db.rollback());
  EXPECT_EQ(rows_of(db, "SELECT count(*) FROM leaf", 1), std::vector<std::string>{"0"});
}

// ---------------------------------------------------------------------------------------------------
// Artifact store

TEST_F(DatabaseTest, InsertBlobTwiceKeepsFirstContent) {
  Database db = init_at(path_);
  std::string hash = hash_of("same");
  Result<std::int64_t> first = db.insert_blob("first", hash, 5);
  Result<std::int64_t> second = db.insert_blob("second", hash, 6);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // The size and the bytes are still those of the first call (x'6669727374' spells first), so the
  // second call changes nothing and only reports the existing id.
  EXPECT_EQ(rows_of(db, "SELECT rid, size, uuid = '" + hash + "', content FROM blob", 4),
            std::vector<std::string>{std::to_string(*first) + "|5|1|x'6669727374'"});
}

// The violated CHECK on the hash length is not what the caller sees here: insert_blob ends in "no
// rows" because nothing was stored under that hash. insert_raw_blob, given a short hash, passes
// the constraint's own message on.
TEST_F(DatabaseTest, InsertBlobWithShortHashFailsWithNoRows) {
  Database db = init_at(path_);
  Result<std::int64_t> rid = db.insert_blob("x", "abc", 1);
  ASSERT_FALSE(rid);
  EXPECT_TRUE(rid.error().is_no_rows());
  EXPECT_EQ(rid.error().display(), "Database error: Query returned no rows");
}

// An empty content must not turn into NULL on its way in, because a NULL content reads back as
// "Artifact not found".
TEST_F(DatabaseTest, EmptyContentIsStoredAsEmptyBlob) {
  Database db = init_at(path_);
  Result<std::int64_t> rid = db.insert_blob("", hash_of(""), 0);
  ASSERT_TRUE(rid);
  Result<std::string> stored = db.get_blob_by_rid(*rid);
  ASSERT_TRUE(stored) << stored.error().debug();
  EXPECT_EQ(*stored, "");
}

TEST_F(DatabaseTest, GetRidByHashMatchesExactlyThenByPrefix) {
  Database db = init_at(path_);
  const std::string full = "abcd" + std::string(60, '1');
  const std::string longer = full + "22";  // begins with all of `full`
  const std::string other = "abcd" + std::string(60, '3');
  const std::string lone = "ef01" + std::string(60, '4');
  std::map<std::string, std::int64_t> rid;
  for (const std::string& hash : {full, longer, other, lone}) {
    Result<std::int64_t> r = db.insert_blob("c", hash, 1);
    ASSERT_TRUE(r);
    rid[hash] = *r;
  }
  struct Row {
    const char* name;
    std::string given;
    std::string expected;  // record id, or the error's display text
  };
  // An exact match wins first, so `full` is found although `longer` begins with it too. What is
  // left goes through LIKE, which ignores ASCII case, so upper-case input still matches. It also
  // treats _ as any one character: "abcd_1" needs a 1 in sixth place, which `full` and `longer`
  // have and `other` does not. The empty text matches every row and is therefore ambiguous.
  const Row rows[] = {
      {"full hash that prefixes another", full, std::to_string(rid[full])},
      {"full hash", other, std::to_string(rid[other])},
      {"unique prefix", "ef0", std::to_string(rid[lone])},
      {"upper-case prefix", "EF01", std::to_string(rid[lone])},
      {"upper-case full hash", "ABCD" + std::string(60, '3'), std::to_string(rid[other])},
      {"shared prefix", "abcd", "Ambiguous hash prefix: abcd"},
      {"prefix of two by LIKE wildcard", "abcd_1", "Ambiguous hash prefix: abcd_1"},
      {"empty text", "", "Ambiguous hash prefix: "},
      {"nothing matches", "0123", "Artifact not found: 0123"},
  };
  // One lease serves all the lookups, since the _with_conn form works on the connection it is
  // given instead of taking another.
  Result<PooledConnection> conn = db.connection();
  ASSERT_TRUE(conn);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::int64_t> found = db.get_rid_by_hash_with_conn(**conn, row.given);
    EXPECT_EQ(found ? std::to_string(*found) : found.error().display(), row.expected);
  }
}

TEST_F(DatabaseTest, LookupsByRecordIdReportTheIdWhenNotFound) {
  Database db = init_at(path_);
  execute(db, "INSERT INTO blob(rid, uuid, size, content) VALUES (7, '" + hash_of("t") +
                  "', 1, 'text, not a blob')");
  execute(db, "INSERT INTO blob(rid, uuid, size, content) VALUES (8, '" + hash_of("n") + "', 1, NULL)");
  struct Row {
    const char* name;
    std::int64_t rid;
    const char* display;
  };
  // Reading by record id accepts only a BLOB. This is stricter than get_blob_for_sync, which also
  // returns content held as TEXT. The hash of record 7 can still be read, because only its content
  // is of the wrong type.
  for (const Row& row :
       {Row{"missing", 42, "Artifact not found: 42"}, Row{"text content", 7, "Artifact not found: 7"},
        Row{"NULL content", 8, "Artifact not found: 8"}}) {
    SCOPED_TRACE(row.name);
    Result<std::string> blob = db.get_blob_by_rid(row.rid);
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().display(), row.display);
  }
  Result<std::string> hash = db.get_hash_by_rid(42);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().display(), "Artifact not found: 42");
  Result<std::string> found = db.get_hash_by_rid(7);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, hash_of("t"));
}

TEST_F(DatabaseTest, DeltaSourceIsOptionalAndReplaceable) {
  Database db = init_at(path_);
  {
    Result<PooledConnection> conn = db.connection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(db.get_delta_source_with_conn(**conn, 5), std::nullopt);
  }
  ASSERT_TRUE(db.insert_delta(5, 3));
  // A record has at most one delta source, so the second call replaces source 3 with 4 instead of
  // adding a row or failing on the key.
  ASSERT_TRUE(db.insert_delta(5, 4));
  Result<PooledConnection> conn = db.connection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(db.get_delta_source_with_conn(**conn, 5), 4);
}

// The lookup takes a failed query for "no source", so a database without the table reads as one
// without deltas and not as broken.
TEST_F(DatabaseTest, DeltaSourceOfDatabaseWithoutDeltaTableIsNone) {
  write_file(path_, "");
  Result<Database> db = Database::open_rw(path_);
  ASSERT_TRUE(db);
  Result<PooledConnection> conn = db->connection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(db->get_delta_source_with_conn(**conn, 1), std::nullopt);
}

TEST_F(DatabaseTest, InsertRawBlobStoresOnlyWhatIsMissing) {
  Database db = init_at(path_);
  const std::string stored = hash_of("stored");
  Result<std::int64_t> first = db.insert_raw_blob("original", stored, 8);
  ASSERT_TRUE(first);
  // The full hash and a prefix of exactly one stored hash both count as present.
  for (const std::string& given : {stored, stored.substr(0, 10)}) {
    SCOPED_TRACE(given);
    // Neither the new bytes nor the new size are stored: the id of the first row comes back and
    // the row count stays as it was. Ten characters are enough to identify it, since no other hash
    // is stored yet.
    Result<std::int64_t> again = db.insert_raw_blob("changed", given, 7);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
  }
  Result<std::int64_t> fresh = db.insert_raw_blob("new", hash_of("new"), 3);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *first);
  EXPECT_EQ(rows_of(db, "SELECT size, content FROM blob ORDER BY rid", 2),
            (std::vector<std::string>{"8|x'6f726967696e616c'", "3|x'6e6577'"}));
}

TEST_F(DatabaseTest, InsertRawBlobReturnsRowStoredBetweenLookupAndInsert) {
  // The lookup misses although the hash is stored (as when another writer stores it in between):
  // the exact match is made to fail and the prefix match is ambiguous. The insert then hits the
  // uniqueness constraint, and the stored row must be the answer rather than an error.
  Database db = init_at(path_);
  const std::string hash = hash_of("raced");
  Result<std::int64_t> stored = db.insert_blob("first", hash, 5);
  ASSERT_TRUE(stored);
  // This hash consists of all of `hash` plus one character, so a prefix search for `hash` finds
  // two rows. With the exact lookup made to fail by the injected failure, neither way can find the
  // row before the insert.
  ASSERT_TRUE(db.insert_blob("other", hash + "0", 5));
  db.fail_statement_for_testing(1);
  Result<std::int64_t> rid = db.insert_raw_blob("second", hash, 6);
  ASSERT_TRUE(rid) << rid.error().debug();
  EXPECT_EQ(*rid, *stored);
  EXPECT_EQ(rows_of(db, "SELECT count(*) FROM blob", 1), std::vector<std::string>{"2"});
}

TEST_F(DatabaseTest, InsertRawBlobReportsOtherInsertFailures) {
  Database db = init_at(path_);
  Result<std::int64_t> rid = db.insert_raw_blob("x", "short", 1);
  ASSERT_FALSE(rid);
  EXPECT_EQ(rid.error().display(), "Database error: CHECK constraint failed: length(uuid)>=40 AND rid>0");
}

// ---------------------------------------------------------------------------------------------------
// Check-in rows

TEST_F(DatabaseTest, EventAndParentLinkRows) {
  Database db = init_at(path_);
  ASSERT_TRUE(db.insert_event("ci", 2, 2460000.25, "alice", "message\nline two"));
  // Record 1 is made a leaf first, so the link from 1 to 2 has something to take away: afterwards
  // the child is the only leaf.
  ASSERT_TRUE(db.insert_leaf(1));
  ASSERT_TRUE(db.insert_plink(1, 2, 2460000.25));
  ASSERT_TRUE(db.insert_plink(1, 2, 2460001.0));  // the same link again is ignored
  EXPECT_EQ(rows_of(db, "SELECT type, mtime, objid, user, comment, tagid, euser FROM event", 7),
            std::vector<std::string>{"ci|2460000.25|2|alice|message\nline two|NULL|NULL"});
  // The time is still the one from the first call, which shows that the repeated link was skipped
  // and not replaced.
  EXPECT_EQ(rows_of(db, "SELECT pid, cid, isprim, mtime, baseid FROM plink", 5),
            std::vector<std::string>{"1|2|1|2460000.25|NULL"});
  EXPECT_EQ(rows_of(db, "SELECT rid FROM leaf", 1), std::vector<std::string>{"2"});
  EXPECT_FALSE(db.insert_event("ci", 2, 1.0, "bob", "same object id"));
}

TEST_F(DatabaseTest, TagsAreCreatedOnce) {
  Database db = init_at(path_);
  Result<std::int64_t> branch = db.get_or_create_tag("branch");
  Result<std::int64_t> trunk = db.get_or_create_tag("sym-trunk");
  Result<std::int64_t> branch_again = db.get_or_create_tag("branch");
  ASSERT_TRUE(branch && trunk && branch_again);
  EXPECT_EQ(*branch, *branch_again);
  EXPECT_NE(*branch, *trunk);
  EXPECT_EQ(rows_of(db, "SELECT count(*) FROM tag", 1), std::vector<std::string>{"2"});
}

TEST_F(DatabaseTest, TagxrefRowsAreReplacedPerCheckInAndTag) {
  Database db = init_at(path_);
  ASSERT_TRUE(db.insert_tagxref(1, 2, 10, "trunk", 2.5));
  ASSERT_TRUE(db.insert_tagxref(2, 2, 10, std::nullopt, 2.5));
  // Same tag and same record as the first call, so its row is replaced, value and time included.
  // The row of tag 2 on the same record stays, because uniqueness covers the pair.
  ASSERT_TRUE(db.insert_tagxref(1, 2, 10, "feature", 3.5));
  EXPECT_EQ(
      rows_of(db, "SELECT tagid, tagtype, srcid, origid, value, mtime, rid FROM tagxref ORDER BY tagid", 7),
      (std::vector<std::string>{"1|2|10|10|feature|3.5|10", "2|2|10|10|NULL|2.5|10"}));
}

TEST_F(DatabaseTest, FilenamesGetStableIds) {
  Database db = init_at(path_);
  std::vector<std::string_view> first = {"a", "dir/b"};
  Result<std::vector<std::int64_t>> ids = db.get_or_create_filenames(first);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  // Mixes known and new names, out of order and with c twice. The ids have to come back in the
  // order asked for, and the second c must get the id created for the first.
  std::vector<std::string_view> second = {"dir/b", "c", "a", "c"};
  Result<std::vector<std::int64_t>> more = db.get_or_create_filenames(second);
  ASSERT_TRUE(more);
  ASSERT_EQ(more->size(), 4u);
  EXPECT_EQ((*more)[2], (*ids)[0]);
  EXPECT_EQ((*more)[0], (*ids)[1]);
  EXPECT_EQ((*more)[3], (*more)[1]);
  EXPECT_EQ(rows_of(db, "SELECT fnid, name FROM filename ORDER BY fnid", 2),
            (std::vector<std::string>{std::to_string((*ids)[0]) + "|a", std::to_string((*ids)[1]) + "|dir/b",
                                      std::to_string((*more)[1]) + "|c"}));
}

// The ids a check-in transaction looked up are remembered for the next one. Between the two, each row
// changes the filename table in its own way; the second transaction must get the ids as stored then.
TEST_F(DatabaseTest, RememberedFilenameIdsNeverOutliveAChange) {
  using Change = std::function<void(const Database& db, const std::filesystem::path& path)>;
  // In an emptied table the ids start from 1 again, so c, b and a become 1, 2 and 3. The first
  // transaction had a at 1 and b at 2: a remembered id for a would now point at c, while the one
  // for b would be right by chance.
  const Change renumber = [](const Database& on, const std::filesystem::path&) {
    execute(on, "DELETE FROM filename");
    execute(on, "INSERT INTO filename(name) VALUES ('c'), ('b'), ('a')");
  };
  const struct {
    const char* name;
    Change change;
  } rows[] = {
      {"another handle renumbers the names",
       [&](const Database&, const std::filesystem::path& path) {
         Result<Database> other = Database::open_rw(path);
         ASSERT_TRUE(other) << other.error().debug();
         renumber(*other, path);
       }},
      {"another handle renumbers them inside its transaction",
       [&](const Database&, const std::filesystem::path& path) {
         Result<Database> other = Database::open_rw(path);
         ASSERT_TRUE(other) << other.error().debug();
         ASSERT_TRUE(other->begin_immediate());
         renumber(*other, path);
         ASSERT_TRUE(other->commit_transaction());
       }},
      {"this handle renumbers them", renumber},
      {"this handle renames one",
       [](const Database& db, const std::filesystem::path&) {
         // The id 1 still exists but now belongs to another name. The next transaction must create
         // a new row for a instead of reusing the id.
         execute(db, "UPDATE filename SET name = 'old a' WHERE name = 'a'");
       }},
      {"a check-in that created a name was rolled back by a plain ROLLBACK",
       [](const Database& db, const std::filesystem::path&) {
         ASSERT_TRUE(db.begin_immediate());
         const std::vector<std::string_view> names = {"a", "c"};
         ASSERT_TRUE(db.get_or_create_filenames(names));
         // Ends the transaction behind the back of the rollback() method, so forgetting the ids
         // cannot depend on that method having been called.
         execute(db, "ROLLBACK");
       }},
      {"a rolled-back check-in created a name whose id another takes",
       [](const Database& db, const std::filesystem::path&) {
         ASSERT_TRUE(db.begin_immediate());
         const std::vector<std::string_view> names = {"a", "c"};
         ASSERT_TRUE(db.get_or_create_filenames(names));
         ASSERT_TRUE(db.rollback());
         // The rolled-back check-in had given c the id 3. With that row gone, d takes 3, so a
         // remembered id for c would attach its links to the wrong file; c has to be given 4.
         execute(db, "INSERT INTO filename(name) VALUES ('d')");
       }},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path path = dir_ / ("db" + std::to_string(++n) + ".quarvel");
    Database db = init_at(path);
    const std::vector<std::string_view> first = {"a", "b"};
    // The first transaction fills whatever is remembered. It must be committed, so that the ids of
    // a and b are valid when the change begins.
    ASSERT_TRUE(db.begin_immediate());
    ASSERT_TRUE(db.get_or_create_filenames(first));
    ASSERT_TRUE(db.commit_transaction());

    row.change(db, path);

    const std::vector<std::string_view> second = {"a", "b", "c"};
    ASSERT_TRUE(db.begin_immediate());
    Result<std::vector<std::int64_t>> ids = db.get_or_create_filenames(second);
    ASSERT_TRUE(ids) << ids.error().debug();
    ASSERT_TRUE(db.commit_transaction());
    std::vector<std::string> got;
    for (size_t i = 0; i < second.size(); ++i)
      got.push_back(std::to_string((*ids)[i]) + "|" + std::string(second[i]));
    // The names in `second` are already in alphabetical order, so the list lines up with the ORDER
    // BY name of the query. Comparing with the table also proves that each id handed out has a row
    // behind it.
    EXPECT_EQ(got,
              rows_of(db, "SELECT fnid, name FROM filename WHERE name IN ('a', 'b', 'c') ORDER BY name", 2));
  }
}

TEST_F(DatabaseTest, MlinksAreWrittenInListOrder) {
  Database db = init_at(path_);
  // Each pair is the file's record id followed by its filename id. Record 5 occurs twice, and with
  // the rows not sorted by either number, only the list order explains the expected result.
  std::vector<std::pair<std::int64_t, std::int64_t>> links = {{5, 2}, {3, 1}, {5, 3}};
  ASSERT_TRUE(db.insert_mlinks(9, links));
  EXPECT_EQ(rows_of(db, "SELECT mid, fid, fnid, pmid, pid, isaux FROM mlink ORDER BY rowid", 6),
            (std::vector<std::string>{"9|5|2|NULL|NULL|0", "9|3|1|NULL|NULL|0", "9|5|3|NULL|NULL|0"}));

  // Long lists go in groups of rows per statement: every row still gets the next record id in list
  // order, across the groups and the rows left over after them.
  for (std::size_t count : {63, 64, 65, 128, 200}) {
    SCOPED_TRACE(count);
    // Three rows exist already, so the first round of 63 starts at record id 4 and ends at 66, and
    // the round of 64 starts at 67.
    const std::string first = rows_of(db, "SELECT coalesce(max(rowid), 0) + 1 FROM mlink", 1).at(0);
    std::vector<std::pair<std::int64_t, std::int64_t>> many;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; ++i) {
      // The record ids jump about and the filename ids count down, so rows written in any order
      // but that of the list would not match. The sizes lie on and around multiples of 64; 200,
      // for example, is three times 64 with 8 left over.
      const auto fid = static_cast<std::int64_t>((i * 37) % 101);
      const auto fnid = static_cast<std::int64_t>(count - i);
      many.emplace_back(fid, fnid);
      expected.push_back(std::to_string(std::stoll(first) + static_cast<std::int64_t>(i)) + "|" +
                         std::to_string(count) + "|" + std::to_string(fid) + "|" + std::to_string(fnid));
    }
    // The count doubles as the check-in id, which keeps the rows of each round apart in the query
    // below. None of the counts is 9, the id used above.
    ASSERT_TRUE(db.insert_mlinks(static_cast<std::int64_t>(count), many));
    EXPECT_EQ(rows_of(db, "SELECT rowid, mid, fid, fnid FROM mlink WHERE mid = " + std::to_string(count) +
                          " ORDER BY rowid", 4),
              expected);
  }
}

// A check-in reduced to the rows the tip queries read: blob, event and tag assignments.
std::int64_t add_checkin(const Database& db, std::string_view seed, double mtime,
                         std::vector<std::pair<std::string, int>> tags, std::string_view type = "ci") {
  // The content is empty because tip queries never look at it; the seed only has to give a
  // distinct hash. Each tag is a name with its type, where 0 cancels the tag and a positive type
  // sets it, and all rows carry the same time as the event.
  Result<std::int64_t> rid = db.insert_blob("", hash_of(seed), 0);
  EXPECT_TRUE(rid);
  EXPECT_TRUE(db.insert_event(type, *rid, mtime, "u", "c"));
  for (const auto& [tag, tagtype] : tags) {
    Result<std::int64_t> tagid = db.get_or_create_tag(tag);
    EXPECT_TRUE(tagid);
    EXPECT_TRUE(db.insert_tagxref(*tagid, tagtype, *rid, std::nullopt, mtime));
  }
  return *rid;
}

TEST_F(DatabaseTest, TipsFollowPositiveTagsNewestFirstThenLargestRid) {
  Database db = init_at(path_);
  Result<std::int64_t> none = db.get_trunk_tip();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_no_rows());
  EXPECT_FALSE(db.get_branch_tip("feature"));

  std::int64_t a = add_checkin(db, "a", 10.0, {{"sym-trunk", 2}});
  // b moves to branch feature: its trunk assignment is cancelled (type 0).
  std::int64_t b = add_checkin(db, "b", 20.0, {{"sym-feature", 2}, {"sym-trunk", 0}});
  // A newer artifact that is not a check-in does not count.
  add_checkin(db, "tag artifact", 30.0, {{"sym-trunk", 1}}, "g");
  // Check-in a is the oldest of the three, yet it is the tip: b has its trunk tag cancelled and
  // the newest record is of type "g".
  EXPECT_EQ(*db.get_trunk_tip(), a);
  EXPECT_EQ(*db.get_branch_tip("feature"), b);
  // The tag lookup ignores tag and event types: the cancelled assignment on b is the newest.
  EXPECT_EQ(*db.get_tag_checkin("feature"), hash_of("b"));
  EXPECT_EQ(*db.get_tag_checkin("trunk"), hash_of("tag artifact"));
  Result<std::string> missing = db.get_tag_checkin("nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_no_rows());

  // Two check-ins with the same time: the larger record id is the tip.
  std::int64_t c = add_checkin(db, "c", 40.0, {{"sym-feature", 2}});
  std::int64_t d = add_checkin(db, "d", 40.0, {{"sym-feature", 2}});
  // The tie rule is only tested if d really has the larger id, so this premise is checked before
  // the result is.
  ASSERT_LT(c, d);
  EXPECT_EQ(*db.get_branch_tip("feature"), d);
  // The branch name is bound as a value: quotes in it are just characters.
  EXPECT_FALSE(db.get_branch_tip("feature' OR '1'='1"));
}

// A no-wait attempt keeps the tips it looked up, each with the state of the file it came from; a
// later attempt must never be given a tip that a commit, by whichever connection, has replaced.
TEST_F(DatabaseTest, TipsOfNoWaitAttemptsFollowEveryCommit) {
  struct Row {
    const char* name;
    // Adds a newer check-in to trunk and feature through `db` or a connection of its own.
    std::function<void(const Database& db, const std::filesystem::path& path, int round)> write;
    // An attempt may give up instead of reading (the file is locked), but never read an old tip.
    bool may_give_up;
  };
  // Holds the second handle of the current row so that it stays open between rounds; for exclusive
  // locking this is what keeps the file locked. An empty vector means that no other writer has
  // been opened yet, and it is emptied for each new file.
  std::vector<Database> others;
  const Row rows[] = {
      {"the handle's own connection",
       [](const Database& db, const std::filesystem::path&, int round) {
         // The times 100, 101 and 102 are later than the first check-in's 10 and grow with the
         // round, so each write moves both tips.
         add_checkin(db, "own" + std::to_string(round), 100.0 + round, {{"sym-trunk", 2}, {"sym-feature", 2}});
       },
       false},
      {"another handle on the file",
       [&others](const Database&, const std::filesystem::path& path, int round) {
         if (others.empty()) others.push_back(Database::open_rw(path).value());
         add_checkin(others.back(), "other" + std::to_string(round), 100.0 + round,
                     {{"sym-trunk", 2}, {"sym-feature", 2}});
       },
       false},
      {"another handle in exclusive locking mode, which keeps the file locked",
       [&others](const Database&, const std::filesystem::path& path, int round) {
         if (others.empty()) {
           others.push_back(Database::open_rw(path).value());
           // Leased in this block only, because adding the check-in needs the handle's single
           // connection. The locking mode stays with the connection after the lease ends.
           Result<PooledConnection> conn = others.back().connection();
           ASSERT_TRUE(conn && (*conn)->execute("PRAGMA locking_mode=EXCLUSIVE"));
         }
         add_checkin(others.back(), "excl" + std::to_string(round), 100.0 + round,
                     {{"sym-trunk", 2}, {"sym-feature", 2}});
       },
       true},
      {"another handle after switching the file to WAL mode",
       [&others](const Database&, const std::filesystem::path& path, int round) {
         if (others.empty()) {
           others.push_back(Database::open_rw(path).value());
           Result<PooledConnection> conn = others.back().connection();
           ASSERT_TRUE(conn && (*conn)->execute("PRAGMA journal_mode=WAL"));
         }
         add_checkin(others.back(), "wal" + std::to_string(round), 100.0 + round,
                     {{"sym-trunk", 2}, {"sym-feature", 2}});
       },
       true},
  };
  int file = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    others.clear();
    const std::filesystem::path path = dir_ / ("db" + std::to_string(++file) + ".quarvel");
    Database db = init_at(path);
    add_checkin(db, "first", 10.0, {{"sym-trunk", 2}, {"sym-feature", 2}});
    // The lookups come before the write, so round 0 sees the original tip and rounds 1 and 2 must
    // notice the writes of the rounds before them.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      // Twice: the second lookup may be answered from what the first kept.
      for (int look = 0; look < 2; ++look) {
        // The writer's own connection reads the newest state (the file may be locked to others).
        const Database& writer = others.empty() ? db : others.back();
        // Looked up before the attempt starts: while an attempt exists, calls on this thread
        // follow its rules, and these reference reads have to go the ordinary way.
        Result<std::int64_t> trunk_expected = writer.get_trunk_tip();
        Result<std::int64_t> feature_expected = writer.get_branch_tip("feature");
        ASSERT_TRUE(trunk_expected && feature_expected);
        NoWaitAttempt attempt;
        Result<std::int64_t> trunk = db.get_trunk_tip();
        Result<std::int64_t> feature = db.get_branch_tip("feature");
        // Giving up is allowed only where the other writer may keep the file from being read. No
        // tip is compared then, since the results are errors.
        if (attempt.given_up()) {
          EXPECT_TRUE(row.may_give_up);
          continue;
        }
        ASSERT_TRUE(trunk && feature);
        EXPECT_EQ(*trunk, *trunk_expected);
        EXPECT_EQ(*feature, *feature_expected);
      }
      row.write(db, path, round);
    }
  }
  others.clear();
}

// The write-back leaves the file's locks alone: another process still sees the writer's reserved lock
// afterwards (closing any descriptor of the file would drop all of this process's locks on it).
TEST_F(DatabaseTest, WritebackKeepsTheWritersLocks) {
  Database db = init_at(path_);
  WriteLock lock = db.lock_writes();
  ASSERT_TRUE(db.begin_immediate());
  // Twice: the second goes through the descriptor found by the first.
  db.start_writeback();
  db.start_writeback();
  // The writing out happens on another thread. Waiting for it makes sure that a lock dropped by
  // that work would already be gone when the probe runs.
  DatabaseTestAccess::wait_for_writeback();
  // File locks of this kind never conflict with their own process, so a probe from here would
  // report the byte as free. A forked child does not inherit them and sees what any other program
  // would.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path_.c_str(), O_RDONLY);
    struct flock probe {};
    // A write lock conflicts with read and write locks alike. F_GETLK does not take it: it sets
    // the type to F_UNLCK if the lock could be had, and otherwise describes the holder.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000001;  // SQLite's reserved-lock byte
    probe.l_len = 1;
    const bool locked = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::_exit(locked ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reserved lock is gone";
  EXPECT_TRUE(db.rollback());
}

TEST_F(DatabaseTest, CheckinBranchDefaultsToTrunk) {
  Database db = init_at(path_);
  Result<std::int64_t> branch = db.get_or_create_tag("branch");
  ASSERT_TRUE(branch);
  ASSERT_TRUE(db.insert_tagxref(*branch, 2, 1, "feature", 5.0));
  ASSERT_TRUE(db.insert_tagxref(*branch, 2, 2, std::nullopt, 5.0));
  // A "sym-" tag with a value is not the branch assignment.
  Result<std::int64_t> sym = db.get_or_create_tag("sym-other");
  ASSERT_TRUE(sym);
  ASSERT_TRUE(db.insert_tagxref(*sym, 2, 3, "other", 5.0));
  struct Row {
    std::int64_t rid;
    const char* expected;
  };
  // Record 1 has a branch name, 2 has the assignment without a value, 3 has only a "sym-" tag and
  // 99 does not exist. The last three all answer trunk, so the result does not tell a caller
  // whether the check-in is there.
  for (const Row& row : {Row{1, "feature"}, Row{2, "trunk"}, Row{3, "trunk"}, Row{99, "trunk"}}) {
    SCOPED_TRACE(row.rid);
    Result<std::string> name = db.get_checkin_branch(row.rid);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, row.expected);
  }
}

TEST_F(DatabaseTest, ProjectQueries) {
  Database db = init_at(path_);
  execute(db, "INSERT INTO config(name, value) VALUES ('project-name', 'Demo')");
  Result<std::optional<std::string>> name = db.project_name();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "Demo");
  execute(db, "DELETE FROM config WHERE name = 'project-code'");
  Result<std::string> code = db.project_code();
  ASSERT_FALSE(code);
  EXPECT_TRUE(code.error().is_no_rows());
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

TEST(ReadSessionTest, SharesOneConnectionOnItsThreadAndEndsItsTransaction) {
  testing::TempDir dir;
  Result<Database> db = Database::init(dir / "db.quarvel");
  ASSERT_TRUE(db);
  DatabaseTestAccess::set_connection_wait(*db, std::chrono::milliseconds(50));
  {
    ReadSession session;
    // From here until `session` is destroyed, requests from this thread get the same connection,
    // with a read transaction open on it. The two leases are declared later and are therefore
    // given back before the session ends.
    db->begin_read_session(session);
    Result<PooledConnection> first = db->connection();
    Result<PooledConnection> second = db->connection();  // the only connection, already lent out
    ASSERT_TRUE(first && second);
    EXPECT_EQ(&**first, &**second);
    EXPECT_TRUE((*first)->in_transaction());
    // Other threads wait for the session to end.
    bool other_got_one = true;
    // A session belongs to its thread. This request has to wait like any other and runs into the
    // 50 ms limit set above.
    std::thread other([&] { other_got_one = static_cast<bool>(db->connection()); });
    other.join();
    EXPECT_FALSE(other_got_one);
  }
  Result<PooledConnection> after = db->connection();
  ASSERT_TRUE(after);
  EXPECT_FALSE((*after)->in_transaction()) << "the session's read transaction ended with it";
}

// A no-wait attempt reads when a connection is free at once, with the busy wait off; wherever a read
// would wait it gives up instead, and the pool and the connection are left as they were.
TEST(NoWaitAttemptTest, GivesUpWhereverAReadWouldWait) {
  using Release = std::function<void()>;
  struct Row {
    const char* name;
    // Puts the obstacle in place; the function returned takes it away.
    std::function<Release(const Database& db, const std::filesystem::path& path)> obstruct;
    bool gives_up;
  };
  const Row rows[] = {
      {"nothing in the way", [](const Database&, const std::filesystem::path&) { return Release([] {}); },
       false},
      // Attempts read through read-only connections of their own, so the pool's one connection
      // being busy does not stop them.
      {"another lease holds the read-write connection",
       [](const Database& db, const std::filesystem::path&) {
         // The lease has to survive the return of this lambda and end when the release runs. A
         // std::function must be copyable, and a shared pointer lets the copies refer to the same
         // lease.
         auto held = std::make_shared<std::optional<PooledConnection>>();
         Result<PooledConnection> conn = db.connection();
         EXPECT_TRUE(conn);
         if (conn) held->emplace(std::move(*conn));
         return Release([held] { held->reset(); });
       },
       false},
      {"attempts of four other threads hold every side reader",
       [](const Database& db, const std::filesystem::path&) {
         auto done = std::make_shared<std::promise<void>>();
         // Shared because four threads wait for the same signal, and a plain future can only be
         // waited on from one place.
         std::shared_future<void> finished = done->get_future().share();
         auto threads = std::make_shared<std::vector<std::thread>>();
         for (int i = 0; i < 4; ++i) {
           auto holding = std::make_shared<std::promise<void>>();
           std::future<void> held = holding->get_future();
           // Each thread reports once it has its reader and then keeps both the attempt and the
           // lease until told to finish. Waiting for that report before going on guarantees that
           // all four readers are taken when the test makes its own attempt. The captured
           // reference to the database stays valid because the release joins the threads before
           // the handle goes away.
           threads->emplace_back([&db, holding, finished] {
             NoWaitAttempt attempt;
             Result<PooledConnection> conn = db.connection();
             EXPECT_TRUE(conn);
             holding->set_value();
             finished.wait();
           });
           held.wait();
         }
         return Release([threads, done] {
           done->set_value();
           for (std::thread& thread : *threads) thread.join();
         });
       },
       true},
      {"a write of another thread holds the write lock between its steps",
       [](const Database& db, const std::filesystem::path&) {
         auto locked = std::make_shared<std::promise<void>>();
         auto done = std::make_shared<std::promise<void>>();
         // The lock is taken and released on this one thread, which also ends its transaction
         // before the lock goes out of scope. The promise is fulfilled only after BEGIN has run,
         // so the attempt always meets an open write.
         auto writer = std::make_shared<std::thread>([&db, locked, finished = done->get_future().share()] {
           WriteLock lock = db.lock_writes();
           EXPECT_TRUE(db.begin_immediate());
           locked->set_value();
           finished.wait();
           EXPECT_TRUE(db.rollback());
         });
         locked->get_future().wait();
         return Release([writer, done] {
           done->set_value();
           writer->join();
         });
       },
       true},
      {"another connection holds the file exclusively",
       [](const Database&, const std::filesystem::path& path) {
         auto other = std::make_shared<std::optional<PooledConnection>>();
         Result<Database> second = Database::open_rw(path);
         EXPECT_TRUE(second);
         if (second) {
           Result<PooledConnection> conn = second->connection();
           EXPECT_TRUE(conn && (*conn)->execute("BEGIN EXCLUSIVE"));
           // Keeps the connection, and with it the exclusive lock, after `second` is destroyed: a
           // lease outlives its database, as LeaseOutlivesItsDatabase shows.
           if (conn) other->emplace(std::move(*conn));
         }
         return Release([other] {
           if (*other) {
             EXPECT_TRUE((**other)->execute("ROLLBACK"));
           }
           other->reset();
         });
       },
       true},
      {"the thread opened a read session before the attempt",
       [](const Database& db, const std::filesystem::path&) {
         auto session = std::make_shared<ReadSession>();
         // The session is opened by the thread that later makes the attempt, so the attempt finds
         // an open transaction already there and gives up.
         db.begin_read_session(*session);
         return Release([session]() mutable { session.reset(); });
       },
       true},
      {"a test armed an injected failure",
       [](const Database& db, const std::filesystem::path&) {
         db.fail_statement_for_testing(1);
         // The count is left for the statement it was meant for, outside the attempt.
         return Release([&db] { EXPECT_FALSE(db.project_code()); });
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    const std::filesystem::path path = dir / "db.quarvel";
    Database db = init_at(path);
    // Read before the obstacle is in place, as several of the obstacles would stop an ordinary
    // read as well.
    Result<std::string> expected = db.project_code();
    ASSERT_TRUE(expected);

    Release release = row.obstruct(db, path);
    {
      NoWaitAttempt attempt;
      EXPECT_TRUE(NoWaitAttempt::running());
      Result<std::string> code = db.project_code();
      // The object and the static query for the current thread must agree, because code deep
      // inside a read only has the latter to go by.
      EXPECT_EQ(attempt.given_up(), row.gives_up);
      EXPECT_EQ(NoWaitAttempt::given_up_here(), row.gives_up);
      if (!row.gives_up) {
        EXPECT_TRUE(code && *code == *expected);
        // Zero means that SQLite fails at once on a lock instead of waiting for it. The ordinary
        // connection has 5000, checked again after the attempt.
        EXPECT_EQ(rows_of(db, "PRAGMA busy_timeout", 1), std::vector<std::string>{"0"});
      }
    }
    EXPECT_FALSE(NoWaitAttempt::running());
    // Must come after the attempt has ended: for the injected failure, the release itself makes an
    // ordinary read and expects that to be the one that fails.
    release();

    // Afterwards the connection is back, outside any transaction and with its busy wait, and a new
    // attempt reads what the ordinary path reads.
    {
      Result<PooledConnection> conn = db.connection();
      ASSERT_TRUE(conn);
      EXPECT_FALSE((*conn)->in_transaction());
    }
    EXPECT_EQ(rows_of(db, "PRAGMA busy_timeout", 1), std::vector<std::string>{"5000"});
    // Shows that giving up leaves no mark on the thread or the handle: the next attempt starts
    // anew and succeeds.
    NoWaitAttempt again;
    Result<std::string> code = db.project_code();
    EXPECT_FALSE(again.given_up());
    EXPECT_TRUE(code && *code == *expected);
  }
}

// An attempt on a read-write handle reads through a read-only connection of its own: it sees every
// committed write of the pool's connection at once, and cannot write itself.
TEST(NoWaitAttemptTest, SideReaderSeesCommittedWritesAndCannotWrite) {
  testing::TempDir dir;
  Database db = init_at(dir / "db.quarvel");
  // Two rounds are needed: the second one fails if the side reader goes on answering from what it
  // saw during the first.
  for (const char* code : {"first", "second"}) {
    {
      Result<PooledConnection> conn = db.connection();
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->execute(std::string("UPDATE config SET value='") + code +
                                   "' WHERE name='project-code'"));
    }
    // Lives for one round, so the UPDATE of the next round goes to the read-write connection
    // again.
    NoWaitAttempt attempt;
    Result<std::string> read = db.project_code();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, code);
    EXPECT_FALSE(attempt.given_up());
  }
  NoWaitAttempt attempt;
  {
    Result<PooledConnection> conn = db.connection();
    ASSERT_TRUE(conn);
    // During an attempt even a write is sent to the read-only side connection. It fails there, and
    // that failure gives up the attempt, so the caller can repeat the work the ordinary way.
    EXPECT_FALSE((*conn)->execute("UPDATE config SET value='third' WHERE name='project-code'"));
  }
  EXPECT_TRUE(attempt.given_up());
}

// Every failure SQLite reports during an attempt gives it up, even one its caller passes over; once
// given up, the attempt gets no further connection.
TEST(NoWaitAttemptTest, PassedOverFailureStillGivesUp) {
  testing::TempDir dir;
  Database db = init_at(dir / "db.quarvel");
  {
    Result<PooledConnection> conn = db.connection();
    ASSERT_TRUE(conn);
    // Done before the attempt begins, on the read-write connection, since an attempt cannot write.
    ASSERT_TRUE((*conn)->execute("DROP TABLE delta"));
  }
  NoWaitAttempt attempt;
  {
    Result<PooledConnection> conn = db.connection();
    ASSERT_TRUE(conn);
    // The lookup treats every failure as "no delta source"; here the table is missing.
    EXPECT_FALSE(attempt.given_up());
    // The answer looks like an ordinary "no source". Only given_up() tells that it came from a
    // failure, so results read in an attempt count only once that has been checked.
    EXPECT_EQ(db.get_delta_source_with_conn(**conn, 1), std::nullopt);
  }
  EXPECT_TRUE(attempt.given_up());
  // The lease from the block above is back and nothing else holds a connection, so the refusal
  // comes from the attempt being given up. It carries the Pool kind, like a wait that ran out.
  Result<PooledConnection> later = db.connection();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), ErrorKind::Pool);
}

}  // namespace
}  // namespace zq
