/*
 * Checks two steps of the router against exact expected values: cutting a request target down to
 * its bare path, and putting the CORS headers on a response.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace zq::server {
namespace {

TEST(RouterTest, RequestPathDropsQueryAndAuthority) {
  // The first "?" ends the path, whatever follows it. Escapes such as "%20" stay encoded, and a
  // target without a path gives "/".
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"/health", "/health"},
      {"/health?x=1", "/health"},
      {"/health?", "/health"},
      {"/a/b?c=/d?e", "/a/b"},
      {"/webdav/core/%20a?x", "/webdav/core/%20a"},
      {"", "/"},
      {"?x=1", "/"},
      {"http://localhost/rpc?x", "/rpc"},
      {"http://localhost", "/"},
      {"http://localhost?x=1", "/"},
  };
  for (const auto& [target, path] : rows) {
    SCOPED_TRACE(target);
    EXPECT_EQ(request_path(target), path);
  }
}

TEST(RouterTest, CorsHeadersReplaceHeadersOfTheSameName) {
  HttpResponse response = simple_response(200, "x");
  // Lower case here, so the old value goes only if names are compared without regard to case.
  response.headers.emplace_back("access-control-allow-origin", "https://elsewhere");
  response.headers.emplace_back("Access-Control-Max-Age", "5");
  add_cors_headers(response);
  // Equality includes order: Content-Type stays first, and the earlier 5 has given way to 86400.
  const HttpHeaders expected = {
      {"Content-Type", "text/plain; charset=utf-8"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods",
       "GET, PUT, POST, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK, OPTIONS"},
      {"Access-Control-Allow-Headers",
       "Content-Type, Depth, Destination, Overwrite, Authorization, X-Requested-With"},
      {"Access-Control-Expose-Headers", "Content-Type, Content-Length, ETag, Last-Modified, DAV"},
      {"Access-Control-Max-Age", "86400"},
  };
  EXPECT_EQ(response.headers, expected);
}

}  // namespace
}  // namespace zq::server
