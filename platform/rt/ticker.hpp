#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include "platform/rt/clock.hpp"

#include <chrono>

namespace vael::rt {

// A periodic wait on the run time's clock. The first tick() completes at once;
// later ticks fall at creation + k * period. A tick that comes late (the
// owner was busy) completes at once, and the ticks missed meanwhile are
// dropped: the next one is a full period later. Owned and awaited by one task
// at a time (its timer is not shared across threads).
class Ticker {
 public:
  // Requires period > 0 (fatal otherwise). `ex` is usually the task's own
  // executor: co_await asio::this_coro::executor.
  Ticker(asio::any_io_executor ex, Clock::duration period);

  [[nodiscard]] asio::awaitable<void> tick();

  Clock::duration period() const { return period_; }

 private:
  detail::Timer timer_;
  Clock::duration period_;
  Clock::time_point next_;  // when the next tick is due
};

}  // namespace vael::rt
