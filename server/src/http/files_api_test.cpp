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

TEST(FilesApiTest, CopyingADirectoryIntoItselfStops) {
  zq::testing::TempDir dir;
  fs::create_directories(dir / "a" / "sub");
  std::ofstream(dir / "a" / "f.txt") << "f";
  std::ofstream(dir / "a" / "sub" / "g.txt") << "g";
  ASSERT_TRUE(copy_dir_recursive(dir / "a", dir / "a" / "copy"));
  EXPECT_TRUE(fs::exists(dir / "a" / "copy" / "f.txt"));
  EXPECT_TRUE(fs::exists(dir / "a" / "copy" / "sub" / "g.txt"));
  EXPECT_FALSE(fs::exists(dir / "a" / "copy" / "copy"));

  Status missing = copy_dir_recursive(dir / "nothing", dir / "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace zq::server
