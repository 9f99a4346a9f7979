/*
 * Checks what writing a RepoMetadata puts on disk and which error comes back when it fails. The
 * file tests write into a fresh temporary directory and then compare the raw bytes, parse them
 * again with toml++ or look at the returned error. Exact text can be compared because the shared
 * record carries a fixed creation time. The time formatter is also called directly with chosen
 * times, since RepoMetadata::create uses the current time and its result can only be checked by
 * shape.
 */
#include "zelk_quarvel/repo/metadata.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "metadata_internal.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/error.h"

namespace zq {
namespace {

// Binary mode keeps line endings as they were written. A file that cannot be opened reads as an
// empty string, so it fails a comparison with any expected text.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The branch is not set here, so the "trunk" in the expected texts also checks the default of
// RepoMetadata.
RepoMetadata fixed_metadata() {
  RepoMetadata meta;
  meta.name = "core";
  meta.created_at = "2026-01-02T03:04:05.123+00:00";
  return meta;
}

TEST(MetadataTest, WritesPresentFieldsInFixedOrder) {
  struct Row {
    const char* label;
    std::optional<std::string> description;
    std::optional<std::string> owner;
    std::string expected;
  };
  const Row rows[] = {
      {"no description, no owner", std::nullopt, std::nullopt,
       "name = \"core\"\n"
       "created_at = \"2026-01-02T03:04:05.123+00:00\"\n"
       "default_branch = \"trunk\"\n"},
      {"description only", "Default core repository", std::nullopt,
       "name = \"core\"\n"
       "description = \"Default core repository\"\n"
       "created_at = \"2026-01-02T03:04:05.123+00:00\"\n"
       "default_branch = \"trunk\"\n"},
      {"every field", "d", "alice",
       "name = \"core\"\n"
       "description = \"d\"\n"
       "owner = \"alice\"\n"
       "created_at = \"2026-01-02T03:04:05.123+00:00\"\n"
       "default_branch = \"trunk\"\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // One directory per row, so a row cannot pass by reading the file an earlier row left.
    testing::TempDir dir;
    RepoMetadata meta = fixed_metadata();
    meta.description = row.description;
    meta.owner = row.owner;
    ASSERT_FALSE(write_metadata(dir / "repo.toml", meta).has_value());
    EXPECT_EQ(read_all(dir / "repo.toml"), row.expected);
  }
}

TEST(MetadataTest, OmitsAbsentCreationTimeAndKeepsOtherBranch) {
  testing::TempDir dir;
  // Built by hand and not with RepoMetadata::create, which would fill in the creation time that
  // has to be absent here.
  RepoMetadata meta;
  meta.name = "x";
  meta.default_branch = "main";
  ASSERT_FALSE(write_metadata(dir / "repo.toml", meta).has_value());
  EXPECT_EQ(read_all(dir / "repo.toml"), "name = \"x\"\ndefault_branch = \"main\"\n");
}

TEST(MetadataTest, CreatesMissingParentsAndReplacesOldContent) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "a" / "b" / "repo.toml";
  RepoMetadata meta = fixed_metadata();
  // Makes the first file much longer than the second. If the second write did not cut the file,
  // the end of the old text would still follow the new lines.
  meta.description = std::string(500, 'x');
  ASSERT_FALSE(write_metadata(path, meta).has_value());

  meta.description.reset();
  // The parent directories exist by now, so this also shows that finding them in place is no
  // error.
  ASSERT_FALSE(write_metadata(path, meta).has_value());
  EXPECT_EQ(read_all(path),
            "name = \"core\"\n"
            "created_at = \"2026-01-02T03:04:05.123+00:00\"\n"
            "default_branch = \"trunk\"\n");
}

TEST(MetadataTest, AwkwardValuesStayOnOneLineAndReadBackUnchanged) {
  testing::TempDir dir;
  RepoMetadata meta = fixed_metadata();
  meta.name = "it's \"quoted\"";
  // Holds each quote style, two line feeds, control characters and multi-byte characters. The last
  // backslash would escape the closing quote if it were written raw. A C++ hex escape swallows
  // every hex digit after it, so each one here is followed by a comma, a space or another escape.
  meta.description =
      "line one\nline \"two\" with \\backslash\\ and 'single' '''triple''' \"\"\"\r\n"
      "\ttab, bell \x07, del \x7F, caf\xC3\xA9 \xF0\x9F\x98\x80 end\\";
  // The value holds a real backslash followed by "u0041". If the writer left that backslash alone,
  // the parser would read the letter A.
  meta.owner = "\\u0041 is not an escape here";
  ASSERT_FALSE(write_metadata(dir / "repo.toml", meta).has_value());

  const std::string text = read_all(dir / "repo.toml");
  // Five fields, one line feed each. The two line feeds inside the description would make it seven
  // if they were not escaped.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;

  toml::table table;
  try {
    // toml::parse throws on bad input; catching it lets the failure message show the text that was
    // written.
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    FAIL() << "written file is not valid TOML: " << e.description() << "\n" << text;
  }
  // The lookup gives an optional, so a missing key compares unequal and fails the check instead of
  // crashing the test.
  EXPECT_EQ(table["name"].value<std::string>(), meta.name);
  EXPECT_EQ(table["description"].value<std::string>(), meta.description);
  EXPECT_EQ(table["owner"].value<std::string>(), meta.owner);
  EXPECT_EQ(table["created_at"].value<std::string>(), meta.created_at);
  EXPECT_EQ(table["default_branch"].value<std::string>(), "trunk");
  // Rules out extra keys, which the lookups above would not notice.
  EXPECT_EQ(table.size(), 5u);
}

TEST(MetadataTest, ReportsFailuresWithTheirPrefix) {
  testing::TempDir dir;
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // the rows run.
  std::ofstream(dir / "plain") << "x";
  std::filesystem::create_directory(dir / "a_dir");
  RepoMetadata bad_text = fixed_metadata();
  // The byte FF cannot occur anywhere in UTF-8.
  bad_text.description = "bad \xFF byte";

  struct Row {
    const char* label;
    std::filesystem::path path;
    RepoMetadata meta;
    MetadataError::Kind kind;
    std::string text;
  };
  // The first row fails while creating the parent directory. The second gets past that step, since
  // its parent exists, and fails when the directory itself is opened for writing. Building the
  // expected text with os_error_text keeps the rows free of the system's own wording.
  const Row rows[] = {
      {"parent is a regular file", dir / "plain" / "repo.toml", fixed_metadata(), MetadataError::Kind::Io,
       "io error: " + os_error_text(ENOTDIR)},
      {"path is a directory", dir / "a_dir", fixed_metadata(), MetadataError::Kind::Io,
       "io error: " + os_error_text(EISDIR)},
      {"value is not UTF-8", dir / "repo.toml", bad_text, MetadataError::Kind::Serialize,
       "toml serialize error: value of description is not valid UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::optional<MetadataError> error = write_metadata(row.path, row.meta);
    // Must stop the test here, because the lines below dereference the error.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, row.kind);
    EXPECT_EQ(error->text(), row.text);
  }
  // Nothing is written when the text cannot be produced.
  EXPECT_FALSE(std::filesystem::exists(dir / "repo.toml"));
}

TEST(MetadataTest, CreationTimeUsesFewestExactFractionDigits) {
  using namespace std::chrono;
  // A whole second, so the fraction added by each row is the entire fraction of the time.
  const sys_time<nanoseconds> base = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  struct Row {
    nanoseconds fraction;
    std::string expected;
  };
  // Digits come in groups of three: 100 milliseconds is ".100" and not ".1", and one microsecond,
  // 1000 nanoseconds, is ".000001".
  const Row rows[] = {
      {nanoseconds{0}, "2026-01-02T03:04:05+00:00"},
      {milliseconds{123}, "2026-01-02T03:04:05.123+00:00"},
      {milliseconds{100}, "2026-01-02T03:04:05.100+00:00"},
      {microseconds{123456}, "2026-01-02T03:04:05.123456+00:00"},
      {microseconds{1}, "2026-01-02T03:04:05.000001+00:00"},
      {nanoseconds{123456789}, "2026-01-02T03:04:05.123456789+00:00"},
      {nanoseconds{1}, "2026-01-02T03:04:05.000000001+00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(metadata_internal::format_created_at(base + row.fraction), row.expected);
  }
  // The last second of a leap day: it must neither roll over to March nor lose the 29th.
  EXPECT_EQ(metadata_internal::format_created_at(sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} +
                                                 seconds{59}),
            "2024-02-29T23:59:59+00:00");
  EXPECT_EQ(metadata_internal::format_created_at(sys_time<nanoseconds>{}), "1970-01-01T00:00:00+00:00");
}

TEST(MetadataTest, CreateFillsDefaults) {
  const RepoMetadata meta = RepoMetadata::create("my_repo");
  EXPECT_EQ(meta.name, "my_repo");
  EXPECT_FALSE(meta.description.has_value());
  EXPECT_FALSE(meta.owner.has_value());
  EXPECT_EQ(meta.default_branch, "trunk");
  ASSERT_TRUE(meta.created_at.has_value());
  // The fraction depends on the moment of the call, so no fraction and 3, 6 or 9 digits are all
  // accepted.
  EXPECT_TRUE(std::regex_match(
      *meta.created_at, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << *meta.created_at;
}

}  // namespace
}  // namespace zq
