// The supervisor: the dial rule on parsed ids, records that get no loop, loops
// replaced once ended and never doubled, imported changes fanned out.

#include <cctype>

#include "core/sync/live/supervisor.hpp"
#include "core/sync/live/tests/live_fixture.hpp"

namespace vael::core::testing {
namespace {

class SupervisorTest : public LiveTest {};

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Comparing ids as text would break the rule, since upper-case letters sort before lower-case
// ones. With ids a1 and b2, a stored B2 sorts before a1, so the smaller device would take itself
// for the larger and not dial.
TEST_F(SupervisorTest, OfTwoPairedDevicesExactlyTheSmallerDialsAlsoWithAnUpperCaseId) {
  struct Case {
    const char* name;
    bool smaller_stores_upper, larger_stores_upper;
  };
  for (const auto& c : {Case{"lower case", false, false}, Case{"smaller stores upper", true, false},
                        Case{"larger stores upper", false, true}}) {
    // Each case counts from an empty log, or the spawns of the case before would be added in.
    log_.clear();
    auto [small, large] = ordered_pair();
    const auto s_id = small->endpoint_id().to_string(), l_id = large->endpoint_id().to_string();
    ASSERT_TRUE(small->peer_store().put(Peer{c.smaller_stores_upper ? upper(l_id) : l_id, {}, true, 1}).has_value());
    ASSERT_TRUE(large->peer_store().put(Peer{c.larger_stores_upper ? upper(s_id) : s_id, {}, true, 1}).has_value());
    // One pass is enough to spawn the loop; the further ones would show a second spawn for the
    // same peer.
    for (int i = 0; i < 3; ++i) tick(supervisors_);
    // The expected text is the lower-case id even where the store holds upper case, so the log has
    // to print the parsed id.
    EXPECT_EQ(count({"spawning dial loop", "peer=" + l_id}), 1u) << c.name;
    EXPECT_EQ(count({"spawning dial loop", "peer=" + s_id}), 0u) << c.name;
    if (!c.larger_stores_upper) {
      EXPECT_TRUE(eventually([&] { return state_is(*small, large->endpoint_id(), "live", "channel up (dialer)"); }))
          << c.name;
    }
  }
}

TEST_F(SupervisorTest, OwnAndUnauthorisedRecordsGetNoLoop) {
  auto a = start_live();
  // An id larger than a's passes the dial rule, which leaves the missing authorisation as the only
  // reason for no loop.
  auto larger = bare_endpoint(a->endpoint_id(), true);
  ASSERT_TRUE(a->peer_store().put(Peer{a->endpoint_id().to_string(), {}, true, 1}).has_value());
  ASSERT_TRUE(a->peer_store().put(Peer{larger.id().to_string(), {}, false, 1}).has_value());
  ASSERT_TRUE(a->peer_store().put(Peer{"not an id", {}, true, 1}).has_value());
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_TRUE(eventually([&] { return count({"live supervisor: invalid endpoint id in peer store", "peer=not an id"}) == 3; }))
      << "logged on every pass";
  // Checked after the wait above, which proves that the passes ran; without it, the absence of a
  // spawn would show nothing.
  EXPECT_FALSE(log_.has({"spawning dial loop"}));
}

TEST_F(SupervisorTest, AnEndedLoopIsReplacedAfterReauthorisationAndARunningOneNeverDoubled) {
  auto a = start_live();
  auto p = bare_endpoint(a->endpoint_id(), true, "other/1");
  const auto id = p.id().to_string();
  ASSERT_TRUE(a->peer_store().put(Peer{id, {}, true, 1}).has_value());
  tick();
  ASSERT_TRUE(clock_.wait_for_deadline(clock_.now() + 5s));  // failed once, backing off
  // Four passes of 1 s use up four of the 5 s of back-off, so the loop is still running in each of
  // them and has 1 s left.
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(count({"spawning dial loop", id}), 1u) << "a running loop is left alone";
  // The last pass has ended once the supervisor waits on its next tick beside the back-off: a pass
  // still running could read the record as authorised and see the loop end below, and respawn it.
  ASSERT_TRUE(clock_.wait_for_deadline(clock_.now() + 1s, 2));

  // The authorisation is withdrawn while the loop sleeps, so the loop notices it only on waking
  // from the back-off.
  ASSERT_TRUE(a->peer_store().put(Peer{id, {}, false, 1}).has_value());
  ASSERT_TRUE(clock_.advance_when_parked(1s));  // the back-off's last second
  ASSERT_TRUE(eventually([&] { return state_is(*a, p.id(), "offline", "peer no longer authorized"); }));
  // The loop has ended by now, so this pass could spawn a new one; the unauthorised record has to
  // prevent it.
  tick();
  EXPECT_EQ(count({"spawning dial loop", id}), 1u);

  ASSERT_TRUE(a->peer_store().put(Peer{id, {}, true, 1}).has_value());
  tick();
  EXPECT_TRUE(eventually([&] { return count({"spawning dial loop", id}) == 2u; }));
}

TEST_F(SupervisorTest, ImportedChangesQueueOnEveryChannelButTheSources) {
  auto a = start_live();
  std::vector<Link> links{link(), link()};
  auto [tx_p, rx_p] = rt::bounded_queue<std::vector<NoteId>>(NOTES_QUEUE_CAPACITY);
  auto [tx_q, rx_q] = rt::bounded_queue<std::vector<NoteId>>(NOTES_QUEUE_CAPACITY);
  // Channels are registered under the id of the remote end, and the same id names the source in
  // ImportedChanges.
  const auto p = links[0].b_ep.id(), q = links[1].b_ep.id();
  a->live().register_channel(p, tx_p, links[0].a);
  a->live().register_channel(q, tx_q, links[1].a);
  const std::vector<NoteId> ids{*NoteId::generate()};
  ASSERT_TRUE(SupervisorSender(a->live().supervisor_tx()).send(ImportedChanges{ids, p}).has_value());
  // try_recv does not wait, so the test first waits for the log line that tells of the queueing
  // for q.
  ASSERT_TRUE(eventually([&] { return log_.has({"live: notes_changed queued", q.to_string()}); }));
  EXPECT_EQ(rx_q.try_recv(), ids);
  EXPECT_FALSE(rx_p.try_recv().has_value());
}

}  // namespace
}  // namespace vael::core::testing
