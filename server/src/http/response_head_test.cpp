/*
 * Holds response_head to the bytes Boost.Beast writes for the same response. library_bytes builds
 * the reference message, and the first two tests compare it with the header plus the body, over
 * combinations of status, headers, version and connection state. The last test covers the
 * responses that response_head must decline. A change to the header writer that moves, adds or
 * drops a single byte shows up here.
 */
#include "http/response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

#include "http/router.h"

namespace zq::server {
namespace {

namespace http = boost::beast::http;

// What the library writes for the response, built the way the server hands it over.
std::string library_bytes(const HttpResponse& plain, unsigned version, bool keep_alive) {
  http::response<http::string_body> message;
  // The version comes before keep_alive, which needs it to decide whether a Connection header is
  // required.
  message.version(version);
  message.result(static_cast<unsigned>(plain.status));
  // insert keeps repeated names as separate lines, where set would replace the earlier one.
  for (const auto& [name, value] : plain.headers) message.insert(name, value);
  const bool bodiless = is_bodiless_status(plain.status);
  if (!bodiless) message.body() = plain.body;
  message.keep_alive(keep_alive);
  message.prepare_payload();
  // prepare_payload is what sets the Content-Length, so it can be taken out only afterwards.
  if (bodiless) message.erase(http::field::content_length);
  std::ostringstream out;
  out << message;
  return out.str();
}

TEST(ResponseHeadTest, WritesWhatTheLibraryWrites) {
  // The last set has blanks to trim, an empty value, and one name twice in different case, which
  // must stay two lines.
  const HttpHeaders header_sets[] = {
      {},
      {{"Content-Type", "text/plain"}, {"ETag", "\"1-2-3\""}, {"Access-Control-Allow-Origin", "*"}},
      {{"X-Blanks", " \t padded \t "}, {"X-Empty", ""}, {"x-dup", "1"}, {"X-Dup", "2"}, {"DAV", "1, 2"}},
  };
  // 100, 204 and 304 take the path without body and Content-Length; 42 checks the padding to three
  // digits.
  const int statuses[] = {100, 200, 201, 204, 206, 207, 304, 404, 416, 423, 500, 599, 42};
  for (const int status : statuses) {
    for (const HttpHeaders& headers : header_sets) {
      for (const std::string body : {"", "body bytes"}) {
        for (const unsigned version : {10u, 11u}) {
          for (const bool keep_alive : {false, true}) {
            const HttpResponse response{status, headers, body};
            SCOPED_TRACE(std::to_string(status) + " " + std::to_string(headers.size()) + " headers, body '" +
                         body + "', version " + std::to_string(version) +
                         (keep_alive ? ", kept open" : ", closed"));
            std::optional<std::string> head = response_head(
                response, http::obsolete_reason(static_cast<http::status>(status)), version, keep_alive);
            ASSERT_TRUE(head);
            const std::string sent = *head + (is_bodiless_status(status) ? std::string() : body);
            EXPECT_EQ(sent, library_bytes(response, version, keep_alive));
          }
        }
      }
    }
  }
}

TEST(ResponseHeadTest, CorsLinesWriteWhatTheLibraryWritesWithTheCorsHeaders) {
  // The third set already has two of the CORS names, one in lower case and both with other values,
  // so both routes must drop them first.
  const HttpHeaders header_sets[] = {
      {},
      {{"Content-Type", "application/octet-stream"}},
      {{"access-control-max-age", "5"}, {"ETag", "\"e\""}, {"Access-Control-Allow-Origin", "https://x"}},
  };
  for (const HttpHeaders& headers : header_sets) {
    for (const int status : {200, 204, 404}) {
      // One response gets the CORS headers as real headers; the other is stripped of them and gets
      // the same lines as ready text. Both must come out identical.
      HttpResponse with_cors{status, headers, "body"};
      add_cors_headers(with_cors);
      HttpResponse response{status, headers, "body"};
      remove_cors_headers(response);
      std::optional<std::string> head = response_head(
          response, http::obsolete_reason(static_cast<http::status>(status)), 11, true, cors_header_lines());
      ASSERT_TRUE(head);
      const std::string sent = *head + (is_bodiless_status(status) ? std::string() : response.body);
      EXPECT_EQ(sent, library_bytes(with_cors, 11, true)) << status << ", " << headers.size() << " headers";
    }
  }
}

TEST(ResponseHeadTest, LeavesFramingOfTheResponsesOwnToTheLibrary) {
  for (const char* name : {"Connection", "content-length", "Transfer-Encoding"}) {
    const HttpResponse response{200, {{"Content-Type", "text/plain"}, {name, "x"}}, "body"};
    EXPECT_FALSE(response_head(response, "OK", 11, true)) << name;
  }
  // 70000 bytes exceed the limit of 65533 for a value, and 1000 below does not fit into three
  // digits.
  EXPECT_FALSE(response_head(HttpResponse{200, {{"X-Large", std::string(70000, 'v')}}, {}}, "OK", 11, true));
  EXPECT_FALSE(response_head(HttpResponse{1000, {}, {}}, "", 11, true));
}

}  // namespace
}  // namespace zq::server
