#include "zelk_quarvel/artifact/blob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zq {
namespace {

using namespace std::string_literals;

// Bytes that deflate cannot shrink, from a fixed linear congruential sequence.
std::string noise(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string compressed(std::string_view content) {
  Result<std::string> out = compress(content);
  EXPECT_TRUE(out) << out.error().debug();
  return out ? *out : std::string();
}

// The zlib stream alone, as rows received from a peer may hold it.
std::string bare_stream(std::string_view content) { return compressed(content).substr(4); }

TEST(BlobTest, EmptyContentIsStoredAsNothing) {
  EXPECT_EQ(compressed(""), "");
  Result<std::string> decoded = decode_blob("");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "");
}

TEST(BlobTest, CompressWritesBigEndianLengthThenZlibStream) {
  EXPECT_EQ(compressed("hello").substr(0, 5), "\x00\x00\x00\x05\x78"s);
  const std::string big(0x01020304, 'z');
  EXPECT_EQ(compressed(big).substr(0, 5), "\x01\x02\x03\x04\x78"s);
}

TEST(BlobTest, EveryStoredFormDecodes) {
  const std::string text = "hello, stored world";
  const std::string prefixed = compressed(text);
  struct Row {
    const char* name;
    std::string stored;
    std::string content;
  };
  const std::vector<Row> rows = {
      {"one raw byte", "a", "a"},
      {"four raw bytes", "abcd", "abcd"},
      {"four raw bytes that look like a prefix", "\x00\x00\x00\x05"s, "\x00\x00\x00\x05"s},
      {"fifth byte not 0x78", "hello world", "hello world"},
      {"raw bytes with 0x78 after the fifth", "abcdexxxx", "abcdexxxx"},
      {"prefixed stream", prefixed, text},
      {"bare stream", bare_stream(text), text},
      {"prefix smaller than content", "\x00\x00\x00\x01"s + bare_stream(text), text},
      {"prefix of 4 GiB", "\xff\xff\xff\xff"s + bare_stream(text), text},
      {"prefix zero", "\x00\x00\x00\x00"s + bare_stream(text), text},
      {"bytes after the stream end are ignored", prefixed + "trailing", text},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::string> decoded = decode_blob(row.stored);
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(*decoded, row.content);
  }
}

TEST(BlobTest, RoundTripsContentsOfManyShapes) {
  struct Row {
    const char* name;
    std::string content;
  };
  const std::vector<Row> rows = {
      {"one byte", "x"},
      {"binary with zeros", "\x00\x01\x78\x00\xff"s},
      {"repetitive 1 MiB", std::string(1 << 20, 'q')},
      {"incompressible 300 KiB", noise(300 << 10)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::string> from_prefixed = decode_blob(compressed(row.content));
    ASSERT_TRUE(from_prefixed) << from_prefixed.error().debug();
    EXPECT_TRUE(*from_prefixed == row.content);
    // Without a length to size the output, decoding must grow its buffer as it goes.
    Result<std::string> from_bare = decode_blob(bare_stream(row.content));
    ASSERT_TRUE(from_bare) << from_bare.error().debug();
    EXPECT_TRUE(*from_bare == row.content);
  }
}

TEST(BlobTest, UndecodableStreamsGiveDecompressionWithZlibText) {
  std::string bad_check = compressed("checked content");
  bad_check.back() = static_cast<char>(bad_check.back() ^ 1);
  struct Row {
    const char* name;
    std::string stored;
    const char* display;
  };
  const std::vector<Row> rows = {
      {"0x78 alone", "x", "Decompression failed: unexpected end of file"},
      {"short text starting with x", "xyz", "Decompression failed: incorrect header check"},
      {"bare stream with bad block", "\x78\x9c\xff\xff\xff"s, "Decompression failed: invalid block type"},
      {"prefixed stream with bad block", "\x00\x00\x00\x05\x78\x9c\xff"s,
       "Decompression failed: invalid block type"},
      {"bad adler-32 trailer", bad_check, "Decompression failed: incorrect data check"},
      {"stream needing a preset dictionary", "\x78\xbb\x00\x00\x00\x01\x00"s,
       "Decompression failed: need dictionary"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::string> decoded = decode_blob(row.stored);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), ErrorKind::Decompression);
    EXPECT_EQ(decoded.error().display(), row.display);
  }
}

// Each call starts from a clean state, whatever the call before it on the same thread left behind:
// unread bytes after a stream's end, a failure half way, a stream cut short.
TEST(BlobTest, EachCallStartsCleanAfterLeftoversOrFailures) {
  const std::string text = "the same text every time";
  const std::string prefixed = compressed(text);
  const std::vector<std::string> before = {
      prefixed + "trailing bytes", "\x78\x9c\xff\xff\xff"s, prefixed.substr(0, prefixed.size() - 3),
      "xyz", compressed(noise(100 << 10)),
  };
  for (const std::string& stored : before) {
    (void)decode_blob(stored);
    Result<std::string> decoded = decode_blob(prefixed);
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(*decoded, text);
    EXPECT_EQ(compressed(text), prefixed);
  }
}

TEST(BlobTest, EveryTruncationOfAStoredStreamFailsOrIsRaw) {
  const std::string stored = compressed("a short text that compresses into a few dozen bytes");
  for (size_t n = 0; n < stored.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string cut = stored.substr(0, n);
    Result<std::string> decoded = decode_blob(cut);
    if (n <= 4) {
      // Too short to hold a prefix and a stream: the bytes are the content itself.
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, cut);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().kind(), ErrorKind::Decompression);
    }
  }
}

TEST(BlobTest, SingleByteFlipsNeverCrash) {
  const std::string stored = compressed("flip every bit of this stored blob, one at a time");
  for (size_t i = 0; i < stored.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " bit " << bit);
      std::string flipped = stored;
      flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
      Result<std::string> decoded = decode_blob(flipped);
      if (!decoded) {
        EXPECT_EQ(decoded.error().kind(), ErrorKind::Decompression);
      }
    }
  }
}

// The length prefix comes from the stored row, so it must not decide how much memory is set aside: a
// 4 GiB prefix in front of a tiny stream decodes with a small buffer.
TEST(BlobTest, HostileLengthPrefixDoesNotSizeTheBuffer) {
  Result<std::string> decoded = decode_blob("\xff\xff\xff\xff"s + bare_stream("tiny"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "tiny");
  EXPECT_LT(decoded->capacity(), size_t{1} << 20);
}

// The compression of a content handed over in pieces must be byte for byte the compression of the
// whole: stored rows and their hashes are compared across writers.
TEST(BlobTest, PiecewiseCompressionIsTheWholeCompression) {
  // Manifest-like text: short lines of hexadecimal names, longer than deflate's 32 KiB window.
  const std::string random = noise(32 * 1000);
  std::string lines;
  for (int i = 0; i < 1000; ++i) {
    lines += "F dir" + std::to_string(i / 50) + "/file" + std::to_string(i % 50) + ".txt ";
    for (char c : std::string_view(random).substr(32 * static_cast<size_t>(i), 32)) {
      lines += "0123456789abcdef"[static_cast<unsigned char>(c) >> 4];
      lines += "0123456789abcdef"[static_cast<unsigned char>(c) & 15];
    }
    lines += '\n';
  }
  const struct {
    const char* name;
    std::string content;
  } contents[] = {
      {"short text", "hello"},
      {"repetitive", std::string(200000, 'a')},
      {"incompressible", noise(150000)},
      {"manifest-like", lines},
  };
  for (const auto& [name, content] : contents) {
    const std::string whole = compressed(content);
    std::vector<std::vector<size_t>> splits = {{}, {0}, {1}, {content.size() / 2}, {content.size() - 1}};
    std::vector<size_t> many;
    for (size_t at = 997; at < content.size(); at += 997) many.push_back(at);
    splits.push_back(many);
    for (const std::vector<size_t>& cuts : splits) {
      SCOPED_TRACE(std::string(name) + ", cuts: " + std::to_string(cuts.size()) +
                   (cuts.empty() ? "" : ", first at " + std::to_string(cuts.front())));
      PiecewiseCompressor pieces;
      size_t from = 0;
      for (size_t cut : cuts) {
        ASSERT_TRUE(pieces.add(std::string_view(content).substr(from, cut - from)));
        ASSERT_TRUE(pieces.add(""));  // an empty piece changes nothing
        // Whole compressions on the same thread in between do not disturb it.
        EXPECT_EQ(compressed("in between").size(), 22u);
        from = cut;
      }
      ASSERT_TRUE(pieces.add(std::string_view(content).substr(from)));
      Result<std::string> out = pieces.finish();
      ASSERT_TRUE(out) << out.error().debug();
      EXPECT_TRUE(*out == whole) << "sizes " << out->size() << " and " << whole.size();
    }
  }
  PiecewiseCompressor nothing;
  EXPECT_EQ(*nothing.finish(), "");
}

}  // namespace
}  // namespace zq
