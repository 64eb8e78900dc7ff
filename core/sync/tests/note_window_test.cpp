// The note window's byte bound: shares taken, grown and given back on one
// strand, as a note phase does.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <vector>

#include "core/sync/note_window.hpp"
#include "platform/rt/runtime.hpp"

namespace vael::core {
namespace {

asio::awaitable<void> turn() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// A stream that asks for `bytes`, then holds them until `release` is set.
asio::awaitable<Result<void>> holder(NoteWindow& w, std::size_t bytes, bool& admitted, bool& release,
                                     std::vector<int>& order, int name) {
  NoteWindow::Share share = w.take(0);
  co_await w.grow(share, bytes);
  admitted = true;
  order.push_back(name);
  while (!release) co_await turn();
  co_return Result<void>{};
}

TEST(NoteWindowTest, SharesWaitInTurnAndABiggerOneThanTheBoundRunsAlone) {
  rt::Runtime rt(1);  // one worker: the window's strand
  auto r = rt.block_on([&]() -> asio::awaitable<void> {
    std::atomic<std::size_t> peak{0};
    NoteWindow w(co_await asio::this_coro::executor, 16, 100, &peak);
    bool in[3] = {}, out[3] = {};
    std::vector<int> order;
    w.start(holder(w, 60, in[0], out[0], order, 0));
    w.start(holder(w, 150, in[1], out[1], order, 1));  // beyond the bound
    w.start(holder(w, 30, in[2], out[2], order, 2));   // would fit, but comes after
    for (int i = 0; i < 10; ++i) co_await turn();
    EXPECT_TRUE(in[0]);
    EXPECT_FALSE(in[1]) << "waits until it is alone";
    EXPECT_FALSE(in[2]) << "waits behind the one before it";
    EXPECT_EQ(w.bytes(), 60u);

    out[0] = true;
    for (int i = 0; i < 10; ++i) co_await turn();
    EXPECT_TRUE(in[1]) << "alone now";
    EXPECT_FALSE(in[2]);
    EXPECT_EQ(w.bytes(), 150u);

    out[1] = true;
    for (int i = 0; i < 10; ++i) co_await turn();
    EXPECT_TRUE(in[2]);
    out[2] = true;
    co_await w.wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(w.bytes(), 0u) << "every share given back";
    EXPECT_EQ(peak.load(), 150u);
  });
  ASSERT_TRUE(r.has_value());
}

TEST(NoteWindowTest, AShareThatShrinksLetsTheNextIn) {
  rt::Runtime rt(1);
  auto r = rt.block_on([&]() -> asio::awaitable<void> {
    NoteWindow w(co_await asio::this_coro::executor, 16, 100);
    auto first = co_await w.room(80);
    EXPECT_EQ(first.bytes(), 80u);
    bool in = false, out = false;
    std::vector<int> order;
    w.start(holder(w, 50, in, out, order, 0));
    for (int i = 0; i < 5; ++i) co_await turn();
    EXPECT_FALSE(in);
    NoteWindow::Share moved = std::move(first);  // a copy handed on keeps its bytes
    for (int i = 0; i < 5; ++i) co_await turn();
    EXPECT_FALSE(in);
    EXPECT_EQ(w.bytes(), 80u);
    moved.set(40);  // what the copy turned out to hold
    for (int i = 0; i < 5; ++i) co_await turn();
    EXPECT_TRUE(in);
    EXPECT_EQ(w.bytes(), 90u);
    moved.set(200);  // counted at once, no wait: the bound is passed
    EXPECT_EQ(w.bytes(), 250u);
    out = true;
    co_await w.wait();
    EXPECT_EQ(w.bytes(), 200u);
  });
  ASSERT_TRUE(r.has_value());
}

TEST(NoteWindowCost, OperationsAreCountedFromVersionVectorsAndSaturate) {
  crdt::VersionVector a, b;
  a.set_max(1, 10);
  a.set_max(2, 5);
  b.set_max(1, 4);
  b.set_max(3, 7);
  EXPECT_EQ(ops_of(a), 15u);
  EXPECT_EQ(ops_beyond(a, b), 11u);  // 6 of peer 1, 5 of peer 2
  EXPECT_EQ(ops_beyond(b, a), 7u);
  EXPECT_EQ(ops_beyond(a, a), 0u);
  EXPECT_EQ(cost_of(3, 4, 5), 17u);
  EXPECT_EQ(cost_of(~0ull, 2), ~0ull);
  EXPECT_EQ(cost_of(2, 3, ~0ull), ~0ull);
}

}  // namespace
}  // namespace vael::core
