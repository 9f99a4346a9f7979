/*
 * Checks the endpoint's helpers for request paths, Destination values, share paths, entity tags
 * and dates against tables of inputs and exact results. Nearly every loop puts its input into the
 * failure trace or message, so a failing row can be told from its neighbours. No server or file
 * system is involved.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>

#include "http/webdav_internal.h"

namespace zq::server {
namespace {

TEST(WebdavTest, UriPathOfAbsoluteAndOriginForms) {
  const std::pair<std::string_view, std::optional<std::string>> rows[] = {
      {"/webdav/core/a.txt", "/webdav/core/a.txt"},
      {"/webdav/core/a.txt?x=1#f", "/webdav/core/a.txt"},
      {"http://host:8080/prefix/webdav/core/b.txt?q", "/prefix/webdav/core/b.txt"},
      {"https://h", "/"},
      {"http://h?x", "/"},
      {"svn+ssh://h/p", "/p"},
      {"http:///p", std::nullopt},  // no authority
      {"relative/path", std::nullopt},
      {"/with space", std::nullopt},
      {"http://h/a{b}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, path] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(uri_path_of(text), path);
  }
}

TEST(WebdavTest, DestinationKeepsOnlyThePathFromWebdavOn) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"http://127.0.0.1:8080/webdav/core/b.txt", "/webdav/core/b.txt"},
      {"http://proxy/mount/webdav/core/dir/?x=1", "/webdav/core/dir/"},
      {"/webdav/core/b.txt", "/webdav/core/b.txt"},
      {"/elsewhere/b.txt", "/elsewhere/b.txt"},
      {"http://h/elsewhere/b.txt", "/elsewhere/b.txt"},
      {"not a uri /webdav/core/x y", "/webdav/core/x y"},  // not a URI: cut at "/webdav/" all the same
      {"/a/webdav/b/webdav/c", "/webdav/b/webdav/c"},
  };
  for (const auto& [value, rewritten] : rows) {
    SCOPED_TRACE(value);
    EXPECT_EQ(rewrite_destination(value), rewritten);
  }
}

TEST(WebdavTest, SharePathsAreNormalisedAndNeverClimbAboveTheRoot) {
  // An empty string is a valid result, the share root, and differs from std::nullopt.
  // "/a/b/../../" takes back exactly the two segments it added and ends at the root;
  // "/a/../../etc/passwd" takes back one more than it added, so it is refused instead of being
  // held at the root.
  const std::pair<std::string_view, std::optional<std::string>> rows[] = {
      {"", ""},
      {"/", ""},
      {"/a/b.txt", "a/b.txt"},
      {"a//b/./c/", "a/b/c"},
      {"/a/../b", "b"},
      {"/a/b/../../", ""},
      {"/..", std::nullopt},
      {"/a/../../etc/passwd", std::nullopt},
      {"/.../x", ".../x"},  // three dots are an ordinary name
  };
  for (const auto& [decoded, rel] : rows) {
    SCOPED_TRACE(decoded);
    EXPECT_EQ(normalize_share_path(decoded), rel);
  }
}

TEST(WebdavTest, EntityTagsAndDatesAreWrittenAsBefore) {
  const unsigned long long tags[][3] = {{0, 0, 0}, {1, 4096, 1765000000123456789ULL}, {ULLONG_MAX, 255, ULLONG_MAX}};
  for (const auto& [inode, size, mtime_ns] : tags) {
    // Three 64-bit numbers of at most 16 hex digits, two dashes, two quotes and the terminator
    // need 53 bytes.
    char expected[96];
    std::snprintf(expected, sizeof expected, "\"%llx-%llx-%llx\"", inode, size, mtime_ns);
    EXPECT_EQ(entity_tag(inode, size, mtime_ns), expected);
  }
  // The same seconds again, others in between: each answer is its own date's.
  const time_t dates[] = {784111777, 0, 784111777, 1765000000, 1765000000, 784111777};
  // Paired with the dates by index, so both arrays must keep the same length and order.
  const char* texts[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Thu, 01 Jan 1970 00:00:00 GMT",
                         "Sun, 06 Nov 1994 08:49:37 GMT", "Sat, 06 Dec 2025 05:46:40 GMT",
                         "Sat, 06 Dec 2025 05:46:40 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"};
  for (size_t i = 0; i < std::size(dates); ++i) EXPECT_EQ(http_date(dates[i]), texts[i]) << dates[i];
}

}  // namespace
}  // namespace zq::server
