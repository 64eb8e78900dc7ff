/*
 * Chains jobs: each new task owns the handle of the one before and joins it before running its own
 * job.
 */
#include "app/command_lane.hpp"

namespace vael::app {

void CommandLane::run(rt::Runtime& runtime, std::function<void()> job) {
  std::lock_guard guard(lock_);
  tail_ = runtime.spawn([before = std::move(tail_), job = std::move(job)]() mutable -> asio::awaitable<void> {
    if (before.valid()) (void)co_await before.join();
    job();
  });
}

}  // namespace vael::app
