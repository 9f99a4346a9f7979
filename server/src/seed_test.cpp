/*
 * Runs the default-repository seeding on temporary directories and checks both the files it leaves
 * and the exact log text it writes. The tests either seed once and then alter the result, or
 * prepare an unusual base by hand, before the seeding under test. Because the whole log is
 * compared, an extra or missing line fails a test just as a wrong file does.
 */
#include "seed.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>

#include "testing/stderr_capture.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/error.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are; a file that cannot be opened yields an empty string,
// not an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs the seeding and returns what it logged.
std::string seed_and_log(const fs::path& base) {
  testing::StderrCapture capture;
  seed_default_quarvel_repo(base);
  return capture.text();
}

// Matches the whole text, so an extra key or another key order fails. The time varies by run,
// hence a pattern: it allows 0, 3, 6 or 9 fraction digits, but the offset must be +00:00.
void expect_default_metadata(const fs::path& path) {
  const std::string text = read_all(path);
  EXPECT_TRUE(std::regex_match(text, std::regex("name = \"core\"\n"
                                                "description = \"Default core repository\"\n"
                                                "created_at = \"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}"
                                                "(\\.(\\d{3}|\\d{6}|\\d{9}))?\\+00:00\"\n"
                                                "default_branch = \"trunk\"\n")))
      << text;
}

TEST(SeedTest, FirstStartCreatesRepositoryWithReadme) {
  zq::testing::TempDir base;
  const fs::path core = base / "core";
  // Only two lines are expected, since creating webdav logs nothing when it succeeds.
  EXPECT_EQ(seed_and_log(base.path()),
            "[Server] Seeded default quarvel repo at " + (core / "db.quarvel").string() + "\n" +
                "[Server] Wrote default repo metadata at " + (core / "repo.toml").string() + "\n");

  EXPECT_TRUE(fs::is_directory(core / "webdav"));
  EXPECT_TRUE(fs::is_empty(core / "webdav"));
  expect_default_metadata(core / "repo.toml");

  Result<std::shared_ptr<Repository>> repo = Repository::open(core / "db.quarvel");
  // ASSERT rather than EXPECT: the value is dereferenced below and exists only on success.
  ASSERT_TRUE(repo) << repo.error().display();
  Result<CheckIn> tip = (*repo)->branch_tip_internal("trunk");
  ASSERT_TRUE(tip) << tip.error().display();
  EXPECT_TRUE(tip->parents.empty());
  EXPECT_EQ(tip->author, "zelk_quarvel");
  EXPECT_EQ(tip->message, "seed: initial README for default core repository");
  Result<std::vector<FileInfo>> files = (*repo)->list_files_internal(tip->hash);
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "README.md");
  Result<std::string> readme = (*repo)->read_file_internal(tip->hash, "README.md");
  ASSERT_TRUE(readme) << readme.error().display();
  EXPECT_EQ(*readme,
            "# core\n"
            "\n"
            "Default ZelkQuarvel repository, seeded automatically on first start.\n");
  // 7 bytes for the heading line, 1 for the blank one and 69 for the sentence, newlines included.
  EXPECT_EQ(readme->size(), 77u);
}

TEST(SeedTest, SecondStartChangesAndLogsNothing) {
  zq::testing::TempDir base;
  seed_and_log(base.path());
  const std::string metadata = read_all(base / "core" / "repo.toml");
  EXPECT_EQ(seed_and_log(base.path()), "");
  EXPECT_EQ(read_all(base / "core" / "repo.toml"), metadata);
}

TEST(SeedTest, RewritesOnlyDeletedMetadata) {
  zq::testing::TempDir base;
  seed_and_log(base.path());
  const fs::path toml = base / "core" / "repo.toml";
  fs::remove(toml);
  EXPECT_EQ(seed_and_log(base.path()), "[Server] Wrote default repo metadata at " + toml.string() + "\n");
  expect_default_metadata(toml);
}

TEST(SeedTest, RecreatesDeletedWebdavSilentlyAndKeepsMetadata) {
  zq::testing::TempDir base;
  seed_and_log(base.path());
  fs::remove_all(base / "core" / "webdav");
  // The temporary stream closes at the end of this statement, so the text is written out before
  // seeding looks at the file.
  std::ofstream(base / "core" / "repo.toml") << "edited by hand\n";

  EXPECT_EQ(seed_and_log(base.path()), "");
  EXPECT_TRUE(fs::is_directory(base / "core" / "webdav"));
  EXPECT_EQ(read_all(base / "core" / "repo.toml"), "edited by hand\n");
}

// Seeding asks only whether the path's status can be read, so a file with unusable content counts
// as present and the later steps still run.
TEST(SeedTest, LeavesAnExistingDatabaseFileAlone) {
  zq::testing::TempDir base;
  fs::create_directories(base / "core");
  std::ofstream(base / "core" / "db.quarvel") << "not a database";

  EXPECT_EQ(seed_and_log(base.path()),
            "[Server] Wrote default repo metadata at " + (base / "core" / "repo.toml").string() + "\n");
  EXPECT_EQ(read_all(base / "core" / "db.quarvel"), "not a database");
  EXPECT_TRUE(fs::is_directory(base / "core" / "webdav"));
}

// A regular file where the directory belongs stops seeding at its first step, so no later line is
// logged.
TEST(SeedTest, CoreAsRegularFileLogsOnlyTheFailure) {
  zq::testing::TempDir base;
  std::ofstream(base / "core") << "x";
  EXPECT_EQ(seed_and_log(base.path()), "[Server] Failed to create default repo directory " +
                                           (base / "core").string() + ": " + os_error_text(ENOTDIR) + "\n");
  EXPECT_EQ(read_all(base / "core"), "x");
}

}  // namespace
}  // namespace zq::server
