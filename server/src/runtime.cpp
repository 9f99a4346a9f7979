#include "runtime.h"

#include <algorithm>

namespace zq::server {

namespace {
unsigned processors() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : io_threads_(io_threads == 0 ? processors() : io_threads),
      io_(static_cast<int>(io_threads_)),
      blocking_(blocking_threads == 0 ? std::max(8u, 4 * processors()) : blocking_threads) {}

Runtime::~Runtime() { stop(); }

void Runtime::run() {
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < io_threads_; ++i) extra.emplace_back([this] { io_.run(); });
  io_.run();
  for (std::thread& t : extra) t.join();
}

void Runtime::stop() {
  io_.stop();
  blocking_.stop();
  blocking_.join();
}

}  // namespace zq::server
