// The manual clock: sleeps, time limits and tickers wait on it and fire only
// when it is moved past their deadlines.

#include "platform/rt/clock.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/progress.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/ticker.hpp"
#include "platform/rt/time_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vael::rt {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepsAndLimitsFireOnlyAtTheirDeadline) {
  // Declared before rt, so it is destroyed only after the run time has ended its tasks and
  // workers.
  ManualClock clock;
  Runtime rt(2);
  const auto t0 = clock.now();
  std::atomic<int> slept{0};
  auto sleeper = rt.spawn([&]() -> asio::awaitable<void> {
    co_await sleep(25s);
    slept = 1;
  });
  // Nothing ever notifies it, so only the time limit can end the wait below.
  Notify never;
  auto limited = rt.spawn([&]() -> asio::awaitable<bool> {
    auto r = co_await timeout(75s, never.notified());
    co_return !r.has_value();
  });
  // Both deadlines must be in place before the clock moves: a sleep begun after an advance would
  // count its 25 s from the later time.
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 25s));
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 75s));

  clock.advance(25s - 1ns);
  // Real time, in which a sleeper woken too early would get to run and set slept; the manual clock
  // stands still meanwhile.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slept.load(), 0) << "one nanosecond short";
  clock.advance(1ns);
  EXPECT_TRUE(sleeper.wait_blocking().has_value());
  EXPECT_EQ(slept.load(), 1);
  EXPECT_FALSE(limited.is_finished());
  // 25 s + 50 s = 75 s, exactly the deadline of the limit.
  clock.advance(50s);
  auto elapsed = limited.wait_blocking();
  ASSERT_TRUE(elapsed.has_value());
  EXPECT_TRUE(*elapsed);
  EXPECT_TRUE(clock.deadlines().empty());
}

TEST(ManualClock, TickerFirstTickAtOnceThenEveryPeriod) {
  ManualClock clock;
  Runtime rt(2);
  const auto t0 = clock.now();
  std::atomic<int> ticks{0};
  auto task = rt.spawn([&]() -> asio::awaitable<void> {
    Ticker t(co_await asio::this_coro::executor, 1s);
    for (int i = 0; i < 3; ++i) {
      co_await t.tick();
      ++ticks;
    }
  });
  // The task asks for its second tick only after counting the first, so a deadline at t0 + 1 s
  // means that ticks is already 1, with the clock not yet moved.
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 1s));
  EXPECT_EQ(ticks.load(), 1);
  ASSERT_TRUE(clock.advance_when_parked(1s));
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 2s));
  EXPECT_EQ(ticks.load(), 2);
  // Reaches t0 + 2 s, the third and last tick, after which the loop and the task end.
  clock.advance(1s);
  EXPECT_TRUE(task.wait_blocking().has_value());
  EXPECT_EQ(ticks.load(), 3);
}

// Waits (in real time) until `n` reaches `want`.
bool reaches(const std::atomic<int>& n, int want) {
  // At most 2000 sleeps of 1 ms each, so a count that never arrives fails the test instead of
  // hanging it.
  for (int i = 0; i < 2000 && n.load() < want; ++i) std::this_thread::sleep_for(1ms);
  return n.load() >= want;
}

TEST(ManualClock, AStallLimitLetsWorkThatKeepsMovingRunPastIt) {
  ManualClock clock;
  Runtime rt(2);
  auto progress = std::make_shared<Progress>();
  std::atomic<int> steps{0};
  auto task = rt.spawn([&]() -> asio::awaitable<int> {
    auto work = [&]() -> asio::awaitable<int> {
      for (int i = 0; i < 5; ++i) {
        co_await sleep(20s);
        // Marked before it is counted: once the test thread sees the new count, the mark is
        // already in.
        progress->mark();
        ++steps;
      }
      co_return 7;
    };
    auto r = co_await timeout_without_progress(30s, progress, work());
    // -1 stands for a limit that ran out, which the work's own 7 cannot be mistaken for.
    co_return r ? *r : -1;
  });
  // 100 s in all, never 30 s without a step.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.advance_when_parked(20s)) << "step " << i;
    // The step must be finished before the clock moves again; otherwise two advances could add up
    // to 40 s without a mark and trip the 30 s limit.
    ASSERT_TRUE(reaches(steps, i + 1));
  }
  auto r = task.wait_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_TRUE(clock.deadlines().empty()) << "the watch is gone with the work";
}

TEST(ManualClock, AStallLimitEndsTheWorkExactlyOneLimitAfterItsLastStep) {
  ManualClock clock;
  Runtime rt(2);
  const auto t0 = clock.now();
  auto progress = std::make_shared<Progress>();
  std::atomic<int> steps{0};
  std::atomic<bool> unwound{false};
  Notify never;
  auto task = rt.spawn([&]() -> asio::awaitable<bool> {
    auto work = [&]() -> asio::awaitable<int> {
      // Its destructor runs when the frame of work is destroyed, which shows that the stalled work
      // was unwound and not left parked.
      struct Mark {
        std::atomic<bool>& b;
        ~Mark() { b = true; }
      } mark{unwound};
      co_await sleep(10s);
      progress->mark();
      ++steps;
      // After its only step, at t0 + 10 s, the work stalls for good.
      co_await never.notified();
      co_return 1;
    };
    auto r = co_await timeout_without_progress(30s, progress, work());
    co_return !r.has_value();
  });
  ASSERT_TRUE(clock.advance_when_parked(10s));
  ASSERT_TRUE(reaches(steps, 1));
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 30s)) << "the watch first looks 30 s after the start";
  // 10 s + 20 s = 30 s: the watch wakes, finds a mark only 20 s old and waits on until 10 s + 30 s
  // = 40 s.
  clock.advance(20s);
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 40s)) << "and then 30 s after the step";
  clock.advance(10s - 1ns);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.is_finished()) << "one nanosecond short";
  clock.advance(1ns);
  auto r = task.wait_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r) << "elapsed";
  EXPECT_TRUE(unwound.load());
}

// A step that takes longer than the limit ends the work even when it ends
// before the watchdog looks: the mark after it does not count.
TEST(ManualClock, AStepLongerThanTheStallLimitEndsTheWork) {
  ManualClock clock;
  Runtime rt(2);
  Notify never;
  auto progress = std::make_shared<Progress>();
  std::atomic<int> steps{0};
  auto task = rt.spawn([&]() -> asio::awaitable<bool> {
    auto work = [&]() -> asio::awaitable<int> {
      clock.advance(31s);  // a step that blocks its thread for longer than the limit
      progress->mark();
      ++steps;
      co_await never.notified();
      co_return 1;
    };
    auto r = co_await timeout_without_progress(30s, progress, work());
    co_return !r.has_value();
  });
  ASSERT_TRUE(reaches(steps, 1));
  // Waits in real time only; the manual clock stays at 31 s past the start.
  for (int i = 0; i < 2000 && !task.is_finished(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(task.is_finished()) << "no further time passed, the step alone went over";
  // Reached only when the expectation above failed: runs the limit out so that the wait below can
  // return.
  if (!task.is_finished()) clock.advance(60s);
  auto r = task.wait_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r) << "elapsed";
}

TEST(ManualClock, TimeNeverGoesBackWhenItIsRemoved) {
  Clock::time_point during;
  {
    // The manual clock is removed at the end of this block, one hour ahead of where it began;
    // Clock::now() must not fall back behind that hour.
    ManualClock clock;
    clock.advance(1h);
    during = Clock::now();
  }
  EXPECT_GE(Clock::now(), during);
}

}  // namespace
}  // namespace vael::rt
