// The bounded and the unbounded queue.

#include "platform/rt/bounded_queue.hpp"
#include "platform/rt/tests/run_body.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/time_limit.hpp"
#include "platform/rt/unbounded_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vael::rt {
namespace {

using namespace std::chrono_literals;

using testing::run;

TEST(BoundedQueue, FullThenClosedGiveTheValueBack) {
  Runtime rt(2);
  auto [tx, rx] = bounded_queue<std::unique_ptr<int>>(2);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
  // Both places are taken, so the third value has to come back inside the error. A move-only type
  // shows that it is the same object and not a copy.
  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().message(), "queue is full");
  ASSERT_NE(full.error().value, nullptr);
  EXPECT_EQ(*full.error().value, 3);

  auto one = run(rt, rx.recv());
  // The outer test is for a received value, the inner one for a pointer that is not null.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, 1);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(4))) << "room again after a receive";

  { auto gone = std::move(rx); }
  // The receiver was moved into a local of the block above and died with it, which closes the
  // queue for the sender.
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send(std::make_unique<int>(5));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(closed.error().message(), "queue is closed");
  EXPECT_EQ(*closed.error().value, 5);
}

TEST(BoundedQueue, DrainsThenEndsWhenTheLastSenderGoes) {
  Runtime rt(2);
  auto [tx, rx] = bounded_queue<int>(4);
  // A second sender: the queue stays open until both it and tx are gone.
  auto copy = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(copy.try_send(2));
  { auto gone = std::move(tx); }
  auto body = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    got.push_back(*co_await rx.recv());
    got.push_back(*co_await rx.recv());
    // Both values are taken and copy still lives, so recv() can only wait until the limit ends it.
    auto open = co_await timeout(10ms, rx.recv());
    if (open) got.push_back(-1);  // a sender copy is alive: nothing to see yet
    { auto gone = std::move(copy); }
    auto end = co_await rx.recv();
    // An empty result is the end of the queue, recorded as 0; -2 would mean a value nobody sent.
    got.push_back(end ? -2 : 0);
    co_return got;
  };
  EXPECT_EQ(run(rt, body()), (std::vector<int>{1, 2, 0}));
}

TEST(BoundedQueue, WaitingReceiverGetsAValueFromAnotherTask) {
  Runtime rt(2);
  auto [tx, rx] = bounded_queue<std::string>(1);
  // The receiver is passed as a parameter and so lives in the coroutine's frame. The lambda has no
  // captures, so it may be a temporary.
  auto receiver = rt.spawn([](BoundedReceiver<std::string> r) -> asio::awaitable<std::string> {
    auto v = co_await r.recv();
    co_return v.value_or("closed");
  }(std::move(rx)));
  // Gives the receiver time to park, so that the send meets a waiter rather than an empty queue.
  run(rt, sleep(5ms));
  ASSERT_TRUE(tx.try_send("hello"));
  auto got = receiver.wait_blocking();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");
}

TEST(BoundedQueue, ReceiveCancelledByATimeLimitLosesNothing) {
  Runtime rt(2);
  auto [tx, rx] = bounded_queue<int>(1);
  auto body = [&]() -> asio::awaitable<int> {
    auto none = co_await timeout(10ms, rx.recv());
    if (none) co_return -1;
    if (!tx.try_send(9)) co_return -2;
    // Had the cancelled receive stayed in line, it would take the 9 and this one would run into
    // its limit, giving -3.
    auto v = co_await timeout(30s, rx.recv());
    // v is the outcome of the limit, *v that of the receive, and **v the number.
    co_return v && *v ? **v : -3;
  };
  EXPECT_EQ(run(rt, body()), 9);
}

TEST(UnboundedQueue, ManyProducersKeepTheirOwnOrder) {
  Runtime rt(4);
  auto [tx, rx] = unbounded_queue<std::pair<int, int>>();
  constexpr int kProducers = 4, kEach = 1000;
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.push_back(rt.spawn([](UnboundedSender<std::pair<int, int>> s, int p) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        // A producer that cannot send just stops; the total in consume() then falls short and
        // fails the test.
        if (!s.send({p, i})) co_return;
        // A short wait at i = 0, 100, ..., 900 mixes the sends of the producers.
        if (i % 100 == 0) co_await sleep(0ms);
      }
    }(tx, p)));
  { auto gone = std::move(tx); }
  auto consume = [&]() -> asio::awaitable<bool> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    // Ends when the queue is drained and the last sender is gone. That needs tx dropped above:
    // with it alive, the loop would wait forever after the last producer ended.
    while (auto m = co_await rx.recv()) {
      // Order is checked per producer only: {2, 7} must come after {2, 6}, whatever the others
      // send in between.
      if (m->second != next[m->first]) co_return false;
      ++next[m->first];
      ++total;
    }
    co_return total == kProducers * kEach;
  };
  EXPECT_TRUE(run(rt, consume()));
  for (auto& p : producers) EXPECT_TRUE(p.wait_blocking().has_value());
}

TEST(UnboundedQueue, SendAfterTheReceiverIsGoneFails) {
  // No run time is needed, as neither send() nor dropping the receiver waits.
  auto [tx, rx] = unbounded_queue<std::string>();
  ASSERT_TRUE(tx.send("kept"));
  { auto gone = std::move(rx); }
  auto r = tx.send("late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, "late");
  EXPECT_EQ(r.error().message(), "queue is closed");
}

}  // namespace
}  // namespace vael::rt
