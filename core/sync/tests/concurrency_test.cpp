/*
 * Tests how sync sessions behave when they overlap with local saves, with one another, and with
 * deletions. Each test starts engines, pairs them, seeds notes on one and syncs once so that the
 * others hold them, then makes competing changes. The first two tests run several sessions at once
 * and finish with plain syncs before comparing the edits on every engine. The last one works with
 * tombstones, comparing their timestamps and the note's generation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/sync/apply.hpp"
#include "core/testing/sync_fixture.hpp"

namespace vael::core::testing {
namespace {

class ConcurrencyTest : public SyncTest {
 protected:
  // Runs a sync run of every engine at the same moment.
  std::vector<std::vector<PeerSyncResult>> sync_at_once(std::vector<std::shared_ptr<SyncEngine>> engines) {
    // All runs are spawned before the first is joined, which is what lets them overlap. Joining in
    // spawn order keeps the results in the order of the engines, and a task that fails leaves an
    // empty list in its place.
    auto r = rt_.block_on([&]() -> asio::awaitable<std::vector<std::vector<PeerSyncResult>>> {
      std::vector<rt::JoinHandle<std::vector<PeerSyncResult>>> runs;
      for (auto& e : engines) runs.push_back(rt::spawn(sync_all_peers(e, kPerPeerLimit)));
      std::vector<std::vector<PeerSyncResult>> out;
      for (auto& h : runs) out.push_back((co_await h.join()).value_or(std::vector<PeerSyncResult>{}));
      co_return out;
    });
    return r.value_or(std::vector<std::vector<PeerSyncResult>>{});
  }
};

TEST_F(ConcurrencyTest, LocalSavesDuringTwoMergingSessionsAreKept) {
  auto a = start(), b = start(), c = start();
  pair(*a, *b);
  pair(*a, *c);
  const auto id = put_note(*a, {"start"});
  expect_synced(sync(a));
  edit_note(*b, id, "from b");
  edit_note(*c, id, "from c");

  // The saver keeps editing for as long as the sessions run.
  std::vector<std::string> local;
  // The loop goes on until the flag is set and at least 20 edits are made, so quick sessions still
  // meet a fair number of saves.
  std::atomic<bool> done{false};
  std::jthread saver([&] {
    for (int i = 0; !done || i < 20; ++i) {
      local.push_back("local " + std::to_string(i));
      edit_note(*a, id, local.back());
    }
  });
  for (int round = 0; round < 3; ++round)
    for (const auto& results : sync_at_once({b, c})) expect_synced(results);
  done = true;
  // The saver appends to `local` without a lock, so it must be joined before the list is read
  // below.
  saver.join();
  // Edits saved after the last round ended have not travelled yet; a is paired with both others
  // and can carry them out.
  expect_synced(sync(a));
  expect_synced(sync(b));

  auto want = local;
  want.insert(want.end(), {"start", "from b", "from c"});
  std::sort(want.begin(), want.end());
  for (auto* e : {&a, &b, &c}) EXPECT_EQ(sorted_edits(**e, id), want);
}

TEST_F(ConcurrencyTest, ThreeEnginesSyncingOneNoteAtOnceAllFinish) {
  auto a = start(), b = start(), c = start();
  pair(*a, *b);
  pair(*a, *c);
  pair(*b, *c);
  const auto id = put_note(*a, {"a"});
  expect_synced(sync(a));
  edit_note(*b, id, "b");
  edit_note(*c, id, "c");
  // Each engine is paired with the other two, hence two results per run.
  for (const auto& results : sync_at_once({a, b, c})) {
    EXPECT_EQ(results.size(), 2u);
    expect_synced(results);
  }
  expect_synced(sync(a));
  const std::vector<std::string> want{"a", "b", "c"};
  for (auto* e : {&a, &b, &c}) EXPECT_EQ(sorted_edits(**e, id), want);
}

TEST_F(ConcurrencyTest, TombstonesTravelAndOnlyNewerOnesApply) {
  auto a = start(), b = start();
  pair(*a, *b);
  const auto gone = put_note(*a, {"to delete"});
  const auto kept = put_note(*a, {"kept"}, 5);
  expect_synced(sync(a));
  {
    auto g = a->note_store().lock_note(gone);
    ASSERT_TRUE(a->note_store().delete_note(gone, g, generation_reader(a->sync_context().docs)));
  }
  // `kept` carries a tombstone here of generation 3 at ts 100 and stays (5 > 3).
  auto apply_at = [](const SyncEngine& e, const NoteId& id, std::uint64_t ts) {
    auto g = e.note_store().lock_note(id);
    ASSERT_TRUE(e.note_store().apply_tombstone(id, ts, 3, g, generation_reader(e.sync_context().docs)));
  };
  // Equal timestamps on both sides make the tie case: 100 against 100 counts as not newer.
  apply_at(*a, kept, 100);
  apply_at(*b, kept, 100);
  LogCapture logs;
  expect_synced(sync(a));
  EXPECT_FALSE(stored(*b, gone));
  EXPECT_TRUE(stored(*b, kept));
  EXPECT_TRUE(logs.has({"peer tombstone not newer than ours, ignored", kept.to_hex()}));

  // A later tombstone is applied although the note stays; its id is changed once.
  apply_at(*b, kept, 200);
  std::vector<Tombstone> later(1);
  later[0].note_id = kept;
  later[0].ts = 200;
  later[0].gen = 3;
  auto a_outcome = rt_.block_on(apply_peer_tombstones(a->sync_context(), later));
  ASSERT_TRUE(a_outcome && *a_outcome);
  EXPECT_EQ(**a_outcome, std::vector<NoteId>{kept});
  EXPECT_TRUE(stored(*a, kept));
  // Cleared so that the match below can only come from the next call.
  logs.clear();
  apply_at(*a, kept, 150);  // older than what a holds now: ignored
  EXPECT_TRUE(logs.has({"stored tombstone is newer, ignoring"}));
}

}  // namespace
}  // namespace vael::core::testing
