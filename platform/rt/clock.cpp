/*
 * Serves time from the steady clock plus a skew, or from a frozen value while a manual clock is
 * installed. Waits built in manual mode record their deadlines in one process-wide multiset under
 * a mutex; a test thread blocks until the expected ones are there, then moves time. Reading the
 * time uses only atomics, not that mutex.
 */
#include "platform/rt/clock.hpp"

#include "platform/base/error.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

namespace vael::rt {
namespace {

using Steady = std::chrono::steady_clock;

// now() = steady now + skew, or `frozen` while a manual clock is installed.
// Removing the manual clock turns its lead into skew, so time never goes back.
std::atomic<bool> manual{false};
std::atomic<Clock::rep> frozen{0};
std::atomic<Clock::rep> skew{0};

struct Parked {
  std::mutex lock;
  std::condition_variable changed;
  std::multiset<Clock::time_point> deadlines;
};
Parked& parked() {
  static Parked p;
  return p;
}

Clock::rep steady_rep() { return Steady::now().time_since_epoch().count(); }

}  // namespace

Clock::time_point Clock::now() noexcept {
  if (manual.load(std::memory_order_acquire)) return time_point(duration(frozen.load(std::memory_order_acquire)));
  return time_point(duration(steady_rep() + skew.load(std::memory_order_relaxed)));
}

namespace detail {

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
  if (!manual.load(std::memory_order_acquire)) return d;
  // With 10 s left this gives 1 ms, so the timer soon compares its deadline with the frozen time
  // again and notices an advance().
  return std::min<Clock::duration>(d, std::chrono::milliseconds(1));
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
  const auto now = Clock::now();
  if (t <= now) return Clock::duration::zero();
  return to_wait_duration(t - now);
}

ParkedWait::ParkedWait(Clock::time_point deadline) {
  if (!manual.load(std::memory_order_acquire)) return;
  auto& p = parked();
  {
    std::lock_guard g(p.lock);
    p.deadlines.insert(deadline);
  }
  deadline_ = deadline;
  p.changed.notify_all();
}

ParkedWait::~ParkedWait() {
  if (!deadline_) return;
  auto& p = parked();
  std::lock_guard g(p.lock);
  // Erases one entry through the iterator, since erasing by key would also drop other waits with
  // the same deadline. The entry may be gone already if the manual clock was removed first.
  if (auto it = p.deadlines.find(*deadline_); it != p.deadlines.end()) p.deadlines.erase(it);
}

}  // namespace detail

ManualClock::ManualClock() {
  const auto start = Clock::now().time_since_epoch().count();
  // Stored before `manual` is set, so a thread that sees the flag also sees this start value.
  frozen.store(start, std::memory_order_release);
  if (manual.exchange(true, std::memory_order_acq_rel)) fatal("a manual clock is already installed");
}

ManualClock::~ManualClock() {
  // With frozen at 500 and steady at 200 the skew becomes 300, so now() carries on from 500. It
  // must be stored before `manual` is cleared.
  skew.store(frozen.load() - steady_rep(), std::memory_order_relaxed);
  manual.store(false, std::memory_order_release);
  auto& p = parked();
  std::lock_guard g(p.lock);
  p.deadlines.clear();
}

void ManualClock::advance(Clock::duration d) {
  if (d < Clock::duration::zero()) fatal("a manual clock cannot go back");
  frozen.fetch_add(d.count(), std::memory_order_acq_rel);
}

std::vector<Clock::time_point> ManualClock::deadlines() const {
  auto& p = parked();
  std::lock_guard g(p.lock);
  return {p.deadlines.begin(), p.deadlines.end()};
}

bool ManualClock::wait_for_deadline(Clock::time_point deadline, std::size_t count,
                                    std::chrono::milliseconds limit) const {
  auto& p = parked();
  std::unique_lock g(p.lock);
  // Polled as well: a wait parked and gone again between two looks is not
  // missed for long, and notify_all cannot be lost to a late waiter.
  const auto until = Steady::now() + limit;
  while (p.deadlines.count(deadline) < count) {
    if (Steady::now() >= until) return false;
    p.changed.wait_for(g, std::chrono::milliseconds(5));
  }
  return true;
}

bool ManualClock::advance_when_parked(Clock::duration d, std::size_t count) {
  // Parking must come first: a wait started after the advance would count from the moved time. The
  // match is exact: at 100 s with d = 5 s, a wait until 104 s does not count.
  if (!wait_for_deadline(now() + d, count)) return false;
  advance(d);
  return true;
}

}  // namespace vael::rt
