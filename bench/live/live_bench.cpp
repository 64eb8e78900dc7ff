// Latency of one edit over a live channel: from notify_local_change on the
// device that edited a note to the end of the session that stored it on its
// peer (the peer pulls it over the channel), for N stored notes that both
// already share. The editing side also runs the sync an edit triggers, as
// the program does, and the sessions the pair ran for the edit are counted.
// Beside it, in the same run and on the same two stores, the
// dedicated-connection path a sync run takes for the same edit: connect,
// dialer session, close; and the floor, N round trips on one loopback
// stream carrying a note's frame bytes each way. Prints all three, the
// live figure over each of the others, and the goal for N.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bench/sync/nodes.hpp"
#include "core/sync/run.hpp"
#include "platform/log/log.hpp"

namespace {

using namespace vael;
using namespace vael::bench;
using Clock = std::chrono::steady_clock;

// Counts the sessions the peer finished pulling over its channel, and when
// the latest notice reached it, the session it caused sent its manifest and
// that session ended; and the sessions either side dialled.
struct Pulled {
  std::mutex lock;
  std::condition_variable done;
  std::uint64_t sessions = 0;
  std::uint64_t dialled = 0;
  std::uint64_t frame_bytes = 0;  // with `count_frames`
  std::chrono::steady_clock::time_point noticed, began, ended;
};
Pulled g_pulled;

void watch_pulls(bool count_frames = false) {
  // The session lines come once a session, not per note.
  const char* filter = count_frames ? "error,vael_core::sync::live=info,vael_core::protocol=debug"
                                    : "error,vael_core::sync::live=info,vael_core::sync=info";
  log::install(*log::Filter::parse(filter), false, [](std::string_view line) {
    if (line.find("notes_changed received") != std::string_view::npos) {
      std::lock_guard g(g_pulled.lock);
      g_pulled.noticed = std::chrono::steady_clock::now();
      return;
    }
    if (line.find("dialer: sending sync manifest") != std::string_view::npos) {
      std::lock_guard g(g_pulled.lock);
      g_pulled.began = std::chrono::steady_clock::now();
      ++g_pulled.dialled;
      return;
    }
    if (auto at = line.find("wrote frame"); at != std::string_view::npos) {
      auto len = line.find("len=");
      if (len == std::string_view::npos) return;
      std::lock_guard g(g_pulled.lock);
      g_pulled.frame_bytes += std::strtoull(std::string(line.substr(len + 4)).c_str(), nullptr, 10) + 4;
      return;
    }
    if (line.find("live-triggered sync session complete") == std::string_view::npos) return;
    std::lock_guard g(g_pulled.lock);
    g_pulled.ended = std::chrono::steady_clock::now();
    ++g_pulled.sessions;
    g_pulled.done.notify_all();
  });
}

std::uint64_t pulled() {
  std::lock_guard g(g_pulled.lock);
  return g_pulled.sessions;
}

std::uint64_t dialled() {
  std::lock_guard g(g_pulled.lock);
  return g_pulled.dialled;
}

bool wait_pulled(std::uint64_t count, std::chrono::seconds limit) {
  std::unique_lock g(g_pulled.lock);
  return g_pulled.done.wait_for(g, limit, [&] { return g_pulled.sessions >= count; });
}

void BM_LiveEdit(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  watch_pulls();
  rt::Runtime rt(4);
  Node a = make_node(rt, true), b = make_node(rt, true);
  (void)a.engine->peer_store().put(Peer{b.engine->endpoint_id().to_string(), std::nullopt, true, 1});
  (void)b.engine->peer_store().put(Peer{a.engine->endpoint_id().to_string(), std::nullopt, true, 1});
  const auto ids = share_notes({&a, &b}, n);
  const auto live = [&](const SyncEngine& e, const SyncEngine& peer) {
    for (auto& [id, st] : e.peer_states())
      if (id == peer.endpoint_id().to_string()) return st.state == "live";
    return false;
  };
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!(live(*a.engine, *b.engine) && live(*b.engine, *a.engine)) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!live(*a.engine, *b.engine)) {
    state.SkipWithError("no live channel");
    return;
  }

  // The side that dialled the channel runs a catch-up session on it first.
  if (!wait_pulled(1, std::chrono::seconds(120))) {
    state.SkipWithError("no catch-up session");
    return;
  }
  // The stores were written without note heads: the first session makes them.
  const auto t_first = Clock::now();
  if (auto first = rt.block_on(sync_all_peers(a.engine, kPerPeerLimit));
      !first || first->size() != 1 || !(*first)[0].result) {
    state.SkipWithError("first session failed");
    return;
  }
  const double first_s = seconds_of(Clock::now() - t_first);

  int round = 0;
  double live_total = 0, dedicated_total = 0, notice_total = 0, start_total = 0;
  std::uint64_t edit_sessions = 0;
  for (auto _ : state) {
    const auto& id = ids[std::size_t(round) % ids.size()];
    edit_one(*a.engine, id, round++);
    const auto before = pulled();
    const auto dialled_before = dialled();
    const auto t0 = Clock::now();
    // As the program does on an edit: the notice, then the sync it triggers.
    a.engine->live().notify_local_change({id});
    auto triggered = rt.block_on(sync_all_peers(a.engine, kPerPeerLimit, SyncNeeds::OurChanges));
    if (!triggered || triggered->size() != 1 || !(*triggered)[0].result) {
      state.SkipWithError("the triggered sync failed");
      return;
    }
    if (!wait_pulled(before + 1, std::chrono::seconds(30))) {
      state.SkipWithError("the peer did not pull the edit");
      return;
    }
    edit_sessions += dialled() - dialled_before;
    {
      std::lock_guard g(g_pulled.lock);
      const double t = seconds_of(g_pulled.ended - t0);
      state.SetIterationTime(t);
      live_total += t;
      notice_total += seconds_of(g_pulled.noticed - t0);
      start_total += seconds_of(g_pulled.began - t0);
    }

    // The same edit size over a dedicated connection, outside the timed figure.
    edit_one(*a.engine, id, round++);
    const auto t1 = Clock::now();
    auto results = rt.block_on(sync_all_peers(a.engine, kPerPeerLimit));
    if (!results || results->size() != 1 || !(*results)[0].result) {
      state.SkipWithError("dedicated session failed");
      return;
    }
    dedicated_total += seconds_of(Clock::now() - t1);
  }
  const double iters = double(state.iterations());
  const double live_ms = live_total / iters * 1e3, dedicated_ms = dedicated_total / iters * 1e3;
  const double notice_ms = notice_total / iters * 1e3, start_ms = start_total / iters * 1e3;
  const double sessions_per_edit = double(edit_sessions) / iters;

  // One more live edit, counting its frames (logging slows it, so it is not timed).
  {
    std::lock_guard g(g_pulled.lock);
    g_pulled.frame_bytes = 0;
  }
  watch_pulls(true);
  edit_one(*a.engine, ids[0], round++);
  const auto before = pulled();
  a.engine->live().notify_local_change({ids[0]});
  const bool counted = wait_pulled(before + 1, std::chrono::seconds(60));
  watch_pulls();
  std::uint64_t frame_bytes = 0;
  {
    std::lock_guard g(g_pulled.lock);
    frame_bytes = g_pulled.frame_bytes;
  }
  const std::size_t per_way = counted && n > 0 ? std::size_t(frame_bytes / n / 2) : 1;
  const double floor_ms = round_trip_floor(rt, n, per_way, per_way) * 1e3;
  // The goals: 0.3 s at 1,000 notes, 1.3 times the round trips at 10,000.
  const double goal_ms = n <= 1000 ? 300 : 1.3 * floor_ms;

  state.counters["live_ms"] = live_ms;
  state.counters["dedicated_ms"] = dedicated_ms;
  state.counters["floor_rtt_ms"] = floor_ms;
  state.counters["live_over_dedicated"] = live_ms / dedicated_ms;
  state.counters["live_over_floor"] = floor_ms > 0 ? live_ms / floor_ms : 0;
  state.counters["first_session_ms"] = first_s * 1e3;
  state.counters["notice_ms"] = notice_ms;
  state.counters["session_began_ms"] = start_ms;
  state.counters["sessions_per_edit"] = sessions_per_edit;
  std::printf("N=%zu: live channel %.1f ms (goal %.0f ms: %s), floor %zu round trips of %zu+%zu bytes %.1f ms, "
              "ratio %.2f; dedicated-connection session %.1f ms, live over dedicated %.2f; "
              "first session (heads made) %.1f ms\n",
              n, live_ms, goal_ms, live_ms <= goal_ms ? "met" : "NOT met", n, per_way, per_way, floor_ms,
              floor_ms > 0 ? live_ms / floor_ms : 0, dedicated_ms, live_ms / dedicated_ms, first_s * 1e3);
  // What the live path adds to the session: the notice's way and the pull's start.
  std::printf("N=%zu: the notice reached the peer %.2f ms after the edit, its session sent its manifest at %.2f ms; "
              "the session itself %.1f ms\n",
              n, notice_ms, start_ms, live_ms - start_ms);
  std::printf("N=%zu: sessions between the pair per edit (the pull and the triggered sync together) %.2f "
              "(goal 1: %s)\n",
              n, sessions_per_edit, sessions_per_edit <= 1.0 ? "met" : "NOT met");
  log::install(*log::Filter::parse("error"), false);
  for (auto* node : {&a, &b}) {
    auto ep = node->engine->endpoint();
    (void)rt.block_on(ep.close());
    std::error_code ec;
    std::filesystem::remove_all(node->dir, ec);
  }
}

BENCHMARK(BM_LiveEdit)
    ->Arg(1000)
    ->Arg(10000)
    ->ArgNames({"notes"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
