/*
 * Checks the one-shot digests and the incremental Md5 class against fixed values and against each
 * other. The one-shot functions are first compared with known digests; md5_hex then serves as the
 * reference for input fed to Md5 in pieces. The remaining tests cover state that could leak:
 * between threads, from one digest to the next, through a move, and between a snapshot and its
 * original.
 */
#include "zelk_quarvel/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zq {
namespace {

// Published digests of the standard test messages.
struct DigestRow {
  const char* name;
  std::string input;
  const char* sha1;
  const char* sha3_256;
  const char* md5;
};

std::vector<DigestRow> standard_rows() {
  // The 56-byte message needs a second 64-byte block in SHA-1 and MD5, because padding takes at
  // least 9 more bytes: 56 + 9 = 65. The million-byte row runs through many blocks.
  return {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a",
       "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532",
       "900150983cd24fb0d6963f7d28e17f72"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376",
       "8215ef0796a20bcaaae116d3876c664a"},
      {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1",
       "7707d6ae4e027c70eea2a935c2296f21"},
  };
}

TEST(HashTest, StandardDigestsInLowerCaseHex) {
  for (const DigestRow& row : standard_rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sha1_hex(row.input), row.sha1);
    EXPECT_EQ(sha3_256_hex(row.input), row.sha3_256);
    EXPECT_EQ(md5_hex(row.input), row.md5);
  }
}

// The one-shot digests reuse one context per thread; a context shared between threads would mix
// their inputs.
TEST(HashTest, OneShotDigestsAreIndependentAcrossThreads) {
  const std::vector<DigestRow> rows = standard_rows();
  // Sized before any thread starts, so each thread writes only its own element and no lock is
  // needed.
  std::vector<std::string> failures(rows.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < rows.size(); ++t) {
    // The index is captured by value because the loop goes on changing t; the vectors are captured
    // by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      const DigestRow& row = rows[t];
      // Repeating the digests gives the threads more chance to overlap.
      for (int i = 0; i < 20; ++i) {
        if (sha3_256_hex(row.input) != row.sha3_256 || sha1_hex(row.input) != row.sha1 ||
            md5_hex(row.input) != row.md5) {
          failures[t] = row.name;
          return;
        }
      }
    });
  }
  // Joining comes before the slots are read; reading them earlier would race with the writes.
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

TEST(HashTest, IncrementalMd5MatchesWholeInputAtEverySplit) {
  // The text is 74 bytes long, so the splits fall before, on and after MD5's 64-byte block
  // boundary. Splits 0 and 74 make one of the two updates empty.
  const std::string text = "The quick brown fox jumps over the lazy dog, then over the lazy dog again.";
  const std::string whole = md5_hex(text);
  for (size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE(split);
    Md5 md5;
    md5.update(std::string_view(text).substr(0, split));
    md5.update(std::string_view(text).substr(split));
    EXPECT_EQ(md5.hex_digest(), whole);
  }
}

TEST(HashTest, IncrementalMd5StartsAgainAfterDigestAndSurvivesMove) {
  Md5 md5;
  // Nothing was fed in yet, so this is the digest of empty input. Taking it also restarts the
  // context for the update that follows.
  EXPECT_EQ(md5.hex_digest(), "d41d8cd98f00b204e9800998ecf8427e");
  md5.update("ab");
  // The move must carry the pending "ab" along, since adding "c" has to give the digest of "abc".
  // The moved-from object has given up its state and is not used again.
  Md5 moved = std::move(md5);
  moved.update("c");
  EXPECT_EQ(moved.hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
  moved.update("abc");
  EXPECT_EQ(moved.hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(HashTest, Md5SnapshotGoesOnIndependentlyOfItsOriginal) {
  const std::string text = "The quick brown fox jumps over the lazy dog, then over the lazy dog again.";
  // Snapshots are taken with nothing fed in, inside the first block, exactly at its end and after
  // the whole text.
  for (size_t split : {size_t{0}, size_t{5}, size_t{64}, text.size()}) {
    SCOPED_TRACE(split);
    Md5 original;
    original.update(std::string_view(text).substr(0, split));
    Md5 copy = original.snapshot();
    // The original moves on before the copy does, so shared state would spoil the copy's digest.
    // The last check looks the other way, for the copy's input reaching the original.
    original.update("something else");
    copy.update(std::string_view(text).substr(split));
    EXPECT_EQ(copy.hex_digest(), md5_hex(text));
    EXPECT_EQ(original.hex_digest(), md5_hex(text.substr(0, split) + "something else"));
  }
}

}  // namespace
}  // namespace zq
