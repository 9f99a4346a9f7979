// The registry's lock, exposed for its own tests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zq::server {

// A reader-writer lock that serves waiters in arrival order: consecutive readers share it, and a
// writer that is waiting holds back every reader that arrives after it, so a steady stream of readers
// cannot starve writers (nor writers readers). Meets the Lockable and SharedLockable requirements,
// so std::unique_lock and std::shared_lock work with it. Not recursive.
class FairRwLock {
 public:
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // Threads that have asked for the lock and do not hold it yet.
  size_t waiting();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_ticket_ = 0;  // given to the next thread that asks
  uint64_t serving_ = 0;      // the ticket whose holder may take the lock next
  size_t readers_ = 0;        // readers holding the lock
  bool writer_ = false;       // a writer holds the lock
};

}  // namespace zq::server
