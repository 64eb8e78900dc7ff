// The endpoint rebind: serialised between dial loops, a slow close of the old
// endpoint, a failed bind, and connections on the old endpoint during the swap.

#include <future>

#include "core/sync/live/rebind.hpp"
#include "core/sync/live/tests/live_fixture.hpp"

namespace vael::core::testing {
namespace {

class RebindTest : public LiveTest {};

// Nine failed rounds bring both loops to the same point, and the tenth takes them into the
// watchdog at one clock instant. One loop rebinds; the other then has to find the cool-down
// already running, so each log line is expected exactly once.
TEST_F(RebindTest, TwoLoopsMeetingTheWatchdogTogetherRebindOnce) {
  auto a = start_live();
  auto p1 = bare_endpoint(a->endpoint_id(), true, "other/1");
  auto p2 = bare_endpoint(a->endpoint_id(), true, "other/1");
  for (auto* p : {&p1, &p2})
    ASSERT_TRUE(a->peer_store().put(Peer{p->id().to_string(), std::nullopt, true, 1}).has_value());
  tick();
  for (std::uint32_t n = 1; n <= 9; ++n) {
    const auto wait = backoff_after(n);
    // Time moves only when both loops are parked on this back-off, which keeps them in step. If
    // one fell behind, the tenth failures would not coincide.
    ASSERT_TRUE(clock_.advance_when_parked(wait, 2)) << "failure " << n;
  }
  // Both loops had their tenth failure at the same moment.
  ASSERT_TRUE(clock_.wait_for_deadline(clock_.now() + 60s, 2));
  // With both loops parked on their next back-off of 60 s, both are past the watchdog, so the
  // counts are final.
  EXPECT_EQ(count({"watchdog: rebinding endpoint after prolonged sync failure"}), 1u);
  EXPECT_EQ(count({"endpoint recreated after prolonged sync failure"}), 1u);
  EXPECT_EQ(count({"watchdog: endpoint restart warranted but cooling down", "failures=10"}), 1u)
      << "the loop that waited saw the other's rebind";
}

TEST_F(RebindTest, AnOldEndpointThatDoesNotCloseIsLeftToDie) {
  auto a = start_live();
  const auto old = a->endpoint();
  auto rebuild = a->live().rebuild();
  // The close sleeps for an hour on the test clock, far beyond the 10 s limit, so only the limit
  // can end the rebind's wait.
  rebuild.close = [](net::Endpoint ep) -> asio::awaitable<void> {
    co_await rt::sleep(1h);
    co_await ep.close();
  };
  a->live().set_rebuild(rebuild);
  // Spawned rather than run with block_on, since this thread has to advance the clock while the
  // rebind waits.
  auto task = rt_.spawn(rebind_endpoint(a->live_handle()));
  ASSERT_TRUE(clock_.advance_when_parked(kOldEndpointCloseWait));
  auto done = task.wait_blocking();
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_TRUE(log_.has({"old endpoint did not close within 10s; leaving it to die"}));
  EXPECT_TRUE(log_.has({"endpoint recreated after prolonged sync failure"}));
  EXPECT_NE(a->endpoint().port(), old.port());
  // A new port shows a new socket, but the id has to survive the rebind because peers store this
  // device under it.
  EXPECT_EQ(a->endpoint_id(), old.id());
}

TEST_F(RebindTest, AFailedBindChangesNothing) {
  auto a = start_live(), b = start();
  pair(*a, *b);
  const auto old = a->endpoint();
  auto rebuild = a->live().rebuild();
  rebuild.bind = [] { return Result<net::Endpoint>(std::unexpected(Error("no socket").context("bind endpoint"))); };
  a->live().set_rebuild(rebuild);
  auto r = rt_.block_on(rebind_endpoint(a->live_handle()));
  // The outer result is the task's and the inner one the rebind's: the task has to finish and the
  // rebind has to fail.
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_EQ(r->error().message(), "rebind endpoint: bind endpoint: no socket");
  EXPECT_EQ(a->endpoint().port(), old.port());
  EXPECT_FALSE(old.is_closed());
  EXPECT_FALSE(log_.has({"endpoint recreated"}));
  put_note(*b, {"still served"});
  expect_synced(sync(b));  // the old accept loop still runs
}

TEST_F(RebindTest, AConnectionOnTheOldEndpointDuringTheSwapIsServed) {
  auto a = start_live(), b = start();
  pair(*a, *b);
  const auto old = a->endpoint();
  const auto note = put_note(*b, {"arrives mid-swap"});
  auto rebuild = a->live().rebuild();
  std::promise<void> swapped;
  std::promise<void> served;
  // A plain future is move-only; the shared one can be copied, which keeps the lambda that
  // captures it copyable.
  auto served_f = served.get_future().share();
  auto inner = rebuild.spawn_accept_loop;
  // Between the swap and the old loop's abort, b syncs with the old endpoint.
  rebuild.spawn_accept_loop = [inner, &swapped, served_f](net::Endpoint ep) {
    auto h = inner(std::move(ep));
    swapped.set_value();
    // Holds the rebind between the swap and the abort of the old loop. This blocks the thread
    // instead of suspending the coroutine, so the sync below needs another thread to run on.
    served_f.wait();
    return h;
  };
  a->live().set_rebuild(rebuild);
  auto task = rt_.spawn(rebind_endpoint(a->live_handle()));
  swapped.get_future().wait();
  EXPECT_NE(a->endpoint().port(), old.port()) << "swapped in";
  auto synced = rt_.block_on([&]() -> asio::awaitable<bool> {
    // Dials the old endpoint by its own address, so the session cannot land on the new one.
    auto conn = co_await b->endpoint().connect(direct_addr(old), kSyncAlpn);
    if (!conn) co_return false;
    auto outcome = co_await run_dialer_session(*conn, b->sync_context(), false);
    conn->close(0, "done");
    co_return outcome.has_value();
  });
  // Lets the rebind go on to the old endpoint's close, but only after the session has ended.
  served.set_value();
  ASSERT_TRUE(synced.has_value() && *synced);
  EXPECT_TRUE(stored(*a, note));
  auto done = task.wait_blocking();
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_TRUE(old.is_closed());
}

}  // namespace
}  // namespace vael::core::testing
