#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zq::server
