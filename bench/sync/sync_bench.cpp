// One dialer session (a sync run's step for one peer: connect, session,
// close) between two engines over loopback, for N stored notes of 1 KiB that
// both sides already share, with no change and with one note changed on the
// dialer. Per row: wall time, frame bytes on the wire both ways (payloads,
// 4-byte length prefixes and tag bytes), durable commits on each side, the
// datagrams both endpoints sent and their bytes with IP and UDP headers, and
// the CPU time of the process (it runs both engines).
// No outside program runs this exchange, so each row carries floors from
// the same run: building one manifest, N round trips on one stream of a
// loopback connection carrying a note's frame bytes each way, and one durable
// commit times the commits counted; the session over the round trips is the
// ratio. The stores are written as a program that keeps no note heads left
// them: the first session makes the heads, and is shown apart.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "core/protocol/frame.hpp"
#include "bench/sync/nodes.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/run.hpp"
#include "core/sync/sync_manifest.hpp"
#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"

namespace {

using namespace vael;
using namespace vael::core;
using Clock = std::chrono::steady_clock;
using namespace vael::bench;

// Frame bytes as the protocol layer reports them.
struct WireCount {
  std::mutex lock;
  std::uint64_t bytes = 0, frames = 0;
};
WireCount g_wire;

// User and system time of this process, which runs both engines.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void count_frames(bool on) {
  if (!on) {
    log::install(*log::Filter::parse("error"), false);
    return;
  }
  log::install(*log::Filter::parse("error,vael_core::protocol=debug"), false, [](std::string_view line) {
    if (line.find("wrote frame") == std::string_view::npos) return;
    auto at = line.find("len=");
    if (at == std::string_view::npos) return;
    std::lock_guard g(g_wire.lock);
    g_wire.bytes += std::strtoull(std::string(line.substr(at + 4)).c_str(), nullptr, 10) + 4;
    ++g_wire.frames;
  });
}

void BM_DialerSession(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  const bool changed = state.range(1) != 0;
  count_frames(false);
  rt::Runtime rt(4);
  Node a = make_node(rt), b = make_node(rt);
  (void)a.engine->peer_store().put(Peer{b.engine->endpoint_id().to_string(), std::nullopt, true, 1});
  (void)b.engine->peer_store().put(Peer{a.engine->endpoint_id().to_string(), std::nullopt, true, 1});
  const auto ids = share_notes({&a, &b}, n);
  auto t_first = Clock::now();
  if (auto first = rt.block_on(sync_all_peers(a.engine, kPerPeerLimit));
      !first || first->size() != 1 || !(*first)[0].result) {
    state.SkipWithError("first session failed");
    return;
  }
  const double first_s = seconds_of(Clock::now() - t_first);

  int round = 0;
  std::uint64_t commits_a = 0, commits_b = 0, wire = 0, frames = 0, synced = 0;
  double worst = 0, cpu = 0;
  std::uint64_t datagrams = 0, ip_bytes = 0;
  for (auto _ : state) {
    if (changed) edit_one(*a.engine, ids[std::size_t(round) % ids.size()], round);
    ++round;
    a.commits->store(0);
    b.commits->store(0);
    const auto sent0 = net::sent_totals();
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    auto results = rt.block_on(sync_all_peers(a.engine, kPerPeerLimit));
    const double t = seconds_of(Clock::now() - t0);
    const auto sent1 = net::sent_totals();
    cpu = std::max(cpu, cpu_seconds() - cpu0);
    datagrams = sent1.datagrams - sent0.datagrams;
    // IPv4 and UDP headers on loopback: 28 bytes a datagram.
    ip_bytes = sent1.bytes - sent0.bytes + 28 * datagrams;
    if (!results || results->size() != 1 || !(*results)[0].result) {
      state.SkipWithError("session failed");
      return;
    }
    synced = (*results)[0].result->notes_synced;
    state.SetIterationTime(t);
    worst = std::max(worst, t);
    commits_a = a.commits->load();
    commits_b = b.commits->load();
  }

  // One more session, counting frames (logging slows it, so it is not timed).
  if (changed) edit_one(*a.engine, ids[0], round);
  {
    std::lock_guard g(g_wire.lock);
    g_wire.bytes = g_wire.frames = 0;
  }
  count_frames(true);
  (void)rt.block_on(sync_all_peers(a.engine, kPerPeerLimit));
  count_frames(false);
  {
    std::lock_guard g(g_wire.lock);
    // Tags: the manifest stream, one per note of the union and two blob streams.
    wire = g_wire.bytes + 1 + synced + (synced > 0 ? 2 : 0);
    frames = g_wire.frames;
  }

  // Floors.
  auto t0 = Clock::now();
  (void)build_sync_manifest(a.engine->sync_context());
  const double manifest_s = seconds_of(Clock::now() - t0);
  // A note's frames, half each way: both sides send a vector and an updates frame.
  const std::size_t per_way = synced > 0 ? std::size_t(wire / synced / 2) : 1;
  const double rtt_s = round_trip_floor(rt, n, per_way, per_way);
  constexpr int kCommits = 20;
  t0 = Clock::now();
  for (int i = 0; i < kCommits; ++i) (void)a.engine->note_store().set_meta("bench", Bytes{std::uint8_t(i)});
  const double commit_s = seconds_of(Clock::now() - t0) / kCommits;

  state.counters["wire_bytes"] = double(wire);
  state.counters["frames"] = double(frames);
  state.counters["commits_dialer"] = double(commits_a);
  state.counters["commits_listener"] = double(commits_b);
  state.counters["floor_manifest_ms"] = manifest_s * 1e3;
  state.counters["floor_rtt_ms"] = rtt_s * 1e3;
  state.counters["floor_commits_ms"] = commit_s * 1e3 * double(commits_a + commits_b);
  state.counters["fits_30s"] = worst < 30.0 ? 1 : 0;
  state.counters["cpu_s"] = cpu;
  state.counters["datagrams"] = double(datagrams);
  state.counters["ip_bytes_per_note"] = n > 0 ? double(ip_bytes) / double(n) : 0;
  state.counters["first_session_ms"] = first_s * 1e3;
  state.counters["over_rtt_floor"] = rtt_s > 0 ? worst / rtt_s : 0;
  std::printf("N=%zu changed=%d: session %.1f ms (worst of %d), floor %zu round trips of %zu+%zu bytes %.1f ms, "
              "ratio %.2f; first session (heads made) %.1f ms; wire %llu bytes in %llu frames, commits %llu/%llu; "
              "floors: manifest %.1f ms, commits %.1f ms; fits 30 s: %s\n",
              n, int(changed), worst * 1e3, round, n, per_way, per_way, rtt_s * 1e3, rtt_s > 0 ? worst / rtt_s : 0,
              first_s * 1e3, (unsigned long long)wire, (unsigned long long)frames, (unsigned long long)commits_a,
              (unsigned long long)commits_b, manifest_s * 1e3, commit_s * 1e3 * double(commits_a + commits_b),
              worst < 30.0 ? "yes" : "NO");
  std::printf("N=%zu changed=%d: on the wire %llu datagrams, %.0f bytes a note with IP and UDP headers; "
              "CPU of both engines %.2f s (worst)\n",
              n, int(changed), (unsigned long long)datagrams, n > 0 ? double(ip_bytes) / double(n) : 0.0, cpu);
  for (auto* node : {&a, &b}) {
    auto ep = node->engine->endpoint();
    (void)rt.block_on(ep.close());
    std::error_code ec;
    std::filesystem::remove_all(node->dir, ec);  // open files go once their last handle does
  }
}

BENCHMARK(BM_DialerSession)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1}})
    ->Args({20000, 0})
    ->Args({50000, 0})
    ->ArgNames({"notes", "changed"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
