/*
 * Checks replace_file, copy_file_replacing and make_directories against real files, comparing
 * results with what the file system shows afterwards. Each test builds its own TempDir, so no
 * state passes between tests, though steps within one test build on earlier ones. The small
 * helpers read content, mode, attributes and names back through the standard library or system
 * calls, not through the functions being tested. ASSERT guards a setup step or a Result that later
 * lines depend on, and EXPECT lets the remaining checks run.
 */
#include "http/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace zq::server {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", the same as an empty one, so callers compare with
// non-empty text.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_all(const fs::path& path, std::string_view bytes) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the helper returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

mode_t mode_of(const fs::path& path) {
  // Zeroed so that a failed stat yields mode 0 rather than stray stack bytes.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::string attribute(const fs::path& path, const char* name) {
  char value[256];
  ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
}

// Only the files a test made itself: no temporary file may be left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so sorting makes the comparison with a fixed list stable.
  // Names with a leading dot are listed too, which is how a leftover hidden temporary would show.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileReplaceTest, CreatesAndReplacesKeepingModeAndUserAttributes) {
  zq::testing::TempDir dir;
  const fs::path target = dir / "f.txt";
  Result<uint64_t> created = replace_file(target, FileBody{"first"});
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(*created, 5u);
  EXPECT_EQ(read_all(target), "first");

  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::setxattr(target.c_str(), "user.note", "kept", 4, 0), 0);
  Result<uint64_t> replaced = replace_file(target, FileBody{"second, longer"});
  ASSERT_TRUE(replaced) << replaced.error().debug();
  EXPECT_EQ(*replaced, 14u);
  EXPECT_EQ(read_all(target), "second, longer");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(attribute(target, "user.note"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.txt"});
}

TEST(FileReplaceTest, FailureLeavesTheOldFileAndNoTemporary) {
  zq::testing::TempDir dir;
  const fs::path target = dir / "f.txt";
  write_all(target, "precious");
  // Never created, so the replacement fails on its source while the target itself is perfectly
  // writable.
  const fs::path missing = dir / "no-such-spool";
  Result<uint64_t> failed = replace_file(target, FileBody{{}, &missing});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(failed.error().code(), ENOENT);
  EXPECT_EQ(read_all(target), "precious");

  fs::create_directory(dir / "d");
  Result<uint64_t> onto_dir = replace_file(dir / "d", FileBody{"x"});
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().code(), EISDIR);

  Result<uint64_t> no_parent = replace_file(dir / "missing" / "f.txt", FileBody{"x"});
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().code(), ENOENT);
  // The absence of "missing" also shows that replace_file did not create the parent.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"d", "f.txt"}));
}

TEST(FileReplaceTest, SpooledBodyIsMovedIntoPlaceWithTheUsualMode) {
  zq::testing::TempDir dir;
  const fs::path spool = dir / "spool";
  write_all(spool, "spooled bytes");
  // Differs from the mode expected below: a bare rename would carry 0600 along, whereas a umask of
  // 022 calls for 0644.
  ASSERT_EQ(::chmod(spool.c_str(), 0600), 0);
  fs::create_directory(dir / "share");
  const fs::path target = dir / "share" / "f.bin";
  // Both members are set to show that the spooled file wins: 13 bytes arrive, not the 7 of
  // "ignored".
  Result<uint64_t> written = replace_file(target, FileBody{"ignored", &spool});
  ASSERT_TRUE(written) << written.error().debug();
  EXPECT_EQ(*written, 13u);
  EXPECT_EQ(read_all(target), "spooled bytes");
  EXPECT_FALSE(fs::exists(spool));
  // The umask can only be read by setting it, so it is put back at once. It is process-wide, and
  // files created by other threads in between would go unmasked.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(target), 0666u & ~mask);
}

TEST(FileReplaceTest, WritesThroughASymbolicLink) {
  zq::testing::TempDir dir;
  write_all(dir / "real.txt", "old");
  fs::create_symlink("real.txt", dir / "link.txt");
  ASSERT_TRUE(replace_file(dir / "link.txt", FileBody{"new"}));
  // Renaming over the link's own path would have turned it into a regular file and left real.txt
  // old.
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_all(dir / "real.txt"), "new");
}

TEST(FileReplaceTest, CopyBringsContentModeAndAttributesOfTheSource) {
  zq::testing::TempDir dir;
  write_all(dir / "src", std::string(200000, 'z'));
  ASSERT_EQ(::chmod((dir / "src").c_str(), 0604), 0);
  ASSERT_EQ(::setxattr((dir / "src").c_str(), "user.note", "src", 3, 0), 0);
  write_all(dir / "dst", "old");
  // Present only on the old target, so finding it after the copy would mean attributes were merged
  // instead of replaced.
  ASSERT_EQ(::setxattr((dir / "dst").c_str(), "user.other", "dst", 3, 0), 0);
  Result<uint64_t> copied = copy_file_replacing(dir / "src", dir / "dst");
  ASSERT_TRUE(copied) << copied.error().debug();
  EXPECT_EQ(*copied, 200000u);
  EXPECT_EQ(read_all(dir / "dst"), std::string(200000, 'z'));
  EXPECT_EQ(mode_of(dir / "dst"), 0604u);
  EXPECT_EQ(attribute(dir / "dst", "user.note"), "src");
  EXPECT_EQ(attribute(dir / "dst", "user.other"), "<none>");

  Result<uint64_t> missing = copy_file_replacing(dir / "nothing", dir / "dst");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_EQ(read_all(dir / "dst"), std::string(200000, 'z'));
}

TEST(FileReplaceTest, MakeDirectoriesReportsTheFailingCall) {
  zq::testing::TempDir dir;
  ASSERT_TRUE(make_directories(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  ASSERT_TRUE(make_directories(dir / "a" / "b"));  // already there
  write_all(dir / "file", "x");
  // A file in the way gives EEXIST as the last component but ENOTDIR as a parent, at any depth:
  // "file/sub/deeper" must not report ENOENT for the absent "sub".
  const std::pair<fs::path, int> rows[] = {
      {dir / "file", EEXIST},
      {dir / "file" / "sub", ENOTDIR},
      {dir / "file" / "sub" / "deeper", ENOTDIR},
  };
  for (const auto& [path, error] : rows) {
    SCOPED_TRACE(path);
    Status made = make_directories(path);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code(), error);
  }
}

}  // namespace
}  // namespace zq::server
