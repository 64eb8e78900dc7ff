// What a live pair costs: pairing (BM_Pairing), sitting idle
// (BM_IdleLivePair) and typing (BM_Typing, below).
// The idle pair: two engines that share N notes of 1 KiB,
// paired and live, each running the program's periodic sync loop, and
// nothing typed. Three stretches in one run on the same stores:
//   - both loops running with a period shortened through their timing
//     option, which gives the cost of a periodic pass: a quiet pair's
//     passes dial nothing;
//   - the live channel alone (the loops stopped), which gives its own rate;
//   - one session over a connection of its own, the safety net a quiet
//     pair runs once every safety interval.
// From those the figure at the program's timing (30-s wait, 2-s settle, per
// device, and one safety session an interval) is worked out. Printed:
// CPU-seconds of both engines (the process) per wall second, bytes on the
// wire (datagrams with IPv4 and UDP headers) per second and per hour, beside
// the goals of 0.01 of a core and 5 MB an hour.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>
#include <algorithm>

#include "app/app_state.hpp"
#include "app/sync_tasks.hpp"
#include "bench/sync/nodes.hpp"
#include "core/sync/run.hpp"
#include "core/testing/note_lines.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/time_limit.hpp"

namespace {

using namespace vael;
using namespace vael::bench;
using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// CPU, wire bytes and wall time over a stretch.
struct Stretch {
  double cpu = 0, wall = 0;
  std::uint64_t bytes = 0, datagrams = 0;
};
template <class F>
Stretch measure(F&& idle) {
  const auto sent0 = net::sent_totals();
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  idle();
  Stretch s;
  s.wall = seconds_of(Clock::now() - t0);
  s.cpu = process_cpu_seconds() - cpu0;
  const auto sent1 = net::sent_totals();
  s.datagrams = sent1.datagrams - sent0.datagrams;
  s.bytes = sent1.bytes - sent0.bytes + 28 * s.datagrams;
  return s;
}

// The periodic runs both loops made, and their wall time.
struct Runs {
  std::atomic<std::uint64_t> count{0}, failed{0};
  std::atomic<std::int64_t> wall_us{0};
};

// The application state a device's periodic loop runs over.
std::shared_ptr<app::AppState> loop_state(const Node& node) {
  auto st = std::make_shared<app::AppState>();
  st->engine = node.engine;
  st->notes = note_docs();
  st->live_trigger = std::make_shared<rt::Notify>();
  st->last_sync = std::make_shared<app::LastSyncCell>();
  return st;
}

bool live(const SyncEngine& e, const SyncEngine& peer) {
  for (auto& [id, st] : e.peer_states())
    if (id == peer.endpoint_id().to_string()) return st.state == "live";
  return false;
}

// Two paired live engines sharing `n` notes, their channel up and a first
// session of each run (it makes the note heads); nothing on an error, which
// `state` is given.
std::optional<std::vector<NoteId>> live_pair(benchmark::State& state, rt::Runtime& rt, Node& a, Node& b, std::size_t n) {
  (void)a.engine->peer_store().put(Peer{b.engine->endpoint_id().to_string(), std::nullopt, true, 1});
  (void)b.engine->peer_store().put(Peer{a.engine->endpoint_id().to_string(), std::nullopt, true, 1});
  auto ids = share_notes({&a, &b}, n);
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!(live(*a.engine, *b.engine) && live(*b.engine, *a.engine)) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!live(*a.engine, *b.engine) || !live(*b.engine, *a.engine)) {
    state.SkipWithError("no live channel");
    return std::nullopt;
  }
  for (auto* node : {&a, &b}) {
    auto first = rt.block_on(sync_all_peers(node->engine, kPerPeerLimit));
    if (!first || first->size() != 1 || !(*first)[0].result) {
      state.SkipWithError("first session failed");
      return std::nullopt;
    }
  }
  return ids;
}

void BM_IdleLivePair(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  const auto period = std::chrono::milliseconds(state.range(1));
  const auto stretch = std::chrono::seconds(state.range(2));
  log::install(*log::Filter::parse("error"), false);
  rt::Runtime rt(4);
  Node a = make_node(rt, true), b = make_node(rt, true);
  // The catch-up and a first run make the note heads; then nothing runs.
  if (!live_pair(state, rt, a, b, n)) return;
  auto quiet = [&] {
    return a.engine->sync_context().pairs->running(b.engine->endpoint_id()) == 0 &&
           b.engine->sync_context().pairs->running(a.engine->endpoint_id()) == 0;
  };
  while (!quiet()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // What the first sessions leave running (their stores' batches, the
  // allocator giving memory back) is over before the channel is measured.
  std::this_thread::sleep_for(std::chrono::seconds(10));

  for (auto _ : state) {
    // The program's loop on each device, with its period shortened.
    auto dialled = [&] {
      return a.engine->sync_context().pairs->dialled(b.engine->endpoint_id()) +
             b.engine->sync_context().pairs->dialled(a.engine->endpoint_id());
    };
    const auto dialled0 = dialled();
    auto runs = std::make_shared<Runs>();
    std::vector<rt::JoinHandle<void>> loops;
    for (auto* node : {&a, &b}) {
      auto app_state = loop_state(*node);
      app::SyncRun run = [engine = node->engine, runs](core::SyncNeeds needs, std::chrono::nanoseconds period)
          -> asio::awaitable<std::vector<PeerSyncResult>> {
        const auto t0 = Clock::now();
        auto results = co_await sync_all_peers(engine, kPerPeerLimit, needs, period);
        runs->count.fetch_add(1);
        if (results.size() != 1 || !results[0].result) {
          if (runs->failed.fetch_add(1) == 0)
            std::fprintf(stderr, "a periodic run failed: %s\n",
                         results.size() == 1 ? results[0].result.error().c_str() : "no peer listed");
        }
        runs->wall_us.fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
        co_return results;
      };
      const app::LoopTiming timing{period, std::chrono::milliseconds(period.count() / 15)};
      loops.push_back(rt.spawn(app::run_live_sync_loop(app_state, timing, run)));
    }
    const auto periodic = measure([&] { std::this_thread::sleep_for(stretch); });
    for (auto& loop : loops) loop.abort();
    while (!quiet()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto sessions = dialled() - dialled0;
    // After the loops: what the first sessions left running is long over.
    const auto channel = measure([&] { std::this_thread::sleep_for(stretch); });

    // The safety net: a session over a connection of its own, as a quiet
    // pair's periodic pass runs once an interval.
    Stretch safety;
    {
      const auto before = dialled();
      safety = measure([&] {
        auto r = rt.block_on(sync_all_peers(a.engine, kPerPeerLimit));
        if (!r || r->size() != 1 || !(*r)[0].result) runs->failed.fetch_add(1);
      });
      if (dialled() == before) runs->failed.fetch_add(1);
    }

    const double channel_core = channel.cpu / channel.wall;
    const double channel_bps = double(channel.bytes) / channel.wall;
    const auto count = runs->count.load();
    const double run_cpu = count > 0 ? (periodic.cpu - channel_core * periodic.wall) / double(count) : 0;
    const double run_bytes = count > 0 ? (double(periodic.bytes) - channel_bps * periodic.wall) / double(count) : 0;
    const double run_wall = count > 0 ? double(runs->wall_us.load()) * 1e-6 / double(count) : 0;
    const double safety_cpu = safety.cpu - channel_core * safety.wall;
    const double safety_bytes = double(safety.bytes) - channel_bps * safety.wall;
    // At the program's timing each device passes once every 30 + 2 s plus
    // the pass itself, and the pair runs one safety session an interval.
    const double runs_per_s = 2.0 / (30.0 + 2.0 + run_wall);
    const double interval_s = std::chrono::duration<double>(kSafetyInterval).count();
    const double core_at_30 = channel_core + runs_per_s * run_cpu + safety_cpu / interval_s;
    const double bps_at_30 = channel_bps + runs_per_s * run_bytes + safety_bytes / interval_s;
    const double mb_hour = bps_at_30 * 3600 / 1e6;
    constexpr double kCoreGoal = 0.01, kMbHourGoal = 5.0;
    state.SetIterationTime(periodic.wall);
    state.counters["channel_core"] = channel_core;
    state.counters["periodic_core"] = periodic.cpu / periodic.wall;
    state.counters["runs"] = double(count);
    state.counters["failed_runs"] = double(runs->failed.load());
    state.counters["sessions"] = double(sessions);
    state.counters["run_cpu_s"] = run_cpu;
    state.counters["run_wall_s"] = run_wall;
    state.counters["run_bytes"] = run_bytes;
    state.counters["safety_cpu_s"] = safety_cpu;
    state.counters["safety_bytes"] = safety_bytes;
    state.counters["core_at_30s"] = core_at_30;
    state.counters["mb_per_hour_at_30s"] = mb_hour;
    std::printf("N=%zu: live channel alone %.4f core, %.0f B/s over %.0f s; loops every %.1f s: %.4f core over %.0f s, "
                "%llu passes (%llu failed), %llu sessions dialled\n",
                n, channel_core, channel_bps, channel.wall, double(period.count()) / 1e3, periodic.cpu / periodic.wall,
                periodic.wall, (unsigned long long)count, (unsigned long long)runs->failed.load(),
                (unsigned long long)sessions);
    std::printf("N=%zu: one periodic pass, on average: %.4f CPU-s of both engines, %.3f s, %.0f bytes on the wire; "
                "one safety session: %.3f CPU-s, %.2f s, %.0f bytes (%.1f a note), once every %.0f s\n",
                n, run_cpu, run_wall, run_bytes, safety_cpu, safety.wall, safety_bytes,
                n > 0 ? safety_bytes / double(n) : 0.0, interval_s);
    std::printf("N=%zu: at the program's 30-s period: %.4f of a core for both processes (goal %.2f: %s), "
                "%.0f bytes a second on the wire, %.2f MB an hour (goal %.0f: %s); load %s\n",
                n, core_at_30, kCoreGoal, core_at_30 <= kCoreGoal ? "met" : "NOT met", bps_at_30, mb_hour,
                kMbHourGoal, mb_hour <= kMbHourGoal ? "met" : "NOT met", load_average().c_str());
    std::fflush(stdout);
  }
  close_nodes(rt, {&a, &b});
}

// Pairing with N notes held by one device: both authorise each other at
// once, their live channel comes up and its dialer runs its catch-up, while
// one device starts its first sync right away. Timed: from the pairing to
// the end of that sync, every note then stored on both; counted: the
// sessions dialled between the pair until both are quiet (goal 1).
std::atomic<std::uint64_t> g_dialled{0};

void BM_Pairing(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  const bool on_dialer = state.range(1) != 0;
  log::install(*log::Filter::parse("error,vael_core::sync=info"), false, [](std::string_view line) {
    if (line.find("dialer: sending sync manifest") != std::string_view::npos) g_dialled.fetch_add(1);
  });
  rt::Runtime rt(4);
  for (auto _ : state) {
    Node a = make_node(rt, true), b = make_node(rt, true);
    if (b.engine->endpoint_id() < a.engine->endpoint_id()) std::swap(a, b);  // a dials the channel
    (void)share_notes({&a}, n);
    const auto before = g_dialled.load();
    const auto t0 = Clock::now();
    (void)a.engine->peer_store().put(Peer{b.engine->endpoint_id().to_string(), std::nullopt, true, 1});
    (void)b.engine->peer_store().put(Peer{a.engine->endpoint_id().to_string(), std::nullopt, true, 1});
    auto first = rt.block_on(sync_all_peers((on_dialer ? a : b).engine, kPerPeerLimit));
    const double took = seconds_of(Clock::now() - t0);
    if (!first || first->size() != 1 || !(*first)[0].result) {
      state.SkipWithError("first sync failed");
      return;
    }
    // The catch-up has run or joined once the channel is up and no session runs.
    const auto until = Clock::now() + std::chrono::seconds(120);
    auto settled = [&] {
      return live(*a.engine, *b.engine) && live(*b.engine, *a.engine) &&
             a.engine->sync_context().pairs->running(b.engine->endpoint_id()) == 0 &&
             b.engine->sync_context().pairs->running(a.engine->endpoint_id()) == 0;
    };
    while (!settled() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto sessions = g_dialled.load() - before;
    const auto notes_on_b = b.engine->note_store().list_heads();
    state.SetIterationTime(took);
    state.counters["first_sync_s"] = took;
    state.counters["sessions"] = double(sessions);
    std::printf("N=%zu, first sync on the channel's %s: it returned %.2f s after the pairing, %zu notes on the "
                "other side; sessions dialled between the pair: %llu (goal 1: %s)\n",
                n, on_dialer ? "dialer" : "acceptor", took, notes_on_b ? notes_on_b->size() : 0,
                (unsigned long long)sessions, sessions <= 1 ? "met" : "NOT met");
    close_nodes(rt, {&a, &b});
  }
  log::install(*log::Filter::parse("error"), false);
}

// Typing in one note of a store of N notes on a live pair: one saved edit
// a second for 60 s on one device, each announced and triggering its
// periodic loop as "save_note" does, both loops at the program's timing.
// Timed from the first edit until the peer holds the last. Printed: the
// CPU-seconds of both engines (the process) per wall second beside the goal
// of 0.2 of a core, the sessions both sides dialled, and how long after its
// save the last edit was stored on the peer, beside the goal of 1 s.
void BM_Typing(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  const int edits = int(state.range(1));
  log::install(*log::Filter::parse("error"), false);
  rt::Runtime rt(4);
  Node a = make_node(rt, true), b = make_node(rt, true);
  const auto shared = live_pair(state, rt, a, b, n);
  if (!shared) return;
  const auto& ids = *shared;
  auto& pairs_a = *a.engine->sync_context().pairs;
  auto& pairs_b = *b.engine->sync_context().pairs;
  auto quiet = [&] { return pairs_a.running(b.engine->endpoint_id()) == 0 && pairs_b.running(a.engine->endpoint_id()) == 0; };
  while (!quiet()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto dialled = [&] { return pairs_a.dialled(b.engine->endpoint_id()) + pairs_b.dialled(a.engine->endpoint_id()); };

  std::vector<std::shared_ptr<app::AppState>> states;
  std::vector<rt::JoinHandle<void>> loops;
  for (auto* node : {&a, &b}) {
    auto st = loop_state(*node);
    loops.push_back(rt.spawn(app::run_live_sync_loop(st, app::LoopTiming{}, app::sync_all_of(st))));
    states.push_back(st);
  }
  const auto& id = ids[n / 2];
  auto holds = [&](int round) {
    auto doc = b.engine->note_store().load_note(id);
    if (!doc || !*doc) return false;
    const auto lines = core::testing::body_lines(**doc);
    return std::find(lines.begin(), lines.end(), "edit " + std::to_string(round)) != lines.end();
  };
  for (auto _ : state) {
    const auto dialled0 = dialled();
    const auto sent0 = net::sent_totals();
    const double cpu0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    Clock::time_point last_save;
    for (int i = 0; i < edits; ++i) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(i));
      edit_one(*a.engine, id, i);
      last_save = Clock::now();
      a.engine->live().notify_local_change({id});
      states[0]->live_trigger->notify_one();
    }
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (!holds(edits - 1) && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto stored = Clock::now();
    if (!holds(edits - 1)) {
      state.SkipWithError("the last edit never reached the peer");
      return;
    }
    const double wall = seconds_of(stored - t0), cpu = process_cpu_seconds() - cpu0;
    const double latency = seconds_of(stored - last_save);
    const auto sent1 = net::sent_totals();
    const auto sessions = dialled() - dialled0;
    constexpr double kCoreGoal = 0.2, kLatencyGoal = 1.0;
    state.SetIterationTime(wall);
    state.counters["core"] = cpu / wall;
    state.counters["sessions"] = double(sessions);
    state.counters["last_edit_s"] = latency;
    std::printf("N=%zu, %d edits a second apart: %.3f of a core for both engines over %.1f s (goal %.1f: %s), "
                "%llu sessions dialled, %.2f CPU-s a session, %.1f MB on the wire; the last edit stored on the peer "
                "%.2f s after its save (goal %.0f s: %s); load %s\n",
                n, edits, cpu / wall, wall, kCoreGoal, cpu / wall <= kCoreGoal ? "met" : "NOT met",
                (unsigned long long)sessions, sessions > 0 ? cpu / double(sessions) : 0.0,
                double(sent1.bytes - sent0.bytes + 28 * (sent1.datagrams - sent0.datagrams)) / 1e6, latency,
                kLatencyGoal, latency <= kLatencyGoal ? "met" : "NOT met", load_average().c_str());
    std::fflush(stdout);
  }
  for (auto& loop : loops) loop.abort();
  while (!quiet()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close_nodes(rt, {&a, &b});
}

BENCHMARK(BM_Typing)
    ->Args({10000, 60})
    ->ArgNames({"notes", "edits"})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

BENCHMARK(BM_Pairing)
    ->Args({20000, 1})
    ->Args({20000, 0})
    ->ArgNames({"notes", "on_dialer"})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

BENCHMARK(BM_IdleLivePair)
    ->Args({20000, 3000, 30})
    ->ArgNames({"notes", "period_ms", "stretch_s"})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
