/*
 * Checks the If header parser, the Timeout header reader and the lock table through their public
 * functions. The two header tests run tables of inputs, with a trace naming the failing row. The
 * table test works on its own LockTable rather than the process-wide one, so nothing it stores
 * leaks into other tests. Its steps depend on their order, because the refresh and removal at the
 * end act on locks created at the start.
 */
#include "http/dav_locks.h"

#include <gtest/gtest.h>

namespace zq::server {
namespace {

// The initialisers follow the member order of IfCondition: negated, is_etag, value.
IfCondition token(std::string value, bool negated = false) { return IfCondition{negated, false, std::move(value)}; }
IfCondition etag(std::string value, bool negated = false) { return IfCondition{negated, true, std::move(value)}; }

// The accepted rows cover several conditions in one list, a tag shared by two lists, "Not"
// directly before a bracket, and stray spaces and tabs.
TEST(DavLocksTest, IfHeaderGrammar) {
  struct Row {
    std::string header;
    std::vector<IfList> lists;
  };
  const Row rows[] = {
      {"(<opaquelocktoken:a>)", {{std::nullopt, {token("opaquelocktoken:a")}}}},
      {"(<urn:a> [\"e1\"]) (Not <DAV:no-lock> [W/\"e2\"])",
       {{std::nullopt, {token("urn:a"), etag("\"e1\"")}}, {std::nullopt, {token("DAV:no-lock", true), etag("W/\"e2\"")}}}},
      {"<http://h/webdav/core/x> (<urn:a>) <http://h/webdav/core/y> (Not[\"e\"])(<urn:b>)",
       {{"http://h/webdav/core/x", {token("urn:a")}},
        {"http://h/webdav/core/y", {etag("\"e\"", true)}},
        {"http://h/webdav/core/y", {token("urn:b")}}}},
      {"  (\t<urn:a>  )  ", {{std::nullopt, {token("urn:a")}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    Result<std::vector<IfList>> parsed = parse_if_header(row.header);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(parsed) << parsed.error().debug();
    EXPECT_EQ(*parsed, row.lists);
  }
  // Each entry breaks one rule: nothing to parse, a tag without a list, a missing closer, an empty
  // list, a bare word, or "Not" without a condition.
  const std::string bad[] = {"", "   ", "<urn:a>", "(<urn:a>", "()", "(urn:a)", "([\"e\")", "(<urn:a) ", "<x> <y> (<z>)",
                             "(Not)", "x (<urn:a>)"};
  for (const std::string& header : bad) {
    SCOPED_TRACE(header);
    EXPECT_FALSE(parse_if_header(header));
  }
}

// Rows pair a header with its expected seconds. An unusable choice gives way to the next one, and
// the maximum is the fallback when none is left.
TEST(DavLocksTest, TimeoutIsTheFirstUnderstoodChoiceCapped) {
  const std::string absent_marker;
  const std::pair<std::string, uint64_t> rows[] = {
      {"Second-60", 60},
      {"Infinite, Second-60", max_lock_timeout_secs},
      {"Bogus, Second-120", 120},
      {"Second-99999999999999999999999", max_lock_timeout_secs},
      {"Second-0", 1},
      {"Second-", max_lock_timeout_secs},
      {"Second-12x, Second-7", 7},
  };
  for (const auto& [header, seconds] : rows) {
    SCOPED_TRACE(header);
    EXPECT_EQ(lock_timeout_secs(&header), seconds);
  }
  EXPECT_EQ(lock_timeout_secs(nullptr), max_lock_timeout_secs);
}

TEST(DavLocksTest, TableCoversDescendantsOnlyForInfiniteDepthAndKeepsSharesApart) {
  LockTable table;
  const ActiveLock deep = table.create("/s1", "dir", true, true, "<o/>", 60);
  const ActiveLock shallow = table.create("/s1", "file.txt", false, false, "", 60);
  const ActiveLock other = table.create("/s2", "dir", true, true, "", 60);
  EXPECT_TRUE(deep.token.starts_with("opaquelocktoken:"));
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(deep.token.size(), std::string("opaquelocktoken:").size() + 36);
  EXPECT_NE(deep.token, shallow.token);

  auto tokens = [&](std::string_view share, std::string_view rel) {
    std::vector<std::string> out;
    for (const ActiveLock& lock : table.covering(share, rel)) out.push_back(lock.token);
    return out;
  };
  EXPECT_EQ(tokens("/s1", "dir"), std::vector<std::string>{deep.token});
  EXPECT_EQ(tokens("/s1", "dir/a/b"), std::vector<std::string>{deep.token});
  // "dirt" shares the prefix "dir" but is a sibling, not a descendant.
  EXPECT_TRUE(tokens("/s1", "dirt").empty());
  EXPECT_EQ(tokens("/s1", "file.txt"), std::vector<std::string>{shallow.token});
  EXPECT_TRUE(tokens("/s1", "file.txt/x").empty());
  EXPECT_EQ(tokens("/s2", "dir/x"), std::vector<std::string>{other.token});

  std::optional<ActiveLock> refreshed = table.refresh("/s1", deep.token, 30);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->timeout_secs, 30u);
  EXPECT_FALSE(table.refresh("/s2", deep.token, 30));  // a token of another share
  EXPECT_TRUE(table.remove("/s1", deep.token));
  // The second removal finds nothing, which shows that the first one erased the entry.
  EXPECT_FALSE(table.remove("/s1", deep.token));
  EXPECT_TRUE(tokens("/s1", "dir/a").empty());
}

}  // namespace
}  // namespace zq::server
