#include "zelk_quarvel/repo/repository.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/artifact/content.h"
#include "zelk_quarvel/hash.h"

namespace zq {
namespace {

using testing::count_rows;
using testing::query;
using testing::query_value;
using testing::Rows;

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<Repository>> created = Repository::init(dir_ / "db.quarvel");
    ASSERT_TRUE(created) << created.error().display();
    repo_ = *created;
  }

  std::string commit(const FileList& files, std::optional<std::string_view> parent = std::nullopt,
                     std::optional<std::string_view> branch = std::nullopt) {
    Result<std::string> hash = repo_->commit_internal(files, "msg", "alice", parent, branch);
    EXPECT_TRUE(hash) << hash.error().display();
    return hash ? *hash : std::string();
  }

  std::string rid_of(const std::string& hash) {
    return query_value(db(), "SELECT rid FROM blob WHERE uuid = '" + hash + "'");
  }

  std::string manifest_text(const std::string& hash) {
    Result<int64_t> rid = db().get_rid_by_hash(hash);
    EXPECT_TRUE(rid);
    Result<std::string> text = get_artifact_content(db(), *rid);
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  }

  // Every row the check-in writer can touch, to prove that a failed check-in left nothing behind.
  std::vector<int> table_counts() {
    std::vector<int> counts;
    for (const char* table : {"blob", "event", "plink", "leaf", "tag", "tagxref", "filename", "mlink"}) {
      counts.push_back(count_rows(db(), table));
    }
    return counts;
  }

  const Database& db() { return repo_->db(); }

  testing::TempDir dir_;
  std::shared_ptr<Repository> repo_;
};

TEST_F(RepositoryTest, FirstCheckInWritesEveryDerivedRow) {
  const std::string hash = commit({{"b", "2"}, {"a/x", "1"}, {"a", "0"}});
  ASSERT_EQ(hash.size(), 64u);
  const std::string m = rid_of(hash);

  EXPECT_EQ(query(db(), "SELECT type, objid, user, comment FROM event", 4),
            (Rows{{"ci", m, "alice", "msg"}}));
  const double mtime = std::stod(query_value(db(), "SELECT mtime FROM event"));
  const double seconds = (mtime - 2440587.5) * 86400.0;
  EXPECT_NEAR(seconds, std::round(seconds), 1e-3) << "event time keeps whole seconds only";

  EXPECT_EQ(query(db(), "SELECT rid FROM leaf"), (Rows{{m}}));
  EXPECT_EQ(count_rows(db(), "plink"), 0);
  EXPECT_EQ(query(db(),
                  "SELECT t.tagname, x.tagtype, x.value, x.rid, x.srcid, x.origid FROM tagxref x "
                  "JOIN tag t USING(tagid) ORDER BY t.tagname",
                  6),
            (Rows{{"branch", "2", "trunk", m, m, m}, {"sym-trunk", "2", "NULL", m, m, m}}));
  EXPECT_EQ(query(db(),
                  "SELECT f.name, b.uuid FROM mlink l JOIN filename f USING(fnid) JOIN blob b ON b.rid = l.fid "
                  "WHERE l.mid = " + m + " ORDER BY l.rowid",
                  2),
            (Rows{{"a", sha3_256_hex("0")}, {"a/x", sha3_256_hex("1")}, {"b", sha3_256_hex("2")}}));

  const std::string text = manifest_text(hash);
  EXPECT_EQ(sha3_256_hex(text), hash);
  EXPECT_NE(text.find("F a " + sha3_256_hex("0") + "\nF a/x " + sha3_256_hex("1") + "\nF b "), std::string::npos);
  EXPECT_NE(text.find("\nR " + md5_hex("012") + "\nT *branch * trunk\nT *sym-trunk *\nU alice\nZ "),
            std::string::npos);
  EXPECT_EQ(query_value(db(), "SELECT size FROM blob WHERE uuid = '" + hash + "'"), std::to_string(text.size()));
  // The D card carries milliseconds.
  EXPECT_EQ(text.find("\nD "), text.find("C msg") + 5);
  EXPECT_EQ(text.substr(text.find("\nD ") + 3 + 19, 1), ".");
  EXPECT_EQ(text.substr(text.find("\nD ") + 3 + 23, 1), "\n");

  Result<std::vector<FileInfo>> files = repo_->list_files_internal(hash);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].name, "a");
  EXPECT_EQ((*files)[1].name, "a/x");
  EXPECT_EQ((*files)[2].name, "b");
  EXPECT_EQ((*files)[2].size, 1);
}

TEST_F(RepositoryTest, BranchOffTrunkCancelsTrunkTagAndMovesLeaf) {
  const std::string parent = commit({{"f", "1"}});
  const std::string abbreviated = parent.substr(0, 10);
  const std::string child = commit({{"f", "2"}}, abbreviated, "feature");
  const std::string p = rid_of(parent), c = rid_of(child);

  EXPECT_NE(manifest_text(child).find("\nP " + abbreviated + "\n"), std::string::npos)
      << "the parent is written as the caller gave it";
  EXPECT_EQ(query(db(), "SELECT pid, cid, isprim FROM plink", 3), (Rows{{p, c, "1"}}));
  EXPECT_EQ(query(db(), "SELECT rid FROM leaf"), (Rows{{c}}));
  EXPECT_EQ(query(db(),
                  "SELECT t.tagname, x.tagtype, x.value FROM tagxref x JOIN tag t USING(tagid) "
                  "WHERE x.rid = " + c + " ORDER BY t.tagname",
                  3),
            (Rows{{"branch", "2", "feature"}, {"sym-feature", "2", "NULL"}, {"sym-trunk", "0", "NULL"}}));

  Result<CheckIn> trunk_tip = repo_->branch_tip_internal("trunk");
  ASSERT_TRUE(trunk_tip);
  EXPECT_EQ(trunk_tip->hash, parent);
  Result<CheckIn> feature_tip = repo_->branch_tip_internal("feature");
  ASSERT_TRUE(feature_tip);
  EXPECT_EQ(feature_tip->hash, child);
  EXPECT_EQ(feature_tip->parents, (std::vector<std::string>{abbreviated}));

  // A child with a parent and no branch is recorded on trunk, whatever the parent's branch, and its
  // manifest has no T cards.
  const std::string grandchild = commit({{"f", "3"}}, child);
  const std::string g = rid_of(grandchild);
  EXPECT_EQ(manifest_text(grandchild).find("\nT "), std::string::npos);
  EXPECT_EQ(query(db(),
                  "SELECT t.tagname, x.tagtype, x.value FROM tagxref x JOIN tag t USING(tagid) "
                  "WHERE x.rid = " + g + " ORDER BY t.tagname",
                  3),
            (Rows{{"branch", "2", "trunk"}, {"sym-trunk", "2", "NULL"}}));
}

TEST_F(RepositoryTest, IdenticalContentsAreStoredOnce) {
  const std::string hash = commit({{"one", "same"}, {"two", "same"}});
  EXPECT_EQ(count_rows(db(), "blob"), 2);  // one content, one manifest
  EXPECT_EQ(query_value(db(), "SELECT COUNT(DISTINCT fid) FROM mlink"), "1");
  EXPECT_EQ(count_rows(db(), "mlink"), 2);
  // A second check-in with the same content adds only its manifest.
  commit({{"three", "same"}}, hash);
  EXPECT_EQ(count_rows(db(), "blob"), 3);
}

// A check-in that brings many new contents has them compressed by two threads. Each distinct one is
// stored once, under its own hash, whoever compressed it; contents stored before and contents repeated
// within the check-in are not stored again; and a check-in that fails part-way leaves nothing.
TEST_F(RepositoryTest, ManyNewContentsAreEachStoredOnceUnderTheirOwnHash) {
  const std::string parent = commit({{"old", "stored before"}});
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    expected[name] = i % 7 == 0 ? std::string("stored before")
                                : "content " + std::to_string(i % 200) + std::string(i % 13 * 100, 'x');
  }
  FileList files(expected.begin(), expected.end());
  std::set<std::string> distinct_new;
  for (const auto& [name, content] : expected) {
    if (content != "stored before") distinct_new.insert(content);
  }

  // Failing at each statement in turn: the side thread gives up with the writer, nothing stays.
  const std::vector<int> before = table_counts();
  for (int n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    db().fail_statement_for_testing(n);
    Result<std::string> failed = repo_->commit_internal(files, "m", "a", parent, std::nullopt);
    db().fail_statement_for_testing(0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(table_counts(), before);
  }

  const std::string hash = commit(files, parent);
  // The first check-in's content and manifest, the new contents and the new manifest.
  EXPECT_EQ(count_rows(db(), "blob"), static_cast<int>(2 + distinct_new.size() + 1));
  for (const std::vector<std::string>& row : query(db(), "SELECT rid, uuid FROM blob", 2)) {
    Result<std::string> content = get_artifact_content(db(), std::stoll(row[0]));
    ASSERT_TRUE(content) << row[1];
    EXPECT_EQ(sha3_256_hex(*content), row[1]);
  }
  for (const auto& [name, content] : expected) {
    Result<std::string> read = repo_->read_file_internal(hash, name);
    ASSERT_TRUE(read) << name;
    EXPECT_EQ(*read, content) << name;
  }
}

TEST_F(RepositoryTest, EmptyCheckIn) {
  const std::string hash = commit({});
  EXPECT_NE(manifest_text(hash).find("\nR d41d8cd98f00b204e9800998ecf8427e\n"), std::string::npos);
  EXPECT_EQ(count_rows(db(), "mlink"), 0);
  Result<std::vector<FileInfo>> files = repo_->list_files_internal(hash);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

TEST_F(RepositoryTest, FailedCheckInsLeaveNoRows) {
  commit({{"f", "1"}});
  const std::vector<int> before = table_counts();

  Result<std::string> missing = repo_->commit_internal({{"g", "2"}}, "m", "a", "deadbeef", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Artifact not found: deadbeef");
  EXPECT_EQ(table_counts(), before);

  for (const std::string& bad : {std::string(""), std::string("a b"), std::string("a\nb"), std::string("t\tab"),
                                 std::string("ctl\x01"), std::string("del\x7f")}) {
    SCOPED_TRACE(bad);
    Result<std::string> refused = repo_->commit_internal({{"g", "2"}}, "m", "a", std::nullopt, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArtifact);
  }
  EXPECT_EQ(table_counts(), before);
}

TEST_F(RepositoryTest, StatementFailureAnywhereRollsBackTheWholeCheckIn) {
  const std::string parent = commit({{"f", "1"}});
  bool succeeded = false;
  for (int n = 1; n < 200 && !succeeded; ++n) {
    SCOPED_TRACE(n);
    const std::vector<int> before = table_counts();
    db().fail_statement_for_testing(n);
    Result<std::string> hash =
        repo_->commit_internal({{"f", std::to_string(n)}, {"g", "x" + std::to_string(n)}}, "m", "a", parent, "dev");
    db().fail_statement_for_testing(0);
    if (hash) {
      succeeded = true;
      EXPECT_EQ(count_rows(db(), "event"), before[1] + 1);
    } else {
      EXPECT_EQ(table_counts(), before) << hash.error().display();
    }
  }
  EXPECT_TRUE(succeeded) << "once the injected failure falls past the last statement the check-in succeeds";
  // The connection is not left inside a transaction.
  commit({{"h", "1"}});
}

// The R card is the MD5 over every content in name order. The writer picks it up from where an
// earlier check-in of the handle left it when the leading contents are the same, and splits the rest
// between two threads; whatever changed where, and wherever the split falls (learnt, or all on one
// thread or the other), it must equal the digest taken from scratch.
TEST_F(RepositoryTest, ContentsChecksumIsRightAfterEveryKindOfChange) {
  struct Unpin {
    ~Unpin() { Repository::pin_contents_split_for_testing(std::nullopt); }
  } unpin;
  for (std::optional<double> pin :
       {std::optional<double>(), std::optional<double>(-1e12), std::optional<double>(1e12)}) {
    SCOPED_TRACE(pin ? std::to_string(*pin) : "learnt split");
    Repository::pin_contents_split_for_testing(pin);
    // 40 files of 2 KiB: the writer's intermediate points fall every few files.
    std::map<std::string, std::string> tree;
    for (int i = 0; i < 40; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%02d", i);
      tree[name] = std::string(2048, static_cast<char>('a' + i % 26));
    }
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"first tree", [] {}},
        {"a file in the middle changed", [&] { tree["f20"] = "changed"; }},
        {"the first file changed", [&] { tree["f00"] = std::string(3000, 'z'); }},
        {"the last file changed", [&] { tree["f39"] += "!"; }},
        {"nothing changed", [] {}},
        {"a file removed near the front", [&] { tree.erase("f05"); }},
        {"a file added in front of all", [&] { tree["a"] = "new"; }},
        {"only the leading files left", [&] { std::erase_if(tree, [](const auto& f) { return f.first > "f12"; }); }},
        {"files added behind them again", [&] { tree["g1"] = std::string(40000, 'q'); tree["g2"] = ""; }},
        {"contents swapped between two files", [&] { std::swap(tree["f01"], tree["f02"]); }},
        {"no files at all", [&] { tree.clear(); }},
        {"a tree again", [&] { tree["x"] = std::string(70000, 'x'); tree["y"] = "y"; }},
    };
    std::optional<std::string> parent;
    for (const auto& [what, change] : steps) {
      SCOPED_TRACE(what);
      change();
      FileList files;
      std::string all;
      for (const auto& [name, content] : tree) {
        files.emplace_back(name, content);
        all += content;
      }
      const std::string hash = commit(files, parent);
      Result<Manifest> stored = parse_manifest(manifest_text(hash));
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->r_card.value_or("none"), md5_hex(all));
      parent = hash;
    }
  }
}

// The writer keeps the parsed manifest of each new check-in for the next edit: it must be exactly
// what reading the stored manifest gives.
TEST_F(RepositoryTest, ManifestKeptAtCommitIsTheStoredOne) {
  const std::string parent = commit({{"a", "1"}, {"b/c", "2"}});
  const std::string hash = commit({{"a", "x y"}, {"b/c", "2"}, {"d e", ""}}, parent, "dev");
  Result<int64_t> rid = db().get_rid_by_hash(hash);
  ASSERT_TRUE(rid);
  Result<std::shared_ptr<const Manifest>> kept = repo_->manifest_at(*rid);
  ASSERT_TRUE(kept);
  Result<Manifest> stored = parse_manifest(manifest_text(hash));
  ASSERT_TRUE(stored);
  const Manifest& k = **kept;
  EXPECT_EQ(std::tie(k.comment, k.date, k.parents, k.user, k.checksum, k.baseline, k.n_card, k.r_card),
            std::tie(stored->comment, stored->date, stored->parents, stored->user, stored->checksum,
                     stored->baseline, stored->n_card, stored->r_card));
  ASSERT_EQ(k.files.size(), stored->files.size());
  for (size_t i = 0; i < k.files.size(); ++i) {
    EXPECT_EQ(std::tie(k.files[i].name, k.files[i].hash, k.files[i].permissions, k.files[i].old_name),
              std::tie(stored->files[i].name, stored->files[i].hash, stored->files[i].permissions,
                       stored->files[i].old_name));
  }
  EXPECT_EQ(k.parents, std::vector<std::string>{parent});
}

// The links of a check-in are written under the record id its manifest row is expected to get; an
// identical check-in (same files, parent, message and instant) finds its manifest row already there.
TEST_F(RepositoryTest, IdenticalCheckInIsRefusedAndLeavesNothingBehind) {
  const std::string parent = commit({{"f", "1"}});
  Repository::fix_checkin_time_for_testing(std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)));
  const std::string first = commit({{"f", "2"}, {"g", "3"}}, parent);
  const std::vector<int> before = table_counts();
  Result<std::string> again = repo_->commit_internal({{"f", "2"}, {"g", "3"}}, "msg", "alice", parent, std::nullopt);
  Repository::fix_checkin_time_for_testing(std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Database);
  EXPECT_EQ(table_counts(), before);
  EXPECT_EQ(query(db(), "SELECT count(*) FROM mlink WHERE mid = " + rid_of(first)), (Rows{{"2"}}));
  // Nothing is left open: the next check-in goes through.
  commit({{"h", "1"}}, first);
}

// At the greatest record id SQLite picks the next one at random: the links then follow the row.
TEST_F(RepositoryTest, CheckInAfterTheGreatestRecordIdLinksItsFiles) {
  ASSERT_TRUE(db().insert_blob("x", std::string(64, 'e'), 1));
  {
    Result<PooledConnection> conn = db().connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("UPDATE blob SET rid = 9223372036854775807 WHERE uuid = '" + std::string(64, 'e') + "'"));
  }
  const std::string hash = commit({{"a", "1"}, {"b", "2"}});
  const std::string m = rid_of(hash);
  EXPECT_EQ(query(db(), "SELECT count(*) FROM mlink WHERE mid = " + m), (Rows{{"2"}}));
  EXPECT_EQ(query(db(), "SELECT count(*) FROM mlink"), (Rows{{"2"}}));
}

// The writer remembers filename ids from one check-in to the next. Another writer that moves the
// names to other ids in between must not leave the next check-in linking its files to stale ids.
TEST_F(RepositoryTest, CheckInAfterAnotherWriterRenumberedTheNamesLinksTheRightNames) {
  const std::string parent = commit({{"a", "1"}, {"b", "2"}});
  {
    Result<Database> other = Database::open_rw(dir_ / "db.quarvel");
    ASSERT_TRUE(other) << other.error().display();
    Result<PooledConnection> conn = other->connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        (*conn)->execute_batch("UPDATE filename SET name = name || '.old';"
                               "INSERT INTO filename(name) VALUES ('b'), ('a');"));
  }
  const std::string hash = commit({{"a", "3"}, {"b", "4"}}, parent);
  EXPECT_EQ(
      query(db(),
            "SELECT f.name, b.uuid FROM mlink l JOIN filename f USING(fnid) JOIN blob b ON b.rid = l.fid "
            "WHERE l.mid = " +
                rid_of(hash) + " ORDER BY l.rowid",
            2),
      (Rows{{"a", sha3_256_hex("3")}, {"b", sha3_256_hex("4")}}));
}

TEST_F(RepositoryTest, ConcurrentCheckInsOnOneHandleWaitForEachOther) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string content = std::to_string(t) + "/" + std::to_string(i);
        if (!repo_->commit_internal({{"f", content}}, "m", "a", std::nullopt, std::nullopt)) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count_rows(db(), "event"), 40);
}

TEST_F(RepositoryTest, ReadersResolvePrefixesAndReportMissingFiles) {
  const std::string hash = commit({{"README.md", "hello"}});
  Result<CheckIn> checkin = repo_->get_checkin_internal(hash.substr(0, 8));
  ASSERT_TRUE(checkin);
  EXPECT_EQ(checkin->hash, hash);
  EXPECT_EQ(checkin->author, "alice");
  EXPECT_EQ(checkin->message, "msg");
  EXPECT_TRUE(checkin->parents.empty());
  EXPECT_FALSE(checkin->branch.has_value());

  Result<std::string> content = repo_->read_file_internal(hash, "README.md");
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "hello");
  Result<std::string> slashed = repo_->read_file_internal(hash, "/README.md");
  ASSERT_FALSE(slashed);
  EXPECT_EQ(slashed.error().display(), "Artifact not found: file: /README.md");

  Result<CheckIn> no_branch = repo_->branch_tip_internal("nope");
  ASSERT_FALSE(no_branch);
  EXPECT_TRUE(no_branch.error().is_no_rows());
}

// A read from the caches gives what the store gives, or steps aside (never a wrong answer) while the
// manifest or the file's content has not been read yet.
TEST_F(RepositoryTest, ReadFromCachesAgreesWithTheStoreOrStepsAside) {
  const std::string hash = commit({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"dir/c.txt", "gamma"}});
  const int64_t rid = std::stoll(rid_of(hash));
  // The writer keeps the new check-in's manifest: a name it lacks is answered from it alone.
  std::optional<Result<std::string>> kept = repo_->read_file_from_caches(rid, "missing.txt");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  // A handle of its own has read nothing of this check-in yet.
  Result<std::shared_ptr<Repository>> opened = Repository::open(dir_ / "db.quarvel");
  ASSERT_TRUE(opened);
  const std::shared_ptr<Repository> reader = *opened;
  EXPECT_FALSE(reader->read_file_from_caches(rid, "a.txt")) << "the manifest was never parsed";
  EXPECT_FALSE(reader->read_file_from_caches(rid, "missing.txt")) << "the manifest was never parsed";
  ASSERT_TRUE(reader->read_file_internal(hash, "a.txt"));
  EXPECT_FALSE(reader->read_file_from_caches(rid, "b.txt")) << "its content was never read";
  ASSERT_TRUE(reader->read_file_internal(hash, "dir/c.txt"));

  for (const char* path : {"a.txt", "dir/c.txt", "missing.txt", "/a.txt", "dir", "A.TXT"}) {
    SCOPED_TRACE(path);
    std::optional<Result<std::string>> cached = reader->read_file_from_caches(rid, path);
    ASSERT_TRUE(cached);
    Result<std::string> stored = reader->read_file_internal(hash, path);
    ASSERT_EQ(cached->has_value(), stored.has_value());
    if (stored) {
      EXPECT_EQ(**cached, *stored);
    } else {
      EXPECT_EQ(cached->error().display(), stored.error().display());
    }
  }
  // Another record's manifest is not this one.
  EXPECT_FALSE(reader->read_file_from_caches(rid + 1000, "a.txt"));
}

// Files that come with the hash and record they are stored under give the same check-in as files
// given by content alone; a hash the writer would not have given (SHA-1, upper case, abbreviated) is
// not trusted and the content is hashed.
TEST_F(RepositoryTest, FilesWithKnownStoredHashesGiveTheSameCheckIn) {
  const std::string first = commit({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}});
  const std::string a_hash = sha3_256_hex("alpha");
  const std::string b_hash = sha3_256_hex("beta");
  const int64_t a_rid = std::stoll(rid_of(a_hash));
  const int64_t b_rid = std::stoll(rid_of(b_hash));
  std::string upper = b_hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::vector<CommitFile> known = {
      {"a.txt", "alpha", a_hash, a_rid}, {"b.txt", "beta", upper, b_rid},
      {"c.txt", "delta", a_hash.substr(0, 40), a_rid}, {"d.txt", "epsilon", {}, 0}};
  Result<std::string> with_known = repo_->commit_files_internal(known, "msg", "alice", first, std::nullopt);
  ASSERT_TRUE(with_known) << with_known.error().display();
  const std::string plain =
      commit({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "delta"}, {"d.txt", "epsilon"}}, first);

  // The manifests differ only in their D card (the time of the check-in) and so their Z card.
  auto without_date = [&](const std::string& hash) {
    std::string text = manifest_text(hash);
    const size_t d = text.find("\nD ");
    text.erase(d, text.find('\n', d + 1) - d);
    return text.substr(0, text.rfind("Z "));
  };
  EXPECT_EQ(without_date(*with_known), without_date(plain));
  EXPECT_EQ(count_rows(db(), "blob"), 3 + 2 + 3);  // three files, two new contents, three manifests

  for (const auto& [path, content] : {std::pair{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "delta"}}) {
    Result<std::string> read = repo_->read_file_internal(*with_known, path);
    ASSERT_TRUE(read) << path;
    EXPECT_EQ(*read, content);
  }
}

// Contents are served by full and abbreviated hash alike, and stay right when more is read than
// the cache keeps.
TEST_F(RepositoryTest, FileContentsStayRightPastTheCacheBound) {
  std::vector<std::string> names;
  std::vector<std::string> contents;
  for (int i = 0; i < 24; ++i) {
    names.push_back("f" + std::to_string(i));
    contents.push_back(std::string(900 << 10, static_cast<char>('a' + i)) + std::to_string(i));
  }
  FileList files;
  for (int i = 0; i < 24; ++i) files.emplace_back(names[i], contents[i]);
  commit(files);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 24; ++i) {
      const std::string hash = sha3_256_hex(contents[i]);
      Result<StoredFile> full = repo_->file_content(hash);
      ASSERT_TRUE(full) << full.error().display();
      EXPECT_TRUE(*full->content == contents[i]) << i;
      EXPECT_EQ(std::to_string(full->rid), rid_of(hash));
      Result<StoredFile> abbreviated = repo_->file_content(hash.substr(0, 10));
      ASSERT_TRUE(abbreviated);
      EXPECT_TRUE(*abbreviated->content == contents[i]) << i;
    }
  }
  Result<StoredFile> missing = repo_->file_content(std::string(64, '0'));
  ASSERT_FALSE(missing);
}

// Artifacts written by other writers of the format: SHA-1 names, contents stored raw or as deltas
// (and deltas of deltas), and a manifest that inherits from a baseline and removes a file.
TEST_F(RepositoryTest, ReadsArtifactsOfOtherWriters) {
  const std::string v1 = "hello world\n";
  const std::string v2 = "hello brave world\n";
  const std::string v3 = "hello brave new world\n";
  const std::string d2 = "I\n6@0,6:brave 6@6,0;";     // v2 from v1
  const std::string d3 = "M\nC@0,4:new 6@C,0;";       // v3 from v2
  const std::string h1 = sha1_hex(v1), h2 = sha1_hex(v2), h3 = sha1_hex(v3);
  Result<int64_t> r1 = db().insert_raw_blob(v1, h1, static_cast<int64_t>(v1.size()));
  Result<int64_t> r2 = db().insert_raw_blob(d2, h2, static_cast<int64_t>(v2.size()));
  Result<int64_t> r3 = db().insert_raw_blob(d3, h3, static_cast<int64_t>(v3.size()));
  ASSERT_TRUE(r1 && r2 && r3);
  ASSERT_TRUE(db().insert_delta(*r2, *r1));
  ASSERT_TRUE(db().insert_delta(*r3, *r2));

  const std::string base = "C base\nD 2020-01-01T00:00:00\nF keep.txt " + h1 + "\nF old.txt " + h1 +
                           "\nF v.txt " + h2 + "\nU other\nZ 0\n";
  const std::string base_hash = sha1_hex(base);
  Result<std::string> base_stored = compress(base);
  ASSERT_TRUE(base_stored);
  ASSERT_TRUE(db().insert_raw_blob(*base_stored, base_hash, static_cast<int64_t>(base.size())));
  const std::string child = "B " + base_hash + "\nC child\nD 2020-01-02T00:00:00\nF new.txt " + h3 +
                            " x\nF old.txt\nP " + base_hash + "\nU other\nZ 0\n";
  const std::string child_hash = sha1_hex(child);
  ASSERT_TRUE(db().insert_raw_blob(child, child_hash, static_cast<int64_t>(child.size())));

  Result<std::vector<FileInfo>> files = repo_->list_files_internal(child_hash.substr(0, 12));
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].name, "keep.txt");
  EXPECT_EQ((*files)[1].name, "new.txt");
  EXPECT_EQ((*files)[1].permissions, "x");
  EXPECT_EQ((*files)[1].size, static_cast<int64_t>(v3.size()));
  EXPECT_EQ((*files)[2].name, "v.txt");

  Result<std::string> read3 = repo_->read_file_internal(child_hash, "new.txt");
  ASSERT_TRUE(read3) << read3.error().display();
  EXPECT_EQ(*read3, v3);
  Result<std::string> read2 = repo_->read_file_internal(child_hash, "v.txt");
  ASSERT_TRUE(read2);
  EXPECT_EQ(*read2, v2);
  EXPECT_FALSE(repo_->read_file_internal(child_hash, "old.txt"));

  Result<CheckIn> checkin = repo_->get_checkin_internal(child_hash);
  ASSERT_TRUE(checkin);
  EXPECT_EQ(checkin->hash.size(), 40u);
  EXPECT_EQ(checkin->parents, (std::vector<std::string>{base_hash}));

  // Our own check-in on top of a foreign one.
  const std::string ours = commit({{"keep.txt", v1}}, child_hash);
  Result<std::string> again = repo_->read_file_internal(ours, "keep.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, v1);
}

TEST_F(RepositoryTest, FileWhoseContentIsMissingIsListedWithoutSize) {
  const std::string missing = sha3_256_hex("never stored");
  const std::string text = "C c\nD 2020-01-01T00:00:00\nF ghost " + missing + "\nU u\nZ 0\n";
  const std::string hash = sha3_256_hex(text);
  ASSERT_TRUE(db().insert_raw_blob(text, hash, static_cast<int64_t>(text.size())));
  Result<std::vector<FileInfo>> files = repo_->list_files_internal(hash);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_FALSE((*files)[0].size.has_value());
}

TEST_F(RepositoryTest, ProjectQueries) {
  Result<std::string> code = repo_->project_code();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 64u);
  Result<std::optional<std::string>> name = repo_->project_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->has_value());
}

}  // namespace
}  // namespace zq
