// Live sync end to end between engines in one process: sessions over the
// channel, blob fetches beside them, at most one pending session per
// channel, the 30-s limits on time without progress, failed sessions run
// again on the next channel, and three devices paired with each other.

#include <condition_variable>
#include <mutex>

#include "core/protocol/manifest.hpp"
#include "core/sync/blobs.hpp"
#include "core/sync/session.hpp"
#include "core/sync/sync_manifest.hpp"
#include "platform/crypto/blake3.hpp"
#include "core/sync/live/rebind.hpp"
#include "core/sync/live/tests/live_fixture.hpp"

namespace vael::core::testing {
namespace {

// Note documents whose first opening, once armed, waits until released: it
// holds a session in its note phase while the test starts another beside it.
class HeldDocs final : public SyncNoteDocs {
 public:
  Result<std::unique_ptr<NoteDoc>> from_snapshot(const NoteId& id, ByteView snapshot) const override {
    {
      std::unique_lock g(lock_);
      if (armed_) {
        armed_ = false;
        held_ = true;
        changed_.notify_all();
        changed_.wait(g, [&] { return !held_; });
      }
    }
    return docs_->from_snapshot(id, snapshot);
  }
  void arm() {
    std::lock_guard g(lock_);
    armed_ = true;
  }
  bool wait_held() {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, 20s, [&] { return held_; });
  }
  void release() {
    std::lock_guard g(lock_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<const SyncNoteDocs> docs_ = note_docs();
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  mutable bool armed_ = false;
  mutable bool held_ = false;
};

class LiveSyncTest : public LiveTest {
 public:
  // Pairs every two of `engines` and waits until each pair's channel is up.
  void connect_all(const std::vector<std::shared_ptr<SyncEngine>>& engines) {
    for (std::size_t i = 0; i < engines.size(); ++i)
      for (std::size_t j = i + 1; j < engines.size(); ++j) pair(*engines[i], *engines[j]);
    tick(supervisors_);
    for (auto& e : engines)
      for (auto& other : engines)
        if (e != other) {
          ASSERT_TRUE(eventually([&] {
            auto st = state_of(*e, other->endpoint_id());
            return st && st->state == "live";
          }));
        }
  }
  std::size_t sessions() const { return count({"live-triggered sync session complete"}); }
  // `n` notes made on a and synced to b, their channel up.
  std::vector<NoteId> shared_notes(const std::shared_ptr<SyncEngine>& a, const std::shared_ptr<SyncEngine>& b, int n) {
    connect_all({a, b});
    std::vector<NoteId> ids;
    for (int i = 0; i < n; ++i) ids.push_back(put_note(*a, {"shared " + std::to_string(i)}));
    expect_synced(sync(a));
    return ids;
  }

  // The notes of `source`, opened through `docs`, as a scripted peer's side of a session.
  static SyncContext context_of(const SyncEngine& source, std::shared_ptr<const SyncNoteDocs> docs) {
    return SyncContext{source.note_store(), std::move(docs), source.peer_id()};
  }
  // Hosts the next session that the engine opens on `conn`, as a listener over `ctx`.
  rt::JoinHandle<bool> host_next_session(net::Connection conn, SyncContext ctx) {
    return rt_.spawn([conn, ctx = std::move(ctx)]() mutable -> asio::awaitable<bool> {
      auto st = co_await conn.accept_bi();
      if (!st) co_return false;
      auto tag = co_await read_stream_kind(st->recv);
      if (!tag || *tag != std::uint8_t(StreamKind::Manifest)) co_return false;
      auto hosted = co_await run_listener_session(std::move(st->send), std::move(st->recv), conn, ctx, true);
      co_return hosted.has_value();
    });
  }
};

// 12 s for each of four notes new to the engine: 48 s in all, which a limit
// on the whole session would cut at 30 s. Both directions of a live session.
TEST_F(LiveSyncTest, ASessionThatKeepsMovingRunsPastTheLimitBothWays) {
  for (const bool hosted_here : {true, false}) {
    SCOPED_TRACE(hosted_here ? "hosted by the engine" : "triggered by a notice");
    auto b = start_live_at(new_dir(), std::make_shared<SlowDocs>(clock_, 12s));
    auto source = start();
    std::vector<NoteId> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(put_note(*source, {"slow " + std::to_string(i)}));
    auto [s, sc] = scripted_dialer(*b);
    ASSERT_TRUE(sc.conn);
    const auto peer_side = context_of(*source, docs_);
    const auto t0 = clock_.now();
    if (hosted_here) {
      auto pushed = rt_.block_on(run_dialer_session(sc.conn, peer_side, true));
      ASSERT_TRUE(pushed && *pushed) << (pushed ? pushed->error().message() : "cancelled");
      EXPECT_TRUE(eventually([&] { return log_.has({"live-hosted sync session complete"}); }));
    } else {
      auto host = host_next_session(sc.conn, peer_side);
      write_raw(sc.live.send, {5, 0, 0, 0, 1, 0, 0, 0, 0});
      auto hosted = host.wait_blocking();
      ASSERT_TRUE(hosted && *hosted);
      EXPECT_TRUE(eventually([&] { return log_.has({"live-triggered sync session complete"}); }));
    }
    EXPECT_GE(clock_.now() - t0, 48s);
    for (const auto& id : ids) EXPECT_TRUE(stored(*b, id));
    EXPECT_FALSE(log_.has({"timed out"}));
    EXPECT_TRUE(state_is(*b, s.id(), "live", "channel up (acceptor)"));
  }
}

TEST_F(LiveSyncTest, ASessionThatFailedRunsAgainOnceTheChannelIsBack) {
  auto b = start_live();
  auto source = start();
  const auto id = put_note(*source, {"waiting for b"});
  auto [s, first] = scripted_dialer(*b);
  ASSERT_TRUE(first.conn);
  // b's session over the first channel stalls and fails.
  auto stalled = rt_.spawn([conn = first.conn]() mutable -> asio::awaitable<void> {
    auto st = co_await conn.accept_bi();
    if (!st) co_return;
    (void)co_await read_stream_kind(st->recv);
    (void)co_await read_frame(st->recv);
    co_await rt::sleep(24h);
  });
  write_raw(first.live.send, {5, 0, 0, 0, 1, 0, 0, 0, 0});
  ASSERT_TRUE(eventually([&] { return log_.has({"dialer: sending sync manifest"}); }));
  ASSERT_TRUE(clock_.advance_when_parked(kLiveSessionLimit));
  ASSERT_TRUE(eventually([&] { return log_.has({"live-triggered sync session failed", "timed out after 30s"}); }));
  stalled.abort();
  first.conn.close(0, "gone");
  ASSERT_TRUE(eventually([&] { return state_of(*b, s.id())->state == "offline"; }));

  // The peer dials again and sends nothing: b runs the session it owes.
  auto second = dial_live(s, *b);
  ASSERT_TRUE(second && second->conn);
  auto host = host_next_session(second->conn, context_of(*source, docs_));
  auto hosted = host.wait_blocking();
  ASSERT_TRUE(hosted && *hosted);
  EXPECT_TRUE(eventually([&] { return stored(*b, id); }));
  EXPECT_TRUE(log_.has({"live: running the session that failed on the previous channel"}));

  // Settled: the next channel runs no session of its own.
  ASSERT_TRUE(eventually([&] { return count({"live-triggered sync session complete"}) == 1; }));
  second->conn.close(0, "gone");
  ASSERT_TRUE(eventually([&] { return state_of(*b, s.id())->state == "offline"; }));
  const auto sessions_before = count({"dialer: sending sync manifest"});
  auto third = dial_live(s, *b);
  ASSERT_TRUE(third && third->conn);
  ASSERT_TRUE(eventually([&] { return state_is(*b, s.id(), "live", "channel up (acceptor)"); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count({"dialer: sending sync manifest"}), sessions_before);
}

TEST_F(LiveSyncTest, AnEditReachesThePeerAndAnEmptyUnionFetchesNothing) {
  auto [a, b] = ordered_pair();
  connect_all({a, b});
  a->live().notify_local_change({*NoteId::generate()});  // neither holds a note: the union is empty
  ASSERT_TRUE(eventually([&] { return log_.has({"live-hosted sync session complete", "changed=0"}); }));
  EXPECT_TRUE(eventually([&] { return log_.has({"live-triggered sync session complete", "changed=0"}); }));

  const auto id = put_note(*a, {"over the channel"});
  a->live().notify_local_change({id});
  ASSERT_TRUE(eventually([&] { return stored(*b, id); }));
  EXPECT_EQ(sorted_edits(*b, id), std::vector<std::string>{"over the channel"});
  EXPECT_FALSE(log_.has({"live: peer opened a blob fetch stream"}));
}

TEST_F(LiveSyncTest, BothAnnouncingAtOnceHostEachOthersSessions) {
  auto [a, b] = ordered_pair();
  connect_all({a, b});
  const auto na = put_note(*a, {"from a"});
  const auto nb = put_note(*b, {"from b"});
  a->live().notify_local_change({na});
  b->live().notify_local_change({nb});
  ASSERT_TRUE(eventually([&] { return stored(*a, nb) && stored(*b, na); }));
  EXPECT_TRUE(eventually([&] {
    return log_.has({"live-triggered sync session complete", "peer=" + a->endpoint_id().to_string()}) &&
           log_.has({"live-triggered sync session complete", "peer=" + b->endpoint_id().to_string()});
  }));
}

TEST_F(LiveSyncTest, ABurstOfTenNoticesCausesAtMostTwoSessions) {
  auto [a, b] = ordered_pair();
  connect_all({a, b});
  std::vector<NoteId> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(put_note(*a, {"burst " + std::to_string(i)}));
  for (const auto& id : ids) a->live().notify_local_change({id});
  ASSERT_TRUE(eventually([&] {
    return std::all_of(ids.begin(), ids.end(), [&](const NoteId& id) { return stored(*b, id); });
  }));
  ASSERT_TRUE(eventually([&] { return count({"live: notes_changed received"}) == 10; }));
  ASSERT_TRUE(settled({a, b}));
  const auto n = count({"live-triggered sync session complete", "peer=" + a->endpoint_id().to_string()});
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 2u);
}

TEST_F(LiveSyncTest, AStalledPeerFreesTheSessionLockAfter30s) {
  auto b = start_live();
  auto [s, sc] = scripted_dialer(*b);
  ASSERT_TRUE(sc.conn);
  auto next_session = [conn = sc.conn]() mutable -> asio::awaitable<int> {
    auto st = co_await conn.accept_bi();
    if (!st) co_return -1;
    auto tag = co_await read_stream_kind(st->recv);
    auto manifest = co_await read_frame(st->recv);
    // Keeps the stream open and never answers.
    co_await rt::sleep(24h);
    co_return tag && manifest ? int(*tag) : -1;
  };
  const std::vector<std::uint8_t> notice{5, 0, 0, 0, 1, 0, 0, 0, 0};
  auto first = rt_.spawn(next_session());
  write_raw(sc.live.send, notice);
  ASSERT_TRUE(eventually([&] { return log_.has({"dialer: sending sync manifest"}); }));
  ASSERT_TRUE(clock_.advance_when_parked(kLiveSessionLimit));
  ASSERT_TRUE(eventually([&] { return log_.has({"live-triggered sync session failed", "timed out after 30s"}); }));
  first.abort();

  auto second = rt_.spawn(next_session());
  write_raw(sc.live.send, notice);
  EXPECT_TRUE(eventually([&] { return count({"dialer: sending sync manifest"}) == 2; })) << "the lock was freed";
  second.abort();
}

TEST_F(LiveSyncTest, AHostedSessionThatStallsEndsTheChannelAfter30s) {
  auto b = start_live();
  auto [s, sc] = scripted_dialer(*b);
  ASSERT_TRUE(sc.conn);
  // A session that never sends its manifest.
  auto conn = sc.conn;
  const std::vector<std::uint8_t> manifest_tag{0};
  auto opened = rt_.block_on([conn, manifest_tag]() mutable -> asio::awaitable<std::optional<net::BiStream>> {
    auto st = co_await conn.open_bi();
    if (!st) co_return std::nullopt;
    auto w = co_await st->send.write_all(manifest_tag);
    if (!w) co_return std::nullopt;
    co_return std::move(*st);
  });
  ASSERT_TRUE(opened && *opened);
  ASSERT_TRUE(eventually([&] { return log_.has({"live: peer initiated a sync session over the channel"}); }));
  ASSERT_TRUE(clock_.advance_when_parked(kLiveSessionLimit));
  EXPECT_TRUE(eventually([&] {
    return state_is(*b, s.id(), "offline",
                    "channel dead (dispatcher ended (live-hosted sync session timed out after 30s)); "
                    "waiting for peer to redial");
  })) << state_of(*b, s.id())->detail;
}

TEST_F(LiveSyncTest, ABlobFetchOpenedDuringAHostedSessionIsServedRightAfterIt) {
  auto b = start_live();
  auto fetcher = start();  // the scripted peer's notes: one that b lacks
  const Bytes blob(70'000, std::uint8_t(0x42));
  const auto id = put_with_attachment(*b, blob);
  const auto brought = put_note(*fetcher, {"from the peer"});
  auto [s, sc] = scripted_dialer(*b);
  ASSERT_TRUE(sc.conn);

  // b's hosted session stops before storing the note it is brought, its
  // exchange done; the peer's session goes on to fetch the attachment meanwhile.
  std::optional<NoteGuard> held = b->note_store().lock_note(brought);
  auto session = rt_.spawn(run_dialer_session(sc.conn, fetcher->sync_context(), true));
  ASSERT_TRUE(eventually([&] { return log_.has({"blob fetch: requesting"}); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(session.is_finished()) << "the fetch was served while the session ran";
  EXPECT_FALSE(log_.has({"live-hosted sync session complete"}));
  EXPECT_FALSE(log_.has({"live: peer opened a blob fetch stream"}));

  held.reset();
  auto pulled = session.wait_blocking();
  ASSERT_TRUE(pulled && *pulled) << (pulled ? pulled->error().message() : "cancelled");
  EXPECT_EQ((*pulled)->changed, std::vector<NoteId>{id});
  EXPECT_TRUE(fetcher->note_store().has_blob(BlobHash{crypto::blake3(blob)}).value_or(false));
  EXPECT_LT(index_of("live-hosted sync session complete"), index_of("live: peer opened a blob fetch stream"));
  EXPECT_TRUE(state_is(*b, s.id(), "live", "channel up (acceptor)"));
}

TEST_F(LiveSyncTest, APostSessionBlobFetchThatStallsIsDroppedAfter30sAndTheLockFreed) {
  auto b = start_live();
  auto source = start();  // the scripted peer's notes
  const Bytes blob(70'000, std::uint8_t(0x17));
  const auto id = put_with_attachment(*source, blob);
  auto [s, sc] = scripted_dialer(*b);
  ASSERT_TRUE(sc.conn);
  auto conn = sc.conn;
  // b's fetch stream, accepted and never answered; true once b let go of it.
  std::atomic<bool> asked = false;
  auto stall = rt_.spawn([conn, &asked]() mutable -> asio::awaitable<bool> {
    auto st = co_await conn.accept_bi();
    if (!st) co_return false;
    auto tag = co_await read_stream_kind(st->recv);
    if (!tag || *tag != std::uint8_t(StreamKind::BlobFetch)) co_return false;
    asked = true;
    std::array<std::uint8_t, 256> buf{};
    for (;;) {
      auto r = co_await st->recv.read_some(buf);
      if (!r || *r == 0) co_return true;
    }
  });

  // The peer's session brings the note; b lacks its attachment and asks for it.
  auto pushed = rt_.block_on(run_dialer_session(conn, source->sync_context(), true));
  ASSERT_TRUE(pushed && *pushed) << (pushed ? pushed->error().message() : "cancelled");
  ASSERT_TRUE(eventually([&] { return stored(*b, id) && asked.load(); }));
  ASSERT_TRUE(clock_.advance_when_parked(kLiveSessionLimit));
  ASSERT_TRUE(eventually([&] { return log_.has({"live: post-session blob fetch failed", "timed out after 30s"}); }));
  auto let_go = stall.wait_blocking();
  EXPECT_TRUE(let_go && *let_go) << "the fetch stream was dropped";
  EXPECT_FALSE(b->note_store().has_blob(BlobHash{crypto::blake3(blob)}).value_or(true));

  // The session lock is free: a notice starts b's session at once.
  const auto sessions_before = count({"dialer: sending sync manifest"});
  write_raw(sc.live.send, {5, 0, 0, 0, 1, 0, 0, 0, 0});
  EXPECT_TRUE(eventually([&] { return count({"dialer: sending sync manifest"}) == sessions_before + 1; }));
  EXPECT_TRUE(state_is(*b, s.id(), "live", "channel up (acceptor)"));
}

TEST_F(LiveSyncTest, ThreeDevicesOneEditReachesBothAndConcurrentEditsConverge) {
  std::vector<std::shared_ptr<SyncEngine>> devices{start_live(), start_live(), start_live()};
  connect_all(devices);
  auto& a = devices[0];
  // Each of the three channels runs its catch-up session first.
  ASSERT_TRUE(eventually([&] { return sessions() >= 3; }));
  ASSERT_TRUE(settled(devices));
  const auto catch_ups = sessions();
  const auto id = put_note(*a, {"one"});
  a->live().notify_local_change({id});
  ASSERT_TRUE(eventually([&] { return stored(*devices[1], id) && stored(*devices[2], id); }));
  ASSERT_TRUE(eventually([&] {
    return sorted_edits(*devices[1], id) == std::vector<std::string>{"one"} &&
           sorted_edits(*devices[2], id) == std::vector<std::string>{"one"};
  }));
  ASSERT_TRUE(settled(devices));
  const auto after_edit = sessions();
  EXPECT_LE(after_edit - catch_ups, 6u);
  // A minute of heartbeats and no more sessions.
  for (int i = 0; i < 12; ++i) clock_.advance(5s), std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(settled(devices));
  EXPECT_EQ(sessions(), after_edit);

  const std::vector<std::string> texts{"from 0", "from 1", "from 2"};
  for (std::size_t i = 0; i < devices.size(); ++i) edit_note(*devices[i], id, texts[i]);
  for (auto& d : devices) d->live().notify_local_change({id});
  std::vector<std::string> all{"from 0", "from 1", "from 2", "one"};
  for (auto& d : devices)
    EXPECT_TRUE(eventually([&] { return sorted_edits(*d, id) == all; })) << ::testing::PrintToString(sorted_edits(*d, id));
}

// An edit announced on the channel and a sync run started at once: the
// peer's pull and this device's run take turns, on both devices, whichever
// side edits and whichever run goes first.
TEST_F(LiveSyncTest, ALivePullAndATriggeredSyncNeverRunAtOnce) {
  auto [a, b] = ordered_pair();
  const auto ids = shared_notes(a, b, 150);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto& editor = round % 2 == 0 ? a : b;
    auto& runner = round % 3 == 0 ? a : b;
    const auto& id = ids[std::size_t(round * 37) % ids.size()];
    const auto text = "round " + std::to_string(round);
    edit_note(*editor, id, text);
    editor->live().notify_local_change({id});
    expect_synced(sync(runner));
    auto& other = editor == a ? b : a;
    EXPECT_TRUE(eventually([&] {
      auto edits = sorted_edits(*other, id);
      return std::find(edits.begin(), edits.end(), text) != edits.end();
    }));
  }
  ASSERT_TRUE(settled({a, b}));
  EXPECT_EQ(a->sync_context().pairs->peak_exchanging(b->endpoint_id()), 1u);
  EXPECT_EQ(b->sync_context().pairs->peak_exchanging(a->endpoint_id()), 1u);
}

// The sync an edit triggers needs only the edit carried, and the peer's
// pull of it carries it: whether the pull ended before the run asked, runs
// meanwhile or is still on its way (a burst of edits, pulled as they come),
// the run dials nothing. Without a live channel to pull over, it dials.
TEST_F(LiveSyncTest, AnEditsSyncRunJoinsThePeersPullOfItInsteadOfDialling) {
  auto [a, b] = ordered_pair();
  const auto ids = shared_notes(a, b, 60);
  int round = 0;
  for (const int edits : {1, 5})
    for (const bool pulled_first : {true, false})
      for (auto* editor : {&a, &b}) {
        SCOPED_TRACE(::testing::Message() << edits << " edits on " << (*editor == a ? "a" : "b")
                                          << (pulled_first ? ", pulled before the run" : ""));
        auto& other = *editor == a ? b : a;
        const auto dialled = count({"connecting for sync"});
        std::vector<std::string> texts;
        for (int i = 0; i < edits; ++i) {
          const auto& id = ids[std::size_t(round * 7 + i) % ids.size()];
          texts.push_back("round " + std::to_string(round) + " edit " + std::to_string(i));
          edit_note(**editor, id, texts.back());
          (*editor)->live().notify_local_change({id});
        }
        auto has_all = [&, round] {
          for (int i = 0; i < edits; ++i) {
            auto got = sorted_edits(*other, ids[std::size_t(round * 7 + i) % ids.size()]);
            if (std::find(got.begin(), got.end(), texts[std::size_t(i)]) == got.end()) return false;
          }
          return true;
        };
        if (pulled_first) {
          ASSERT_TRUE(eventually(has_all));
        }
        auto ran = rt_.block_on(sync_all_peers(*editor, kPerPeerLimit, SyncNeeds::OurChanges));
        ASSERT_TRUE(ran.has_value());
        expect_synced(*ran);
        EXPECT_EQ(count({"connecting for sync"}), dialled) << "the run dialled its own session";
        // The pull stores what it took a batch at a time, its last batch
        // after its last exchange: the peer may be storing it as the run
        // returns. When a run must wait for the pull is pinned without
        // timing by the pair-sessions tests.
        EXPECT_TRUE(eventually(has_all, 5s)) << "the edits never reached the peer";
        ++round;
      }
  EXPECT_EQ(a->sync_context().pairs->peak_exchanging(b->endpoint_id()), 1u);
  EXPECT_EQ(b->sync_context().pairs->peak_exchanging(a->endpoint_id()), 1u);

  auto c = start(), d = start();
  pair(*c, *d);
  const auto id = put_note(*c, {"no channel"});
  c->live().notify_local_change({id});
  const auto dialled = count({"connecting for sync"});
  auto ran = rt_.block_on(sync_all_peers(c, kPerPeerLimit, SyncNeeds::OurChanges));
  ASSERT_TRUE(ran.has_value());
  expect_synced(*ran);
  EXPECT_EQ(count({"connecting for sync"}), dialled + 1);
  EXPECT_TRUE(stored(*d, id));
}

// Pairing: the new channel's catch-up and the first sync meet, whichever
// begins first and whichever device runs the sync, and the notes are walked
// once. The first of the two is held in its note phase while the other asks.
TEST_F(LiveSyncTest, PairingRunsOneFullSessionWhereTheCatchUpAndTheFirstSyncMeet) {
  constexpr std::uint64_t kNotes = 300;
  for (const bool sync_first : {false, true})
    for (const bool on_dialer : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (sync_first ? "the sync" : "the catch-up") << " first, the sync run on the "
                                        << (on_dialer ? "channel's dialer" : "channel's acceptor"));
      // a dials the channel and holds the documents, so that the catch-up is held in its note phase.
      // Both can hold: starting engines until the ids fell in order flooded
      // the loopback lookup, and b then went unfound.
      auto held = std::make_shared<HeldDocs>(), b_held = std::make_shared<HeldDocs>();
      auto a = start_live_at(new_dir(), held), b = start_live_at(new_dir(), b_held);
      if (b->endpoint_id() < a->endpoint_id()) std::swap(a, b), std::swap(held, b_held);
      std::vector<NoteId> ids;
      for (std::uint64_t i = 0; i < kNotes; ++i) ids.push_back(put_note(i % 3 == 0 ? *a : *b, {"note " + std::to_string(i)}));
      // The notes get their heads now: else the first opening is in a's
      // manifest, before b knows of any session, and b's run dials at once.
      for (const auto& e : {a, b}) ASSERT_TRUE(build_sync_manifest(e->sync_context()).has_value());
      const auto manifests = count({"dialer: sending sync manifest"});
      const auto catch_ups = count({"live: channel up; running a catch-up session"});
      const auto joined = count({"live: a session with the peer has carried the catch-up"});
      auto runner = on_dialer ? a : b;
      held->arm();
      pair(*a, *b);
      rt::JoinHandle<std::vector<PeerSyncResult>> run;
      auto live = [&] { return state_is(*a, b->endpoint_id(), "live", "channel up (dialer)") &&
                               state_is(*b, a->endpoint_id(), "live", "channel up (acceptor)"); };
      if (sync_first) {
        run = rt_.spawn(sync_all_peers(runner, kPerPeerLimit));
        ASSERT_TRUE(held->wait_held());
        tick(supervisors_);
        ASSERT_TRUE(eventually(live));
        ASSERT_TRUE(eventually([&] { return count({"live: channel up; running a catch-up session"}) > catch_ups; }));
      } else {
        tick(supervisors_);
        ASSERT_TRUE(held->wait_held()) << "the catch-up reached its notes";
        ASSERT_TRUE(eventually(live));
        ASSERT_EQ(b->sync_context().pairs->running(a->endpoint_id()), 1u) << "b hosts the catch-up";
        run = rt_.spawn(sync_all_peers(runner, kPerPeerLimit));
      }
      // The second is queued behind the first, on whichever side dials it.
      const bool queued = marked({a, b}, [&] {
        return a->sync_context().pairs->waiting(b->endpoint_id()) + b->sync_context().pairs->waiting(a->endpoint_id()) >
               0;
      });
      EXPECT_TRUE(queued);
      EXPECT_FALSE(run.is_finished()) << "the second waits for the first";
      held->release();
      auto results = run.wait_blocking();
      ASSERT_TRUE(results && results->size() == 1);
      ASSERT_TRUE((*results)[0].result) << (*results)[0].result.error();
      EXPECT_EQ((*results)[0].result->notes_synced, kNotes);
      if (sync_first) {
        EXPECT_TRUE(eventually([&] {
          return count({"live: a session with the peer has carried the catch-up"}) > joined ||
                 count({"dialer: sending sync manifest"}) > manifests + 1;
        }));
      }
      ASSERT_TRUE(eventually([&] {
        return a->sync_context().pairs->running(b->endpoint_id()) == 0 &&
               b->sync_context().pairs->running(a->endpoint_id()) == 0;
      }));
      ASSERT_TRUE(settled({a, b}));
      const auto full_sessions = count({"dialer: sending sync manifest"}) - manifests;
      EXPECT_EQ(full_sessions, 1u) << "full sessions for the pairing";
      for (const auto& id : ids) {
        EXPECT_TRUE(stored(*a, id));
        EXPECT_TRUE(stored(*b, id));
      }
    }
}

// A peer that still walks the notes twice at pairing, its catch-up and then
// its first sync as full sessions one after the other, is served both: the
// side that hosts them joins nothing.
TEST_F(LiveSyncTest, APeerThatRunsBothPairingSessionsInFullIsServedBoth) {
  constexpr std::uint64_t kNotes = 120;
  auto [a, b] = ordered_pair();
  std::vector<NoteId> ids;
  for (std::uint64_t i = 0; i < kNotes; ++i) ids.push_back(put_note(i % 2 == 0 ? *a : *b, {"note " + std::to_string(i)}));
  const auto manifests = count({"dialer: sending sync manifest"});
  pair(*a, *b);
  tick(supervisors_);
  ASSERT_TRUE(eventually([&] { return count({"dialer: sending sync manifest"}) > manifests; })) << "the catch-up";
  ASSERT_TRUE(eventually([&] {
    return a->sync_context().pairs->running(b->endpoint_id()) == 0 &&
           b->sync_context().pairs->running(a->endpoint_id()) == 0;
  }));
  // The first sync, after the catch-up has ended, as such a peer runs it.
  for (const auto& runner : {a, b}) {
    const auto before = count({"dialer: sending sync manifest"});
    auto ran = rt_.block_on(sync_all_peers(runner, kPerPeerLimit));
    ASSERT_TRUE(ran && ran->size() == 1);
    ASSERT_TRUE((*ran)[0].result) << (*ran)[0].result.error();
    EXPECT_EQ((*ran)[0].result->notes_synced, kNotes);
    EXPECT_EQ(count({"dialer: sending sync manifest"}), before + 1) << "a full session of its own";
  }
  for (const auto& id : ids) {
    EXPECT_TRUE(stored(*a, id));
    EXPECT_TRUE(stored(*b, id));
  }
}

// The catch-up joins a session the accepting side runs, and that side made
// a change during it, before the channel was up to announce it: the
// accepting side catches up on its change itself.
TEST_F(LiveSyncTest, ACatchUpThatJoinsLeavesNoChangeOfTheAcceptingSideBehind) {
  auto held = std::make_shared<HeldDocs>();
  auto a = start_live_at(new_dir(), held), b = start_live();
  if (b->endpoint_id() < a->endpoint_id()) std::swap(a, b);  // a dials the channel
  for (int i = 0; i < 50; ++i) put_note(*a, {"note " + std::to_string(i)});
  held->arm();
  pair(*a, *b);
  auto run = rt_.spawn(sync_all_peers(b, kPerPeerLimit));
  ASSERT_TRUE(held->wait_held());
  const auto made = put_note(*b, {"made on b while its sync ran"});
  b->live().notify_local_change({made});
  tick(supervisors_);
  ASSERT_TRUE(eventually([&] { return log_.has({"live: channel up during a session that began before a change here"}); }));
  held->release();
  auto results = run.wait_blocking();
  ASSERT_TRUE(results && results->size() == 1 && (*results)[0].result);
  EXPECT_TRUE(eventually([&] { return log_.has({"live: a session with the peer has carried the catch-up"}); }));
  EXPECT_TRUE(eventually([&] { return stored(*a, made); })) << "b's change never reached a";
}

// A live pair with nothing left to carry: each side's periodic pass dials
// nothing, also after a change that a pull carried, until the safety
// interval has passed. A peer that dials on every pass, as its periodic
// task did before, is served all the same, and its sessions bring both
// sides' changes that no notice announced.
TEST_F(LiveSyncTest, AQuietPairsPeriodicPassesDialNothingAndAPeerThatDialsEveryPassStillSyncs) {
  auto [a, b] = ordered_pair();
  const auto ids = shared_notes(a, b, 20);
  auto& pairs_a = *a->sync_context().pairs;
  auto& pairs_b = *b->sync_context().pairs;
  auto idle = [&] { return pairs_a.running(b->endpoint_id()) == 0 && pairs_b.running(a->endpoint_id()) == 0; };
  auto periodic = [&](const std::shared_ptr<SyncEngine>& e) {
    auto r = rt_.block_on(sync_all_peers(e, kPerPeerLimit, SyncNeeds::Periodic, 30s));
    ASSERT_TRUE(r.has_value());
    expect_synced(*r);
  };
  auto dials = [&] { return pairs_a.dialled(b->endpoint_id()) + pairs_b.dialled(a->endpoint_id()); };
  ASSERT_TRUE(eventually(idle));

  const auto quiet = dials();
  periodic(a);
  periodic(b);
  EXPECT_EQ(dials(), quiet) << "a quiet pair's passes dial nothing";

  // An edit announced and pulled leaves the pair quiet again.
  edit_note(*a, ids[3], "announced");
  a->live().notify_local_change({ids[3]});
  ASSERT_TRUE(eventually([&] { return sorted_edits(*b, ids[3]).size() == 2; }));
  ASSERT_TRUE(eventually([&] { return idle() && dials() == quiet + 1; })) << "the pull";
  periodic(a);
  periodic(b);
  EXPECT_EQ(dials(), quiet + 1);

  // b dials on every pass: its sessions carry what no notice announced, both ways.
  const auto from_a = put_note(*a, {"unannounced on a"});
  const auto from_b = put_note(*b, {"unannounced on b"});
  for (int pass = 0; pass < 2; ++pass) {
    expect_synced(sync(b));
    periodic(a);
  }
  EXPECT_EQ(dials(), quiet + 3) << "b's two passes, none of a's";
  EXPECT_TRUE(stored(*b, from_a));
  EXPECT_TRUE(stored(*a, from_b));

  // Past the safety interval the pass of the side of the smaller CRDT peer
  // id (the other's takes that side's recent session) runs a session of its
  // own, which carries a change no notice announced.
  auto& net_side = a->peer_id() < b->peer_id() ? a : b;
  auto& other = net_side == a ? b : a;
  const auto late = put_note(*other, {"unannounced, for the safety net"});
  net_side->sync_context().pairs->set_safety_interval(10s);
  clock_.advance(11s);
  periodic(net_side);
  EXPECT_EQ(dials(), quiet + 4);
  EXPECT_TRUE(stored(*net_side, late));
  periodic(net_side);
  periodic(other);
  EXPECT_EQ(dials(), quiet + 4) << "and then it is quiet again";
}

// Edits on both sides while no channel is up were announced to nobody: the
// channel that comes back (here after a rebind) catches up by itself.
// D holds a note's only copy of its attachment and is away; B (paired with
// A, C and D) has the note without the blob, and A and C asked B for it in
// vain, so they wait before asking B again. Once D is back and B has the
// blob, A and C have it too within seconds: B announces the note whose blob
// it fetched, and a peer that announces a note is asked for its blobs again
// at once. Whether D dials B (B fetches after the session it hosted) or B
// dials D (B fetches within its own session).
TEST_F(LiveSyncTest, ABlobWhoseHolderIsBackReachesThePeersThatAskedAtOnce) {
  for (const bool holder_dials : {true, false}) {
    SCOPED_TRACE(holder_dials ? "the holder dials the middle device" : "the middle device dials the holder");
    auto b = start_live();
    auto a = start_live(), c = start_live();
    pair(*b, *a);
    pair(*b, *c);
    tick(supervisors_);
    for (auto* e : {&a, &c})
      ASSERT_TRUE(eventually([&] { return state_of(*b, (*e)->endpoint_id()).value_or(PeerState{}).state == "live" &&
                                          state_of(**e, b->endpoint_id()).value_or(PeerState{}).state == "live"; }));
    std::shared_ptr<SyncEngine> d;
    while (!d) {
      auto candidate = start_live();
      if ((candidate->endpoint_id() < b->endpoint_id()) == holder_dials) d = candidate;
    }
    const Bytes blob(200'000, std::uint8_t(holder_dials ? 0x31 : 0x32));
    const BlobHash hash{crypto::blake3(blob)};
    const auto id = *NoteId::generate();
    auto doc = empty_note(id);
    doc.set_device_peer(d->peer_id());
    add_edit(doc, "see attached");
    attach(doc, hash.to_hex());
    doc.assign_generation(1);
    ASSERT_TRUE(d->note_store().put_blob(blob).has_value());
    ASSERT_TRUE(raw_save(d->note_store(), doc).has_value());
    ASSERT_TRUE(raw_save(b->note_store(), doc).has_value());  // as B had it from D, before the blob

    b->live().notify_local_change({id});
    for (auto* e : {&a, &c})
      ASSERT_TRUE(eventually([&] { return stored(**e, id) && (*e)->sync_context().blob_backoff->waits_on(b->endpoint_id()); }))
          << "the peer did not ask for the blob";

    // D is back. Its session with B brings B the blob; the others' waits (a
    // minute) are far from over.
    pair(*b, *d);
    tick(supervisors_);
    ASSERT_TRUE(eventually([&] { return b->note_store().has_blob(hash).value_or(false); }));
    for (auto* e : {&a, &c})
      EXPECT_TRUE(eventually([&] { return (*e)->note_store().has_blob(hash).value_or(false); }))
          << "a peer that asked waited out its back-off";
    EXPECT_FALSE(a->sync_context().blob_backoff->waits_on(b->endpoint_id()));
    EXPECT_FALSE(c->sync_context().blob_backoff->waits_on(b->endpoint_id()));
  }
}

TEST_F(LiveSyncTest, EditsMadeWhileTheChannelWasDownArriveOnceItIsBack) {
  auto [a, b] = ordered_pair();
  connect_all({a, b});
  const auto from_a = put_note(*a, {"a before"}), from_b = put_note(*b, {"b before"});
  expect_synced(sync(a));
  ASSERT_TRUE(eventually([&] { return a->sync_context().pairs->running(b->endpoint_id()) == 0; }));

  auto rebound = rt_.block_on(rebind_endpoint(a->live_handle()));
  ASSERT_TRUE(rebound && *rebound);
  ASSERT_TRUE(eventually([&] { return !a->live().has_live_channel(b->endpoint_id()); }));
  const auto new_a = put_note(*a, {"made on a while down"});
  const auto new_b = put_note(*b, {"made on b while down"});
  edit_note(*a, from_b, "a edits b's note while down");
  edit_note(*b, from_a, "b edits a's note while down");
  a->live().notify_local_change({new_a, from_b});
  b->live().notify_local_change({new_b, from_a});

  // a's dial loop waits out its redial delay and dials again.
  ASSERT_TRUE(clock_.advance_when_parked(REDIAL_DELAY));
  ASSERT_TRUE(eventually([&] { return state_is(*a, b->endpoint_id(), "live", "channel up (dialer)"); }));
  EXPECT_TRUE(eventually([&] { return stored(*b, new_a) && stored(*a, new_b); }));
  EXPECT_TRUE(eventually([&] {
    return sorted_edits(*a, from_a) == std::vector<std::string>{"a before", "b edits a's note while down"} &&
           sorted_edits(*b, from_b) == std::vector<std::string>{"a edits b's note while down", "b before"};
  }));
  EXPECT_TRUE(log_.has({"live: channel up; running a catch-up session"}));
}

}  // namespace
}  // namespace vael::core::testing
