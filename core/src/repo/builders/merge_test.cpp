/*
 * Checks the merge through its public builder calls against real repository databases, each made
 * in a temporary directory. One table pairs base, source and target contents with the status and
 * content expected. A scenario builder turns that table into two diverged branches, which the
 * tests then preview or merge under different conflict policies. Other tests cover argument
 * errors, branches without shared history and the choice of base in a criss-cross graph. Both the
 * returned report and the repository are checked, so an unwanted write shows up as a moved tip or
 * an extra event.
 */
#include "zelk_quarvel/repo/builders/merge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>

#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/builders/branches.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {
namespace {

using Files = std::map<std::string, std::string>;
using std::nullopt;
using Content = std::optional<std::string>;

// A failed init is recorded as a test failure and gives a null pointer.
std::shared_ptr<Repository> new_repository(const std::filesystem::path& path) {
  Result<std::shared_ptr<Repository>> created = Repository::init(path);
  EXPECT_TRUE(created) << created.error().display();
  return created ? *created : nullptr;
}

// The check-in holds just `files`: a path of the parent that is not passed counts as deleted,
// which the decision table relies on for its absent sides. An empty `parent` names no parent at
// all, which is also how a second, unrelated root comes about.
std::string commit_files(const Repository& repo, const Files& files, std::string_view branch,
                         const std::string& parent = {}) {
  CommitBuilder commit = repo.commit().message("edit").author("alice").branch(branch);
  if (!parent.empty()) commit.parent(parent);
  for (const auto& [path, content] : files) commit.file(path, content);
  Result<std::string> hash = commit.execute();
  EXPECT_TRUE(hash) << hash.error().display();
  return hash ? *hash : std::string();
}

// Reads the check-in back through the repository, listing first and then each file. As the result
// is a map, comparing it with an expected set also catches paths that should not be there.
Files files_of(const Repository& repo, const std::string& checkin) {
  Files files;
  Result<std::vector<FileInfo>> listed = repo.list_files_internal(checkin);
  EXPECT_TRUE(listed) << listed.error().display();
  if (!listed) return files;
  for (const FileInfo& file : *listed) files[file.name] = *repo.read_file_internal(checkin, file.name);
  return files;
}

// A failed lookup returns the error text in place of the hash, so the comparison in the caller
// fails and prints the reason.
std::string tip_of(const Repository& repo, std::string_view branch) {
  Result<CheckIn> tip = repo.branch_tip_internal(branch);
  return tip ? tip->hash : tip.error().display();
}

// Keeps the order of the report, so comparing with a literal list checks the sorting by path along
// with the statuses.
std::vector<std::pair<std::string, std::string>> statuses_of(const MergeReport& report) {
  std::vector<std::pair<std::string, std::string>> statuses;
  for (const FileResolution& file : report.files) {
    statuses.emplace_back(file.path, std::string(merge_status_text(file.status)));
  }
  return statuses;
}

// One path of the decision table: its contents in the base, the source ("from", ours) and the target
// ("into", theirs), what the plan decides and the content it plans.
struct DecisionRow {
  std::string path;
  // nullopt means the path does not exist on that side; an empty string is an existing, empty
  // file. r05 depends on the difference: its source is present but empty.
  Content base, source, target;
  // The text merge_status_text gives; the policy test also reads its "_conflict" suffix to tell
  // which rows a policy may change.
  std::string status;
  // What the Markers policy writes; nullopt when the merged check-in lacks the path.
  Content planned;
};

// The byte 0xff never occurs in valid UTF-8, so these contents skip the line merge. One such side
// is enough: in r04 only the source is not text, in r15 only the base.
const std::string not_text_1 = "\xff\xfe one";
const std::string not_text_2 = "\xff\xfe two";

const std::vector<DecisionRow>& decision_table() {
  static const std::vector<DecisionRow> rows = {
      {"r01", nullopt, nullopt, "t", "took_theirs", "t"},
      {"r02", nullopt, "s", nullopt, "clean", "s"},
      {"r03", nullopt, "same", "same", "clean", "same"},
      {"r04", nullopt, not_text_1, "t\n", "add_add_conflict", not_text_1},
      {"r05", nullopt, "", "x\n", "auto_merged", "x\n"},
      {"r06", nullopt, "s\n", "t\n", "add_add_conflict",
       "<<<<<<< ours\ns\n||||||| original\n=======\nt\n>>>>>>> theirs\n"},
      {"r07", "b", nullopt, nullopt, "clean", nullopt},
      {"r08", "b", nullopt, "b", "clean", nullopt},
      {"r09", "b", nullopt, "t", "delete_modify_conflict", "t"},
      {"r10", "b", "b", nullopt, "took_theirs", nullopt},
      {"r11", "b", "s", nullopt, "delete_modify_conflict", "s"},
      {"r12", "b", "x", "x", "clean", "x"},
      {"r13", "b", "b", "t", "took_theirs", "t"},
      {"r14", "b", "s", "b", "took_ours", "s"},
      {"r15", not_text_2, "s\n", "t\n", "binary_conflict", "s\n"},
      {"r16", "1\n2\n3\n4\n5\n", "X\n2\n3\n4\n5\n", "1\n2\n3\n4\nY\n", "auto_merged", "X\n2\n3\n4\nY\n"},
      {"r17", "a\nb\nc\n", "a\nS\nc\n", "a\nT\nc\n", "text_conflict",
       "a\n<<<<<<< ours\nS\n||||||| original\nb\n=======\nT\n>>>>>>> theirs\nc\n"},
  };
  return rows;
}

// A repository in which branch "src" (from trunk) and trunk changed the base's files as the decision
// table says.
struct Scenario {
  std::shared_ptr<Repository> repo;
  // Full hashes: the first trunk check-in, then the latest check-in on "src" and on trunk.
  std::string base, source_tip, target_tip;
};

// Builds the history base -> branch check-in -> source on "src", and base -> target on trunk. The
// two tips share only the base check-in, so it is the one possible merge base.
Scenario decision_scenario(const std::filesystem::path& path) {
  Scenario s;
  s.repo = new_repository(path);
  Files base, source, target;
  for (const DecisionRow& row : decision_table()) {
    // An absent side is left out of that check-in, which is how the table's deletions and
    // one-sided additions arise.
    if (row.base) base[row.path] = *row.base;
    if (row.source) source[row.path] = *row.source;
    if (row.target) target[row.path] = *row.target;
  }
  s.base = commit_files(*s.repo, base, "trunk");
  Result<std::string> created = s.repo->branches().create("src").from_branch("trunk").author("bob").execute();
  EXPECT_TRUE(created);
  // Creating a branch writes a check-in of its own, so the source contents go on top of that one
  // and not directly on the base.
  s.source_tip = commit_files(*s.repo, source, "src", created ? *created : "");
  // The parent is the base again, which makes trunk diverge from "src".
  s.target_tip = commit_files(*s.repo, target, "trunk", s.base);
  return s;
}

class MergeTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(MergeTest, DecisionTable) {
  Scenario s = decision_scenario(dir_ / "db.quarvel");
  Result<MergeReport> report = s.repo->merge().from("src").into("trunk").preview();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->source_tip, s.source_tip);
  EXPECT_EQ(report->target_tip, s.target_tip);
  EXPECT_EQ(report->base, s.base);
  EXPECT_EQ(report->commit, nullopt);
  EXPECT_TRUE(report->has_conflicts());
  // Paths that end up deleted, such as r07, are still reported, so the sizes match. A mismatch has
  // to stop the test here, since the loop indexes both lists together.
  ASSERT_EQ(report->files.size(), decision_table().size());
  for (std::size_t i = 0; i < report->files.size(); ++i) {
    const DecisionRow& row = decision_table()[i];
    SCOPED_TRACE(row.path);
    EXPECT_EQ(report->files[i].path, row.path);
    EXPECT_EQ(merge_status_text(report->files[i].status), row.status);
  }
  EXPECT_EQ(tip_of(*s.repo, "trunk"), s.target_tip) << "a preview writes nothing";
}

// Every policy against the same plan: which content each path of the table ends up with.
TEST_F(MergeTest, PoliciesSettleConflictsAsTheySay) {
  // Fail is not in the list because it writes no check-in to compare; it has its own test below.
  for (MergePolicy policy : {MergePolicy::Markers, MergePolicy::Ours, MergePolicy::Theirs}) {
    const std::string name(merge_policy_text(policy));
    SCOPED_TRACE(name);
    // A merge moves the trunk tip, so each policy starts from its own database.
    Scenario s = decision_scenario(dir_ / (name + ".quarvel"));
    Result<MergeReport> report =
        s.repo->merge().from("src").into("trunk").author("carol").policy(policy).execute();
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_TRUE(report->commit);
    EXPECT_EQ(report->base, s.base);
    EXPECT_TRUE(report->has_conflicts()) << "the report describes the plan";

    Files expected;
    for (const DecisionRow& row : decision_table()) {
      // Policies touch conflicts only: r13 took the target's "t" and keeps it under Ours as well.
      // Choosing a side can also choose its deletion: r09 has no source, so Ours drops the path
      // while Theirs writes "t".
      Content taken = row.planned;
      if (row.status.ends_with("_conflict")) {
        if (policy == MergePolicy::Ours) taken = row.source;
        if (policy == MergePolicy::Theirs) taken = row.target;
      }
      if (taken) expected[row.path] = *taken;
    }
    EXPECT_EQ(files_of(*s.repo, *report->commit), expected);

    // One check-in on the target branch whose only parent is the target tip.
    EXPECT_EQ(tip_of(*s.repo, "trunk"), *report->commit);
    Result<CheckIn> merged = s.repo->get_checkin_internal(*report->commit);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->parents, std::vector<std::string>{s.target_tip});
    EXPECT_EQ(merged->message, "Merge src into trunk");
    EXPECT_EQ(merged->author, "carol");
    // The source branch must not move; the merge adds to the target branch alone.
    EXPECT_EQ(tip_of(*s.repo, "src"), s.source_tip);
  }
}

// No policy is set, so this also pins Fail as the default. r01 to r03 settle without conflict,
// which makes r04 the first path in order to stop the merge, before any check-in is written.
TEST_F(MergeTest, FailPolicyNamesTheFirstConflictAndWritesNothing) {
  Scenario s = decision_scenario(dir_ / "db.quarvel");
  // Counting events over the whole repository would also reveal a check-in written to some other
  // branch.
  const int checkins = testing::count_rows(s.repo->db(), "event");
  Result<MergeReport> report = s.repo->merge().from("src").into("trunk").author("carol").execute();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().display(), "Invalid artifact format: merge has unresolved conflict in r04");
  EXPECT_EQ(testing::count_rows(s.repo->db(), "event"), checkins);
  EXPECT_EQ(tip_of(*s.repo, "trunk"), s.target_tip);
}

TEST_F(MergeTest, ArgumentsAreCheckedBeforeAnythingIsRead) {
  std::shared_ptr<Repository> repo = new_repository(dir_ / "db.quarvel");
  const std::string t1 = commit_files(*repo, {{"a", "1"}}, "trunk");
  ASSERT_TRUE(repo->branches().create("dev").from_branch("trunk").author("bob").execute());
  struct Row {
    const char* name;
    MergeBuilder builder;
    bool execute;
    std::string error;
  };
  // The rows fix the order of the checks: missing branch names first, then the author in execute,
  // then equal branches. That is why merging "dev" into itself without an author complains about
  // the author. The unknown branch passes the argument checks and fails in the tip lookup.
  Row rows[] = {
      {"preview without from", repo->merge().into("trunk"), false,
       "Invalid artifact format: merge: from branch required"},
      {"preview without into", repo->merge().from("dev"), false,
       "Invalid artifact format: merge: into branch required"},
      {"preview of a branch into itself", repo->merge().from("dev").into("dev"), false,
       "Invalid artifact format: merge: source and target branches must differ"},
      {"preview of an unknown branch", repo->merge().from("nosuch").into("trunk"), false,
       "Database error: Query returned no rows"},
      {"execute without from", repo->merge().into("trunk"), true,
       "Invalid artifact format: merge: from branch required"},
      {"execute without author", repo->merge().from("dev").into("trunk"), true,
       "Invalid artifact format: merge: author required"},
      {"execute into itself without author", repo->merge().from("dev").into("dev"), true,
       "Invalid artifact format: merge: author required"},
      {"execute into itself", repo->merge().from("dev").into("dev").author("a"), true,
       "Invalid artifact format: merge: source and target branches must differ"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<MergeReport> report = row.execute ? row.builder.execute() : row.builder.preview();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(), row.error);
  }
  EXPECT_EQ(tip_of(*repo, "trunk"), t1);
  // A preview needs no author.
  EXPECT_TRUE(repo->merge().from("dev").into("trunk").preview());
}

// "dev" has nothing but its opening check-in, so the base is the trunk tip itself and both sides
// agree on every file. execute has no shortcut for this case and commits anyway.
TEST_F(MergeTest, MergeWithoutChangesStillWritesACheckIn) {
  std::shared_ptr<Repository> repo = new_repository(dir_ / "db.quarvel");
  const std::string t1 = commit_files(*repo, {{"a", "1"}, {"b/c", "2"}}, "trunk");
  ASSERT_TRUE(repo->branches().create("dev").from_branch("trunk").author("bob").execute());
  Result<MergeReport> report =
      repo->merge().from("dev").into("trunk").author("carol").message("sync up").execute();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->base, t1);
  EXPECT_FALSE(report->has_conflicts());
  EXPECT_EQ(statuses_of(*report),
            (std::vector<std::pair<std::string, std::string>>{{"a", "clean"}, {"b/c", "clean"}}));
  ASSERT_TRUE(report->commit);
  EXPECT_EQ(files_of(*repo, *report->commit), files_of(*repo, t1));
  Result<CheckIn> merged = repo->get_checkin_internal(*report->commit);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->message, "sync up");
  // The source tip is not recorded as a parent, even in the merge's own check-in.
  EXPECT_EQ(merged->parents, std::vector<std::string>{t1});
}

TEST_F(MergeTest, BranchesWithoutCommonAncestorMergeAsAdditions) {
  std::shared_ptr<Repository> repo = new_repository(dir_ / "db.quarvel");
  // Neither commit names a parent, so the branches have separate roots. Without a base no path can
  // count as deleted: one found only on trunk is kept, and "shared" conflicts because both sides
  // add different text.
  commit_files(*repo, {{"only_trunk", "t"}, {"shared", "a\n"}, {"same", "="}}, "trunk");
  commit_files(*repo, {{"only_other", "o"}, {"shared", "b\n"}, {"same", "="}}, "other");
  Result<MergeReport> report = repo->merge().from("other").into("trunk").preview();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->base, nullopt);
  EXPECT_EQ(statuses_of(*report), (std::vector<std::pair<std::string, std::string>>{
                                      {"only_other", "clean"},
                                      {"only_trunk", "took_theirs"},
                                      {"same", "clean"},
                                      {"shared", "add_add_conflict"},
                                  }));
}

// Stores a check-in manifest with two parents on `branch`, as a synchronised repository may hold one.
std::string store_two_parent_checkin(const Repository& repo, std::string_view branch, const std::string& p1,
                                     const std::string& p2, std::string_view content) {
  // Writes the rows directly: the file blob, the manifest blob, the timeline event and the branch
  // tag that lets the tip lookup find the check-in. The parents are given only in the P card,
  // which is enough because the ancestor walk reads them from the manifest.
  const Database& db = repo.db();
  const std::string file_hash = sha3_256_hex(content);
  EXPECT_TRUE(db.insert_blob(*compress(content), file_hash, static_cast<std::int64_t>(content.size())));
  std::string text = "C two\\sparents\nD 2026-01-01T00:00:00.000\nF f " + file_hash + "\nP " + p1 + " " + p2 +
                     "\nU tester\n";
  // The Z card is the MD5 of all the text before it; the right side is computed before the append,
  // so it does not include itself. Any change to the cards must come above this line.
  text += "Z " + md5_hex(text) + "\n";
  const std::string hash = sha3_256_hex(text);
  Result<std::int64_t> rid = db.insert_blob(*compress(text), hash, static_cast<std::int64_t>(text.size()));
  EXPECT_TRUE(rid);
  // Event times are Julian days, and 2440587.5 is 1970-01-01 00:00 UTC. 1'800'000'000 seconds are
  // about 20833.33 days, giving 2461420.83.
  const double time = 2440587.5 + 1'800'000'000 / 86400.0;
  EXPECT_TRUE(db.insert_event("ci", *rid, time, "tester", "two parents"));
  Result<std::int64_t> tag = db.get_or_create_tag("sym-" + std::string(branch));
  EXPECT_TRUE(tag);
  EXPECT_TRUE(db.insert_tagxref(*tag, 2, *rid, std::nullopt, time));
  return hash;
}

// R is the root; X and Y are its children on branches a and b; S and T each have both X and Y as
// parents (a criss-cross). X and Y are the lowest common ancestors of S and T; R is common but lies
// below them.
TEST_F(MergeTest, BaseIsTheNewestLowestCommonAncestor) {
  std::shared_ptr<Repository> repo = new_repository(dir_ / "db.quarvel");
  const std::string r = commit_files(*repo, {{"f", "r"}}, "trunk");
  const std::string x = commit_files(*repo, {{"f", "x"}}, "a", r);
  const std::string y = commit_files(*repo, {{"f", "y"}}, "b", r);
  // The swapped parents and different contents give the two manifests different hashes, and show
  // that the order of parents does not decide the base.
  store_two_parent_checkin(*repo, "s", x, y, "s");
  store_two_parent_checkin(*repo, "t", y, x, "t");

  // Changes the event time alone; the manifest and so the hash stay as they are, which works
  // because the base is chosen by event time.
  auto set_time = [&](const std::string& checkin, std::int64_t seconds) {
    char julian_day[64];
    // Ten decimals of a day keep the value well below a second of error. Reading it back cuts to
    // whole seconds, so a time may come out one second low; the rows differ by at least 1000
    // seconds or use identical values.
    std::snprintf(julian_day, sizeof julian_day, "%.10f", 2440587.5 + static_cast<double>(seconds) / 86400.0);
    (void)testing::query(repo->db(), std::string("UPDATE event SET mtime = ") + julian_day +
                                         " WHERE objid = (SELECT rid FROM blob WHERE uuid = '" + checkin +
                                         "')");
  };
  struct Row {
    const char* name;
    std::int64_t r_time, x_time, y_time;
    std::string base;
  };
  const Row rows[] = {
      // R is the newest common ancestor but not a lowest one.
      {"newest lowest is Y, root newer still", 1'700'009'000, 1'700'001'000, 1'700'002'000, y},
      {"newest lowest is X", 1'700'000'000, 1'700'002'000, 1'700'001'000, x},
      {"equal times: greater hash", 1'700'000'000, 1'700'001'000, 1'700'001'000, std::max(x, y)},
  };
  // One repository serves all rows: a preview writes nothing, and each row sets all three times,
  // so nothing carries over from the row before.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_time(r, row.r_time);
    set_time(x, row.x_time);
    set_time(y, row.y_time);
    Result<MergeReport> report = repo->merge().from("s").into("t").preview();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->base, row.base);
    // f: base x or y, source "s", target "t": all three differ.
    EXPECT_EQ(statuses_of(*report),
              (std::vector<std::pair<std::string, std::string>>{{"f", "text_conflict"}}));
  }
}

// Needs no repository, as these functions only map between enum values and texts.
TEST(MergeNamesTest, StatusAndPolicyTexts) {
  const std::pair<MergeStatus, const char*> statuses[] = {
      {MergeStatus::Clean, "clean"},
      {MergeStatus::TookTheirs, "took_theirs"},
      {MergeStatus::TookOurs, "took_ours"},
      {MergeStatus::AutoMerged, "auto_merged"},
      {MergeStatus::DeleteModifyConflict, "delete_modify_conflict"},
      {MergeStatus::TextConflict, "text_conflict"},
      {MergeStatus::BinaryConflict, "binary_conflict"},
      {MergeStatus::AddAddConflict, "add_add_conflict"},
  };
  for (const auto& [status, text] : statuses) {
    SCOPED_TRACE(text);
    EXPECT_EQ(merge_status_text(status), text);
    // is_conflict goes by the position of the enum value, the text by a table in the same order.
    // Comparing it with the name's suffix catches a status inserted or moved on the wrong side of
    // that boundary.
    EXPECT_EQ(is_conflict(status), std::string_view(text).ends_with("_conflict"));
  }
  // Only the exact lower-case names parse; "Fail", an unknown word and the empty text give nullopt
  // and do not fall back to a default policy.
  const std::pair<const char*, std::optional<MergePolicy>> policies[] = {
      {"fail", MergePolicy::Fail},
      {"ours", MergePolicy::Ours},
      {"theirs", MergePolicy::Theirs},
      {"markers", MergePolicy::Markers},
      {"manual", nullopt},
      {"Fail", nullopt},
      {"", nullopt},
  };
  for (const auto& [text, policy] : policies) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_merge_policy(text), policy);
  }
}

}  // namespace
}  // namespace zq
