// Tests of the strict base64 codec: the standard vectors, every byte value, and the exact description
// of each kind of malformed text.
#include "zelk_quarvel/base64.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

// Each row is checked in both directions. The rows cover zero, one and two padding characters, and
// "+/+/" covers the last two characters of the alphabet: 62, 63, 62, 63 are the bits of fb ff bf.
TEST(Base64Test, DecodesAndEncodesTheStandardVectors) {
  struct Row {
    const char* text;
    const char* bytes;
  };
  const Row rows[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Result<std::string> decoded = base64_decode(row.text);
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(*decoded, row.bytes);
    EXPECT_EQ(base64_encode(row.bytes), row.text);
  }
}

TEST(Base64Test, EveryByteValueSurvivesTheRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // The extra NUL makes the longest input end in a zero byte, which must not be lost as if it were
  // a terminator.
  bytes.push_back('\0');
  for (size_t length = 0; length <= bytes.size(); ++length) {
    SCOPED_TRACE(length);
    // A view carries its length, so the NUL bytes do not cut it short. Successive lengths go
    // through all three remainders by 3 and so through each amount of padding.
    const std::string_view part = std::string_view(bytes).substr(0, length);
    Result<std::string> decoded = base64_decode(base64_encode(part));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, part);
  }
}

TEST(Base64Test, DescribesEachMalformedText) {
  struct Row {
    // A std::string, because one row contains a NUL byte.
    std::string text;
    std::string fault;
  };
  // Where a text has several faults, the order of the checks decides: "Z===" is reported for its
  // incomplete group, not its padding. In "Zh==" the h is 33, or 100001 in bits; the first two
  // finish the byte and the other four, 0001, should be zero.
  const Row rows[] = {
      {"Zm9v\n", "invalid character byte 0x0a at offset 4"},
      {"Zm 9v", "invalid character byte 0x20 at offset 2"},
      {"Zm9v*", "invalid character '*' at offset 4"},
      {"Zm9-", "invalid character '-' at offset 3"},
      {"Zm9_", "invalid character '_' at offset 3"},
      {std::string("Zm9\0", 4), "invalid character byte 0x00 at offset 3"},
      {"\xc3\xa9Zm9", "invalid character byte 0xc3 at offset 0"},
      {"Zg==Zg==", "character 'Z' after padding at offset 4"},
      {"=Zg=", "character 'Z' after padding at offset 1"},
      {"Zg=*", "invalid character '*' at offset 3"},
      {"Zg", "expected 2 padding characters at the end, found 0"},
      {"Zg=", "expected 2 padding characters at the end, found 1"},
      {"Zg===", "expected 2 padding characters at the end, found 3"},
      {"Zm8", "expected 1 padding characters at the end, found 0"},
      {"Zm8==", "expected 1 padding characters at the end, found 2"},
      {"Zm9v=", "expected 0 padding characters at the end, found 1"},
      {"====", "expected 0 padding characters at the end, found 4"},
      {"Z", "incomplete final group at offset 0"},
      {"Z===", "incomplete final group at offset 0"},
      {"Zm9vY", "incomplete final group at offset 4"},
      {"Zh==", "unused bits of the final group are not zero"},
      {"Zm9=", "unused bits of the final group are not zero"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Result<std::string> decoded = base64_decode(row.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidArtifact);
    // Compares the bare message, without the prefix that display() puts before it.
    EXPECT_EQ(decoded.error().message(), row.fault);
  }
}

// The 20 bytes encode to 28 characters, with padding only in the last group. A cut at a multiple
// of four therefore leaves whole, unpadded groups, which decode; any other cut must fail.
TEST(Base64Test, EveryTruncationThatBreaksAGroupIsRefused) {
  const std::string good = base64_encode("any carnal pleasure.");
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    Result<std::string> decoded = base64_decode(std::string_view(good).substr(0, n));
    EXPECT_EQ(decoded.has_value(), n % 4 == 0);
  }
}

}  // namespace
}  // namespace zq
