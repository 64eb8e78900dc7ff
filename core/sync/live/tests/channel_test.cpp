// The live channel against a scripted peer: heartbeats, the silence limit,
// malformed frames and the shutdown's bye.

#include "core/sync/live/tests/live_fixture.hpp"

namespace vael::core::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

class ChannelTest : public LiveTest {};

// Follows one dialer channel from its first heartbeat through its death by silence to the redial.
TEST_F(ChannelTest, DialerHeartbeatAt25sSilenceEndsChannelAt75sThenRedialsAsAttempt1) {
  auto a = start_live();
  auto [s, sc] = scripted_acceptor(*a);
  ASSERT_TRUE(sc.conn);

  // Nothing before 25 s, the 5-byte heartbeat at 25 s.
  const auto up = clock_.now();
  // Both timers must be waiting before the clock moves. A timer armed after an advance would count
  // from the later time, and the 25 s and 75 s marks would shift.
  ASSERT_TRUE(clock_.wait_for_deadline(up + 25s));
  ASSERT_TRUE(clock_.wait_for_deadline(up + 75s));
  auto first = read_raw(sc.live.recv, 5);
  // Stops at 24.999 s. The sleep is real time, giving a heartbeat sent too early the chance to
  // arrive and fail the check.
  clock_.advance(25s - 1ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(first.is_finished()) << "no heartbeat before 25 s";
  clock_.advance(1ms);
  auto beat = first.wait_blocking();
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(*beat, (Bytes{1, 0, 0, 0, 0}));

  // The scripted side never writes: 75 s after the channel came up it is dead.
  clock_.advance(50s);
  // The steps add up to 25 s + 50 s = 75 s since the channel came up.
  ASSERT_TRUE(eventually([&] { return state_is(*a, s.id(), "backoff", "channel dead; reconnect in 5s"); }));
  EXPECT_TRUE(log_.has({"live channel dead", "side=dialer",
                        "reason=reader ended (no live frame for 75s; declaring the channel dead)"}));
  auto closed = close_from_peer(sc.conn);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->reason, "live channel dead");

  // Accepting starts before the clock passes the back-off, so the redial finds the peer ready. The
  // first dial logged "attempt 1" too, hence the count of 2; a counter that had not been reset
  // would log attempt 2.
  auto again = accept_live(s);
  ASSERT_TRUE(clock_.advance_when_parked(5s));
  ASSERT_TRUE(eventually([&] { return log_.has({"live peer state", "state=connecting", "dialing (attempt 1)"}) &&
                                      count({"dialing (attempt 1)"}) == 2; }));
  auto second = again.wait_blocking();
  EXPECT_TRUE(second && *second) << "redialled";
}

// What a scripted dialer sends after its tag, and how the acceptor's channel ends.
struct AcceptorCase {
  const char* name;
  // Runs once the channel is up and does whatever makes it end.
  std::function<void(LiveTest&, Scripted&)> act;
  std::string reason;  // inside "channel dead (...); waiting for peer to redial"
  friend void PrintTo(const AcceptorCase& c, std::ostream* os) { *os << c.name; }
};

// The cases' lambdas are not members and receive a LiveTest&, so they cast to this class and reach
// the manual clock through its accessor.
class AcceptorEndTest : public ChannelTest, public ::testing::WithParamInterface<AcceptorCase> {
 public:
  rt::ManualClock& clock() { return clock_; }
};

// Each case must show its reason in the peer's state, while the peer itself sees the same close
// text whatever the cause.
TEST_P(AcceptorEndTest, EndsWithItsReasonAndWaitsForTheRedial) {
  auto b = start_live();
  auto [s, sc] = scripted_dialer(*b);
  ASSERT_TRUE(sc.conn);
  GetParam().act(*this, sc);
  const auto detail = "channel dead (" + GetParam().reason + "); waiting for peer to redial";
  ASSERT_TRUE(eventually([&] { return state_is(*b, s.id(), "offline", detail); }))
      << state_of(*b, s.id())->detail;
  auto closed = close_from_peer(sc.conn);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->reason, "live channel dead");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AcceptorEndTest,
    ::testing::Values(
        AcceptorCase{"silence",
                     [](LiveTest& t, Scripted&) {
                       auto& c = dynamic_cast<AcceptorEndTest&>(t).clock();
                       ASSERT_TRUE(c.advance_when_parked(75s));
                     },
                     "reader ended (no live frame for 75s; declaring the channel dead)"},
        AcceptorCase{"empty payload",
                     [](LiveTest& t, Scripted& sc) {
                       // A length of zero is a complete frame, so the reader does not wait for
                       // more bytes and the decoder meets an empty payload.
                       dynamic_cast<AcceptorEndTest&>(t).write_raw(sc.live.send, {0, 0, 0, 0});
                     },
                     "reader ended (live frame payload is empty (no tag byte))"},
        AcceptorCase{"tag 3",
                     [](LiveTest& t, Scripted& sc) {
                       // Tag 3 opens a blob fetch as a stream kind but is no message tag.
                       dynamic_cast<AcceptorEndTest&>(t).write_raw(sc.live.send, {1, 0, 0, 0, 3});
                     },
                     "reader ended (unknown live frame tag 3)"},
        AcceptorCase{"heartbeat with extras, then bye with extras",
                     [](LiveTest& t, Scripted& sc) {
                       // Length 3 covers the tag 00 and two extra bytes. Were they not skipped as
                       // part of the frame, the bye after it would be misread and the end would
                       // not be a clean shutdown.
                       dynamic_cast<AcceptorEndTest&>(t).write_raw(sc.live.send, {3, 0, 0, 0, 0, 0xee, 0xee});
                       dynamic_cast<AcceptorEndTest&>(t).write_raw(sc.live.send, {2, 0, 0, 0, 2, 0xee});
                     },
                     "reader ended (clean shutdown)"}),
    [](const auto& info) {
      // A gtest parameter name may hold only letters, digits and underscores: "tag 3" becomes
      // "tag_3".
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(ChannelTest, StreamKindsOneAndTwoOnALiveConnectionEndTheChannel) {
  for (std::uint8_t kind : {1, 2}) {
    // Each kind gets a new engine and peer, since the first one ends its channel.
    auto b = start_live();
    auto [s, sc] = scripted_dialer(*b);
    ASSERT_TRUE(sc.conn);
    const Bytes tag{kind};
    auto conn = sc.conn;
    auto extra = rt_.block_on([conn, tag]() mutable -> asio::awaitable<bool> {
      auto st = co_await conn.open_bi();
      if (!st) co_return false;
      auto w = co_await st->send.write_all(tag);
      co_return w.has_value();
    });
    // The outer value says that the coroutine finished, the inner one that the stream opened and
    // took its tag.
    ASSERT_TRUE(extra && *extra);
    const auto reason = fmt::format("dispatcher ended (unexpected stream kind {} on live connection)", kind);
    EXPECT_TRUE(eventually(
        [&] { return state_is(*b, s.id(), "offline", "channel dead (" + reason + "); waiting for peer to redial"); }))
        << "kind " << int(kind) << ": " << state_of(*b, s.id())->detail;
  }
}

// The reader is started before the shutdown is raised, and the 5 bytes it must get are length 1
// and the tag 02.
TEST_F(ChannelTest, ShutdownSendsByeAndStopsSupervisorAndDialLoop) {
  auto a = start_live();
  auto [s, sc] = scripted_acceptor(*a);
  ASSERT_TRUE(sc.conn);
  ASSERT_TRUE(a->live().supervisor_running());

  auto bye = read_raw(sc.live.recv, 5);
  a->live().raise_shutdown();
  auto got = bye.wait_blocking();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Bytes{1, 0, 0, 0, 2}));
  EXPECT_TRUE(eventually([&] { return !a->live().supervisor_running(); }));
  EXPECT_TRUE(eventually([&] { return log_.has({"live channel dead", "writer ended (clean shutdown)"}); }));
  EXPECT_TRUE(log_.has({"live: shutdown; sending bye"}));
  EXPECT_TRUE(log_.has({"live supervisor: shutdown"}));
  // The dial loop ended instead of waiting to redial.
  std::this_thread::sleep_for(100ms);
  // The sleep before this gives a dial loop that wrongly carried on the time to log its back-off.
  EXPECT_FALSE(log_.has({"channel dead; reconnect in"}));
}

}  // namespace
}  // namespace vael::core::testing
