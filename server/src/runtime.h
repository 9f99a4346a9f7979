// The asynchronous runtime: one io_context run by one thread per core for sockets and timers, and a
// separate pool of blocking workers for database and file-system work. The only header through
// which Asio reaches the rest of the server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zq::server {

namespace asio = boost::asio;

class Runtime {
 public:
  // io_threads == 0 means one per processor.
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }
  unsigned io_threads() const { return io_threads_; }

  // Runs the io_context on the calling thread and io_threads - 1 more until stop() or until it runs
  // out of work.
  void run();
  // Stops the io_context (cancelling every task still on it) and joins the blocking pool.
  void stop();

  // Runs `work` on a blocking worker and resumes the awaiting coroutine on its own executor with the
  // result, so an I/O thread never waits for the database or the file system. The result type must
  // be default-constructible. An exception thrown by `work` is rethrown in the awaiting coroutine.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
    using R = std::invoke_result_t<F&>;
    co_return co_await asio::co_spawn(
        blocking_, [work = std::move(work)]() mutable -> asio::awaitable<R> { co_return work(); },
        asio::use_awaitable);
  }

 private:
  unsigned io_threads_;
  asio::io_context io_;
  asio::thread_pool blocking_;
};

}  // namespace zq::server
