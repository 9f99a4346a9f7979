/*
 * Exercises three internal helpers of the files API directly, with no request or server state. The
 * time formatter and the query splitter are pure functions, so each runs through a table of inputs
 * and exact results. The directory copy needs real files and links, so its test builds a small
 * tree in a temporary directory and checks which names arrive and which stay out.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "http/files_api_internal.h"
#include "testing/temp_dir.h"

namespace zq::server {
namespace {

namespace fs = std::filesystem;

TEST(FilesApiTest, ModificationTimesUseAsFewFractionDigitsAsExact) {
  struct Row {
    int64_t seconds;
    int64_t nanoseconds;
    std::string text;
  };
  // Fractions grow in groups of three digits: 500000000 ns needs one group ("500"), 123456000 two,
  // and a single nanosecond all nine digits. The last row lies before the epoch.
  const Row rows[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1700000000, 0, "2023-11-14T22:13:20+00:00"},
      {1700000000, 500000000, "2023-11-14T22:13:20.500+00:00"},
      {1700000000, 123456000, "2023-11-14T22:13:20.123456+00:00"},
      {1700000000, 123456789, "2023-11-14T22:13:20.123456789+00:00"},
      {1700000000, 1, "2023-11-14T22:13:20.000000001+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(rfc3339_utc(row.seconds, row.nanoseconds), row.text);
  }
}

TEST(FilesApiTest, ActionQueryIsSplitButNotDecoded) {
  using Pairs = std::map<std::string, std::string>;
  // The fourth row has every odd shape: "flag" has no "=" and is dropped, "=v" gives an empty key,
  // "k=" an empty value. "to=a=b" splits at the first "=" only.
  const std::pair<std::string_view, Pairs> rows[] = {
      {"", {}},
      {"action=copy&to=x%20y", {{"action", "copy"}, {"to", "x%20y"}}},
      {"to=a+b&to=c", {{"to", "c"}}},
      {"flag&action=mkdir&=v&k=", {{"action", "mkdir"}, {"", "v"}, {"k", ""}}},
      {"to=a=b", {{"to", "a=b"}}},
      {"&&", {}},
  };
  for (const auto& [query, pairs] : rows) {
    SCOPED_TRACE(query);
    EXPECT_EQ(parse_action_query(query), pairs);
  }
}

TEST(FilesApiTest, CopyingADirectoryStopsInsideItselfAndAtTheAreasEdge) {
  zq::testing::TempDir dir;
  const fs::path root = dir / "area";
  fs::create_directories(root / "a" / "sub");
  std::ofstream(root / "a" / "f.txt") << "f";
  std::ofstream(root / "a" / "sub" / "g.txt") << "g";
  std::ofstream(dir / "secret.txt") << "s";
  // The target lies beside the area, not in it, so this link must be left out, while in.txt stays
  // within the area and is copied.
  fs::create_symlink(dir / "secret.txt", root / "a" / "out.txt");
  fs::create_symlink("f.txt", root / "a" / "in.txt");
  ASSERT_TRUE(copy_dir_recursive(root / "a", root / "a" / "copy", root));
  EXPECT_TRUE(fs::exists(root / "a" / "copy" / "f.txt"));
  EXPECT_TRUE(fs::exists(root / "a" / "copy" / "sub" / "g.txt"));
  EXPECT_TRUE(fs::exists(root / "a" / "copy" / "in.txt"));
  EXPECT_FALSE(fs::exists(root / "a" / "copy" / "out.txt"));
  // This would exist if the source were listed after the destination had been made in it.
  EXPECT_FALSE(fs::exists(root / "a" / "copy" / "copy"));

  // Deeper inside itself, directly or through a link inside the area: the copy holds what the source
  // held when it began, and ends.
  fs::create_directory_symlink("a", root / "to-a");
  // The second path reaches "a" through the link, so its text alone does not show that it lies
  // inside the source.
  for (const fs::path& destination : {root / "a" / "sub" / "deep", root / "to-a" / "sub" / "via"}) {
    SCOPED_TRACE(destination);
    ASSERT_TRUE(copy_dir_recursive(root / "a", destination, root));
    EXPECT_TRUE(fs::exists(destination / "sub" / "g.txt"));
    // Only the copy's own name must be missing: the second round does find "deep" from the first
    // one below "sub".
    EXPECT_FALSE(fs::exists(destination / "sub" / destination.filename()));
  }

  Status missing = copy_dir_recursive(root / "nothing", root / "b", root);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace zq::server
