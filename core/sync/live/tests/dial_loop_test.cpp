// The dial loop on the manual clock: back-off, the network-change notice, the
// watchdog's rebind and its limits, refusals, hangs and foreign channels.

#include "core/sync/live/tests/live_fixture.hpp"

namespace vael::core::testing {
namespace {

class DialLoopTest : public LiveTest {
 public:
  // A peer under a larger id whose every handshake fails: it speaks no "vael/1".
  net::Endpoint failing_peer(const SyncEngine& e) { return bare_endpoint(e.endpoint_id(), true, "other/1"); }
  void authorize_id(const SyncEngine& at, const net::EndpointId& id, bool authorized = true) {
    ASSERT_TRUE(at.peer_store().put(Peer{id.to_string(), std::nullopt, authorized, 1}).has_value());
  }
  // Lets `failures` attempts of the loops fail, moving the clock through each
  // back-off as soon as `loops` loops wait on it; true when each came.
  bool fail_through(const std::vector<std::uint32_t>& failures, std::size_t loops = 1) {
    for (auto n : failures) {
      const auto wait = backoff_after(n);
      if (!clock_.wait_for_deadline(clock_.now() + wait, loops)) {
        std::string tail;
        auto lines = log_.matching({"vael_"});
        std::erase_if(lines, [](const std::string& l) { return l.find("lookup") != std::string::npos; });
        for (std::size_t i = lines.size() > 25 ? lines.size() - 25 : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
        ADD_FAILURE() << "no back-off of " << wait.count() << "s after failure " << n << "\n" << tail;
        return false;
      }
      clock_.advance(wait);
    }
    return true;
  }
  // A link to a peer that stays registered as a live channel on `e`.
  void fake_channel(SyncEngine& e, std::vector<Link>& keep) {
    keep.push_back(link());
    auto [tx, rx] = rt::bounded_queue<std::vector<NoteId>>(NOTES_QUEUE_CAPACITY);
    (void)rx;
    e.live().register_channel(keep.back().b_ep.id(), tx, keep.back().a);
  }
};

TEST(Backoff, DoublesFromFiveSecondsToSixty) {
  std::vector<long> got;
  for (std::uint32_t n = 1; n <= 7; ++n) got.push_back(backoff_after(n).count());
  EXPECT_EQ(got, (std::vector<long>{5, 10, 20, 40, 60, 60, 60}));
}

TEST_F(DialLoopTest, FailuresBackOffNotifyAtTheThirdAndRebindAtTheTenthThenCoolDown) {
  auto a = start_live();
  const auto id_before = a->endpoint_id();
  const auto old_endpoint = a->endpoint();
  auto s = failing_peer(*a);
  authorize_id(*a, s.id());
  tick();

  const auto start = clock_.now();
  ASSERT_TRUE(clock_.wait_for_deadline(start + 5s));
  EXPECT_TRUE(state_of(*a, s.id())->detail.ends_with("; reconnect in 5s")) << state_of(*a, s.id())->detail;
  ASSERT_TRUE(fail_through({1, 2}));
  ASSERT_TRUE(eventually([&] { return log_.has({"live peer state", "dialing (attempt 3)"}); }));
  ASSERT_TRUE(clock_.wait_for_deadline(clock_.now() + 20s));
  EXPECT_EQ(count({"notifying endpoint of network change", "failures=3"}), 1u);
  EXPECT_TRUE(state_of(*a, s.id())->detail.ends_with("; reconnect in 20s"));
  ASSERT_TRUE(fail_through({3, 4, 5, 6, 7, 8}));  // failure 9 is now handled
  ASSERT_TRUE(clock_.wait_for_deadline(clock_.now() + 60s));
  EXPECT_EQ(count({"live: dial attempt failed", "failures=9"}), 1u);
  EXPECT_FALSE(log_.has({"watchdog:"})) << "never at the ninth failure";
  EXPECT_EQ(clock_.now() - start, 315s);

  ASSERT_TRUE(fail_through({9}));  // failure 10, 375 s into the run
  ASSERT_TRUE(clock_.wait_for_deadline(clock_.now() + 60s));
  EXPECT_EQ(count({"watchdog: rebinding endpoint after prolonged sync failure", "failures=10"}), 1u);
  EXPECT_EQ(count({"endpoint recreated after prolonged sync failure"}), 1u);
  EXPECT_EQ(count({"notifying endpoint of network change"}), 1u) << "once per run of failures";

  // The same identity on a new endpoint that serves both protocols.
  auto fresh = a->endpoint();
  EXPECT_EQ(fresh.id(), id_before);
  EXPECT_NE(fresh.port(), old_endpoint.port());
  EXPECT_TRUE(old_endpoint.is_closed());
  auto client = net::Endpoint::bind(rt_.executor(), *crypto::random_array<32>(), {}, loopback());
  ASSERT_TRUE(client.has_value());
  // Each protocol reaches its handler: a stranger is unauthorised, and no ticket is pending.
  for (auto [alpn, code] : {std::pair{kSyncAlpn, 2}, std::pair{"notes-pair/1", 1}}) {
    auto closed = rt_.block_on([&, alpn = alpn]() -> asio::awaitable<std::optional<net::NetError>> {
      auto c = co_await client->connect(direct_addr(fresh), alpn);
      if (!c) co_return c.error();
      co_return co_await c->closed();
    });
    ASSERT_TRUE(closed.has_value() && closed->has_value());
    EXPECT_EQ((*closed)->code, std::uint64_t(code)) << alpn << ": " << (*closed)->text;
  }

  ASSERT_TRUE(fail_through({10}));  // failure 11, 60 s after the rebind
  ASSERT_TRUE(clock_.wait_for_deadline(clock_.now() + 60s));
  EXPECT_EQ(count({"watchdog: endpoint restart warranted but cooling down", "failures=11"}), 1u);
  EXPECT_EQ(count({"endpoint recreated after prolonged sync failure"}), 1u);
  ASSERT_TRUE(fail_through({11}));  // failure 12, 120 s after: rebinds again
  ASSERT_TRUE(clock_.wait_for_deadline(clock_.now() + 60s));
  EXPECT_EQ(count({"endpoint recreated after prolonged sync failure"}), 2u);
  rt_.block_on(s.close()).value();
}

TEST_F(DialLoopTest, NoRebindWhileAnotherPeersChannelIsLive) {
  auto a = start_live();
  auto s = failing_peer(*a);
  authorize_id(*a, s.id());
  std::vector<Link> keep;
  fake_channel(*a, keep);
  const auto before = a->endpoint();
  tick();
  ASSERT_TRUE(clock_.wait_for_deadline(clock_.now() + 5s));
  ASSERT_TRUE(fail_through({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_TRUE(clock_.wait_for_deadline(clock_.now() + 60s));
  EXPECT_EQ(count({"live: dial attempt failed", "failures=10"}), 1u);
  EXPECT_FALSE(log_.has({"watchdog: rebinding"}));
  EXPECT_TRUE(log_.has({"another peer's channel is live; keeping the endpoint"}));
  EXPECT_EQ(a->endpoint().port(), before.port());
  rt_.block_on(s.close()).value();
}

TEST_F(DialLoopTest, AHangingAttemptTimesOutAfter15s) {
  auto a = start_live();
  auto s = bare_endpoint(a->endpoint_id(), true);
  const auto peer = s.id();
  rt_.block_on(s.close()).value();  // nobody answers for this id
  authorize_id(*a, peer);
  tick();
  ASSERT_TRUE(clock_.advance_when_parked(LIVE_DIAL_TIMEOUT));
  ASSERT_TRUE(clock_.wait_for_deadline(clock_.now() + 5s));
  EXPECT_EQ(state_of(*a, peer)->detail, "connect timed out after 15s; reconnect in 5s");
}

// The peer fails once, so the loop backs off; it then falls silent for
// longer than two announcement periods and comes back under the same key.
// The loop hears it answer and dials it at once: the clock never moves
// through the back-off. (It waits out the silence in real time: 11 s.)
TEST_F(DialLoopTest, APeerHeardBackAfterASilenceIsDialledWithoutWaitingOutTheBackOff) {
  auto a = start_live();
  net::SecretSeed seed{};
  std::optional<net::Endpoint> first;
  while (!first) {
    seed = *crypto::random_array<32>();
    auto ep = net::Endpoint::bind(rt_.executor(), seed, {"other/1"}, loopback());
    ASSERT_TRUE(ep.has_value());
    if (ep->id() > a->endpoint_id()) first = *ep;
    else rt_.block_on(ep->close()).value();
  }
  const auto peer = first->id();
  authorize_id(*a, peer);
  tick();
  const auto backing_off = clock_.now() + backoff_after(1);
  ASSERT_TRUE(clock_.wait_for_deadline(backing_off));
  rt_.block_on(first->close()).value();
  std::this_thread::sleep_for(11s);
  EXPECT_FALSE(log_.has({"live: peer is back"})) << "a peer that is gone came back";

  auto back = net::Endpoint::bind(rt_.executor(), seed, {kSyncAlpn}, loopback());
  ASSERT_TRUE(back.has_value());
  auto accepted = accept_live(*back);
  auto channel = accepted.wait_blocking();
  ASSERT_TRUE(channel && *channel) << "the loop did not dial the peer that came back";
  EXPECT_TRUE(log_.has({"live: peer is back on the local network; dialing now"}));
  EXPECT_TRUE(eventually([&] { return state_is(*a, peer, "live", "channel up (dialer)"); }));
  EXPECT_LT(clock_.now(), backing_off) << "the back-off was waited out";
  EXPECT_EQ(count({"live: dial attempt failed"}), 1u);
}

TEST_F(DialLoopTest, APeerThatRefusesThisDeviceIsOfflineAndAskedEveryMinuteWithoutWatchdog) {
  auto [a, b] = ordered_pair();
  authorize(*a, *b);  // b does not know a
  tick(2);
  ASSERT_TRUE(eventually([&] { return state_is(*a, b->endpoint_id(), "offline", "refused by peer (unauthorized)"); }))
      << state_of(*a, b->endpoint_id())->detail;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock_.advance_when_parked(BACKOFF_MAX)) << "round " << i;
    ASSERT_TRUE(eventually([&] { return count({"live: peer refused the channel"}) == std::size_t(i) + 2; }));
  }
  ASSERT_TRUE(clock_.wait_for_deadline(clock_.now() + BACKOFF_MAX));
  EXPECT_FALSE(log_.has({"notifying endpoint of network change"}));
  EXPECT_FALSE(log_.has({"live: dial attempt failed"}));
  EXPECT_FALSE(log_.has({"watchdog"}));
  EXPECT_FALSE(log_.has({"live peer state", "state=backoff"}));
}

TEST_F(DialLoopTest, UnpairingEndsTheChannelAsARefusal) {
  auto [a, b] = ordered_pair();
  pair(*a, *b);
  tick(2);
  ASSERT_TRUE(eventually([&] { return state_is(*b, a->endpoint_id(), "live", "channel up (acceptor)"); }));
  ASSERT_TRUE(b->unpair_peer(a->endpoint_id()).value());
  ASSERT_TRUE(eventually([&] { return state_is(*a, b->endpoint_id(), "offline", "refused by peer (unpaired)"); }))
      << state_of(*a, b->endpoint_id())->detail;
  ASSERT_TRUE(clock_.advance_when_parked(BACKOFF_MAX));
  ASSERT_TRUE(eventually([&] { return state_is(*a, b->endpoint_id(), "offline", "refused by peer (unauthorized)"); }));
}

TEST_F(DialLoopTest, ARegisteredForeignChannelIsNotDialledAndRecheckedEverySecond) {
  auto a = start_live();
  std::vector<Link> keep;
  keep.push_back(link());  // stands for the channel the peer opened
  const auto peer = bare_endpoint(a->endpoint_id(), true).id();
  authorize_id(*a, peer);
  auto [tx, rx] = rt::bounded_queue<std::vector<NoteId>>(NOTES_QUEUE_CAPACITY);
  const auto generation = a->live().register_channel(peer, tx, keep.back().a);
  tick();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.advance_when_parked(CHANNEL_RECHECK_DELAY, 2)) << "second " << i;
  }
  EXPECT_FALSE(log_.has({"dialing (attempt"}));
  EXPECT_EQ(state_of(*a, peer)->detail, "no channel yet");
  a->live().unregister_channel(peer, generation);
  ASSERT_TRUE(clock_.advance_when_parked(CHANNEL_RECHECK_DELAY));
  EXPECT_TRUE(eventually([&] { return log_.has({"live peer state", "dialing (attempt 1)"}); }));
}

}  // namespace
}  // namespace vael::core::testing
