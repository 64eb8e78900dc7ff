// The asynchronous mutex, the once-cell and the two notifications.

#include "platform/base/error.hpp"
#include "platform/rt/async_mutex.hpp"
#include "platform/rt/detail/change_list.hpp"
#include "platform/rt/tests/run_body.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/once_cell.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/signal.hpp"
#include "platform/rt/time_limit.hpp"

#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vael::rt {
namespace {

using namespace std::chrono_literals;

using testing::run;

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  Runtime rt(4);
  AsyncMutex m;
  std::vector<int> order;  // written only under m
  constexpr int kWaiters = 8;
  auto body = [&]() -> asio::awaitable<bool> {
    // Held while the children arrive, so that each of them has to queue.
    auto held = co_await m.lock();
    auto ex = co_await asio::this_coro::executor;
    Notify all_done;
    std::atomic<int> done{0};
    // Children on this task's strand start one after another in post order,
    // and each parks inside lock() before the next one starts.
    for (int i = 0; i < kWaiters; ++i) {
      // The callable is kept by co_spawn for as long as its coroutine runs, so the copy of i stays
      // valid; the other captures refer to locals of body and of the test.
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto g = co_await m.lock();
            order.push_back(i);
            co_await sleep(1ms);  // hold across a wait; nobody may barge in
            if (++done == kWaiters) all_done.notify_one();
          },
          asio::detached);
    }
    // Waiting lets go of the strand, which the children need to start and to reach their lock().
    co_await sleep(5ms);
    bool barged = false;
    held.unlock();
    // Freed with waiters queued: the lock went to the oldest of them.
    if (m.try_lock()) barged = true;
    // The children use done and all_done by reference, so body must not return before the last one
    // is through. That child frees m without another wait after notify_one(), and body shares its
    // strand, so m is free by the time body goes on.
    co_await all_done.notified();
    co_return barged;
  };
  EXPECT_FALSE(run(rt, body()));
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossWorkers) {
  Runtime rt(4);
  AsyncMutex m;
  int counter = 0;  // guarded by m
  std::atomic<int> inside{0}, max_inside{0};
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto g = co_await m.lock();
      // The number of holders including this one: 2 or more would mean that the lock let two tasks
      // in, and max_inside keeps the peak.
      int seen = ++inside;
      if (seen > max_inside) max_inside = seen;
      // Read, wait, write back: if two tasks held the lock, both could read 5 and both write 6,
      // losing one count.
      int before = counter;
      co_await sleep(0ms);
      counter = before + 1;
      --inside;
    }
  };
  std::vector<JoinHandle<void>> hs;
  // The coroutines reach their captures through the lambda object, so worker must stay alive until
  // the joins below are done.
  for (int i = 0; i < 4; ++i) hs.push_back(rt.spawn(worker()));
  for (auto& h : hs) ASSERT_TRUE(h.wait_blocking().has_value());
  // 4 tasks with 200 rounds each.
  EXPECT_EQ(counter, 800);
  EXPECT_EQ(max_inside.load(), 1);
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  Runtime rt(2);
  AsyncMutex m;
  auto body = [&]() -> asio::awaitable<bool> {
    auto held = co_await m.lock();
    // The lock is never freed during these 10 ms, so the limit cancels the waiter while it is
    // queued.
    auto late = co_await timeout(10ms, m.lock());
    if (late) co_return false;
    held.unlock();
    co_return m.try_lock().has_value();  // not stuck on the gone waiter
  };
  EXPECT_TRUE(run(rt, body()));
}

asio::awaitable<Result<int>> init_fails(int& calls) {
  // Counted in the body, which starts only when the awaitable is awaited, so calls gives the
  // initialisers that ran. The counter must outlive the coroutine.
  ++calls;
  co_await sleep(2ms);
  co_return std::unexpected(Error("bind failed"));
}
asio::awaitable<Result<int>> init_gives(int& calls, int v) {
  ++calls;
  co_return v;
}

TEST(OnceCell, StaysEmptyAfterAFailedInitialiser) {
  Runtime rt(2);
  OnceCell<int> cell;
  int calls = 0;
  auto body = [&]() -> asio::awaitable<void> {
    auto first = co_await cell.get_or_try_init([&] { return init_fails(calls); });
    EXPECT_FALSE(first.has_value());
    if (!first) {
      EXPECT_EQ(first.error().message(), "bind failed");
    }
    // The failure went to the caller only; the cell keeps neither a value nor the error, so the
    // next call may try again.
    EXPECT_EQ(cell.get(), nullptr);
    auto second = co_await cell.get_or_try_init([&] { return init_gives(calls, 5); });
    EXPECT_EQ(second.value_or(-1), 5);
    auto third = co_await cell.get_or_try_init([&] { return init_gives(calls, 6); });
    EXPECT_EQ(third.value_or(-1), 5) << "filled once, never replaced";
  };
  run(rt, body());
  // One run that failed and one that gave 5; the third call found the cell filled and did not run
  // its initialiser.
  EXPECT_EQ(calls, 2);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 5);
}

TEST(OnceCell, WaiterBehindAFailingInitialiserRunsItsOwn) {
  Runtime rt(2);
  OnceCell<std::shared_ptr<int>> cell;
  std::atomic<int> calls{0};
  Notify first_started;
  auto failing = [&]() -> asio::awaitable<Result<std::shared_ptr<int>>> {
    ++calls;
    first_started.notify_one();
    co_await sleep(10ms);
    co_return std::unexpected(Error("store locked"));
  };
  auto working = [&]() -> asio::awaitable<Result<std::shared_ptr<int>>> {
    ++calls;
    co_return std::make_shared<int>(8);
  };
  auto a = rt.spawn(cell.get_or_try_init(failing));
  // Starts b only once failing is under way; its 10 ms sleep leaves b time to arrive while the
  // cell is still being filled.
  run(rt, first_started.notified());
  auto b = rt.spawn(cell.get_or_try_init(working));
  auto ra = a.wait_blocking();
  auto rb = b.wait_blocking();
  // This checks that both tasks ended normally. A failed initialiser is an ordinary result one
  // layer further in, so ra holds a value that is itself an error.
  ASSERT_TRUE(ra && rb);
  EXPECT_FALSE(ra->has_value());
  ASSERT_TRUE(rb->has_value());
  EXPECT_EQ(*rb->value(), 8);
  // Each initialiser ran once: b did not inherit the error of a, and failing was not tried again.
  EXPECT_EQ(calls.load(), 2);
}

TEST(OnceCell, CancelledInitialiserLeavesItEmpty) {
  Runtime rt(2);
  OnceCell<int> cell;
  Notify never;
  auto stuck = [&]() -> asio::awaitable<Result<int>> {
    co_await never.notified();
    co_return 1;
  };
  // The limit cancels the call while its initialiser is parked, so neither a value nor an error
  // ever reaches the cell.
  auto r = run(rt, timeout(10ms, cell.get_or_try_init(stuck)));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(cell.get(), nullptr);
  int calls = 0;
  // A cell still marked as being filled by the cancelled call would keep this one waiting without
  // end.
  auto again = run(rt, cell.get_or_try_init([&] { return init_gives(calls, 3); }));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 3);
}

TEST(Notify, StoresOnePermitAndWakesTheOldestWaiter) {
  Runtime rt(2);
  Notify n;
  auto body = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    n.notify_one();
    n.notify_one();
    n.notify_one();
    // Takes the stored permit at once; the 30 s only keep a failure from hanging the test.
    auto first = co_await timeout(30s, n.notified());
    auto second = co_await timeout(10ms, n.notified());
    co_return std::pair{first.has_value(), second.has_value()};
  };
  auto [first, second] = run(rt, body());
  EXPECT_TRUE(first);
  EXPECT_FALSE(second) << "three notifications leave one permit";

  // Relies on body having used up the one permit: a leftover would end the wait before
  // notify_one() and leave a new permit for try_take() to find.
  auto handover = [&]() -> asio::awaitable<bool> {
    auto waiting = rt.spawn(n.notified());
    // Lets the spawned task park first; a notification sent before that would be stored instead of
    // handed over.
    co_await sleep(5ms);
    n.notify_one();
    auto j = co_await timeout(30s, waiting.join());
    co_return j.has_value() && j->has_value() && !n.try_take();
  };
  EXPECT_TRUE(run(rt, handover())) << "a waiter takes the notification; none is stored";
}

TEST(Signal, WakesEveryWaiterAndStoresNothing) {
  Runtime rt(2);
  Signal s;
  // Read before any task starts, so the notify_all() below counts as later for all three, however
  // late they run.
  const auto e = s.epoch();
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(rt.spawn(s.wait_since(e)));
  s.notify_all();  // before or after they park: wait_since sees it either way
  for (auto& w : waiters) EXPECT_TRUE(w.wait_blocking().has_value());
  auto later = run(rt, timeout(10ms, s.wait()));
  EXPECT_FALSE(later.has_value()) << "a past notify_all does not wake a new wait";
  // The old epoch 0 differs from the current 1, so this wait completes at once although nobody
  // notifies again.
  EXPECT_TRUE(run(rt, timeout(30s, s.wait_since(e))).has_value());
}

// A waiter on a change list, woken by a handler on the pool inside a
// WakesContinueHere scope: it is held until the handler runs its wake-ups
// (its lock let go), then resumes right there, on the handler's thread. A
// scope left without running them posts them; outside a scope the waiter is
// posted, so a notifier that then blocks its thread holds nobody up.
TEST(ChangeListWake, InsideTheScopeTheWaiterRunsOnTheNotifiersThreadWhenItsWakeUpsRun) {
  // More than one worker is needed: while the handler blocks its thread, a posted waiter has to
  // run on another.
  Runtime rt(4);
  enum Mode { Run, LeftEarly, Unscoped };
  for (const Mode mode : {Run, LeftEarly, Unscoped}) {
    SCOPED_TRACE(mode == Run ? "wake-ups run" : mode == LeftEarly ? "scope left early" : "outside a scope");
    std::mutex lock;
    detail::ChangeList list;
    std::thread::id notifier, resumed_on;
    std::promise<void> resumed;
    auto waiter = rt.spawn([&]() -> asio::awaitable<void> {
      std::uint64_t gen;
      {
        std::lock_guard g(lock);
        // Read under the lock that also covers notify_all(), so gen is the state before the
        // handler's change.
        gen = list.generation();
      }
      EXPECT_TRUE(co_await detail::wait_for_change(lock, list, gen));
      // Stored before set_value(), and compared by the test only after the waiter has been joined.
      resumed_on = std::this_thread::get_id();
      resumed.set_value();
    });
    // Takes the lock anew in each round, so the waiter can get it in between to park. Notifying
    // earlier would leave no parked waiter to test.
    for (;;) {  // until it is parked
      std::lock_guard g(lock);
      if (list.has_waiters()) break;
    }
    auto waited = resumed.get_future();
    std::promise<std::pair<bool, bool>> seen;  // (resumed while held, resumed when the handler let go)
    asio::post(rt.executor(), [&] {
      notifier = std::this_thread::get_id();
      bool while_held = false;
      {
        // Optional, so that one block serves all three modes: it stays empty for Unscoped, and for
        // LeftEarly its destructor at the end of the block leaves the scope without run_woken().
        std::optional<detail::WakesContinueHere> here;
        if (mode != Unscoped) here.emplace();
        {
          std::lock_guard g(lock);
          list.notify_all();
        }
        if (mode != Unscoped) {
          // The waiter is woken by now but must still be held, so the full 50 ms should pass;
          // ready here would mean it ran before run_woken().
          while_held = waited.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
          if (mode == Run) here->run_woken();
        }
      }
      // Posted (left early or unscoped): it runs elsewhere while this thread blocks.
      const bool after = mode == Run ? waited.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                                     : waited.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      // The last use of the test's locals in this handler; the test blocks on this value, so they
      // outlive the references captured here.
      seen.set_value({while_held, after});
    });
    const auto [while_held, after] = seen.get_future().get();
    ASSERT_TRUE(rt.block_on(waiter.join()).has_value());
    EXPECT_FALSE(while_held);
    EXPECT_TRUE(after);
    if (mode == Run) {
      // run_woken() resumed the waiter in place, on the handler's own thread.
      EXPECT_EQ(resumed_on, notifier);
    } else {
      // The handler kept its thread blocked until the waiter had run, so that must have been on
      // another worker.
      EXPECT_NE(resumed_on, notifier);
    }
  }
}

}  // namespace
}  // namespace vael::rt
