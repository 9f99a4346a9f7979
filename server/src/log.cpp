#include "log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace zq::server {

void log_line(std::initializer_list<std::string_view> parts) {
  size_t size = 1;
  for (std::string_view part : parts) size += part.size();
  // Most lines fit on the stack; a longer one is put together on the heap.
  char small[512];
  std::string large;
  char* line = small;
  if (size > sizeof small) {
    large.resize(size);
    line = large.data();
  }
  char* end = line;
  for (std::string_view part : parts) end = std::copy(part.begin(), part.end(), end);
  *end++ = '\n';
  const char* data = line;
  size_t left = size;
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void log_line(std::string_view line) { log_line({line}); }

}  // namespace zq::server
