#pragma once

// The run time's monotonic clock. It follows the steady clock, except while a
// ManualClock is installed: then time stands still until the test moves it.
// Sleeps, time limits and tickers wait on this clock, so timing code can be
// driven through exact deadlines without waiting for them. The transport keeps
// its own timers on the steady clock.

#include <asio/basic_waitable_timer.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace vael::rt {

struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;
  // Never goes back, also when a manual clock is installed or removed.
  static time_point now() noexcept;
};

namespace detail {

// Under a manual clock the reactor may not sleep until a deadline it computed
// from a frozen time: it looks again every millisecond.
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d);
  static Clock::duration to_wait_duration(const Clock::time_point& t);
};

using Timer = asio::basic_waitable_timer<Clock, ClockWaitTraits>;

// While it lives, a wait until `deadline` is visible to the manual clock.
class ParkedWait {
 public:
  explicit ParkedWait(Clock::time_point deadline);
  ~ParkedWait();
  ParkedWait(const ParkedWait&) = delete;
  ParkedWait& operator=(const ParkedWait&) = delete;

 private:
  std::optional<Clock::time_point> deadline_;  // set only under a manual clock
};

}  // namespace detail

// For tests: while it lives, Clock::now() moves only through advance().
// One at a time per process (a second is fatal). Install it before the waits
// it should govern start.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Clock::time_point now() const { return Clock::now(); }
  void advance(Clock::duration d);

  // Deadlines of the waits parked on the clock now, ascending.
  std::vector<Clock::time_point> deadlines() const;
  // Blocks the calling thread (for at most `limit` of real time) until
  // `count` waits for exactly `deadline` are parked; false when they did not come.
  bool wait_for_deadline(Clock::time_point deadline, std::size_t count = 1,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // wait_for_deadline(now() + d), then advance(d).
  bool advance_when_parked(Clock::duration d, std::size_t count = 1);
};

}  // namespace vael::rt
