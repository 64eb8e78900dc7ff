// Time limits, sleeps, tickers and waiting for the first of several waits.
// Assertions rest on logical order or on lower bounds of elapsed time only.

#include "platform/rt/first_of.hpp"
#include "platform/rt/tests/run_body.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/ticker.hpp"
#include "platform/rt/time_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace vael::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::run;

TEST(Timeout, ElapsedCancelsTheInnerWaitWithoutEatingItsPermit) {
  Runtime rt(2);
  Notify n;
  std::atomic<bool> unwound{false};
  auto inner = [&]() -> asio::awaitable<int> {
    // Lives in the coroutine frame of the bounded wait, so its destructor marks the moment when
    // that frame is unwound.
    struct Mark {
      std::atomic<bool>& b;
      ~Mark() { b = true; }
    } mark{unwound};
    co_await n.notified();
    co_return 1;
  };
  auto r = run(rt, timeout(20ms, inner()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "deadline has elapsed");
  EXPECT_TRUE(unwound.load()) << "the bounded wait is gone once timeout returns";
  // Sent after the limit ran out: with no waiter left the permit is stored, while a cancelled wait
  // that was still registered would swallow it.
  n.notify_one();
  EXPECT_TRUE(n.try_take()) << "the permit went to nobody";
}

TEST(Timeout, ValueInTimeAndReadyWaitUnderAZeroLimit) {
  Runtime rt(2);
  auto quick = []() -> asio::awaitable<int> { co_return 5; };
  auto r = run(rt, timeout(30s, quick()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);

  // A zero limit is a poll: a stored permit is taken, none means Elapsed.
  Notify n;
  // Permit and expired timer are both ready at once, so a tie settled the wrong way might pass one
  // round by luck; many rounds make that unlikely.
  for (int i = 0; i < 200; ++i) {
    n.notify_one();
    auto got = run(rt, timeout(0ms, n.notified()));
    ASSERT_TRUE(got.has_value()) << "round " << i;
    // The poll before took the one permit, so this one must find none; a leftover would also upset
    // the next round.
    auto none = run(rt, timeout(0ms, n.notified()));
    ASSERT_FALSE(none.has_value()) << "round " << i;
  }
}

TEST(Timeout, InnerExceptionPassesThrough) {
  Runtime rt(2);
  auto bad = []() -> asio::awaitable<void> {
    throw std::logic_error("inner fault");
    // Makes the lambda a coroutine, so the throw happens when timeout runs it.
    co_return;
  };
  auto r = rt.block_on(timeout(30s, bad()));
  ASSERT_FALSE(r.has_value());
  // timeout rethrows the exception in its caller, here the task behind block_on, which reports it
  // with the usual prefix.
  EXPECT_EQ(r.error().message(), "task failed: inner fault");
}

TEST(Timeout, AbortOfTheCallerIsACancellationNotElapsed) {
  Runtime rt(2);
  Notify never;
  std::atomic<bool> saw_elapsed{false};
  auto body = [&]() -> asio::awaitable<void> {
    auto r = co_await timeout(1h, never.notified());
    // An abort leaves the body through the co_await above, so this line runs only if the
    // cancellation was mistaken for the limit running out.
    if (!r) saw_elapsed = true;
  };
  auto h = rt.spawn(body());
  // Gives the body time to park inside timeout before the abort.
  EXPECT_TRUE(rt.block_on(sleep(5ms)).has_value());
  h.abort();
  auto j = h.wait_blocking();
  ASSERT_FALSE(j.has_value());
  EXPECT_TRUE(j.error().is_cancelled());
  EXPECT_FALSE(saw_elapsed.load());
}

TEST(Timeout, AFarOffLimitMeansNoLimit) {
  Runtime rt(2);
  auto quick = []() -> asio::awaitable<int> {
    co_await sleep(1ms);
    co_return 4;
  };
  // hours::max() is cut to a century before it reaches the timer, so the quick wait wins after its
  // millisecond.
  auto r = run(rt, timeout(std::chrono::hours::max(), quick()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 4);
  // A negative limit counts as zero, so the hour's sleep loses at once.
  auto n = run(rt, timeout(std::chrono::nanoseconds::min(), sleep(1h)));
  EXPECT_FALSE(n.has_value());
}

TEST(Sleep, LastsAtLeastItsDuration) {
  Runtime rt(2);
  // Taken before the task is started, so any overhead lengthens the measured time and cannot break
  // the lower bound.
  const auto start = Clock::now();
  run(rt, sleep(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(Ticker, FirstTickIsImmediateAndTheNextWaitsAPeriod) {
  Runtime rt(2);
  auto body = []() -> asio::awaitable<std::pair<bool, bool>> {
    Ticker ticker(co_await asio::this_coro::executor, 1h);
    // Were the first tick a period away, this limit would run out first.
    auto first = co_await timeout(30s, ticker.tick());
    // The next tick is due an hour after creation, far beyond this limit.
    auto second = co_await timeout(20ms, ticker.tick());
    co_return std::pair{first.has_value(), second.has_value()};
  };
  auto [first, second] = run(rt, body());
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
}

TEST(Ticker, LaterTicksKeepThePeriod) {
  Runtime rt(2);
  auto body = []() -> asio::awaitable<Clock::duration> {
    const auto start = Clock::now();
    Ticker ticker(co_await asio::this_coro::executor, 15ms);
    // Ticks are due 0, 15, 30 and 45 ms after creation. A late tick can only push the later ones
    // back, and start is taken before the ticker exists, so the total cannot fall below 45 ms.
    for (int i = 0; i < 4; ++i) co_await ticker.tick();
    co_return Clock::now() - start;
  };
  EXPECT_GE(run(rt, body()), 45ms);  // the fourth tick is due three periods after creation
}

TEST(FirstOf, GivesTheWaitThatCompletedFirstAndCancelsTheRest) {
  Runtime rt(2);
  Notify trigger, never;
  // Stored before the race begins, so the second wait is ready at once while the others cannot
  // complete.
  trigger.notify_one();
  auto r = run(rt, first_of(sleep(1h), trigger.notified(), never.notified()));
  // The index is the place in the argument list, counted from 0.
  EXPECT_EQ(r.index(), 1u);

  auto value = []() -> asio::awaitable<int> { co_return 7; };
  auto v = run(rt, first_of(never.notified(), value()));
  ASSERT_EQ(v.index(), 1u);
  EXPECT_EQ(std::get<1>(v), 7);
  // Sent after both races are over: a losing wait that was still registered would take this
  // permit.
  never.notify_one();
  EXPECT_TRUE(never.try_take()) << "the cancelled losers took no permit";
}

TEST(FirstOf, OfSeveralJoinsGivesTheTaskThatEnded) {
  Runtime rt(2);
  Notify never;
  auto stuck = [&]() -> asio::awaitable<int> {
    co_await never.notified();
    co_return 0;
  };
  auto quick = []() -> asio::awaitable<int> {
    co_await sleep(2ms);
    co_return 42;
  };
  auto a = rt.spawn(stuck());
  auto b = rt.spawn(quick());
  auto c = rt.spawn(stuck());
  auto r = run(rt, first_of(a.join(), b.join(), c.join()));
  ASSERT_EQ(r.index(), 1u);
  // The race gives the join's own result, which has to be checked before its value is read.
  ASSERT_TRUE(std::get<1>(r).has_value());
  EXPECT_EQ(*std::get<1>(r), 42);
  EXPECT_FALSE(a.is_finished()) << "losing a race cancels the join, not the task";
  // Both tasks are still parked on never and would block wait_blocking for good; they also refer
  // to locals of this test, so they must end before it does.
  a.abort();
  c.abort();
  EXPECT_TRUE(a.wait_blocking().error().is_cancelled());
  EXPECT_TRUE(c.wait_blocking().error().is_cancelled());
}

TEST(FirstOf, WinnerExceptionPassesThrough) {
  Runtime rt(2);
  auto bad = []() -> asio::awaitable<int> {
    throw std::runtime_error("first fault");
    co_return 0;
  };
  auto r = rt.block_on(first_of(sleep(1h), bad()));
  ASSERT_FALSE(r.has_value());
  // The fault ends the race although the hour's sleep is still pending, and reaches block_on as a
  // failed task.
  EXPECT_EQ(r.error().message(), "task failed: first fault");
}

}  // namespace
}  // namespace vael::rt
