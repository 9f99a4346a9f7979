/*
 * Redirects standard error into a pipe around each call and compares the bytes that arrive with
 * the expected line.
 */
#include "log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace zq::server {
namespace {

// What the calls write to standard error, caught in a pipe.
template <typename Write>
std::string written_by(Write write) {
  int ends[2];
  if (::pipe(ends) != 0) return "(no pipe)";
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(ends[1], STDERR_FILENO);
  ::close(ends[1]);
  write();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char chunk[4096];
  // End of file comes only because both write ends are closed by now. Nothing reads during the
  // call, so the longest line, 20013 bytes, has to fit in the pipe.
  for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
  ::close(ends[0]);
  return out;
}

TEST(LogTest, PartsMakeOneLineOfAnyLength) {
  // A 511-byte tail logged alone fills log_line's 512-byte stack buffer exactly, newline included;
  // 512 needs the heap.
  for (const size_t length : {0, 1, 200, 510, 511, 512, 513, 20000}) {
    const std::string tail(length, 'x');
    EXPECT_EQ(written_by([&] { log_line({"[HTTP] ", "GET", " /", tail}); }), "[HTTP] GET /" + tail + "\n")
        << length;
    EXPECT_EQ(written_by([&] { log_line(tail); }), tail + "\n") << length;
  }
}

}  // namespace
}  // namespace zq::server
