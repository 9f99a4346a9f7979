#include "side_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace zq {
namespace {

TEST(SideJobTest, RunsOnAnotherThreadAndIsSeenAfterWait) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  std::string written;
  std::optional<SideJob> job = SideJob::start([&] {
    ran_on = std::this_thread::get_id();
    written = std::string(1000, 'x');
  });
  ASSERT_TRUE(job);
  job->wait();
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(written.size(), 1000u);
  job->wait();  // a second wait returns at once
}

TEST(SideJobTest, OneJobAtATimeAndTheThreadIsFreeAgainAfterwards) {
  std::atomic<bool> release{false};
  std::optional<SideJob> first = SideJob::start([&] {
    while (!release.load()) std::this_thread::yield();
  });
  ASSERT_TRUE(first);
  // Busy: a second caller is told at once and runs its job itself.
  EXPECT_FALSE(SideJob::start([] {}));
  release = true;
  first.reset();  // the destructor waits for the job
  int runs = 0;
  for (int i = 0; i < 3; ++i) {
    std::optional<SideJob> next = SideJob::start([&] { ++runs; });
    ASSERT_TRUE(next);
  }
  EXPECT_EQ(runs, 3);
}

TEST(SideJobTest, WhatTheJobThrowsReachesTheCallerAndTheThreadLivesOn) {
  std::optional<SideJob> failing = SideJob::start([] { throw std::runtime_error("job failed"); });
  ASSERT_TRUE(failing);
  EXPECT_THROW(failing->wait(), std::runtime_error);
  // Thrown and never waited for explicitly: dropped by the destructor.
  { std::optional<SideJob> dropped = SideJob::start([] { throw std::runtime_error("ignored"); }); }
  bool ran = false;
  std::optional<SideJob> after = SideJob::start([&] { ran = true; });
  ASSERT_TRUE(after);
  after->wait();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zq
