// The sync-all runs: their summary, the start-up run, "sync_now" against a
// real peer, and the live-sync loop's timing with short waits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "app/sync_tasks.hpp"
#include "app/tests/command_fixture.hpp"
#include "core/sync/startup.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/rt/clock.hpp"

namespace vael::app::testing {
namespace {

using namespace std::chrono_literals;

class SyncTaskTest : public CommandTest {};

TEST_F(SyncTaskTest, SummaryCountsSuccessesAndTheirStats) {
  using R = core::PeerSyncResult;
  const std::vector<std::pair<std::vector<R>, std::string>> cases{
      {{}, "0/0 peers synced, 0 notes, 0 tombstones"},
      {{R{"a", core::SyncStats{3, 1}}, R{"b", std::unexpected(std::string("timed out after 30s"))}},
       "1/2 peers synced, 3 notes, 1 tombstones"},
      {{R{"a", core::SyncStats{1, 0}}, R{"b", core::SyncStats{10, 2}}}, "2/2 peers synced, 11 notes, 2 tombstones"},
  };
  for (const auto& [results, summary] : cases) {
    LogCapture log;
    EXPECT_EQ(format_sync_summary(results), summary);
    EXPECT_TRUE(log.has({"sync-all-peers summary", "summary=" + summary}));
  }
}

TEST_F(SyncTaskTest, StartUpRunStoresItsSummaryWithoutPeers) {
  Device& d = device();
  EXPECT_FALSE(d.state->last_sync->copy().has_value());
  LogCapture log;
  const auto before = core::unix_now();
  ASSERT_TRUE(rt_.block_on(run_startup_sync(d.state, sync_all_of(d.state))).has_value());
  auto last = d.state->last_sync->copy();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->summary, "0/0 peers synced, 0 notes, 0 tombstones");
  EXPECT_GE(last->at, before);
  EXPECT_TRUE(log.has({"startup sync: syncing all authorized peers", "dir=" + d.state->data_dir.string()}));
}

TEST_F(SyncTaskTest, SyncNowAgainstAPeerAndAnOfflineOne) {
  Device& a = device();
  Device& b = device();
  Device& gone = device();
  pair(*a.engine, *b.engine);
  authorize(*a.engine, *gone.engine);
  ASSERT_TRUE(a.engine->peer_store().put(core::Peer{std::string(64, 'f'), std::nullopt, false, 1}).has_value());
  for (int i = 0; i < 3; ++i) ok(b, "create_note", {{"title", "note " + std::to_string(i)}});
  ok(b, "delete_note", {{"id", ok(b, "create_note", {{"title", "deleted"}})}});
  stop(gone.engine);

  Json before = ok(a, "get_status");
  EXPECT_EQ(before["lastSync"], nullptr);
  EXPECT_EQ(before["lastSyncAt"], nullptr);
  auto answer = call_env(env_of(&a), "sync_now", Json::object(), 120s);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, "1/2 peers synced, 3 notes, 1 tombstones");
  Json after = ok(a, "get_status");
  EXPECT_EQ(after["lastSync"], *answer);
  EXPECT_TRUE(after["lastSyncAt"].is_number_unsigned());
}

// Both devices' loops: the loop of the smaller peer id runs the periodic
// session and the other takes it. With that loop dialling on every pass
// whatever ran (as loops did before) or taking sessions too, notes stored
// without a notice on either side, one with an attachment, reach the other
// side, and the pair walks its notes about once a pass, not twice.
TEST_F(SyncTaskTest, TwoPeriodicLoopsCarryWhatNoNoticeAnnouncedAndShareTheirSessions) {
  for (const bool old_peer : {false, true}) {
    SCOPED_TRACE(old_peer ? "the smaller side dials on every pass" : "both loops take sessions");
    Device* small = &device();
    Device* large = &device();
    if (large->engine->peer_id() < small->engine->peer_id()) std::swap(small, large);
    pair(*small->engine, *large->engine);
    for (int i = 0; i < 20; ++i) put_note(*small->engine, {"shared " + std::to_string(i)});
    expect_synced(sync(small->engine));

    struct Counted {
      std::atomic<int> runs = 0;
    };
    auto counted_small = std::make_shared<Counted>(), counted_large = std::make_shared<Counted>();
    auto counting = [](std::shared_ptr<AppState> st, std::shared_ptr<Counted> c, bool every_pass) -> SyncRun {
      return [st, c, every_pass](core::SyncNeeds needs, std::chrono::nanoseconds period) {
        ++c->runs;
        if (every_pass) return core::sync_all_peers(st->engine, core::kPerPeerLimit);
        return core::sync_all_peers(st->engine, core::kPerPeerLimit, needs, period);
      };
    };
    auto& pairs_small = *small->engine->sync_context().pairs;
    auto& pairs_large = *large->engine->sync_context().pairs;
    const auto small_id = small->engine->endpoint_id(), large_id = large->engine->endpoint_id();
    const LoopTiming timing{800ms, 50ms};
    auto loop_small =
        rt_.spawn(run_live_sync_loop(small->state, timing, counting(small->state, counted_small, old_peer)));
    auto loop_large = rt_.spawn(run_live_sync_loop(large->state, timing, counting(large->state, counted_large, false)));

    // Stored under the loops' feet, announced to nobody.
    const auto from_large = put_note(*large->engine, {"made on the larger side"});
    const std::vector<std::uint8_t> blob(3000, std::uint8_t(0x5a));
    const auto from_small = put_with_attachment(*small->engine, blob);
    const auto hash = *small->engine->note_store().put_blob(blob);
    const auto until = std::chrono::steady_clock::now() + 90s;
    auto arrived = [&] {
      auto has = large->engine->note_store().has_blob(hash);
      return stored(*small->engine, from_large) && stored(*large->engine, from_small) && has && *has;
    };
    while (!arrived() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(arrived());

    // Once what was imported has been carried back (an import counts as a
    // change), the pair is idle: count its sessions over eight runs.
    auto runs = [&] { return counted_small->runs + counted_large->runs; };
    auto wait_runs = [&](int n) {
      while (runs() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
      return runs() >= n;
    };
    ASSERT_TRUE(wait_runs(runs() + 4));
    const int runs0 = runs(), runs_small0 = counted_small->runs, runs_large0 = counted_large->runs;
    const auto dialled_small = pairs_small.dialled(large_id), dialled_large = pairs_large.dialled(small_id);
    ASSERT_TRUE(wait_runs(runs0 + 8));
    loop_small.abort();
    loop_large.abort();
    while (pairs_small.running(large_id) + pairs_large.running(small_id) != 0) std::this_thread::sleep_for(10ms);

    const auto by_small = pairs_small.dialled(large_id) - dialled_small;
    const auto by_large = pairs_large.dialled(small_id) - dialled_large;
    const auto runs_small = std::uint64_t(counted_small->runs - runs_small0);
    const auto runs_large = std::uint64_t(counted_large->runs - runs_large0);
    SCOPED_TRACE(::testing::Message() << by_small << " sessions in " << runs_small << " runs on the smaller side, "
                                      << by_large << " in " << runs_large << " on the larger");
    EXPECT_GE(by_small + 1, runs_small) << "the smaller side dials on every pass";
    EXPECT_LE(by_large * 4, runs_large) << "the larger side takes its sessions";
    stop(small->engine);
    stop(large->engine);
  }
}

// A stand-in for sync_all_peers that counts its runs and can take a while.
struct CountingRun {
  std::atomic<int> runs = 0;
  std::chrono::milliseconds lasts{0};
  std::mutex lock;
  std::vector<rt::Clock::time_point> starts;      // guarded by lock
  std::vector<core::SyncNeeds> asked;             // guarded by lock
  std::vector<std::chrono::nanoseconds> periods;  // guarded by lock
  SyncRun routine() {
    return [this](core::SyncNeeds needs,
                  std::chrono::nanoseconds period) -> asio::awaitable<std::vector<core::PeerSyncResult>> {
      {
        std::lock_guard g(lock);
        starts.push_back(rt::Clock::now());
        asked.push_back(needs);
        periods.push_back(period);
      }
      ++runs;
      co_await rt::sleep(lasts);
      co_return std::vector<core::PeerSyncResult>{};
    };
  }
};

// The loop on the manual clock: each step waits for the loop to park its
// next wait (a mark) and moves time to exactly that deadline.
class LiveLoopTest : public CommandTest {
 protected:
  void SetUp() override {
    d_ = &device();
    ASSERT_TRUE(d_->engine->peer_store().put(core::Peer{std::string(64, 'a'), std::nullopt, true, 1}).has_value());
  }
  void TearDown() override {
    if (loop_.valid()) loop_.abort();
  }
  // Starts the loop and waits until it waits for an edit or its period.
  void start_loop(LoopTiming timing) {
    timing_ = timing;
    loop_ = rt_.spawn(run_live_sync_loop(d_->state, timing, counter_.routine()));
    ASSERT_TRUE(waits_for_edit());
  }
  void edit() { d_->state->live_trigger->notify_one(); }
  // The loop parked its wait of a period: it waits for an edit.
  bool waits_for_edit() { return clock_.wait_for_deadline(clock_.now() + timing_.period); }
  // The loop parked its settle delay; then it is passed.
  bool settles() { return clock_.advance_when_parked(timing_.settle); }
  std::size_t count(const LogCapture& log, std::string_view message) { return log.matching({message}).size(); }

  rt::ManualClock clock_;
  Device* d_ = nullptr;
  CountingRun counter_;
  LoopTiming timing_;
  rt::JoinHandle<void> loop_;
};

TEST_F(LiveLoopTest, OneEditRunsOnceAfterTheSettleDelay) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(start_loop({10s, 300ms}));
  const auto t0 = clock_.now();
  edit();
  ASSERT_TRUE(clock_.wait_for_deadline(t0 + 300ms)) << "the settle delay";
  EXPECT_EQ(counter_.runs, 0);
  clock_.advance(300ms);
  ASSERT_TRUE(waits_for_edit()) << "the run is over";
  EXPECT_EQ(counter_.runs, 1);
  {
    std::lock_guard g(counter_.lock);
    EXPECT_EQ(counter_.starts[0] - t0, 300ms);
  }
  EXPECT_EQ(count(log, "live sync: edit trigger received"), 1u);
  EXPECT_EQ(count(log, "live sync: drained extra trigger"), 0u);
  EXPECT_EQ(count(log, "live sync: syncing all authorized peers"), 1u);
  EXPECT_EQ(d_->state->last_sync->copy()->summary, "0/0 peers synced, 0 notes, 0 tombstones");
  std::lock_guard g(counter_.lock);
  EXPECT_EQ(counter_.asked, std::vector<core::SyncNeeds>{core::SyncNeeds::OurChanges}) << "an edit's run is for the edit";
}

TEST_F(LiveLoopTest, EditsWithinTheSettleDelayMakeOneRun) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(start_loop({10s, 1500ms}));
  edit();
  ASSERT_TRUE(clock_.wait_for_deadline(clock_.now() + 1500ms));
  for (int i = 0; i < 4; ++i) edit();
  clock_.advance(1500ms);
  ASSERT_TRUE(waits_for_edit());
  EXPECT_EQ(counter_.runs, 1);
  EXPECT_EQ(count(log, "live sync: drained extra trigger"), 1u) << "the edits during the delay count once";
}

TEST_F(LiveLoopTest, AnEditDuringARunGivesOneMoreRun) {
  LogCapture log;
  counter_.lasts = 1500ms;
  ASSERT_NO_FATAL_FAILURE(start_loop({10s, 200ms}));
  edit();
  ASSERT_TRUE(settles());
  ASSERT_TRUE(clock_.wait_for_deadline(clock_.now() + 1500ms)) << "inside the run";
  edit();
  edit();
  clock_.advance(1500ms);
  ASSERT_TRUE(settles()) << "the loop woke at once for the edit";
  ASSERT_TRUE(clock_.advance_when_parked(1500ms)) << "the second run";
  ASSERT_TRUE(waits_for_edit());
  EXPECT_EQ(counter_.runs, 2);
  EXPECT_EQ(count(log, "live sync: edit trigger received"), 2u);
}

TEST_F(LiveLoopTest, ThePeriodCountsFromEachWaitAndNoPeerSkipsTheRun) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(start_loop({400ms, 100ms}));
  for (int pass = 0; pass < 2; ++pass) {
    clock_.advance(400ms);
    ASSERT_TRUE(settles());
    ASSERT_TRUE(waits_for_edit());
  }
  EXPECT_EQ(counter_.runs, 2);
  {
    std::lock_guard g(counter_.lock);
    EXPECT_EQ(counter_.starts[1] - counter_.starts[0], 500ms);  // period plus settle, counted from the wait
  }
  EXPECT_EQ(count(log, "live sync: periodic timer fired"), 2u);
  EXPECT_EQ(count(log, "live sync: edit trigger received"), 0u);
  {
    std::lock_guard g(counter_.lock);
    for (auto needs : counter_.asked) EXPECT_EQ(needs, core::SyncNeeds::Periodic);
    for (auto period : counter_.periods) EXPECT_EQ(period, 400ms) << "it may take a session that ended within its period";
  }

  // without an authorised peer nothing runs and the last sync stays
  ASSERT_TRUE(d_->engine->peer_store().put(core::Peer{std::string(64, 'a'), std::nullopt, false, 1}).has_value());
  const auto kept = d_->state->last_sync->copy();
  for (int pass = 0; pass < 2; ++pass) {
    clock_.advance(400ms);
    ASSERT_TRUE(settles());
    ASSERT_TRUE(waits_for_edit());
  }
  EXPECT_EQ(counter_.runs, 2);
  EXPECT_EQ(count(log, "live sync: no authorized peers; skipping run"), 2u);
  EXPECT_EQ(d_->state->last_sync->copy()->at, kept->at);
}

// Devices as the program runs them: live engines with their supervisors on
// the real clock, each with the live-sync loop.
class ProgramLikeTest : public CommandTest {
 protected:
  Device& live_device(LoopTiming timing) {
    auto& d = *devices_.emplace_back(std::make_unique<Device>());
    const auto dir = new_dir();
    auto bound = open_and_bind(dir);
    if (!bound) return d;
    core::StartOptions options;
    options.endpoint = core::testing::loopback();
    auto engine = rt_.block_on([&]() -> asio::awaitable<std::shared_ptr<core::SyncEngine>> {
      co_return core::start_sync_engine(bound->second, std::move(bound->first), dir, docs_, std::move(options));
    });
    EXPECT_TRUE(engine.has_value());
    d.engine = *engine;
    engines_.push_back(d.engine);
    d.states.manage(AppState{dir, d.engine, notes_, std::make_shared<rt::Notify>(), std::make_shared<LastSyncCell>()});
    d.state = d.states.get<AppState>();
    loops_.push_back(rt_.spawn(run_live_sync_loop(d.state, timing, sync_all_of(d.state))));
    return d;
  }
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  static bool live(const core::SyncEngine& e, const core::SyncEngine& peer) {
    for (auto& [id, st] : e.peer_states())
      if (id == peer.endpoint_id().to_string() && st.state == "live") return true;
    return false;
  }
  void TearDown() override {
    for (auto& l : loops_) l.abort();
  }
  std::vector<rt::JoinHandle<void>> loops_;
};

// A note that gets a 0-byte, a 1 MB and a 20 MB attachment on A the way the
// page attaches them (each command announces the note; then the body with
// its links is saved) reaches C, paired with B only, with all its data, and
// B on the way. The loops' period is ten minutes: no periodic pass carries it.
TEST_F(ProgramLikeTest, ANoteWithAttachmentsRelaysThroughTheMiddleDevice) {
  const LoopTiming timing{std::chrono::minutes(10), 2s};
  Device& a = live_device(timing);
  Device& b = live_device(timing);
  Device& c = live_device(timing);
  pair(*a.engine, *b.engine);
  pair(*b.engine, *c.engine);
  ASSERT_TRUE(wait_until([&] { return live(*a.engine, *b.engine) && live(*b.engine, *a.engine) &&
                                      live(*b.engine, *c.engine) && live(*c.engine, *b.engine); }, 60s));
  const std::string id = ok(a, "create_note", {{"title", "Untitled"}});
  std::vector<core::BlobHash> hashes;
  std::string body;
  for (std::size_t size : {std::size_t(0), std::size_t(1) << 20, std::size_t(20) << 20}) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 7 + size);
    Json att = ok(a, "add_attachment", {{"id", id}, {"name", "f" + std::to_string(size)},
                                        {"mime", "application/octet-stream"},
                                        {"dataBase64", crypto::base64_encode(bytes, crypto::kBase64Standard)}});
    hashes.push_back(*core::BlobHash::parse_hex(att["hash"].get<std::string>()));
    body += "[f](attachment:" + att["hash"].get<std::string>() + ")\n";
  }
  ok(a, "save_note", {{"id", id}, {"title", "Untitled"}, {"body", body}});
  const auto note = core::NoteId::parse_hex(id).value();
  auto has_all = [&](Device& d) {
    if (!stored(*d.engine, note)) return false;
    for (auto& h : hashes)
      if (!d.engine->note_store().has_blob(h).value_or(false)) return false;
    return true;
  };
  EXPECT_TRUE(wait_until([&] { return has_all(b) && has_all(c); }, 90s));
  auto doc = stored_doc(c, id);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->body(), body);
}

}  // namespace
}  // namespace vael::app::testing
