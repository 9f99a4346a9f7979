/*
 * Checks merge_texts on a table of small inputs: each row gives the three texts, whether the merge
 * should come out clean, and the exact bytes expected. One loop merges every row and compares both
 * parts of the result, so a new case needs only a new row.
 */
#include "repo/text_merge.h"

#include <gtest/gtest.h>

#include <string>

namespace zq {
namespace {

TEST(TextMergeTest, MergesOrMarksEachCase) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    // Held as std::string, not const char*, since the NUL row relies on lengths: "a\0b\n"s keeps
    // its 4 bytes, where a plain literal would be cut down to "a".
    std::string base, ours, theirs;
    bool clean;
    std::string expected;
  };
  const Row rows[] = {
      {"changes on different lines combine", "1\n2\n3\n4\n5\n", "X\n2\n3\n4\n5\n", "1\n2\n3\n4\nY\n", true,
       "X\n2\n3\n4\nY\n"},
      {"identical change taken once", "a\nb\n", "a\nX\n", "a\nX\n", true, "a\nX\n"},
      {"one side unchanged", "", "", "x\n", true, "x\n"},
      {"same line changed differently", "a\nb\nc\n", "a\nS\nc\n", "a\nT\nc\n", false,
       "a\n<<<<<<< ours\nS\n||||||| original\nb\n=======\nT\n>>>>>>> theirs\nc\n"},
      {"both sides add to an empty base", "", "s\n", "t\n", false,
       "<<<<<<< ours\ns\n||||||| original\n=======\nt\n>>>>>>> theirs\n"},
      {"region without final line end gets one before the marker", "a\nb", "a\nS", "a\nT", false,
       "a\n<<<<<<< ours\nS\n||||||| original\nb\n=======\nT\n>>>>>>> theirs\n"},
      // CRLF files: the content keeps its line ends, the marker lines end in a line feed only.
      {"CRLF content, LF markers", "a\r\nb\r\nc\r\n", "a\r\nS\r\nc\r\n", "a\r\nT\r\nc\r\n", false,
       "a\r\n<<<<<<< ours\nS\r\n||||||| original\nb\r\n=======\nT\r\n>>>>>>> theirs\nc\r\n"},
      // Lines that look like markers inside the files stay as they are.
      {"marker-like content survives", "h\n=======\nb\n", "h\n=======\nS\n", "h\n=======\nT\n", false,
       "h\n=======\n<<<<<<< ours\nS\n||||||| original\nb\n=======\nT\n>>>>>>> theirs\n"},
      {"longer marker-like runs survive", "<<<<<<<<<< x\nb\n", "<<<<<<<<<< x\nS\n", "<<<<<<<<<< x\nT\n",
       false, "<<<<<<<<<< x\n<<<<<<< ours\nS\n||||||| original\nb\n=======\nT\n>>>>>>> theirs\n"},
      {"NUL bytes: one whole-file region", "a\0b\n"s, "a\0S"s, "a\0T\n"s, false,
       "<<<<<<< ours\na\0S\n||||||| original\na\0b\n=======\na\0T\n>>>>>>> theirs\n"s},
      {"all empty", "", "", "", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<TextMergeResult> merged = merge_texts(row.base, row.ours, row.theirs);
    // A failed merge has no value to look into, and both checks below go through `merged->`, so
    // this one ends the test and leaves later rows unrun.
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_EQ(merged->clean, row.clean);
    EXPECT_EQ(merged->text, row.expected);
  }
}

}  // namespace
}  // namespace zq
