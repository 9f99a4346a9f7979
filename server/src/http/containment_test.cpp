#include "http/containment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace zq::server {
namespace {

namespace fs = std::filesystem;

TEST(ContainmentTest, JudgesWhereAPathReallyLeads) {
  zq::testing::TempDir dir;
  const fs::path root = dir / "share";
  fs::create_directories(root / "sub");
  fs::create_directories(dir / "share2");
  fs::create_directories(dir / "outside");
  std::ofstream(root / "sub" / "file.txt") << "x";
  fs::create_directory_symlink(dir / "outside", root / "escape");
  fs::create_directory_symlink(root / "sub", root / "alias");
  fs::create_symlink(dir / "outside" / "new.txt", root / "dangling-out");
  fs::create_symlink("loop", root / "loop");

  struct Row {
    std::string name;
    fs::path target;
    bool inside;
  };
  const Row rows[] = {
      {"root itself", root, true},
      {"root with trailing slash", root / "", true},
      {"existing file", root / "sub/file.txt", true},
      {"missing file", root / "sub/new.txt", true},
      {"missing deep path", root / "a/b/c/d.txt", true},
      {"dot segments staying inside", root / "sub/./../sub/file.txt", true},
      {"dot-dot out of the root", root / "../outside/x", false},
      {"dot-dot through a missing directory", root / "missing/../../outside", false},
      {"dot-dot to a sibling with the same prefix", root / "../share2", false},
      {"absolute path", root / "/etc/passwd", false},
      {"link leading outside", root / "escape", false},
      {"file below a link leading outside", root / "escape/new.txt", false},
      {"dangling link leading outside", root / "dangling-out", false},
      {"link staying inside", root / "alias/file.txt", true},
      {"dot-dot after a link is taken from where the link leads", root / "escape/../share/sub", true},
      {"missing directory, back up, then a link leading outside", root / "missing/../escape/x", false},
      {"link loop", root / "loop/x", false},
      {"NUL byte", fs::path(root.string() + std::string("/a\0/../../x", 11)), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_within(root, row.target), row.inside) << row.target;
  }
}

// The root resolved once must judge every path below it as a fresh resolution of root / path does,
// links followed while resolving the root included.
TEST(ContainmentTest, ResolvedRootAgreesWithAFreshResolution) {
  zq::testing::TempDir dir;
  const fs::path share = dir / "share";
  fs::create_directories(share / "sub");
  fs::create_directories(dir / "share2");
  fs::create_directories(dir / "outside");
  std::ofstream(share / "sub" / "file.txt") << "x";
  fs::create_directory_symlink(dir / "outside", share / "escape");
  fs::create_directory_symlink(share / "sub", share / "alias");
  fs::create_symlink(dir / "outside" / "new.txt", share / "dangling-out");
  fs::create_symlink("loop", share / "loop");
  // The share reached through 30 links, and a directory inside it through 15 more: 45 in all, over
  // the limit of 40, which neither alone reaches.
  fs::create_directory_symlink(share, dir / "r30");
  for (int i = 29; i >= 1; --i) fs::create_symlink("r" + std::to_string(i + 1), dir / ("r" + std::to_string(i)));
  fs::create_directory_symlink("sub", share / "c15");
  for (int i = 14; i >= 1; --i) fs::create_symlink("c" + std::to_string(i + 1), share / ("c" + std::to_string(i)));

  const std::string relatives[] = {
      "", "sub/file.txt", "sub/new.txt", "a/b/c/d.txt", "sub/./../sub/file.txt", "../outside/x",
      "missing/../../outside", "../share2", "/etc/passwd", "escape", "escape/new.txt", "dangling-out",
      "alias/file.txt", "escape/../share/sub", "missing/../escape/x", "loop/x", "c1/x", "sub/",
      std::string("a\0/../../x", 10),
  };
  for (const fs::path& root : {share, dir / "r1", dir / "share" / "", dir / "share" / "sub" / ".."}) {
    std::optional<ResolvedRoot> asked = ResolvedRoot::of_directory(root);
    ASSERT_TRUE(asked);
    for (const ResolvedRoot& resolved : {ResolvedRoot(root), *asked}) {
      EXPECT_EQ(resolved.resolved(), resolve_for_containment(root));
      for (const std::string& relative : relatives) {
        SCOPED_TRACE(root.string() + " + " + relative);
        EXPECT_EQ(resolved.contains(relative), is_within(root, root / relative));
      }
    }
  }
  for (const fs::path& root : {share, dir / "r1"}) {
    SCOPED_TRACE(root);
    EXPECT_TRUE(ResolvedRoot::of_directory(root)->contains("sub/x"));
    EXPECT_TRUE(ResolvedRoot(root).contains("sub/x"));
  }
  EXPECT_TRUE(ResolvedRoot(share).contains("c1/x"));
  EXPECT_TRUE(ResolvedRoot::of_directory(share)->contains("c1/x"));
  EXPECT_FALSE(ResolvedRoot(dir / "r1").contains("c1/x"));
  EXPECT_FALSE(ResolvedRoot::of_directory(dir / "r1")->contains("c1/x"));
  // Only existing directories are resolved by asking the kernel.
  EXPECT_FALSE(ResolvedRoot::of_directory(share / "sub" / "file.txt"));
  EXPECT_FALSE(ResolvedRoot::of_directory(dir / "missing"));
  EXPECT_FALSE(ResolvedRoot::of_directory(share / "dangling-out"));
}

// What the walk saw of the target stands in for a lookup of the whole path, so it must never be
// there when the kernel would find nothing there, or something else.
TEST(ContainmentTest, WhatTheWalkFoundIsWhatAStatFinds) {
  zq::testing::TempDir dir;
  const fs::path share = dir / "share";
  fs::create_directories(share / "sub");
  std::ofstream(share / "sub" / "file.txt") << "x";
  fs::create_directory_symlink(share / "sub", share / "alias");
  struct Row {
    std::string relative;
    bool found;
  };
  const Row rows[] = {
      {"sub/file.txt", true},
      {"sub", true},
      {"sub/", true},
      {"sub/.", true},
      {"sub/./file.txt", true},
      {"sub/../sub/file.txt", true},
      {"", false},
      {"sub/..", false},
      {"sub/missing", false},
      {"missing/../sub/file.txt", false},
      {"sub/file.txt/", false},
      {"sub/file.txt/.", false},
      {"sub/file.txt/../file.txt", false},
      {"alias/file.txt", false},
  };
  const std::optional<ResolvedRoot> root = ResolvedRoot::of_directory(share);
  ASSERT_TRUE(root);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.relative);
    std::optional<struct stat> found;
    EXPECT_TRUE(root->contains(row.relative, &found));
    EXPECT_EQ(found.has_value(), row.found);
    struct stat st {};
    const bool exists = ::stat((share / row.relative).c_str(), &st) == 0;
    if (found) {
      ASSERT_TRUE(exists);
      EXPECT_EQ(found->st_ino, st.st_ino);
      EXPECT_EQ(found->st_mode, st.st_mode);
    }
  }
}

// A root path that leads to another directory than before is judged by where it leads now, not by
// the directory kept open from before.
TEST(ContainmentTest, ARootThatNowLeadsElsewhereIsOpenedAgain) {
  zq::testing::TempDir dir;
  const fs::path share = dir / "share";
  fs::create_directories(share);
  fs::create_directories(dir / "other");
  std::ofstream(share / "old.txt") << "x";
  std::optional<struct stat> found;
  ASSERT_TRUE(ResolvedRoot::of_directory(share)->contains("old.txt", &found));
  EXPECT_TRUE(found);

  fs::rename(share, dir / "moved");
  fs::create_directory_symlink(dir / "other", share);
  const std::optional<ResolvedRoot> again = ResolvedRoot::of_directory(share);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->resolved(), resolve_for_containment(share));
  EXPECT_TRUE(again->contains("old.txt", &found));
  EXPECT_FALSE(found);
}

// A share under `dir` with "sub/file.txt" inside, "outside/file.txt" beside it, and links in the
// share to each: "alias" (to "sub"), "file-link" (to the inside file) and "escape" (to "outside").
fs::path make_share_with_links(const fs::path& dir) {
  const fs::path share = dir / "share";
  fs::create_directories(share / "sub");
  fs::create_directories(dir / "outside");
  std::ofstream(share / "sub" / "file.txt") << "inside";
  std::ofstream(dir / "outside" / "file.txt") << "secret";
  fs::create_directory_symlink(share / "sub", share / "alias");
  fs::create_symlink(share / "sub" / "file.txt", share / "file-link");
  fs::create_directory_symlink(dir / "outside", share / "escape");
  return share;
}

// The first bytes of an open descriptor, which the test then closes.
std::string read_and_close(int fd) {
  char text[64];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  return n < 0 ? std::string("<read failed>") : std::string(text, static_cast<size_t>(n));
}

// Opening below the root goes only where the walk without links went: any link on the way, even one
// that stays inside, and any ".." above the root is refused and sends the caller back to the check.
TEST(ContainmentTest, OpeningBelowTheRootFollowsNoLinkAndNeverClimbs) {
  zq::testing::TempDir dir;
  const fs::path share = make_share_with_links(dir.path());
  fs::create_symlink(dir / "outside" / "file.txt", share / "escape-file");
  struct Row {
    std::string relative;
    int error;  // 0: opens
  };
  const Row rows[] = {
      {"sub/file.txt", 0},
      {"sub/./file.txt", 0},
      {"sub/../sub/file.txt", 0},
      {"alias/file.txt", ELOOP},
      {"file-link", ELOOP},
      {"escape/file.txt", ELOOP},
      {"escape-file", ELOOP},
      {"../outside/file.txt", EXDEV},
      {"sub/../../outside/file.txt", EXDEV},
      {"../share/sub/file.txt", EXDEV},
      {(dir / "outside" / "file.txt").string(), EXDEV},
      {"sub/missing.txt", ENOENT},
  };
  const std::optional<ResolvedRoot> root = ResolvedRoot::of_directory(share);
  ASSERT_TRUE(root);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.relative);
    Result<int> opened = root->open_below(row.relative, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (row.error == 0) {
      ASSERT_TRUE(opened) << opened.error().debug();
      EXPECT_EQ(read_and_close(*opened), "inside");
      continue;
    }
    if (opened) ADD_FAILURE() << "opened, and read " << read_and_close(*opened);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), row.error);
    EXPECT_EQ(is_refused_below(opened.error()), row.error != ENOENT);
  }
  // A root judged by walking it is not kept open, and opens nothing this way.
  Result<int> walked = ResolvedRoot(share).open_below("sub/file.txt", O_RDONLY | O_CLOEXEC);
  ASSERT_FALSE(walked);
  EXPECT_FALSE(is_refused_below(walked.error()));
}

// The check and the open are two steps; a component swapped for a link between them must not lead
// the open out of the area, whether it is a directory on the way or the file itself.
TEST(ContainmentTest, AComponentSwappedForALinkAfterTheCheckIsNotFollowed) {
  zq::testing::TempDir dir;
  const fs::path share = dir / "share";
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "file.txt") << "secret";
  const std::pair<std::string, std::function<void()>> swaps[] = {
      {"directory on the way",
       [&] {
         fs::rename(share / "sub", share / "sub-old");
         fs::create_directory_symlink(dir / "outside", share / "sub");
       }},
      {"the file itself",
       [&] {
         fs::remove(share / "sub" / "file.txt");
         fs::create_symlink(dir / "outside" / "file.txt", share / "sub" / "file.txt");
       }},
  };
  for (const auto& [name, swap] : swaps) {
    SCOPED_TRACE(name);
    fs::remove_all(share);
    fs::create_directories(share / "sub");
    std::ofstream(share / "sub" / "file.txt") << "inside";
    const std::optional<ResolvedRoot> root = ResolvedRoot::of_directory(share);
    ASSERT_TRUE(root);
    std::optional<struct stat> found;
    ASSERT_TRUE(root->contains("sub/file.txt", &found));
    ASSERT_TRUE(found);

    swap();
    Result<int> opened = root->open_below("sub/file.txt", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (opened) ADD_FAILURE() << "opened, and read " << read_and_close(*opened);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(is_refused_below(opened.error())) << opened.error().debug();
    // Judged again, the path is refused.
    EXPECT_FALSE(root->contains("sub/file.txt"));
  }
}

// A path with no link and no ".." anywhere, root included, needs no walk; anything else is left to
// the walk, and so is a root that is reached through a link or was never looked at.
TEST(ContainmentTest, OpeningWithoutLinksTakesOnlyLinkFreePaths) {
  zq::testing::TempDir dir;
  const fs::path share = make_share_with_links(dir.path());
  fs::create_directory_symlink(share, dir / "share-link");
  const fs::path canonical = fs::canonical(share);
  ASSERT_TRUE(ResolvedRoot::of_directory(canonical));
  ASSERT_TRUE(ResolvedRoot::of_directory(dir / "share-link"));
  struct Row {
    fs::path root;
    std::string relative;
    int error;  // 0: opens
  };
  const Row rows[] = {
      {canonical, "sub/file.txt", 0},
      {canonical, "sub/./file.txt", 0},
      {canonical, "sub/../sub/file.txt", EXDEV},
      {canonical, "../outside/file.txt", EXDEV},
      {canonical, canonical.string() + "/sub/file.txt", EXDEV},
      {canonical, std::string("sub/file.txt\0x", 14), EXDEV},
      {canonical, "alias/file.txt", ELOOP},
      {canonical, "file-link", ELOOP},
      {canonical, "escape/file.txt", ELOOP},
      {canonical, "sub/missing.txt", ENOENT},
      {dir / "share-link", "sub/file.txt", ENOTDIR},
      {canonical / "sub", "file.txt", ENOTDIR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.root.string() + " + " + row.relative);
    Result<int> opened = open_without_links(row.root, row.relative, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (row.error == 0) {
      ASSERT_TRUE(opened) << opened.error().debug();
      EXPECT_EQ(read_and_close(*opened), "inside");
      continue;
    }
    if (opened) ADD_FAILURE() << "opened, and read " << read_and_close(*opened);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), row.error);
  }

  // A root found free of links that has since become a link is not followed.
  fs::rename(canonical, dir / "moved");
  fs::create_directory_symlink(dir / "outside", canonical);
  Result<int> opened = open_without_links(canonical, "file.txt", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (opened) ADD_FAILURE() << "opened, and read " << read_and_close(*opened);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), ELOOP);
}

TEST(ContainmentTest, RelativeRootIsResolvedLikeTheTarget) {
  zq::testing::TempDir dir;
  fs::create_directories(dir / "share");
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_TRUE(is_within("share", dir / "share" / "x"));
  EXPECT_FALSE(is_within("share", "share/../x"));
  fs::current_path(old);
}

}  // namespace
}  // namespace zq::server
