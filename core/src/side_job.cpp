/*
 * Keeps one worker thread, started with the first job, behind SideJob's start and wait. A starting
 * caller claims the thread with busy_ and hands over job_; run() takes the job, runs it outside
 * the lock and reports through failure_ and done_. busy_ falls only when the owner waits, so each
 * accepted job needs its one wait, from SideJob::wait or the destructor.
 */
#include "side_job.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace zq {

namespace {

class SideThread {
 public:
  ~SideThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool try_start(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (busy_ || stopping_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::exception&) {
        return false;
      }
    }
    job_ = std::move(job);
    busy_ = true;
    done_ = false;
    changed_.notify_all();
    return true;
  }

  std::exception_ptr wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    busy_ = false;
    return std::exchange(failure_, nullptr);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || (busy_ && !done_ && job_); });
      if (!job_) return;  // stopping, nothing left to run
      std::function<void()> job = std::move(job_);
      // A moved-from std::function has no defined content, and both the wait above and the return
      // test read job_, so it is emptied explicitly.
      job_ = nullptr;
      lock.unlock();
      std::exception_ptr failure;
      try {
        job();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      failure_ = failure;
      done_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  std::exception_ptr failure_;  // what the last job threw, handed to its owner
  bool busy_ = false;  // a caller owns the thread, from try_start until its wait
  bool done_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

SideThread& side_thread() {
  static SideThread thread;
  return thread;
}

}  // namespace

std::optional<SideJob> SideJob::start(std::function<void()> job) {
  if (!side_thread().try_start(std::move(job))) return std::nullopt;
  return SideJob();
}

void SideJob::wait() {
  if (!owner_) return;
  // Cleared before anything can be rethrown: the destructor then does not wait a second time,
  // which could free the thread while another caller's job holds it.
  owner_ = false;
  if (std::exception_ptr failure = side_thread().wait()) std::rethrow_exception(failure);
}

SideJob::~SideJob() {
  if (!owner_) return;
  owner_ = false;
  (void)side_thread().wait();  // an early return of the owner: what the job threw no longer matters
}

}  // namespace zq
