/*
 * Checks the services around a sync session without running one: duration text, connection
 * records, device and peer names, unpairing, the pairing slot and live channels. The channel tests
 * register the sending end of a queue together with one end of a link, then watch the opposite
 * ends: the queue's receiver shows which note ids were fanned out, and the link's far side shows
 * the close code and reason. Registering returns a number that later state updates and
 * unregistering must quote, so the order of registrations matters. Log lines are checked too,
 * where an outcome leaves no other trace.
 */
#include <gtest/gtest.h>

#include "core/testing/sync_fixture.hpp"

namespace vael::core::testing {
namespace {

class ServicesTest : public SyncTest {};

TEST(SyncDuration, ShortestExactForm) {
  using namespace std::chrono;
  // The largest unit that gives at least one whole is used, and the fraction keeps just the digits
  // it needs: 23500 µs becomes 23.5ms, while 900 µs stays below 1 ms and so keeps its unit. One
  // nanosecond over a second needs all nine decimals, which shows that nothing is rounded away.
  const std::pair<nanoseconds, const char*> cases[] = {
      {microseconds(900), "900µs"}, {seconds(30), "30s"},       {nanoseconds(0), "0ns"},
      {microseconds(23500), "23.5ms"}, {nanoseconds(1'000'000'001), "1.000000001s"}, {nanoseconds(999), "999ns"},
  };
  for (auto [d, text] : cases) EXPECT_EQ(format_duration(d), text);
}

TEST(SyncConnections, PathReportAndRecord) {
  net::EndpointId remote;
  const auto addr = net::SocketAddr(asio::ip::make_address("127.0.0.1"), 4433);
  struct Case {
    const char* name;
    std::vector<net::PathInfo> paths;
    const char* event;
    const char* kind;
    bool has_rtt;
  };
  using namespace std::chrono;
  // The kind and rtt come from the selected path alone. In the second case the relay has an rtt of
  // 40 ms but is not selected, so the record holds no rtt; in the third the direct path wins
  // although the relay is listed first.
  const Case cases[] = {
      {"no paths", {}, "connection established (no paths reported yet)", "none yet", false},
      {"none selected", {{net::PathKind::relay, addr, "relay:x", milliseconds(40), false}},
       "selected_path=no path selected yet", "none yet", false},
      {"direct selected beside a relay",
       {{net::PathKind::relay, addr, "relay:x", milliseconds(40), false},
        {net::PathKind::direct, addr, "127.0.0.1:4433", microseconds(23500), true}},
       "selected_path=direct via 127.0.0.1:4433, rtt 23.5ms", "direct", true},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto rec = describe_paths(remote, c.paths, kSideListener);
    EXPECT_TRUE(logs.has({c.event})) << c.name;
    // Each path gets its own line, selected or not.
    EXPECT_EQ(logs.matching({"open path"}).size(), c.paths.size()) << c.name;
    EXPECT_EQ(rec.path_kind, c.kind) << c.name;
    EXPECT_EQ(rec.rtt.has_value(), c.has_rtt) << c.name;
    EXPECT_EQ(rec.side, "listener");
  }
}

TEST(SyncConnections, TwentyFirstEvictsTheFirst) {
  RecentConnections recent;
  EXPECT_TRUE(recent.list().empty());
  // The time doubles as a serial number: 21 records go into a list that keeps 20, so 1 drops out
  // and the list runs from 2 to 21, oldest first.
  for (std::uint64_t i = 1; i <= 21; ++i) recent.record(ConnectionRecord{{}, kSideDialer, "none yet", {}, i});
  auto list = recent.list();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front().at_unix_secs, 2u);
  EXPECT_EQ(list.back().at_unix_secs, 21u);
}

TEST_F(ServicesTest, DeviceNameAndPeerNames) {
  auto e = start();
  const auto def = "linux-" + e->endpoint_id().to_string().substr(0, 4);
  EXPECT_EQ(e->device_name(), def);
  auto bad = e->set_device_name(" \t ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "a device name needs at least one non-blank character");
  EXPECT_EQ(e->device_name(), def);
  // Blanks at the ends are trimmed and an inner run, here space, tab, space, shrinks to one space.
  EXPECT_EQ(e->set_device_name("  Work \t laptop\n").value(), "Work laptop");
  EXPECT_EQ(e->device_name(), "Work laptop");
  // Neither byte can occur in UTF-8. Writing them straight to the store goes around
  // set_device_name, so this exercises the reading side, which falls back to the default name.
  static constexpr std::uint8_t kNotUtf8[] = {0xFF, 0xFE};
  ASSERT_TRUE(e->note_store().set_meta("device_name", kNotUtf8).has_value());
  EXPECT_EQ(e->device_name(), def);

  auto other = start();
  auto missing = e->rename_peer(other->endpoint_id(), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no paired peer " + other->endpoint_id().to_string());
  // Renaming works on a stored peer only, so the same call that failed above succeeds after this.
  authorize(*e, *other);
  ASSERT_TRUE(e->rename_peer(other->endpoint_id(), "  Phone ").has_value());
  EXPECT_EQ(e->peer_store().get(other->endpoint_id().to_string()).value()->nickname, "Phone");
  // No name clears the nickname and keeps the peer's record.
  ASSERT_TRUE(e->rename_peer(other->endpoint_id(), std::nullopt).has_value());
  EXPECT_EQ(e->peer_store().get(other->endpoint_id().to_string()).value()->nickname, std::nullopt);
}

TEST_F(ServicesTest, UnpairClosesTheLiveChannelAndDropsItsState) {
  auto e = start(), other = start();
  authorize(*e, *other);
  auto l = link();
  auto [tx, rx] = rt::bounded_queue<std::vector<NoteId>>(NOTES_QUEUE_CAPACITY);
  EXPECT_EQ(e->live().register_channel(other->endpoint_id(), tx, l.a), 1u);
  // The 1 is the number the registration just returned; an update quoting a replaced channel's
  // number would be skipped.
  e->live().set_peer_state(other->endpoint_id(), 1, "live", "channel up (dialer)");
  ASSERT_EQ(e->peer_states().size(), 1u);

  LogCapture logs;
  EXPECT_TRUE(e->unpair_peer(other->endpoint_id()).value());
  auto why = close_from_peer(l.b);
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->code, 3u);
  EXPECT_EQ(why->reason, "unpaired");
  EXPECT_TRUE(e->peer_states().empty());
  EXPECT_FALSE(e->peer_store().get(other->endpoint_id().to_string()).value().has_value());
  EXPECT_TRUE(logs.has({"live: dropped unpaired peer"}));
  EXPECT_TRUE(logs.has({"unpaired peer", "removed=true"}));
  // Not stored: still no error, still the events.
  logs.clear();
  // The result tells whether a record was removed, so the second call gives false, but the live
  // side is told to drop the peer either way.
  EXPECT_FALSE(e->unpair_peer(other->endpoint_id()).value());
  EXPECT_TRUE(logs.has({"live: dropped unpaired peer"}));
}

TEST_F(ServicesTest, PairingSlots) {
  auto e = start();
  EXPECT_FALSE(e->pairing_pending());
  PendingTicket t;
  e->set_pending_ticket(t);
  EXPECT_TRUE(e->pairing_pending());
  e->cancel_pairing();
  EXPECT_FALSE(e->pairing_pending());
  EXPECT_FALSE(e->just_paired().has_value());
}

TEST_F(ServicesTest, ReplacedChannelsAndTheirLateUpdates) {
  auto e = start();
  auto l1 = link(), l2 = link();
  const auto peer = l1.b_ep.id();
  auto& live = e->live();
  EXPECT_FALSE(live.has_live_channel(peer));
  auto [tx1, rx1] = rt::bounded_queue<std::vector<NoteId>>(NOTES_QUEUE_CAPACITY);
  auto [tx2, rx2] = rt::bounded_queue<std::vector<NoteId>>(NOTES_QUEUE_CAPACITY);
  EXPECT_EQ(live.register_channel(peer, tx1, l1.a), 1u);
  live.set_peer_state(peer, 1, "live", "channel up (dialer)");
  LogCapture logs;
  // A second channel for the same peer takes over and gets the next number; the first is closed
  // with code 0, unlike the 3 used for unpairing.
  EXPECT_EQ(live.register_channel(peer, tx2, l2.a), 2u);
  auto why = close_from_peer(l1.b);
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->code, 0u);
  EXPECT_EQ(why->reason, "replaced by new live channel");
  live.set_peer_state(peer, 2, "live", "channel up (acceptor)");
  // The old channel's task may report its end after the replacement is up. Its number 1 no longer
  // matches the current 2, so the peer must not turn offline.
  live.set_peer_state(peer, 1, "offline", "channel dead (x); waiting for peer to redial");
  EXPECT_TRUE(logs.has({"live: stale channel state update skipped"}));
  // Unregistering is matched by number as well: the late call for 1 leaves channel 2 in place, and
  // only the call with 2 removes it.
  live.unregister_channel(peer, 1);
  EXPECT_TRUE(live.has_live_channel(peer));
  ASSERT_EQ(e->peer_states().size(), 1u);
  EXPECT_EQ(e->peer_states()[0].second.state, "live");
  EXPECT_EQ(e->peer_states()[0].second.detail, "channel up (acceptor)");
  live.unregister_channel(peer, 2);
  EXPECT_FALSE(live.has_live_channel(peer));
}

TEST_F(ServicesTest, FanOutSkipsTheSourceAndDropsWhatAStalledQueueCannotTake) {
  auto e = start();
  auto stalled = link(), other = link();
  auto& live = e->live();
  auto [tx1, rx1] = rt::bounded_queue<std::vector<NoteId>>(NOTES_QUEUE_CAPACITY);
  auto [tx2, rx2] = rt::bounded_queue<std::vector<NoteId>>(NOTES_QUEUE_CAPACITY);
  const auto p1 = stalled.b_ep.id(), p2 = other.b_ep.id();
  live.register_channel(p1, tx1, stalled.a);
  live.register_channel(p2, tx2, other.a);
  live.set_dial_state(net::EndpointId{}, "connecting", "dialing (attempt 1)");  // a slot without a channel
  const std::vector<NoteId> ids{*NoteId::generate()};

  live.fanout_imported_changes(ids, p2);
  // This also empties the first queue, so the count of 64 below starts from zero.
  EXPECT_TRUE(rx1.try_recv().has_value());
  EXPECT_FALSE(rx2.try_recv().has_value());

  LogCapture logs;
  // Exactly 64 entries fit without a drop. From here the first queue is never read and stays full.
  for (int i = 0; i < 64; ++i) live.notify_local_change(ids);
  EXPECT_FALSE(logs.has({"live: notes_changed queue unavailable"}));
  // Draining the second queue makes room for the 65th notice, which then fails for the stalled
  // peer alone: one full queue neither blocks the caller nor holds back the others.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(rx2.try_recv().has_value());  // p2 keeps reading
  live.notify_local_change(ids);
  EXPECT_EQ(logs.matching({"live: notes_changed queue unavailable", p1.to_string()}).size(), 1u);
  EXPECT_TRUE(rx2.try_recv().has_value());

  logs.clear();
  // An empty list is still logged with its count but reaches no queue.
  live.notify_local_change({});
  EXPECT_TRUE(logs.has({"live: local change, queueing notes_changed to all channels", "count=0"}));
  EXPECT_FALSE(logs.has({"live: notes_changed queued"}));
}

}  // namespace
}  // namespace vael::core::testing
