/*
 * Runs discover_quarvel_repos on real directory trees built in a fresh temporary directory for
 * each test. The trees mix repositories with near misses, and the results are compared by
 * normalised name and by database path. Tests that expect a list go through discover_ok, while the
 * error test calls the function directly to look at the DiscoveryError.
 */
#include "discovery.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>

#include "testing/temp_dir.h"
#include "zelk_quarvel/error.h"

namespace zq::server {
namespace {

namespace fs = std::filesystem;

// A directory holding a regular file "db.quarvel"; discovery never opens it, so it may be empty.
void make_repo_dir(const fs::path& dir) {
  // Creates missing parents too, so the tests need not make the base directory first.
  fs::create_directories(dir);
  std::ofstream(dir / "db.quarvel") << "";
}

// An error is recorded as a test failure before the empty list is returned, so it cannot pass for
// a base without repositories.
std::vector<DiscoveredRepo> discover_ok(const fs::path& base) {
  auto result = discover_quarvel_repos(base);
  if (const DiscoveryError* error = std::get_if<DiscoveryError>(&result)) {
    ADD_FAILURE() << error->text();
    return {};
  }
  return std::get<std::vector<DiscoveredRepo>>(result);
}

std::vector<std::string> names_of(const std::vector<DiscoveredRepo>& repos) {
  std::vector<std::string> names;
  for (const DiscoveredRepo& repo : repos) names.push_back(repo.name);
  return names;
}

TEST(DiscoveryTest, MissingOrEmptyBaseHoldsNothing) {
  zq::testing::TempDir dir;
  EXPECT_TRUE(discover_ok(dir / "missing").empty());
  EXPECT_TRUE(discover_ok(dir.path()).empty());
}

TEST(DiscoveryTest, FindsOnlyRepositoryDirectoriesSortedByName) {
  zq::testing::TempDir dir;
  const fs::path base = dir / "base";
  make_repo_dir(base / "zeta");
  make_repo_dir(base / "Team Repo");
  make_repo_dir(base / ".hidden");
  make_repo_dir(base / "---");          // normalises to nothing
  make_repo_dir(base / "bad\xFFname");  // not UTF-8
  // Here "db.quarvel" is itself a directory, which the regular-file check turns down.
  fs::create_directories(base / "db_is_dir" / "db.quarvel");
  fs::create_directories(base / "no_db" / "webdav");
  std::ofstream(base / "plain_file") << "x";
  std::ofstream(base / "db.quarvel") << "";  // a database file right in the base is not a repository
  // Symbolic links are followed, both to the directory and to the database file.
  make_repo_dir(dir / "outside");
  // The name and path come from the link, not its target: "linked" is expected, not "outside".
  fs::create_directory_symlink(dir / "outside", base / "linked");
  fs::create_directories(base / "file_link");
  fs::create_symlink(dir / "outside" / "db.quarvel", base / "file_link" / "db.quarvel");

  const std::vector<DiscoveredRepo> repos = discover_ok(base);
  // The order follows the normalised names; by directory name "Team Repo" would come first, as
  // capitals sort before small letters.
  EXPECT_EQ(names_of(repos), (std::vector<std::string>{"file_link", "linked", "team_repo", "zeta"}));
  ASSERT_EQ(repos.size(), 4u);
  EXPECT_EQ(repos[0].db_path, base / "file_link" / "db.quarvel");
  EXPECT_EQ(repos[1].db_path, base / "linked" / "db.quarvel");
  EXPECT_EQ(repos[2].db_path, base / "Team Repo" / "db.quarvel");
  EXPECT_EQ(repos[3].db_path, base / "zeta" / "db.quarvel");
}

TEST(DiscoveryTest, NamesThatNormaliseAlikeAreBothListedSideBySide) {
  zq::testing::TempDir dir;
  make_repo_dir(dir / "a-b");
  make_repo_dir(dir / "A_B");
  make_repo_dir(dir / "a");
  make_repo_dir(dir / "b");

  const std::vector<DiscoveredRepo> repos = discover_ok(dir.path());
  EXPECT_EQ(names_of(repos), (std::vector<std::string>{"a", "a_b", "a_b", "b"}));
  ASSERT_EQ(repos.size(), 4u);
  // Compared as a set because the stable sort leaves equal names in the order the directory
  // listing gave them, which is unspecified.
  EXPECT_EQ((std::set<fs::path>{repos[1].db_path, repos[2].db_path}),
            (std::set<fs::path>{dir / "a-b" / "db.quarvel", dir / "A_B" / "db.quarvel"}));
}

TEST(DiscoveryTest, UnlistableBaseIsAnError) {
  zq::testing::TempDir dir;
  // A plain file exists, so it gets past the check for a missing base and fails only when it is
  // opened for listing, with ENOTDIR.
  std::ofstream(dir / "file") << "x";
  auto result = discover_quarvel_repos(dir / "file");
  ASSERT_TRUE(std::holds_alternative<DiscoveryError>(result));
  const DiscoveryError& error = std::get<DiscoveryError>(result);
  EXPECT_EQ(error.path, dir / "file");
  EXPECT_EQ(error.text(), "io error reading " + (dir / "file").string() + ": " + os_error_text(ENOTDIR));
}

}  // namespace
}  // namespace zq::server
