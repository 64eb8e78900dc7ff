// A wait cancelled in the window between a hand-off and its resumption gives
// back what it was handed. The window is made on purpose: everything below
// runs on one task's strand, so the hand-off and the cancellation both land
// before the waiter can resume.

#include "platform/rt/async_mutex.hpp"
#include "platform/rt/tests/run_body.hpp"
#include "platform/rt/bounded_queue.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/time_limit.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace vael::rt {
namespace {

using namespace std::chrono_literals;

// Parks `wait` in a child on this strand, runs `hand_off`, cancels the child
// at once, and reports whether the child ended cancelled.
asio::awaitable<bool> cancel_after_hand_off(asio::awaitable<void> wait, std::function<void()> hand_off) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal signal;
  bool ended = false, cancelled = false;
  asio::co_spawn(ex, std::move(wait),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   ended = true;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::system_error& err) {
                     cancelled = err.code() == asio::error::operation_aborted;
                   } catch (...) {
                   }
                 }));
  co_await asio::post(ex, asio::use_awaitable);  // the child parks
  if (ended) throw std::logic_error("the child did not park");
  hand_off();
  signal.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 100 && !ended; ++i) co_await asio::post(ex, asio::use_awaitable);
  co_return ended && cancelled;
}

using testing::run;

TEST(CancelAfterHandOff, QueueValueGoesBackToTheFront) {
  Runtime rt(2);
  auto [tx, rx] = bounded_queue<int>(4);
  auto body = [&]() -> asio::awaitable<bool> {
    auto wait = [](BoundedReceiver<int>& r) -> asio::awaitable<void> { co_await r.recv(); };
    bool cancelled = co_await cancel_after_hand_off(wait(rx), [&] { (void)tx.try_send(1); });
    (void)tx.try_send(2);
    auto a = rx.try_recv();
    auto b = rx.try_recv();
    co_return cancelled && a == 1 && b == 2;
  };
  EXPECT_TRUE(run(rt, body()));
}

TEST(CancelAfterHandOff, LockPassesOnOrIsFreed) {
  Runtime rt(2);
  AsyncMutex m;
  auto body = [&]() -> asio::awaitable<bool> {
    std::optional<AsyncMutex::Guard> held = co_await m.lock();
    auto wait = [](AsyncMutex& mx) -> asio::awaitable<void> { auto g = co_await mx.lock(); };
    bool cancelled = co_await cancel_after_hand_off(wait(m), [&] { held.reset(); });
    co_return cancelled && m.try_lock().has_value();
  };
  EXPECT_TRUE(run(rt, body()));
}

TEST(CancelAfterHandOff, NotificationIsStoredAgain) {
  Runtime rt(2);
  Notify n;
  auto body = [&]() -> asio::awaitable<bool> {
    bool cancelled = co_await cancel_after_hand_off(n.notified(), [&] { n.notify_one(); });
    co_return cancelled && n.try_take();
  };
  EXPECT_TRUE(run(rt, body()));
}

}  // namespace
}  // namespace vael::rt
