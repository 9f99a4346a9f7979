/*
 * Checks the manifest code from single escapes up to whole file lists. The writer tests fill a
 * CheckInManifestInput and compare the built text, the parser tests feed hand-written cards to
 * parse_manifest, and the baseline tests store manifests in a fresh database in a temporary
 * directory and resolve them with get_full_file_list. Expected texts are spelled out byte for
 * byte, so a change in card order, escaping or error wording shows up here.
 */
#include "zelk_quarvel/artifact/manifest.h"

#include <gtest/gtest.h>

#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/database.h"
#include "testing/temp_dir.h"

namespace zq {
namespace {

// Serves only as text in F cards; no test here loads an artifact by it.
constexpr const char* hi_hash = "b39c14c8da3b23811f6415b7e0b33526d7e07a46f2cf0484179435767e4a8804";

// The six characters a, space, b, backslash, newline, c become nine, since three of them are
// written as pairs.
TEST(ManifestTest, EscapingRoundTrips) {
  const std::string plain = "a b\\\nc";
  EXPECT_EQ(encode_manifest_string(plain), "a\\sb\\\\\\nc");
  EXPECT_EQ(decode_manifest_string("a\\sb\\\\\\nc"), plain);
  // Unknown escapes and a final backslash stay as they are; other characters pass through.
  EXPECT_EQ(decode_manifest_string("\\t"), "\\t");
  EXPECT_EQ(decode_manifest_string("end\\"), "end\\");
  EXPECT_EQ(encode_manifest_string("tab\tcr\r\xC3\xBC"), "tab\tcr\r\xC3\xBC");
}

// There is no parent, so the T cards appear although branch_given is not set. The Z digest covers
// each byte up to the newline after the U card, so any change to the text above it changes the
// last line as well.
TEST(ManifestTest, FirstCheckInTextIsExact) {
  CheckInManifestInput input;
  input.comment = "first commit";
  input.date = "2026-01-31T12:00:00.000";
  input.files = {{"hi.txt", hi_hash}};
  input.branch = "trunk";
  const std::string hi_md5 = md5_hex("hi");
  input.content_md5 = hi_md5;
  input.author = "rpc";
  EXPECT_EQ(build_checkin_manifest(input),
            "C first\\scommit\nD 2026-01-31T12:00:00.000\n"
            "F hi.txt b39c14c8da3b23811f6415b7e0b33526d7e07a46f2cf0484179435767e4a8804\n"
            "R 49f68a5c8493ec2c0bf489821c21fc3b\nT *branch * trunk\nT *sym-trunk *\nU rpc\n"
            "Z 7cb79cd05c92a834e763955b14e2bc64\n");
}

// The branch is filled in but not marked as given, and with a parent that leaves the T cards out.
// The name and the author show that both are escaped.
TEST(ManifestTest, ChildWithoutBranchHasParentAndNoTagCards) {
  CheckInManifestInput input;
  input.comment = "x";
  input.date = "2026-01-31T12:00:00.000";
  input.files = {{"a b.txt", hi_hash}};
  input.parent = "abcd1234";
  input.branch = "trunk";
  const std::string hi_md5 = md5_hex("hi");
  input.content_md5 = hi_md5;
  input.author = "a\\b";
  EXPECT_EQ(build_checkin_manifest(input),
            "C x\nD 2026-01-31T12:00:00.000\n"
            "F a\\sb.txt b39c14c8da3b23811f6415b7e0b33526d7e07a46f2cf0484179435767e4a8804\n"
            "P abcd1234\nR 49f68a5c8493ec2c0bf489821c21fc3b\nU a\\\\b\n"
            "Z a43f187821cea07d3d8ac6b81b6ab7d6\n");
  // With a branch given, the T cards come back even though there is a parent.
  input.branch = "dev";
  input.branch_given = true;
  // Looks only for the T cards and the U card right after them, as the Z digest changes along with
  // them.
  EXPECT_NE(build_checkin_manifest(input).find("\nT *branch * dev\nT *sym-dev *\nU "), std::string::npos);
}

// The signature lines, the blank line, the T card and the two-letter card must all be passed over
// without an error. The double space between p1 and p2 must not produce an empty parent.
TEST(ManifestTest, ParserSkipsWhatItDoesNotKnow) {
  Result<Manifest> m = parse_manifest(
      "-----BEGIN SIGNED MESSAGE-----\nHash: SHA1\n\n"
      "C hello\\sworld\nD 2020-01-01T00:00:00\nD 2021-02-02T00:00:00\nT *branch * trunk\n"
      "XY ignored\nF a.txt " + std::string(hi_hash) + " x old\\sname\nF gone\nP p1  p2\n"
      "B base\nN text/plain\nR r\nU \\\\me\nZ zz\n");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->comment, "hello world");
  EXPECT_EQ(m->date, "2021-02-02T00:00:00");  // the last D card wins
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0].name, "a.txt");
  EXPECT_EQ(m->files[0].hash, hi_hash);
  EXPECT_EQ(m->files[0].permissions, "x");
  EXPECT_EQ(m->files[0].old_name, "old name");
  EXPECT_EQ(m->files[1].name, "gone");
  // A lone name leaves the hash unset rather than empty, which is how a removal is told from a
  // file.
  EXPECT_FALSE(m->files[1].hash.has_value());
  EXPECT_EQ(m->parents, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(m->baseline, "base");
  EXPECT_EQ(m->n_card, "text/plain");
  EXPECT_EQ(m->r_card, "r");
  EXPECT_EQ(m->user, "\\me");
  EXPECT_EQ(m->checksum, "zz");
}

// A U card with an empty value counts as missing. The two encoding rows hold all required cards
// and still fail, because the encoding is checked first; the bad bytes start at index 4 + 5 + 4 =
// 13. The byte ff can never begin a sequence, while e2 82 is the start of one that needs a third
// byte.
TEST(ManifestTest, ParserErrors) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"U me\nZ z\n", "Invalid artifact format: Missing D (date) card"},
      {"D d\nU \nZ z\n", "Invalid artifact format: Missing U (user) card"},
      {"D d\nU me\n", "Invalid artifact format: Missing Z (checksum) card"},
      {"D d\nU me\nZ z\n\xff", "Invalid artifact format: Not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 13"},
      {"D d\nU me\nZ z\n\xe2\x82", "Invalid artifact format: Not valid UTF-8: incomplete utf-8 byte sequence from index 13"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Result<Manifest> m = parse_manifest(row.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().display(), row.error);
  }
}

// Stores a manifest text as an artifact and returns its hash.
std::string store_manifest(const Database& db, const std::string& text) {
  // Hash and size are those of the plain text; only the stored content is compressed.
  std::string hash = sha3_256_hex(text);
  Result<std::string> encoded = compress(text);
  // ASSERT macros return without a value and so cannot be used in a function that returns a
  // string.
  EXPECT_TRUE(encoded);
  EXPECT_TRUE(db.insert_blob(*encoded, hash, static_cast<int64_t>(text.size())));
  return hash;
}

TEST(ManifestTest, BaselinesAddReplaceAndRemoveFiles) {
  testing::TempDir dir;
  Result<Database> db = Database::init(dir / "db.quarvel");
  ASSERT_TRUE(db) << db.error().display();
  const std::string base = store_manifest(*db, "D d\nF a h1\nF b h2\nF c h3\nU u\nZ z\n");
  // Names its baseline by the first ten digits of the hash. Of the base files, a is untouched, b
  // is removed, c gets a new hash and d is added.
  const std::string delta_manifest = "B " + base.substr(0, 10) + "\nD d\nF b\nF c h4\nF d h5\nU u\nZ z\n";
  Result<Manifest> m = parse_manifest(delta_manifest);
  ASSERT_TRUE(m);
  Result<std::map<std::string, FileEntry>> files = get_full_file_list(*m, *db);
  ASSERT_TRUE(files) << files.error().display();
  std::vector<std::pair<std::string, std::string>> seen;
  // The map is walked in name order, so the expected list is sorted. A surviving entry without a
  // hash would show up as "-".
  for (const auto& [name, entry] : *files) seen.emplace_back(name, entry.hash.value_or("-"));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "h1"}, {"c", "h4"}, {"d", "h5"}}));

  // A baseline that cannot be found is reported as it is.
  Result<Manifest> orphan = parse_manifest("B 0123456789abcdef\nD d\nU u\nZ z\n");
  // Parsing does not look the baseline up, so the error appears only when the list is resolved.
  ASSERT_TRUE(orphan);
  Result<std::map<std::string, FileEntry>> missing = get_full_file_list(*orphan, *db);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Artifact not found: 0123456789abcdef");
}

TEST(ManifestTest, BaselineChainThatLoopsIsRefused) {
  testing::TempDir dir;
  Result<Database> db = Database::init(dir / "db.quarvel");
  ASSERT_TRUE(db);
  // A manifest whose baseline is an abbreviation of its own hash.
  std::string text;
  std::string hash;
  // A text cannot practically contain its own full hash, but one matching digit is easy to find:
  // each attempt has about one chance in sixteen. The attempt number in the D card makes each
  // text, and so each hash, different.
  for (int attempt = 0;; ++attempt) {
    text = "B " + std::string(1, "0123456789abcdef"[attempt % 16]) + "\nD d" + std::to_string(attempt) +
           "\nU u\nZ z\n";
    hash = sha3_256_hex(text);
    // Index 2 is the baseline digit, right after "B ".
    if (hash[0] == text[2]) break;
  }
  store_manifest(*db, text);
  Result<Manifest> m = parse_manifest(text);
  ASSERT_TRUE(m);
  Result<std::map<std::string, FileEntry>> files = get_full_file_list(*m, *db);
  ASSERT_FALSE(files);
  // The manifest is loaded once through its own abbreviation, and the same reference then turns up
  // again in the loaded copy, which ends the walk.
  EXPECT_EQ(files.error().kind(), ErrorKind::InvalidArtifact);
}

}  // namespace
}  // namespace zq
