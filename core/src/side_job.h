// A second pair of hands for the CPU-bound half of a piece of work: one long-lived thread that runs
// one job at a time while its caller goes on with the other half (typically database work that
// cannot leave the caller's thread). A caller that finds the thread busy, or cannot have it at all,
// simply runs its job itself, so nothing ever queues behind another caller's job.
#pragma once

#include <functional>
#include <optional>

namespace zq {

class SideJob {
 public:
  // Starts `job` on the side thread, or gives nothing back when that thread is busy or cannot be
  // started; the caller then runs `job` itself.
  static std::optional<SideJob> start(std::function<void()> job);

  SideJob(SideJob&& other) noexcept : owner_(other.owner_) { other.owner_ = false; }
  SideJob& operator=(SideJob&&) = delete;
  SideJob(const SideJob&) = delete;
  SideJob& operator=(const SideJob&) = delete;
  // Waits for the job: whatever it reads or writes stays valid until it has finished.
  ~SideJob();

  // Returns once the job has finished (at once on later calls); rethrows what the job threw.
  // Everything the job wrote is then visible to the caller.
  void wait();

 private:
  SideJob() = default;
  bool owner_ = true;
};

}  // namespace zq
