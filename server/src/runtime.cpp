#include "runtime.h"

#include <algorithm>

namespace zq::server {

namespace {
unsigned processors() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : io_threads_(io_threads == 0 ? processors() : io_threads),
      blocking_(blocking_threads == 0 ? std::max(8u, 4 * processors()) : blocking_threads) {
  // A concurrency hint of one: each context is run by its own thread only, so completions posted
  // from within it stay on that thread. Other threads (the blocking pool) may still post to it.
  for (unsigned i = 0; i < io_threads_; ++i) io_.emplace_back(1);
  for (unsigned i = 1; i < io_threads_; ++i) idle_guards_.emplace_back(io_[i].get_executor());
}

Runtime::~Runtime() { stop(); }

asio::io_context& Runtime::next_io() { return io_[next_.fetch_add(1, std::memory_order_relaxed) % io_threads_]; }

void Runtime::run() {
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < io_threads_; ++i) extra.emplace_back([this, i] { io_[i].run(); });
  io_.front().run();
  // io() has run out of work or was stopped: the other contexts end with it.
  stop_io();
  for (std::thread& t : extra) t.join();
}

void Runtime::stop_io() {
  for (asio::io_context& io : io_) io.stop();
}

void Runtime::stop() {
  stop_io();
  blocking_.stop();
  blocking_.join();
}

}  // namespace zq::server
