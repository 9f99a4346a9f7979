#include "large_buffers.h"

#include <exception>
#include <utility>

namespace zq {

LargeBufferPool::LargeBufferPool(std::size_t total_bytes, std::chrono::milliseconds hold)
    : total_bytes_(total_bytes), hold_(hold) {}

LargeBufferPool::~LargeBufferPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (releaser_.joinable()) releaser_.join();
}

std::string LargeBufferPool::take() {
  std::lock_guard lock(mutex_);
  last_use_ = std::chrono::steady_clock::now();
  if (buffers_.empty()) return {};
  std::string buffer = std::move(buffers_.back());
  buffers_.pop_back();
  bytes_ -= buffer.capacity();
  return buffer;
}

void LargeBufferPool::keep(std::string buffer) {
  const std::size_t capacity = buffer.capacity();
  if (capacity < min_buffer_bytes || capacity > max_buffer_bytes) return;
  std::lock_guard lock(mutex_);
  if (stopping_ || bytes_ + capacity > total_bytes_) return;
  if (!releaser_.joinable()) {
    // Without a thread to free them later, nothing is kept.
    try {
      releaser_ = std::thread([this] { release_when_idle(); });
    } catch (const std::exception&) {
      return;
    }
  }
  buffers_.push_back(std::move(buffer));
  bytes_ += capacity;
  last_use_ = std::chrono::steady_clock::now();
  if (buffers_.size() == 1) changed_.notify_all();  // the releaser sleeps until there is something
}

std::size_t LargeBufferPool::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void LargeBufferPool::release_when_idle() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Nothing kept: asleep until something is (an idle server wakes no thread for this).
    changed_.wait(lock, [this] { return stopping_ || !buffers_.empty(); });
    if (stopping_) return;
    const auto due = last_use_ + hold_;
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due, [this] { return stopping_; });
      continue;  // a take or keep meanwhile moved the time on
    }
    std::vector<std::string> released = std::exchange(buffers_, {});
    bytes_ = 0;
    lock.unlock();
    released.clear();  // the memory goes back without the lock held
    lock.lock();
  }
}

LargeBufferPool& large_buffers() {
  static LargeBufferPool pool(32 * 1024 * 1024, std::chrono::milliseconds(2000));
  return pool;
}

}  // namespace zq
