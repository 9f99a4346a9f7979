#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace zq::server {

namespace {

// The lines the calling thread is holding, if it is.
thread_local HeldLogLines* holding = nullptr;

void write_all(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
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

}  // namespace

void log_line(std::string_view line) {
  if (holding != nullptr) {
    holding->lines_.append(line).push_back('\n');
    return;
  }
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  write_all(buffer);
}

HeldLogLines::Holding::Holding(HeldLogLines& held) : previous_(holding) { holding = &held; }

HeldLogLines::Holding::~Holding() { holding = previous_; }

void HeldLogLines::write() {
  if (lines_.empty()) return;
  write_all(lines_);
  lines_.clear();
}

}  // namespace zq::server
