/*
 * Checks the wording and index of utf8_error's messages when the bad byte lies beyond ASCII that
 * is skipped eight bytes at a time.
 */
#include "zelk_quarvel/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zq {
namespace {

TEST(Utf8ErrorTest, ErrorsNameTheirPlaceInLongTexts) {
  const std::string ascii13(13, 'a'), ascii16(16, 'b');
  EXPECT_EQ(utf8_error(ascii13 + "\xFF" + ascii16), "invalid utf-8 sequence of 1 bytes from index 13");
  EXPECT_EQ(utf8_error(ascii16 + "\xE6\x97x" + ascii13), "invalid utf-8 sequence of 2 bytes from index 16");
  EXPECT_EQ(utf8_error(ascii16 + "\xF0\x9F\x98"), "incomplete utf-8 byte sequence from index 16");
  // The index counts bytes, not characters: 13 + 2 + 16 = 31.
  EXPECT_EQ(utf8_error(ascii13 + "\xC3\xA9" + ascii16 + "\x80"),
            "invalid utf-8 sequence of 1 bytes from index 31");
  EXPECT_EQ(utf8_error(ascii16 + "\xC3\xA9" + ascii13 + "\xF0\x9F\x98\x80" + ascii16), std::nullopt);
}

}  // namespace
}  // namespace zq
