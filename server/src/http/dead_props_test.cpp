/*
 * Exercises dead properties against real files in a temporary directory. The parameterised tests
 * run once with extended attributes and once with the hidden store, and go through save, load and
 * the bookkeeping calls as a caller would after changing the files. The remaining tests look at
 * what is particular to one side: the raw attribute bytes, the location of the store file and the
 * refusal of malformed encodings. The attribute checks need a temporary directory whose file
 * system accepts user attributes.
 */
#include "http/dead_props.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace zq::server {
namespace {

namespace fs = std::filesystem;

// In name order these are plain, color, shape, as the empty namespace sorts first. The value of
// shape contains quotes and markup, so it also tests the escaping.
const PropertyValue color{XmlName{"urn:x", "color"}, "blue"};
const PropertyValue shape{XmlName{"urn:x", "shape"}, "<a0:round xmlns:a0=\"urn:y\"/>"};
const PropertyValue plain{XmlName{"", "plain"}, "text"};

// A failed load is recorded as a test failure and yields an empty list, so the calling test runs
// on.
std::vector<PropertyValue> load_or_fail(const DeadProperties& properties, std::string_view rel) {
  Result<std::vector<PropertyValue>> loaded = properties.load(rel);
  EXPECT_TRUE(loaded) << loaded.error().debug();
  return loaded ? *loaded : std::vector<PropertyValue>{};
}

// Both ways of keeping properties must behave alike; `GetParam()` says whether extended attributes
// are used.
class DeadPropertiesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The share sits two levels down so that the store, which goes beside it, still falls inside
    // the temporary directory.
    root_ = dir_ / "repo" / "webdav";
    fs::create_directories(root_ / "d" / "e");
    std::ofstream(root_ / "f.txt") << "x";
    std::ofstream(root_ / "d" / "g.txt") << "x";
    std::ofstream(root_ / "d" / "e" / "h.txt") << "x";
  }
  // Builds a new object at each call, so a value can only come back from disk, never from memory
  // held by the object that saved it.
  DeadProperties properties() const { return DeadProperties(root_, GetParam()); }

  zq::testing::TempDir dir_;
  fs::path root_;
};

TEST_P(DeadPropertiesTest, SavedPropertiesComeBackInNameOrderAndOutliveTheObject) {
  EXPECT_TRUE(load_or_fail(properties(), "f.txt").empty());
  // Saved out of name order on purpose; the load below expects them sorted.
  ASSERT_TRUE(properties().save("f.txt", {shape, plain, color}));
  ASSERT_TRUE(properties().save("", {color}));
  EXPECT_EQ(load_or_fail(properties(), "f.txt"), (std::vector<PropertyValue>{plain, color, shape}));
  EXPECT_EQ(load_or_fail(properties(), ""), std::vector<PropertyValue>{color});
  // Properties of the root must not show on what lies below it.
  EXPECT_TRUE(load_or_fail(properties(), "d").empty());

  ASSERT_TRUE(properties().save("f.txt", {}));
  EXPECT_TRUE(load_or_fail(properties(), "f.txt").empty());
  // Nothing shows up as a file in the share.
  std::vector<std::string> names;
  // In the hidden store run the root still has properties here, so the store file exists while the
  // share is listed.
  for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "f.txt"}));
}

TEST_P(DeadPropertiesTest, FollowMovesAndCopiesOfTrees) {
  ASSERT_TRUE(properties().save("d", {color}));
  ASSERT_TRUE(properties().save("d/e/h.txt", {shape}));
  ASSERT_TRUE(properties().save("f.txt", {plain}));

  // What the WebDAV handler does for MOVE d -> m: rename, then tell the store.
  fs::rename(root_ / "d", root_ / "m");
  ASSERT_TRUE(properties().moved("d", "m"));
  EXPECT_EQ(load_or_fail(properties(), "m"), std::vector<PropertyValue>{color});
  EXPECT_EQ(load_or_fail(properties(), "m/e/h.txt"), std::vector<PropertyValue>{shape});
  // A new file at the old path must start without properties. The hidden store is keyed by path,
  // so an entry left behind by the move would show up here.
  fs::create_directories(root_ / "d" / "e");
  std::ofstream(root_ / "d" / "e" / "h.txt") << "new";
  EXPECT_TRUE(load_or_fail(properties(), "d/e/h.txt").empty());

  // Removal of a tree forgets everything below it, and nothing else.
  fs::remove_all(root_ / "m");
  ASSERT_TRUE(properties().removed("m"));
  // The same paths are made again, so that a forgotten entry would be found by the load.
  fs::create_directories(root_ / "m" / "e");
  std::ofstream(root_ / "m" / "e" / "h.txt") << "again";
  EXPECT_TRUE(load_or_fail(properties(), "m/e/h.txt").empty());
  EXPECT_EQ(load_or_fail(properties(), "f.txt"), std::vector<PropertyValue>{plain});
}

TEST_P(DeadPropertiesTest, CopyBookkeepingDuplicatesTheHiddenStore) {
  ASSERT_TRUE(properties().save("f.txt", {plain}));
  // Written as a fresh file rather than copied, so it carries no attribute of its own.
  std::ofstream(root_ / "c.txt") << "x";
  ASSERT_TRUE(properties().copied("f.txt", "c.txt"));
  // With extended attributes the copier brings them along itself; the store has nothing to do.
  EXPECT_EQ(load_or_fail(properties(), "c.txt"),
            GetParam() ? std::vector<PropertyValue>{} : std::vector<PropertyValue>{plain});
  EXPECT_EQ(load_or_fail(properties(), "f.txt"), std::vector<PropertyValue>{plain});
}

// The names replace the numeric suffixes, so a failure tells which store was in use.
INSTANTIATE_TEST_SUITE_P(Stores, DeadPropertiesTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ExtendedAttributes" : "HiddenStore"; });

TEST(DeadPropertiesStoreTest, AttributesTravelWithRenamedFilesAndTheStoreLivesOutsideTheShare) {
  zq::testing::TempDir dir;
  const fs::path root = dir / "repo" / "webdav";
  fs::create_directories(root);
  std::ofstream(root / "a.txt") << "x";
  DeadProperties properties(root);
  ASSERT_TRUE(properties.save("a.txt", {color}));
  char buffer[256];
  // Reads the attribute without the class, which pins the exact stored bytes; the expected text is
  // 26 bytes long and fits the buffer easily.
  ssize_t n = ::getxattr((root / "a.txt").c_str(), std::string(dead_properties_attribute).c_str(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), R"([["urn:x","color","blue"]])");
  // No call to moved follows: the attribute alone has to carry the properties to the new name.
  fs::rename(root / "a.txt", root / "b.txt");
  EXPECT_EQ(load_or_fail(properties, "b.txt"), std::vector<PropertyValue>{color});

  EXPECT_EQ(DeadProperties(root, false).store_path(), dir / "repo" / ".webdav-properties");
  // Joining an empty component adds a trailing separator, the form that store_path has to strip.
  EXPECT_EQ(DeadProperties(root / "", false).store_path(), dir / "repo" / ".webdav-properties");
}

TEST(DeadPropertiesStoreTest, DecodingRefusesMalformedEncodings) {
  // color before plain is not name order, so this also shows that the encoding keeps the order it
  // is given.
  EXPECT_EQ(decode_dead_properties(encode_dead_properties({color, plain})),
            (std::optional<std::vector<PropertyValue>>{{color, plain}}));
  // Among these are an object instead of an array, an item that is no array, a pair instead of a
  // triple, a number as the value and a list without its closing bracket.
  const std::string bad[] = {"", "{}", "[1]", R"([["a","b"]])", R"([["a","b",3]])", R"([["a","b","c"])"};
  for (const std::string& bytes : bad) {
    // Names the input in the failure message, since all of them share one expectation.
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(decode_dead_properties(bytes));
  }
}

}  // namespace
}  // namespace zq::server
