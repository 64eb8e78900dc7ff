// Spawning, joining, aborting and blocking on tasks.

#include "platform/base/error.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/time_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace vael::rt {
namespace {

using namespace std::chrono_literals;

// Runs `f` as a side effect when destroyed: shows a cancelled body unwound.
template <class F>
struct OnExit {
  // Held by value, so the action lives in the same coroutine frame as the guard and is still there
  // when the frame is torn down.
  F f;
  ~OnExit() { f(); }
};
// Lets a guard be made straight from a lambda, whose type cannot be written out.
template <class F>
OnExit(F) -> OnExit<F>;

asio::awaitable<int> give(int v) { co_return v; }
// Takes the cause by value so that the coroutine frame owns it; an awaitable starts lazily,
// perhaps after the caller's argument is gone.
asio::awaitable<Result<int>> fail_with(std::string cause) { co_return std::unexpected(Error(std::move(cause))); }
asio::awaitable<int> throw_runtime() {
  throw std::runtime_error("boom");
  // Not reached, but its co_return makes the function a coroutine, so the throw happens inside the
  // task and not at the call.
  co_return 0;
}

// A join has two layers: the outer one says whether the body ran to its end, the inner one is
// whatever the body returned. So fail_with gives a value holding an error, while throw_runtime has
// no value at all.
TEST(Join, TellsSuccessErrorAndFailureApart) {
  Runtime rt(2);
  auto ok = rt.block_on(give(41));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 41);

  auto err = rt.block_on(fail_with("disk full"));
  ASSERT_TRUE(err.has_value()) << "an error of the body is the body's own outcome";
  ASSERT_FALSE(err->has_value());
  EXPECT_EQ(err->error().message(), "disk full");

  auto thrown = rt.block_on(throw_runtime());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind(), TaskFailure::Kind::failed);
  EXPECT_EQ(thrown.error().message(), "task failed: boom");
}

TEST(Join, AbortCancelsAParkedTaskAndUnwindsIt) {
  Runtime rt(2);
  Notify never;
  std::atomic<bool> unwound{false};
  // The closure is a named local because the coroutine reads its captures through it; a temporary
  // would be gone before the body ran.
  auto body = [&]() -> asio::awaitable<int> {
    OnExit guard{[&] { unwound = true; }};
    co_await never.notified();
    co_return 1;
  };
  auto h = rt.spawn(body());
  // Returns the join's result as its own value, so the block_on below wraps it once more: the
  // outer layer is the watcher, the inner one the aborted task.
  auto watcher = [&]() -> asio::awaitable<JoinResult<int>> {
    co_await sleep(5ms);  // let the body park first; the outcome does not depend on it
    EXPECT_FALSE(h.is_finished());
    h.abort();
    co_return co_await h.join();
  };
  auto joined = rt.block_on(watcher());
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->has_value());
  EXPECT_TRUE(joined->error().is_cancelled());
  EXPECT_EQ(joined->error().message(), "cancelled");
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(unwound.load());
  EXPECT_FALSE(never.try_take()) << "a cancelled wait stores no permit";
}

TEST(Join, AbortAfterTheEndKeepsTheResult) {
  Runtime rt(2);
  auto h = rt.spawn(give(3));
  auto r = [&]() -> asio::awaitable<JoinResult<int>> {
    // The join returning means that the task has ended, so the abort after it finds nothing left
    // to cancel.
    auto first = co_await h.join();
    h.abort();
    co_return first;
  };
  auto joined = rt.block_on(r());
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ(**joined, 3);
}

// The flags force the order: the body spins, the abort arrives, and only then may the body go on
// to its first wait.
TEST(Join, AbortOfABusyTaskTakesEffectAtItsNextWait) {
  Runtime rt(2);
  std::atomic<bool> running{false};
  std::atomic<bool> go{false};
  std::atomic<bool> reached_wait{false};
  auto body = [&]() -> asio::awaitable<void> {
    running = true;
    while (!go.load()) std::this_thread::yield();  // busy, not at a wait
    reached_wait = true;
    // Long enough that only the abort can end the task within the test.
    co_await sleep(1h);
  };
  auto h = rt.spawn(body());
  while (!running.load()) std::this_thread::yield();
  h.abort();
  // Set after the abort, so the request is already pending when the body reaches its sleep.
  go = true;
  auto joined = h.wait_blocking();
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
  // Shows that the busy stretch ran on past the abort and was not cut short.
  EXPECT_TRUE(reached_wait.load());
}

TEST(Join, AbortBeforeTheStartSkipsTheBody) {
  Runtime rt(2);
  std::atomic<bool> ran{false};
  auto body = [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  // An abort right after spawn lands before the start (the body never runs)
  // or after a body without waits has ended (success): never half of each.
  auto h = rt.spawn(body());
  h.abort();
  auto r = h.wait_blocking();
  // The task has ended by now, so ran is final. A value with ran true and an error with ran false
  // both pass; a mix of the two does not.
  EXPECT_EQ(r.has_value(), ran.load());
  if (!r) {
    EXPECT_TRUE(r.error().is_cancelled());
  }
}

TEST(Join, CancelledJoinLeavesTaskRunningAndOutcomeInPlace) {
  Runtime rt(2);
  Notify release;
  auto body = [&]() -> asio::awaitable<int> {
    co_await release.notified();
    co_return 9;
  };
  auto h = rt.spawn(body());
  auto check = [&]() -> asio::awaitable<JoinResult<int>> {
    // The body cannot end before notify_one below, so this limit is sure to run out, and it
    // cancels the join alone.
    auto early = co_await timeout(10ms, h.join());
    EXPECT_FALSE(early.has_value());
    EXPECT_FALSE(h.is_finished());
    release.notify_one();
    // A second join on the same handle still gets the 9, since the cancelled one took nothing.
    co_return co_await h.join();
  };
  auto joined = rt.block_on(check());
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ(**joined, 9);
}

// Waiting for the end leaves the outcome for the join, also when the task
// ended before the wait began.
TEST(Join, WaitingForTheEndLeavesTheOutcomeInPlace) {
  Runtime rt(2);
  Notify release;
  auto body = [&]() -> asio::awaitable<int> {
    co_await release.notified();
    co_return 4;
  };
  auto h = rt.spawn(body());
  auto check = [&]() -> asio::awaitable<JoinResult<int>> {
    // The body is parked on release, so this wait for the end must run into its limit.
    EXPECT_FALSE((co_await timeout(10ms, h.ended())).has_value()) << "it runs on";
    release.notify_one();
    co_await h.ended();
    EXPECT_TRUE(h.is_finished());
    co_await h.ended();  // ended already: at once
    co_return co_await h.join();
  };
  auto joined = rt.block_on(check());
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ(**joined, 4);
}

TEST(Spawn, DroppedHandleDetachesAndInnerSpawnUsesTheCurrentRuntime) {
  Runtime rt(2);
  Notify done;
  auto outer = [&]() -> asio::awaitable<bool> {
    EXPECT_EQ(Runtime::current(), &rt);
    // The lambda goes into the task itself; the handle is dropped at once.
    spawn([&done, payload = std::make_unique<int>(3)]() -> asio::awaitable<void> {
      // The captures are read after a wait, when the lambda expression's own temporary is gone;
      // this works because the task owns the closure.
      co_await sleep(1ms);
      if (*payload == 3) done.notify_one();
    });
    // Bounded so that a lost task shows up as a failed check and not as a hang.
    auto r = co_await timeout(30s, done.notified());
    co_return r.has_value();
  };
  auto r = rt.block_on(outer());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(Runtime::current(), nullptr) << "the test thread is outside the pool";
}

TEST(Runtime, ShutdownAbortsTasksStillWaiting) {
  std::atomic<int> unwound{0};
  Notify never;
  // Declared outside the block so that the handle outlives the runtime and can be asked for the
  // outcome afterwards.
  JoinHandle<void> kept;
  {
    Runtime rt(2);
    auto body = [&]() -> asio::awaitable<void> {
      OnExit guard{[&] { ++unwound; }};
      co_await never.notified();
    };
    kept = rt.spawn(body());
    // This handle is dropped at once, so the shutdown must also reach a task that nobody holds.
    rt.spawn(body());
    // Gives both bodies time to start and build their guards; a body aborted before its start
    // would leave unwound short of 2.
    EXPECT_TRUE(rt.block_on(sleep(5ms)).has_value());
  }
  EXPECT_EQ(unwound.load(), 2);
  EXPECT_TRUE(kept.is_finished());
  auto r = kept.wait_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(BlockOnDeathTest, OnAWorkerThreadIsFatal) {
  // Runs the death test in a freshly executed process, because forking a process that already has
  // threads can leave locks held for good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(2);
        auto inner = [&]() -> asio::awaitable<void> {
          (void)rt.block_on(give(1));  // fatal before it returns
          co_return;
        };
        EXPECT_TRUE(rt.block_on(inner()).has_value());
      },
      "block_on called on a worker thread");
}

TEST(BlockOn, FromManyOutsideThreadsAtOnce) {
  Runtime rt(2);
  std::vector<std::thread> threads;
  std::atomic<int> sum{0};
  for (int i = 1; i <= 4; ++i)
    threads.emplace_back([&, i] {
      // The index is captured by value because the loop goes on changing its own while the threads
      // run.
      auto r = rt.block_on(give(i));
      if (r) sum += *r;
    });
  for (auto& t : threads) t.join();
  // 1 + 2 + 3 + 4; a block_on that failed would add nothing and leave the sum short.
  EXPECT_EQ(sum.load(), 10);
}

}  // namespace
}  // namespace vael::rt
