/*
 * Exercises the fair lock, the repository registry, the WebDAV path helpers and discovery against
 * real databases in temporary directories. The lock tests drive FairRwLock directly and use its
 * waiting() count to know when a thread has queued. The registry tests share a fixture that
 * creates one database but registers nothing, so a test starts from an empty registry and may
 * enter the same database under several names. Registry messages go to stderr and are compared as
 * exact text, so a capture is opened just before the call whose output matters, after any set-up
 * that logs.
 */
#include "state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "state_internal.h"
#include "testing/stderr_capture.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server {
namespace {

namespace fs = std::filesystem;

// Creates a repository database at `path` (parents included) and closes it again.
void make_repo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  Result<std::shared_ptr<Repository>> repo = Repository::init(path);
  // ASSERT_TRUE returns from make_repo only: on failure the calling test runs on with the failure
  // recorded.
  ASSERT_TRUE(repo) << repo.error().display();
}

// Spins (without sleeping) until `done` holds or a generous deadline passes.
template <class Predicate>
bool wait_until(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    // The condition is tested before the clock, so one that already holds succeeds at once; a
    // timeout returns false and leaves the caller to report it.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The line the registry logs on success. It shows the canonical path, so `db` must exist
// (fs::canonical throws otherwise) and may be given through symlinks.
std::string registered_line(const std::string& name, const fs::path& db) {
  return "[ServerState] Registered repository '" + name + "' at " + fs::canonical(db).string() + "\n";
}

// Single-threaded on purpose: only the try_ forms are used while the lock is held, because a
// blocking call would deadlock the test. Two readers hold the lock at first, so the writer must
// fail with two and again with one left.
TEST(FairRwLockTest, ReadersShareAndExcludeWriters) {
  FairRwLock lock;
  lock.lock_shared();
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
}

// A lock that lets new readers in while a writer waits would let the second reader overtake the
// writer here (and, under steady read traffic, starve it).
TEST(FairRwLockTest, WaitingWriterGoesBeforeLaterReaders) {
  FairRwLock lock;
  std::mutex order_mutex;
  std::vector<std::string> order;
  const auto record = [&](const char* who) {
    // A mutex separate from the lock under test, so the vector stays intact even if that lock let
    // both threads in together.
    std::lock_guard guard(order_mutex);
    order.push_back(who);
  };

  lock.lock_shared();
  std::thread writer([&] {
    lock.lock();
    record("writer");
    lock.unlock();
  });
  // Wait until the writer has really queued; starting the reader thread earlier would leave the
  // arrival order to the scheduler.
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; }));
  // Only a reader holds the lock here, so this attempt is refused solely because a writer is
  // waiting.
  EXPECT_FALSE(lock.try_lock_shared());

  std::thread reader([&] {
    lock.lock_shared();
    record("reader");
    lock.unlock_shared();
  });
  // Both threads must be queued before the release, or the order would prove nothing about
  // overtaking.
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 2; }));

  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
  EXPECT_EQ(lock.waiting(), 0u);
}

// Members are destroyed in reverse order, so the registry drops its reference before the temporary
// directory object goes.
class ServerStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_ / "one" / "db.quarvel";
    make_repo(db_);
    state_ = ServerState::create(ServerConfig{dir_.path()});
  }

  zq::testing::TempDir dir_;
  fs::path db_;
  std::shared_ptr<ServerState> state_;
};

TEST_F(ServerStateTest, FullRegistryEvictsLeastRecentlyUsed) {
  // Entries are keyed by name, so one database under r0 to r31 is enough to fill all 32 places.
  for (size_t i = 0; i < ServerState::max_repos; ++i) {
    ASSERT_TRUE(state_->register_repo("r" + std::to_string(i), db_, true));
  }
  // r0 is the oldest registration, but using it makes r1 the least recently used.
  ASSERT_TRUE(state_->get_repo("r0"));

  testing::StderrCapture capture;
  ASSERT_TRUE(state_->register_repo("r32", db_, true));
  EXPECT_EQ(capture.text(), "[ServerState] Evicted repository: r1\n" + registered_line("r32", db_));

  const std::vector<std::string> names = state_->list_repo_names();
  EXPECT_EQ(names.size(), ServerState::max_repos);
  EXPECT_EQ(std::count(names.begin(), names.end(), "r1"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "r0"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "r32"), 1);
  Result<std::shared_ptr<Repository>> gone = state_->get_repo("r1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "Invalid artifact format: Repository 'r1' not found");
}

TEST_F(ServerStateTest, ReRegisteringInFullRegistryEvictsNothing) {
  for (size_t i = 0; i < ServerState::max_repos; ++i) {
    ASSERT_TRUE(state_->register_repo("r" + std::to_string(i), db_, true));
  }
  testing::StderrCapture capture;
  // r0 is already present, so its entry is replaced and the count stays at 32. Registering it
  // read-only this time shows below that the new entry took effect.
  ASSERT_TRUE(state_->register_repo("r0", db_, false));
  EXPECT_EQ(capture.text(), registered_line("r0", db_));
  EXPECT_EQ(state_->list_repos().size(), ServerState::max_repos);
  EXPECT_FALSE(state_->is_repo_read_write("r0"));
}

TEST_F(ServerStateTest, RejectedRegistrationsLeaveRegistryUnchanged) {
  ASSERT_TRUE(state_->register_repo("kept", db_, true));
  std::ofstream(dir_ / "not_a_db") << "plain text, not a database";
  // The byte 0xFF never occurs in UTF-8. The file has to exist, since canonicalising a missing
  // path would fail first with the other message.
  std::ofstream(dir_ / "bad\xFFname.quarvel") << "";

  // Opening the same file directly supplies the expected text for the last row, which checks that
  // register_repo passes an open failure on unchanged.
  Result<std::shared_ptr<Repository>> direct_open = Repository::open(dir_ / "not_a_db");
  ASSERT_FALSE(direct_open);

  struct Row {
    const char* label;
    fs::path path;
    bool read_write;
    std::string display;
  };
  const Row rows[] = {
      {"missing file", dir_ / "missing.quarvel", true,
       "Invalid artifact format: Invalid repository path: " + os_error_text(ENOENT)},
      {"path through a file", dir_ / "not_a_db" / "db.quarvel", true,
       "Invalid artifact format: Invalid repository path: " + os_error_text(ENOTDIR)},
      {"path not UTF-8", dir_ / "bad\xFFname.quarvel", true,
       "Invalid artifact format: Invalid repository path encoding"},
      {"open fails", dir_ / "not_a_db", false, direct_open.error().display()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    testing::StderrCapture capture;
    Status status = state_->register_repo("new", row.path, row.read_write);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().display(), row.display);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(state_->list_repo_names(), std::vector<std::string>{"kept"});
  }
}

TEST_F(ServerStateTest, ListsCanonicalPathAndFreshAccess) {
  fs::create_directories(dir_ / "sub");
  fs::create_symlink(dir_ / "one", dir_ / "link");
  // The system resolves `sub/..` and then the symlink, so this path ends at one/db.quarvel, the
  // same file as db_. `sub` must exist for that to work.
  ASSERT_TRUE(state_->register_repo("rw", dir_ / "sub" / ".." / "link" / "db.quarvel", true));
  ASSERT_TRUE(state_->register_repo("ro", db_, false));

  std::vector<RepositoryInfo> infos = state_->list_repos();
  // The listing has no particular order; sorting by name puts "ro" at index 0 and "rw" at index 1.
  std::sort(infos.begin(), infos.end(),
            [](const RepositoryInfo& a, const RepositoryInfo& b) { return a.name < b.name; });
  ASSERT_EQ(infos.size(), 2u);
  const std::string canonical = fs::canonical(db_).string();
  EXPECT_EQ(infos[0].name, "ro");
  EXPECT_EQ(infos[0].path, canonical);
  // Zero just after registration: the field cannot be a clock reading.
  EXPECT_EQ(infos[0].last_accessed_secs, 0u);
  EXPECT_FALSE(infos[0].read_write);
  EXPECT_EQ(infos[1].name, "rw");
  EXPECT_EQ(infos[1].path, canonical);
  EXPECT_EQ(infos[1].last_accessed_secs, 0u);
  EXPECT_TRUE(infos[1].read_write);

  Result<std::shared_ptr<Repository>> ro = state_->get_repo("ro");
  ASSERT_TRUE(ro);
  // The flag given at registration reaches the handle itself, not just the listing.
  EXPECT_TRUE((*ro)->read_only());
}

TEST_F(ServerStateTest, ReadWriteFlagNeedsANameAndAnEntry) {
  ASSERT_TRUE(state_->register_repo("rw", db_, true));
  ASSERT_TRUE(state_->register_repo("ro", db_, false));
  struct Row {
    std::optional<std::string> name;
    bool expected;
  };
  // The row without a name expects false although entries exist, unlike get_repo, which would pick
  // one of them.
  const Row rows[] = {{"rw", true}, {"ro", false}, {"other", false}, {std::nullopt, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.value_or("(no name)"));
    EXPECT_EQ(state_->is_repo_read_write(row.name), row.expected);
  }
}

TEST_F(ServerStateTest, GetWithoutName) {
  Result<std::shared_ptr<Repository>> empty = state_->get_repo(std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "Invalid artifact format: No repository specified and no default repository configured");

  ASSERT_TRUE(state_->register_repo("only", db_, true));
  Result<std::shared_ptr<Repository>> by_name = state_->get_repo("only");
  Result<std::shared_ptr<Repository>> unnamed = state_->get_repo(std::nullopt);
  ASSERT_TRUE(by_name);
  ASSERT_TRUE(unnamed);
  // With a single entry the arbitrary choice is determined. Equal pointers show that both calls
  // share one open Repository instead of opening the database again.
  EXPECT_EQ(by_name->get(), unnamed->get());
}

TEST_F(ServerStateTest, UnregisterAndReplaceKeepHandedOutHandlesUsable) {
  const fs::path other = dir_ / "two" / "db.quarvel";
  make_repo(other);
  ASSERT_TRUE(state_->register_repo("a", db_, true));
  Result<std::shared_ptr<Repository>> first = state_->get_repo("a");
  ASSERT_TRUE(first);
  // Read while the entry is still registered, as the value to compare with after it has been
  // replaced and removed.
  Result<std::string> first_code = (*first)->project_code();
  ASSERT_TRUE(first_code);

  ASSERT_TRUE(state_->register_repo("a", other, true));
  std::vector<RepositoryInfo> infos = state_->list_repos();
  // Still one entry: the second registration of "a" took the place of the first, and the path now
  // points to the other database.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].path, fs::canonical(other).string());

  {
    testing::StderrCapture capture;
    ASSERT_TRUE(state_->unregister_repo("a"));
    EXPECT_EQ(capture.text(), "[ServerState] Unregistered repository: a\n");
  }
  Status again = state_->unregister_repo("a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Invalid artifact format: Repository 'a' not found");
  EXPECT_FALSE(state_->get_repo("a"));

  // The handle taken before the entry was replaced and removed still reads its database.
  Result<std::string> code = (*first)->project_code();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, *first_code);
}

TEST(ServerStateWebdavTest, PathComesFromBaseAndName) {
  struct Row {
    std::optional<fs::path> base;
    std::string name;
    fs::path expected;
  };
  const Row rows[] = {
      {fs::path("/srv/base"), "core", "/srv/base/core/webdav"},
      {fs::path("rel/base"), "x", "rel/base/x/webdav"},
      {std::nullopt, "core", "core/webdav"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected.string());
    std::shared_ptr<ServerState> state = ServerState::create(ServerConfig{row.base});
    // Comparing fs::path objects goes component by component; the exact text is checked in the
    // next test.
    EXPECT_EQ(state->get_repo_webdav_path(row.name), row.expected);
  }
}

TEST(ServerStateWebdavTest, WebdavDirIsTheTextOfTheJoinedPath) {
  // Bases and names where joining by plain concatenation would go wrong. A base ending in a slash
  // gets no second one, "a//b//" keeps its inner doubles, and an absolute name replaces the base:
  // "/srv/base" with "/abs" gives "/abs/webdav".
  const std::optional<fs::path> bases[] = {std::nullopt,       fs::path("/srv/base"), fs::path("/srv/base/"),
                                           fs::path("/"),      fs::path(""),          fs::path("rel"),
                                           fs::path("a//b//"), fs::path("/x/.")};
  for (const std::optional<fs::path>& base : bases) {
    std::shared_ptr<ServerState> state = ServerState::create(ServerConfig{base});
    for (const std::string name : {"core", "", "a b", "/abs", "x/", ".."}) {
      const fs::path joined = base ? *base / name / "webdav" : fs::path(name) / "webdav";
      SCOPED_TRACE((base ? base->native() : std::string("(none)")) + " + '" + name + "'");
      EXPECT_EQ(state->get_repo_webdav_dir(name), joined.native());
      EXPECT_EQ(state->get_repo_webdav_path(name).native(), joined.native());
    }
  }
}

TEST_F(ServerStateTest, WebdavPathStaysUnderBaseForOutsideDatabase) {
  zq::testing::TempDir elsewhere;
  make_repo(elsewhere / "far" / "db.quarvel");
  ASSERT_TRUE(state_->register_repo("far", elsewhere / "far" / "db.quarvel", true));
  // The result follows the configured base and the name, not the place where the registered
  // database lives.
  EXPECT_EQ(state_->get_repo_webdav_path("far"), dir_.path() / "far" / "webdav");
}

TEST(ServerStateDiscoveryTest, RegistersDiscoveredRepositories) {
  zq::testing::TempDir base;
  make_repo(base / "Team Repo" / "db.quarvel");
  make_repo(base / "other" / "db.quarvel");
  fs::create_directories(base / "empty_dir");
  std::shared_ptr<ServerState> state = ServerState::create(ServerConfig{base.path()});

  std::variant<size_t, DiscoveryError> count;
  {
    testing::StderrCapture capture;
    count = state->register_discovered_repos(base.path());
    // "Team Repo" is registered as team_repo. The expected order has other first, although the
    // directory name "Team Repo" sorts before "other" by bytes. The directory without a database
    // adds no line.
    EXPECT_EQ(capture.text(), registered_line("other", base / "other" / "db.quarvel") +
                                  registered_line("team_repo", base / "Team Repo" / "db.quarvel"));
  }
  ASSERT_TRUE(std::holds_alternative<size_t>(count));
  EXPECT_EQ(std::get<size_t>(count), 2u);
  EXPECT_EQ(state->list_repo_names(), (std::vector<std::string>{"other", "team_repo"}));
  EXPECT_TRUE(state->is_repo_read_write("team_repo"));

  std::ofstream(base / "a_file") << "x";
  // A regular file cannot be read as a directory, so discovery itself fails and the variant holds
  // the error, not a count of zero.
  std::variant<size_t, DiscoveryError> failed = state->register_discovered_repos(base / "a_file");
  ASSERT_TRUE(std::holds_alternative<DiscoveryError>(failed));
  EXPECT_EQ(std::get<DiscoveryError>(failed).text(),
            "io error reading " + (base / "a_file").string() + ": " + os_error_text(ENOTDIR));
}

TEST_F(ServerStateTest, FindsRepositoryByProjectCode) {
  const fs::path other = dir_ / "two" / "db.quarvel";
  make_repo(other);
  ASSERT_TRUE(state_->register_repo("a", db_, true));
  ASSERT_TRUE(state_->register_repo("b", other, false));
  Result<std::shared_ptr<Repository>> b = state_->get_repo("b");
  ASSERT_TRUE(b);
  Result<std::string> code = (*b)->project_code();
  ASSERT_TRUE(code);

  // Both entries are registered, so the lookup must pass over "a" whichever of the two the map
  // yields first.
  auto found = state_->find_by_project_code(*code);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, "b");
  EXPECT_EQ(found->second.get(), b->get());

  EXPECT_FALSE(state_->find_by_project_code("0000").has_value());
  EXPECT_FALSE(state_->find_by_project_code("").has_value());
}

}  // namespace
}  // namespace zq::server
