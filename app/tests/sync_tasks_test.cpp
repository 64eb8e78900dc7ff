// The sync-all runs: their summary, the start-up run, "sync_now" against a
// real peer, and the live-sync loop's timing with short waits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "app/sync_tasks.hpp"
#include "app/tests/command_fixture.hpp"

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

// A stand-in for sync_all_peers that counts its runs and can take a while.
struct CountingRun {
  std::atomic<int> runs = 0;
  std::chrono::milliseconds lasts{0};
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> starts;  // guarded by lock
  std::vector<core::SyncNeeds> asked;                         // guarded by lock
  SyncRun routine() {
    return [this](core::SyncNeeds needs) -> asio::awaitable<std::vector<core::PeerSyncResult>> {
      {
        std::lock_guard g(lock);
        starts.push_back(std::chrono::steady_clock::now());
        asked.push_back(needs);
      }
      ++runs;
      co_await rt::sleep(lasts);
      co_return std::vector<core::PeerSyncResult>{};
    };
  }
};

class LiveLoopTest : public CommandTest {
 protected:
  void SetUp() override {
    d_ = &device();
    ASSERT_TRUE(d_->engine->peer_store().put(core::Peer{std::string(64, 'a'), std::nullopt, true, 1}).has_value());
  }
  void start_loop(LoopTiming timing) { loop_ = rt_.spawn(run_live_sync_loop(d_->state, timing, counter_.routine())); }
  void edit() { d_->state->live_trigger->notify_one(); }
  bool wait_runs(int n, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (counter_.runs < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return counter_.runs >= n;
  }
  std::size_t count(const LogCapture& log, std::string_view message) { return log.matching({message}).size(); }

  Device* d_ = nullptr;
  CountingRun counter_;
  rt::JoinHandle<void> loop_;
};

TEST_F(LiveLoopTest, OneEditRunsOnceAfterTheSettleDelay) {
  LogCapture log;
  start_loop({10s, 300ms});
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  edit();
  ASSERT_TRUE(wait_runs(1));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(counter_.runs, 1);
  EXPECT_EQ(count(log, "live sync: edit trigger received"), 1u);
  EXPECT_EQ(count(log, "live sync: drained extra trigger"), 0u);
  EXPECT_EQ(count(log, "live sync: syncing all authorized peers"), 1u);
  EXPECT_EQ(d_->state->last_sync->copy()->summary, "0/0 peers synced, 0 notes, 0 tombstones");
  std::lock_guard g(counter_.lock);
  EXPECT_EQ(counter_.asked, std::vector<core::SyncNeeds>{core::SyncNeeds::OurChanges}) << "an edit's run is for the edit";
}

TEST_F(LiveLoopTest, EditsWithinTheSettleDelayMakeOneRun) {
  LogCapture log;
  start_loop({10s, 1500ms});
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) {
    edit();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(wait_runs(1));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(counter_.runs, 1);
  EXPECT_LE(count(log, "live sync: drained extra trigger"), 1u);
}

TEST_F(LiveLoopTest, AnEditDuringARunGivesOneMoreRun) {
  LogCapture log;
  counter_.lasts = 1500ms;
  start_loop({10s, 200ms});
  std::this_thread::sleep_for(100ms);
  edit();
  ASSERT_TRUE(wait_runs(1));
  std::this_thread::sleep_for(200ms);  // inside the run
  edit();
  edit();
  ASSERT_TRUE(wait_runs(2));
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(counter_.runs, 2);
  EXPECT_EQ(count(log, "live sync: edit trigger received"), 2u);
}

TEST_F(LiveLoopTest, ThePeriodCountsFromEachWaitAndNoPeerSkipsTheRun) {
  LogCapture log;
  start_loop({400ms, 100ms});
  ASSERT_TRUE(wait_runs(2, 3s));
  {
    std::lock_guard g(counter_.lock);
    EXPECT_GE(counter_.starts[1] - counter_.starts[0], 500ms);  // period plus settle, counted from the wait
  }
  EXPECT_GE(count(log, "live sync: periodic timer fired"), 2u);
  EXPECT_EQ(count(log, "live sync: edit trigger received"), 0u);
  {
    std::lock_guard g(counter_.lock);
    for (auto needs : counter_.asked) EXPECT_EQ(needs, core::SyncNeeds::Everything) << "a periodic run carries all";
  }

  // without an authorised peer nothing runs and the last sync stays
  ASSERT_TRUE(d_->engine->peer_store().put(core::Peer{std::string(64, 'a'), std::nullopt, false, 1}).has_value());
  std::this_thread::sleep_for(1000ms);  // a pass that listed before the change is over
  const int runs = counter_.runs;
  const auto kept = d_->state->last_sync->copy();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(counter_.runs, runs);
  EXPECT_GE(count(log, "live sync: no authorized peers; skipping run"), 2u);
  EXPECT_EQ(d_->state->last_sync->copy()->at, kept->at);
}

}  // namespace
}  // namespace vael::app::testing
