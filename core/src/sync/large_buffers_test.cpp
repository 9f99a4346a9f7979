#include "large_buffers.h"

#include <gtest/gtest.h>

#include <thread>

namespace zq {
namespace {

std::string filled(std::size_t n, char c) { return std::string(n, c); }

TEST(LargeBufferPoolTest, KeepsLargeBuffersWithinItsTotalAndGivesBackTheLastFirst) {
  LargeBufferPool pool(3 * 1024 * 1024, std::chrono::hours(1));
  EXPECT_EQ(pool.take(), "");

  pool.keep(filled(LargeBufferPool::min_buffer_bytes - 1, 's'));  // too small to be worth keeping
  pool.keep(filled(LargeBufferPool::max_buffer_bytes + 1, 'h'));  // too large to hold on to
  EXPECT_EQ(pool.kept_bytes(), 0u);

  pool.keep(filled(1024 * 1024, 'a'));
  pool.keep(filled(1024 * 1024 + 5, 'b'));
  const std::size_t two = pool.kept_bytes();
  EXPECT_GE(two, 2u * 1024 * 1024);
  pool.keep(filled(1024 * 1024, 'c'));  // past the total: freed
  EXPECT_EQ(pool.kept_bytes(), two);

  // A buffer comes back as it went in, bytes and length.
  EXPECT_EQ(pool.take(), filled(1024 * 1024 + 5, 'b'));
  EXPECT_EQ(pool.take(), filled(1024 * 1024, 'a'));
  EXPECT_EQ(pool.take(), "");
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST(LargeBufferPoolTest, WhatIsKeptIsFreedOnceUnusedForTheHoldTime) {
  LargeBufferPool pool(8 * 1024 * 1024, std::chrono::milliseconds(200));
  for (int round = 0; round < 2; ++round) {  // the pool keeps working after it let go
    pool.keep(filled(1024 * 1024, 'x'));
    EXPECT_GT(pool.kept_bytes(), 0u);
    for (int i = 0; i < 500 && pool.kept_bytes() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.kept_bytes(), 0u) << "round " << round;
    EXPECT_EQ(pool.take(), "");
  }
}

}  // namespace
}  // namespace zq
