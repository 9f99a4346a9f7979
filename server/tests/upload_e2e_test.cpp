// Large uploads to the plain-file areas are written to a temporary file as they arrive: the bytes that
// land in the share are exactly those sent, by Content-Length and chunked, through both front ends.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness.h"

namespace zq::server::testing {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bytes that no shorter period repeats, so a lost or doubled chunk shows.
std::string big_content(size_t size) {
  std::string content(size, '\0');
  uint32_t state = 2463534242u;
  for (char& c : content) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return content;
}

TEST(UploadE2eTest, LargeBodiesReachTheShareIntactByLengthAndChunked) {
  std::string why;
  std::unique_ptr<ServerProcess> server = ServerProcess::start(&why);
  ASSERT_NE(server, nullptr) << why;
  const std::filesystem::path share = server->base() / "core" / "webdav";
  const std::string content = big_content((3u << 20) + 17);  // above the in-memory threshold

  std::optional<HttpConnection> conn = server->connect();
  ASSERT_TRUE(conn);
  struct Row {
    const char* target;
    const char* file;
  };
  for (const Row& row : {Row{"/api/files/core/by-length.bin", "by-length.bin"},
                         Row{"/webdav/core/dav-by-length.bin", "dav-by-length.bin"}}) {
    SCOPED_TRACE(row.target);
    std::optional<HttpReply> put = conn->request("PUT", row.target, content);
    ASSERT_TRUE(put);
    EXPECT_LT(put->status, 300) << put->body;
    EXPECT_EQ(read_all(share / row.file), content);
  }

  // Chunked, in uneven pieces, through WebDAV and the files API, on the same keep-alive connection.
  for (const Row& row : {Row{"/webdav/core/chunked.bin", "chunked.bin"},
                         Row{"/api/files/core/chunked2.bin", "chunked2.bin"}}) {
    SCOPED_TRACE(row.target);
    std::string raw = std::string("PUT ") + row.target + " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0, piece = 1; at < content.size(); at += piece, piece = piece * 3 + 7) {
      const size_t n = std::min(piece, content.size() - at);
      std::ostringstream size_line;
      size_line << std::hex << n << "\r\n";
      raw += size_line.str();
      raw.append(content, at, n);
      raw += "\r\n";
    }
    raw += "0\r\n\r\n";
    ASSERT_TRUE(conn->send_raw(raw));
    std::optional<HttpReply> put = conn->read_reply();
    ASSERT_TRUE(put);
    EXPECT_LT(put->status, 300) << put->body;
    EXPECT_EQ(read_all(share / row.file), content);
  }

  // The connection still serves, and the stored file reads back whole.
  std::optional<HttpReply> get = conn->request("GET", "/webdav/core/chunked.bin");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, content);
}

}  // namespace
}  // namespace zq::server::testing
