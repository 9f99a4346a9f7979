/*
 * Pins down how a delta is decoded and applied to a source text, from single integers up to whole
 * deltas. A delta is a header giving the output size, a newline, then copies (count@offset,),
 * literals (count:bytes) and an end command (checksum;). The integer tests call decode_int with a
 * position that it moves forward; the others go through apply_delta and compare the output, the
 * exact error text or the error kind. Two sweeps, over prefixes and over single-byte changes,
 * start from the shared hello_source and hello_delta pair.
 */
#include "zelk_quarvel/artifact/delta.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zq {
namespace {

using namespace std::string_literals;

// Builds "hello world" from the source "hello, world": header 11 ("B"); copy 5 bytes from 0; a literal
// space; copy 5 bytes from 7; end command with checksum field 0.
const std::string hello_source = "hello, world";
// The header takes bytes 0 and 1, the first copy 2 to 5, the literal 6 to 8, the second copy 9 to
// 12 and the end command 13 and 14. The output is 5 + 1 + 5 = 11 bytes, the value of the digit B.
// The truncation test counts back from the end of this text, so the end command must stay two
// bytes long.
const std::string hello_delta = "B\n5@0,1: 5@7,0;";

// The digits 0-9, A-Z, _, a-z and ~ stand for 0 to 63, most significant first: "10" is 1 * 64 + 0
// = 64 and "~~" is 63 * 64 + 63 = 4095.
TEST(DeltaTest, DecodesIntegers) {
  struct Row {
    std::string text;
    size_t start;
    uint32_t value;
    size_t end;
  };
  const std::vector<Row> rows = {
      {"0", 0, 0, 1},
      {"9", 0, 9, 1},
      {"A", 0, 10, 1},
      {"Z", 0, 35, 1},
      {"_", 0, 36, 1},
      {"a", 0, 37, 1},
      {"z", 0, 62, 1},
      {"~", 0, 63, 1},
      {"10", 0, 64, 2},
      {"~~", 0, 4095, 2},
      {"3@2,", 2, 2, 3},                   // starts mid-delta, stops at the first non-digit
      {"100000", 0, 1u << 30, 6},          // 64^5
      {"1000000", 0, 0, 7},                // 64^6 keeps only its low 32 bits
      {"~~~~~~~~~~", 0, 0xffffffffu, 10},  // ten digits is the most allowed
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The position is both input and output. Reading "3@2," from 2 leaves it at 3, on the comma.
    size_t pos = row.start;
    Result<uint32_t> value = decode_int(row.text, pos);
    ASSERT_TRUE(value) << value.error().debug();
    EXPECT_EQ(*value, row.value);
    EXPECT_EQ(pos, row.end);
  }
}

// A missing integer and an overlong one fail differently. The first names the position where a
// digit was due, even one beyond the text, as with "12" read from 7; the second is raised by the
// eleventh digit, whatever the value.
TEST(DeltaTest, RejectsMissingAndOverlongIntegers) {
  struct Row {
    std::string text;
    size_t start;
    const char* display;
    size_t end;
  };
  const std::vector<Row> rows = {
      {"", 0, "Delta application failed: Expected integer at position 0", 0},
      {"12", 2, "Delta application failed: Expected integer at position 2", 2},
      {"12", 7, "Delta application failed: Expected integer at position 7", 7},
      {"5:", 1, "Delta application failed: Expected integer at position 1", 1},
      {"-1", 0, "Delta application failed: Expected integer at position 0", 0},
      {"12345678901", 0, "Delta application failed: Integer too large", 11},
      {"x123456789012345", 1, "Delta application failed: Integer too large", 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    size_t pos = row.start;
    Result<uint32_t> value = decode_int(row.text, pos);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().display(), row.display);
    // The position is checked after failure too: it stays put when no digit was found, and lies
    // just past the eleventh digit when there were too many. For the row that starts at 1 that is
    // 1 + 11 = 12.
    EXPECT_EQ(pos, row.end);
  }
}

TEST(DeltaTest, AppliesWellFormedDeltas) {
  // Source, delta and output are std::string because the binary row holds a NUL byte, which would
  // cut a plain C string short.
  struct Row {
    const char* name;
    std::string source;
    std::string delta;
    std::string output;
  };
  // In the first row "3" declares three bytes and "3@2," copies three from offset 2 of "abcdef",
  // giving "cde". A copy may start at the very end of the source if it is empty, and a literal is
  // taken by its count alone, so operator bytes and newlines inside it have no meaning.
  const std::vector<Row> rows = {
      {"copy from the middle", "abcdef", "3\n3@2,0;", "cde"},
      {"literal ignores the source", "anything", "5\n5:hello0;", "hello"},
      {"copies and literals mixed", hello_source, hello_delta, "hello world"},
      {"copy of the whole source", "abcdef", "6\n6@0,0;", "abcdef"},
      {"copy ending exactly at the source end", "abcdef", "1\n1@5,0;", "f"},
      {"empty copy at the source end", "abcdef", "0\n0@6,0;", ""},
      {"empty output from an empty source", "", "0\n0;", ""},
      {"header alone for empty output", "", "0\n", ""},
      {"no end command", "", "5\n5:hello", "hello"},
      {"checksum is not verified", "", "5\n5:hello~~~~;", "hello"},
      {"bytes after the end command are ignored", "", "5\n5:hello0;3:abc!!", "hello"},
      {"non-digit after a command stops quietly", "", "5\n5:hello!junk", "hello"},
      {"literal holding operator bytes", "", "6\n6:1@0,;\n0;", "1@0,;\n"},
      {"literal of binary bytes", "", "3\n3:\x00\xff\n0;"s, "\x00\xff\n"s},
      {"same source range copied twice", "ab", "4\n2@0,2@0,0;", "abab"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::string> out = apply_delta(row.source, row.delta);
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(*out, row.output);
  }
}

// Positions in these messages count from the start of the delta, header included. In "5\n5:hel"
// the literal's bytes begin at 4 and only three are left. Copy ranges are given as start..end >
// source size, so "3@4," reads 4..7 > 6. A high operator byte is shown as the character with that
// code, in UTF-8: 0xe9 becomes the two bytes c3 a9.
TEST(DeltaTest, MalformedDeltasGiveTheirExactTexts) {
  struct Row {
    const char* name;
    std::string delta;
    const char* display;
  };
  // Every row applies to the six-byte source "abcdef".
  const std::vector<Row> rows = {
      {"empty", "", "Delta application failed: Empty delta"},
      {"no header", "\n", "Delta application failed: Expected integer at position 0"},
      {"header too long", "12345678901\n", "Delta application failed: Integer too large"},
      {"header then end", "5", "Delta application failed: Invalid header: expected newline at 1, got None"},
      {"header then other byte", "5;",
       "Delta application failed: Invalid header: expected newline at 1, got Some(59)"},
      {"header then high byte", "5\xff"s,
       "Delta application failed: Invalid header: expected newline at 1, got Some(255)"},
      {"count then end", "5\n5", "Delta application failed: Unexpected end of delta"},
      {"short literal", "5\n5:hel",
       "Delta application failed: Literal out of bounds: need 5 bytes at 4, have 3"},
      {"literal at the very end",
       "5\n5:", "Delta application failed: Literal out of bounds: need 5 bytes at 4, have 0"},
      {"copy without offset", "3\n3@", "Delta application failed: Expected integer at position 4"},
      {"copy with bad offset", "3\n3@,0;", "Delta application failed: Expected integer at position 4"},
      {"copy offset too long", "3\n3@12345678901,", "Delta application failed: Integer too large"},
      {"copy offset then end", "3\n3@2", "Delta application failed: Expected ',' at position 5"},
      {"copy offset then other byte", "3\n3@2;", "Delta application failed: Expected ',' at position 5"},
      {"copy one byte past the source", "3\n3@4,0;",
       "Delta application failed: Copy range out of bounds: 4..7 > 6"},
      {"copy starting past the source", "0\n0@7,0;",
       "Delta application failed: Copy range out of bounds: 7..7 > 6"},
      {"copy range beyond 32 bits", "1\n~~~~~~@~~~~~~,0;",
       "Delta application failed: Copy range out of bounds: 4294967295..8589934590 > 6"},
      {"unknown operator", "3\n3#0;", "Delta application failed: Unknown operator '#' (0x23) at position 3"},
      {"newline as operator", "3\n3\n0;",
       "Delta application failed: Unknown operator '\n' (0x0a) at position 3"},
      {"high byte as operator", "3\n3:abc2\xe9"s,
       "Delta application failed: Unknown operator '\xc3\xa9' (0xe9) at position 8"},
      {"too few bytes", "4\n3:abc0;", "Delta application failed: Size mismatch: expected 4, got 3"},
      {"too many bytes", "2\n3:abc0;", "Delta application failed: Size mismatch: expected 2, got 3"},
      {"header alone", "1\n", "Delta application failed: Size mismatch: expected 1, got 0"},
      {"huge header", "~~~~~~\n0;", "Delta application failed: Size mismatch: expected 4294967295, got 0"},
      // Going past the declared size is no reason to stop parsing: a later error still wins.
      {"later error after overshoot", "1\n3:abc3@9,0;",
       "Delta application failed: Copy range out of bounds: 9..12 > 6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::string> out = apply_delta("abcdef", row.delta);
    ASSERT_FALSE(out);
    // The kind is compared as well as the text, so that callers can tell delta failures apart
    // without reading the message.
    EXPECT_EQ(out.error().kind(), ErrorKind::DeltaFailed);
    EXPECT_EQ(out.error().display(), row.display);
  }
}

// Once the output passes the declared size the bytes are no longer kept, but the count goes on, so the
// message reports everything the delta asked for.
TEST(DeltaTest, OvershootReportsTheFullRequestedLength) {
  // One byte is declared, but a thousand copies of all six source bytes ask for 1000 * 6 = 6000.
  std::string delta = "1\n";
  for (int i = 0; i < 1000; ++i) delta += "6@0,";
  delta += "0;";
  Result<std::string> out = apply_delta("abcdef", delta);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Delta application failed: Size mismatch: expected 1, got 6000");
}

// Cuts the delta at each length from 0 to 15. Only 13, where the end command is missing as a
// whole, and 15 succeed. At 14 the text ends after the digit 0, a count without its operator, and
// the cut at 2 leaves a header that promises 11 bytes with nothing to fill them.
TEST(DeltaTest, TruncationsFailExceptWhereACommandEnds) {
  // A delta without its end command is still complete once its last command has been read.
  const std::set<size_t> complete = {hello_delta.size() - 2, hello_delta.size()};
  for (size_t n = 0; n <= hello_delta.size(); ++n) {
    SCOPED_TRACE(n);
    Result<std::string> out = apply_delta(hello_source, std::string_view(hello_delta).substr(0, n));
    if (complete.count(n) != 0) {
      ASSERT_TRUE(out) << out.error().debug();
      EXPECT_EQ(*out, "hello world");
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind(), ErrorKind::DeltaFailed);
    }
  }
}

// The changed delta may still be well formed, so this checks what must hold either way: a failure
// has the delta kind, and a success has exactly the size its header declares. The bytes are not
// compared, since replacing the literal space, for example, gives different text of the same
// length.
TEST(DeltaTest, SingleByteChangesNeverCrashAndKeepTheDeclaredSize) {
  // The s suffix matters: the first replacement is a NUL, at which a plain literal would end.
  const std::string replacements = "\x00\n:@,;~0Z_\xff"s;
  for (size_t i = 0; i < hello_delta.size(); ++i) {
    std::vector<char> variants(replacements.begin(), replacements.end());
    // Flipping each bit in turn adds eight neighbours of the original byte to the eleven fixed
    // replacements.
    for (int bit = 0; bit < 8; ++bit) variants.push_back(static_cast<char>(hello_delta[i] ^ (1 << bit)));
    for (char c : variants) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " set to " << int(static_cast<unsigned char>(c)));
      std::string changed = hello_delta;
      changed[i] = c;
      Result<std::string> out = apply_delta(hello_source, changed);
      if (!out) {
        EXPECT_EQ(out.error().kind(), ErrorKind::DeltaFailed);
        continue;
      }
      size_t pos = 0;
      // The header is read again from the changed text, because the change may have hit the header
      // itself.
      Result<uint32_t> header = decode_int(changed, pos);
      ASSERT_TRUE(header);
      EXPECT_EQ(out->size(), *header);
    }
  }
}

}  // namespace
}  // namespace zq
