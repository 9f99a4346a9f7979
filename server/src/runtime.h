// The asynchronous runtime: one io_context per I/O thread for sockets and timers, and a separate pool
// of blocking workers for database and file-system work. The only header through which Asio reaches
// the rest of the server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zq::server {

namespace asio = boost::asio;

// Each I/O thread runs an io_context of its own, so a task that wakes up is resumed by the thread
// that serves it without handing it between threads. io() is the first of them: the accept loop, the
// signal handler and the sync listeners live there; connections are spread over all of them.
class Runtime {
 public:
  // io_threads == 0 means one per processor.
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_.front(); }
  // The io_context for the next connection, in turn.
  asio::io_context& next_io();
  asio::thread_pool& blocking() { return blocking_; }
  unsigned io_threads() const { return io_threads_; }

  // Runs io() on the calling thread and every other io_context on a thread of its own until
  // stop_io() or stop(), or until io() runs out of work.
  void run();
  // Stops every io_context, so that run() returns; tasks still on them are abandoned.
  void stop_io();
  // Stops every io_context (cancelling every task still on them) and joins the blocking pool.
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
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  unsigned io_threads_;
  std::deque<asio::io_context> io_;  // a deque: io_context can be neither copied nor moved
  // Keep the contexts other than io() running while they have no connection to serve.
  std::vector<WorkGuard> idle_guards_;
  std::atomic<unsigned> next_{0};
  asio::thread_pool blocking_;
};

}  // namespace zq::server
