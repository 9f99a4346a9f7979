// Large byte buffers kept from one sync session for the next: a run of sessions (a server syncing
// repository after repository with a peer, or serving several peers in turn) fills the memory of the
// one before instead of asking the system for fresh pages, which must each be mapped and zeroed on
// first touch. What is kept goes back to the system once nothing has used the pool for a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zq {

class LargeBufferPool {
 public:
  // Buffers of min_buffer_bytes to max_buffer_bytes of capacity are kept, up to total_bytes in all;
  // all of them are freed once `hold` has passed without a take or a keep.
  static constexpr std::size_t min_buffer_bytes = 256 * 1024;
  static constexpr std::size_t max_buffer_bytes = 8 * 1024 * 1024;

  LargeBufferPool(std::size_t total_bytes, std::chrono::milliseconds hold);
  ~LargeBufferPool();
  LargeBufferPool(const LargeBufferPool&) = delete;
  LargeBufferPool& operator=(const LargeBufferPool&) = delete;

  // The buffer kept last (with its old bytes and length, so that filling it zeroes nothing), or an
  // empty string.
  std::string take();
  // Keeps `buffer` when its capacity is in range and there is room; frees it otherwise.
  void keep(std::string buffer);
  // The capacity of the buffers kept now.
  std::size_t kept_bytes() const;

 private:
  void release_when_idle();

  const std::size_t total_bytes_;
  const std::chrono::milliseconds hold_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> buffers_;
  std::size_t bytes_ = 0;
  std::chrono::steady_clock::time_point last_use_;
  bool stopping_ = false;
  std::thread releaser_;  // started with the first buffer kept; asleep while nothing is kept
};

// The process's pool of sync buffers: 32 MiB, freed after 2 s without a session using it.
LargeBufferPool& large_buffers();

}  // namespace zq
