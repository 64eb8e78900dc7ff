#include <gtest/gtest.h>

#include "core/testing/sync_fixture.hpp"

namespace vael::core::testing {
namespace {

class RunTest : public SyncTest {};

TEST_F(RunTest, OneEntryPerAuthorisedPeerInStoreOrder) {
  auto a = start(), b = start(), c = start();
  pair(*a, *b);
  pair(*a, *c);
  auto ghost_key = *crypto::random_array<32>();
  const auto ghost = net::endpoint_id_from_seed(ghost_key).value().to_string();  // nobody binds it
  ASSERT_TRUE(a->peer_store().put(Peer{ghost, std::nullopt, true, 1}).has_value());
  ASSERT_TRUE(a->peer_store().put(Peer{"not-an-id", std::nullopt, true, 1}).has_value());
  ASSERT_TRUE(a->peer_store().put(Peer{std::string(64, '0'), std::nullopt, false, 1}).has_value());
  put_note(*b, {"from b"});

  LogCapture logs;
  auto results = sync(a, std::chrono::seconds(3));
  std::vector<std::string> expected{b->endpoint_id().to_string(), c->endpoint_id().to_string(), ghost, "not-an-id"};
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(results.size(), expected.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(results[i].peer);
    EXPECT_EQ(results[i].peer, expected[i]);
    if (results[i].peer == "not-an-id") {
      ASSERT_FALSE(results[i].result.has_value());
      EXPECT_EQ(results[i].result.error().rfind("invalid endpoint id in peer store: ", 0), 0u);
    } else if (results[i].peer == ghost) {
      ASSERT_FALSE(results[i].result.has_value());
      EXPECT_EQ(results[i].result.error(), "timed out after 3s");
    } else {
      EXPECT_TRUE(results[i].result.has_value());
    }
  }
  EXPECT_EQ(logs.matching({"connecting for sync"}).size(), 3u);
  EXPECT_EQ(logs.matching({"peer sync failed"}).size(), 2u);
  auto dialled = a->recent_connections();
  ASSERT_EQ(dialled.size(), 2u);
  EXPECT_EQ(dialled[0].side, "dialer");
}

TEST_F(RunTest, SuccessClosesWithDoneAndFansOutToOtherChannels) {
  auto a = start(), b = start();
  pair(*a, *b);
  auto b_rx = b->take_supervisor_queue();
  const auto id = put_note(*b, {"new on b"});
  // Live channels on a: one to b (the synced peer), one to somebody else.
  auto to_b = link(), to_other = link();
  auto [tx_b, rx_b] = rt::bounded_queue<std::vector<NoteId>>(NOTES_QUEUE_CAPACITY);
  auto [tx_o, rx_o] = rt::bounded_queue<std::vector<NoteId>>(NOTES_QUEUE_CAPACITY);
  a->live().register_channel(b->endpoint_id(), tx_b, to_b.a);
  a->live().register_channel(to_other.b_ep.id(), tx_o, to_other.a);

  LogCapture logs;
  expect_synced(sync(a));
  EXPECT_FALSE(rx_b.try_recv().has_value());
  auto got = rx_o.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<NoteId>{id});
  EXPECT_TRUE(logs.wait_for({"listener: dialer closed connection"}, std::chrono::seconds(10)));
  EXPECT_FALSE(logs.has({"timed out waiting for dialer to close the connection"}));
  EXPECT_FALSE(next_message(*b_rx, std::chrono::seconds(1)).has_value()) << "b changed nothing";
}

// The per-peer limit counts the time without progress: a large store that
// keeps moving syncs to the end however long it takes; one step that takes
// longer than the limit ends it. A slow dialer marks each note it answers; a
// slow listener's work on the notes in flight comes after the dialer's last
// note, so a store that slow stalls only where one note takes too long.
TEST_F(RunTest, TheLimitBoundsTheTimeWithoutProgressNotTheSession) {
  struct Case {
    const char* name;
    bool slow_dialer;                // else the listener is slow
    std::chrono::seconds step;       // the slow side's first open of each note
    std::chrono::seconds slow_step;  // of the third note
    bool completes;
  };
  const Case cases[] = {
      {"six notes of 12 s each on the dialer: 72 s in all", true, std::chrono::seconds(12), std::chrono::seconds(12),
       true},
      {"one note of 31 s on the listener", false, std::chrono::seconds(1), std::chrono::seconds(31), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    std::vector<NoteId> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(*NoteId::generate());
    std::sort(ids.begin(), ids.end());
    auto slow = std::make_shared<SlowDocs>(clock, c.step, ids[2], c.slow_step);
    auto a = c.slow_dialer ? start_with(slow) : start();
    auto b = c.slow_dialer ? start() : start_with(slow);
    for (const auto& id : ids) {  // saved with their heads: only the exchange opens them
      auto doc = empty_note(id);
      doc.set_device_peer(a->peer_id());
      add_edit(doc, "note " + id.to_hex());
      doc.assign_generation(1);
      auto g = a->note_store().lock_note(id);
      ASSERT_TRUE(a->note_store().save_note(doc, g).has_value());
    }
    pair(*a, *b);
    // The dialer's limit is tested: the slow listener's own would end its side first.
    b->sync_context().pairs->set_stall_limit(std::chrono::hours(1));
    const auto t0 = clock.now();
    auto results = sync(a, std::chrono::seconds(30));
    ASSERT_EQ(results.size(), 1u);
    if (c.completes) {
      ASSERT_TRUE(results[0].result.has_value()) << results[0].result.error();
      EXPECT_EQ(results[0].result->notes_synced, 6u);
      EXPECT_GT(clock.now() - t0, std::chrono::seconds(60));
      for (const auto& id : ids) EXPECT_TRUE(stored(*b, id));
    } else {
      ASSERT_FALSE(results[0].result.has_value());
      EXPECT_EQ(results[0].result.error(), "timed out after 30s");
      EXPECT_TRUE(stored(*b, ids[1])) << "what came before the stall stays stored";
    }
  }
}

TEST_F(RunTest, EmptyPeerStoreGivesNoEntries) {
  auto a = start();
  LogCapture logs;
  EXPECT_TRUE(sync(a).empty());
  EXPECT_FALSE(logs.has({"connecting for sync"}));
}

}  // namespace
}  // namespace vael::core::testing
