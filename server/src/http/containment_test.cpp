#include "http/containment.h"

#include <gtest/gtest.h>

#include <fstream>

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
