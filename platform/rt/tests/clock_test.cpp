// The manual clock: sleeps, time limits and tickers wait on it and fire only
// when it is moved past their deadlines.

#include "platform/rt/clock.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/ticker.hpp"
#include "platform/rt/time_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace vael::rt {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepsAndLimitsFireOnlyAtTheirDeadline) {
  ManualClock clock;
  Runtime rt(2);
  const auto t0 = clock.now();
  std::atomic<int> slept{0};
  auto sleeper = rt.spawn([&]() -> asio::awaitable<void> {
    co_await sleep(25s);
    slept = 1;
  });
  Notify never;
  auto limited = rt.spawn([&]() -> asio::awaitable<bool> {
    auto r = co_await timeout(75s, never.notified());
    co_return !r.has_value();
  });
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 25s));
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 75s));

  clock.advance(25s - 1ns);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slept.load(), 0) << "one nanosecond short";
  clock.advance(1ns);
  EXPECT_TRUE(sleeper.wait_blocking().has_value());
  EXPECT_EQ(slept.load(), 1);
  EXPECT_FALSE(limited.is_finished());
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
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 1s));
  EXPECT_EQ(ticks.load(), 1);
  ASSERT_TRUE(clock.advance_when_parked(1s));
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 2s));
  EXPECT_EQ(ticks.load(), 2);
  clock.advance(1s);
  EXPECT_TRUE(task.wait_blocking().has_value());
  EXPECT_EQ(ticks.load(), 3);
}

TEST(ManualClock, TimeNeverGoesBackWhenItIsRemoved) {
  Clock::time_point during;
  {
    ManualClock clock;
    clock.advance(1h);
    during = Clock::now();
  }
  EXPECT_GE(Clock::now(), during);
}

}  // namespace
}  // namespace vael::rt
