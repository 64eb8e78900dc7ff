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
// ratio. The round trips are timed right after each session, so that both
// meet the same load: the row gives the worst session over their median and
// each session over its own floor. The stores are written as a program that keeps no note heads left
// them: the first session makes the heads, and is shown apart.
// BM_ColdStart times the session that brings N notes to an empty peer, beside
// Syncthing's time for the same notes as measured outside this bench.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/protocol/frame.hpp"
#include "core/protocol/note_exchange.hpp"
#include "core/protocol/version_vector.hpp"
#include "bench/sync/delay_relay.hpp"
#include "bench/sync/nodes.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/run.hpp"
#include "core/sync/session.hpp"
#include "core/sync/sync_manifest.hpp"
#include "core/crypto/storage_key.hpp"
#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"

namespace {

using namespace vael;
using namespace vael::core;
using Clock = std::chrono::steady_clock;
using namespace vael::bench;

// Frame bytes as the protocol layer reports them, and how many frames had
// each payload length.
struct WireCount {
  std::mutex lock;
  std::uint64_t bytes = 0, frames = 0;
  std::map<std::uint64_t, std::uint64_t> lengths;
  std::map<std::string, std::uint64_t> quic_frames;  // "side frame type" -> frames sent
};
WireCount g_wire;

void count_frames(bool on) {
  if (!on) {
    log::install(*log::Filter::parse("error"), false);
    return;
  }
  log::install(*log::Filter::parse("error,vael_core::protocol=debug,vael_net::quic=trace"), false, [](std::string_view line) {
    if (line.find(" pkt tx ") != std::string_view::npos) {
      std::lock_guard g(g_wire.lock);
      ++g_wire.quic_frames[line.find("side=listener") != std::string_view::npos ? "listener packets" : "dialer packets"];
      return;
    }
    if (auto tx = line.find(" frm tx "); tx != std::string_view::npos) {
      // "... frm tx <pkn> <packet type> <FRAME>(0x..) ... side=<side>"
      auto side_at = line.find("side=");
      std::string_view side = side_at == std::string_view::npos ? "?" : line.substr(side_at + 5);
      side = side.substr(0, side.find_first_of(" \n"));
      std::string_view rest = line.substr(tx + 8);
      for (int skip = 0; skip < 2; ++skip) rest = rest.substr(std::min(rest.size(), rest.find(' ') + 1));
      std::lock_guard g(g_wire.lock);
      ++g_wire.quic_frames[fmt::format("{} {}", side, rest.substr(0, rest.find('(')))];
      return;
    }
    if (line.find("wrote frame") == std::string_view::npos) return;
    auto at = line.find("len=");
    if (at == std::string_view::npos) return;
    std::lock_guard g(g_wire.lock);
    const std::uint64_t len = std::strtoull(std::string(line.substr(at + 4)).c_str(), nullptr, 10);
    g_wire.bytes += len + 4;
    ++g_wire.frames;
    ++g_wire.lengths[len];
  });
}

// One sync run of `e` and what it cost: wall time, CPU of the process, and
// the datagrams both endpoints sent with their bytes, IPv4 and UDP headers
// (28 bytes a datagram on loopback) included.
struct TimedRun {
  std::optional<std::vector<PeerSyncResult>> results;  // none: the run was cancelled
  double seconds = 0, cpu = 0;
  std::uint64_t datagrams = 0, ip_bytes = 0;
  net::PacketTotalsBySide packets;  // written in the run
  bool one_ok() const { return results && results->size() == 1 && (*results)[0].result; }
};
TimedRun timed_run(rt::Runtime& rt, const std::shared_ptr<SyncEngine>& e) {
  const auto sent0 = net::sent_totals();
  const auto packets0 = net::packet_totals();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto results = rt.block_on(sync_all_peers(e, kPerPeerLimit));
  TimedRun run;
  if (results) run.results = std::move(*results);
  run.seconds = seconds_of(Clock::now() - t0);
  const auto sent1 = net::sent_totals();
  const auto packets1 = net::packet_totals();
  auto minus = [](const net::PacketTotals& x, const net::PacketTotals& y) {
    return net::PacketTotals{x.packets - y.packets, x.bytes - y.bytes, x.stream_bytes - y.stream_bytes,
                             x.stream_frames - y.stream_frames,
                             x.stream_frame_header_bytes - y.stream_frame_header_bytes};
  };
  run.packets = {minus(packets1.dialer, packets0.dialer), minus(packets1.listener, packets0.listener)};
  run.cpu = cpu_seconds() - cpu0;
  run.datagrams = sent1.datagrams - sent0.datagrams;
  run.ip_bytes = sent1.bytes - sent0.bytes + 28 * run.datagrams;
  return run;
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
  // One session counting frames first (logging slows it, so it is not timed):
  // its bytes size the round trips of the floor.
  if (changed) edit_one(*a.engine, ids[0], round++);
  {
    std::lock_guard g(g_wire.lock);
    g_wire.bytes = g_wire.frames = 0;
  }
  count_frames(true);
  if (auto counted = rt.block_on(sync_all_peers(a.engine, kPerPeerLimit)); counted && counted->size() == 1 &&
                                                                           (*counted)[0].result)
    synced = (*counted)[0].result->notes_synced;
  count_frames(false);
  {
    std::lock_guard g(g_wire.lock);
    // Tags: the manifest stream, one per note of the union and two blob streams.
    wire = g_wire.bytes + 1 + synced + (synced > 0 ? 2 : 0);
    frames = g_wire.frames;
  }
  // A note's frames, half each way: both sides send a vector and an updates frame.
  const std::size_t per_way = synced > 0 ? std::size_t(wire / synced / 2) : 1;

  // Each timed session is followed by its floor, so that the two meet the
  // same load: on a busy machine one floor alone swings by a factor of two.
  double worst = 0, cpu = 0;
  std::vector<double> floors, paired;
  std::uint64_t datagrams = 0, ip_bytes = 0;
  for (auto _ : state) {
    if (changed) edit_one(*a.engine, ids[std::size_t(round) % ids.size()], round);
    ++round;
    a.commits->store(0);
    b.commits->store(0);
    auto run = timed_run(rt, a.engine);
    const double t = run.seconds;
    cpu = std::max(cpu, run.cpu);
    datagrams = run.datagrams;
    ip_bytes = run.ip_bytes;
    if (!run.one_ok()) {
      state.SkipWithError("session failed");
      return;
    }
    synced = (*run.results)[0].result->notes_synced;
    state.SetIterationTime(t);
    worst = std::max(worst, t);
    commits_a = a.commits->load();
    commits_b = b.commits->load();
    floors.push_back(round_trip_floor(rt, n, per_way, per_way));  // not in the manual time
    paired.push_back(floors.back() > 0 ? t / floors.back() : 0);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

  // Floors.
  auto t0 = Clock::now();
  (void)build_sync_manifest(a.engine->sync_context());
  const double manifest_s = seconds_of(Clock::now() - t0);
  const double rtt_s = median(floors);
  const double paired_ratio = median(paired);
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
  state.counters["over_paired_floor"] = paired_ratio;
  std::string pairs;
  for (const auto r : paired) pairs += fmt::format("{}{:.2f}", pairs.empty() ? "" : " ", r);
  std::printf("N=%zu changed=%d: session %.1f ms (worst of %zu), floor %zu round trips of %zu+%zu bytes %.1f ms "
              "(median of %zu), ratio %.2f; each session over the floor after it: %s, median %.2f; first session "
              "(heads made) %.1f ms; wire %llu bytes in %llu frames, commits %llu/%llu; "
              "floors: manifest %.1f ms, commits %.1f ms; fits 30 s: %s\n",
              n, int(changed), worst * 1e3, paired.size(), n, per_way, per_way, rtt_s * 1e3, floors.size(),
              rtt_s > 0 ? worst / rtt_s : 0, pairs.c_str(), paired_ratio,
              first_s * 1e3, (unsigned long long)wire, (unsigned long long)frames, (unsigned long long)commits_a,
              (unsigned long long)commits_b, manifest_s * 1e3, commit_s * 1e3 * double(commits_a + commits_b),
              worst < 30.0 ? "yes" : "NO");
  std::printf("N=%zu changed=%d: on the wire %llu datagrams, %.0f bytes a note with IP and UDP headers; "
              "CPU of both engines %.2f s (worst)\n",
              n, int(changed), (unsigned long long)datagrams, n > 0 ? double(ip_bytes) / double(n) : 0.0, cpu);
  close_nodes(rt, {&a, &b});
}

// Syncthing 1.19.2's cold start on the same notes (1 KiB each), two hosts in
// network namespaces, as measured outside this bench; it is not run here.
double syncthing_cold_s(std::size_t n) {
  switch (n) {
    case 1000: return 5.6;
    case 10000: return 101.2;
    case 20000: return 218.2;
    default: return 0;
  }
}

// What one side wrote in a cold start, per note: IPv4 and UDP headers, the
// fixed part of every QUIC packet (short header with a one-byte packet
// number, the peer's 4-byte connection id, AEAD tag), STREAM frame headers, the stream data
// (sync frames and stream tags), and the rest (other frames, and packet
// numbers longer than a byte).
void print_side(const char* side, const net::PacketTotals& p, std::size_t n) {
  constexpr std::uint64_t kIpUdp = 28, kPacketFixed = 1 + 4 + 1 + 16;
  const double per = double(n);
  const std::uint64_t fixed = kPacketFixed * p.packets;
  const std::uint64_t rest = p.bytes - p.stream_bytes - p.stream_frame_header_bytes - fixed;
  std::printf("N=%zu cold %s: %.3f packets a note; bytes a note: IP+UDP %.1f, QUIC packet header+tag %.1f, "
              "STREAM frame headers %.1f (%.3f frames), stream data %.1f, other frames %.1f; total %.1f\n",
              n, side, double(p.packets) / per, double(kIpUdp * p.packets) / per, double(fixed) / per,
              double(p.stream_frame_header_bytes) / per, double(p.stream_frames) / per, double(p.stream_bytes) / per,
              double(rest) / per, double(p.bytes + kIpUdp * p.packets) / per);
}

// A cold start: the dialer holds N notes of 1 KiB, the listener none; one
// session brings them all over. Per row: wall time beside Syncthing's and
// the goal (half of it at 1,000 notes, a fifth at 20,000), bytes on the wire
// a note with IP and UDP headers (goal 1.5 KB), the listener's durable
// commits and the CPU time of both engines; then those bytes apart by side
// and part, and the sync frames by length from one more session, untimed
// (logging slows it).
void BM_ColdStart(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  count_frames(false);
  rt::Runtime rt(4);
  double worst = 0, cpu = 0, ip_per_note = 0;
  std::uint64_t commits = 0, datagrams = 0;
  net::PacketTotalsBySide packets;
  // One cold session; false when it failed or left notes behind.
  auto cold = [&](TimedRun& run) {
    Node a = make_node(rt), b = make_node(rt);
    (void)a.engine->peer_store().put(Peer{b.engine->endpoint_id().to_string(), std::nullopt, true, 1});
    (void)b.engine->peer_store().put(Peer{a.engine->endpoint_id().to_string(), std::nullopt, true, 1});
    share_notes({&a}, n);
    b.commits->store(0);
    run = timed_run(rt, a.engine);
    commits = b.commits->load();
    auto stored = b.engine->note_store().list_note_ids();
    const bool ok = run.one_ok() && stored && stored->size() == n;
    close_nodes(rt, {&a, &b});
    return ok;
  };
  for (auto _ : state) {
    TimedRun run;
    if (!cold(run)) {
      state.SkipWithError("cold session failed or left notes behind");
      return;
    }
    const double t = run.seconds;
    cpu = std::max(cpu, run.cpu);
    datagrams = run.datagrams;
    ip_per_note = double(run.ip_bytes) / double(n);
    packets = run.packets;
    state.SetIterationTime(t);
    worst = std::max(worst, t);
  }
  const double peer = syncthing_cold_s(n);
  const double goal = n <= 1000 ? 0.5 * peer : n >= 20000 ? 0.2 * peer : 0;
  state.counters["syncthing_s"] = peer;
  state.counters["over_syncthing"] = peer > 0 ? worst / peer : 0;
  state.counters["ip_bytes_per_note"] = ip_per_note;
  state.counters["commits_listener"] = double(commits);
  state.counters["cpu_s"] = cpu;
  state.counters["datagrams"] = double(datagrams);
  std::printf("N=%zu cold: session %.2f s (worst); Syncthing %.1f s (measured outside), ratio %.2f, goal %s; "
              "%.0f bytes a note with IP and UDP headers (goal 1500) in %llu datagrams; listener commits %llu; "
              "CPU of both engines %.2f s\n",
              n, worst, peer, peer > 0 ? worst / peer : 0.0,
              goal > 0 ? fmt::format("{:.1f} s: {}", goal, worst <= goal ? "met" : "NOT met").c_str() : "none",
              ip_per_note, (unsigned long long)datagrams, (unsigned long long)commits, cpu);
  print_side("dialer", packets.dialer, n);
  print_side("listener", packets.listener, n);

  {
    std::lock_guard g(g_wire.lock);
    g_wire.bytes = g_wire.frames = 0;
    g_wire.lengths.clear();
    g_wire.quic_frames.clear();
  }
  count_frames(true);
  TimedRun counted;
  const bool ok = cold(counted);
  count_frames(false);
  std::lock_guard g(g_wire.lock);
  std::string lengths;
  for (const auto& [len, count] : g_wire.lengths)
    if (count * 100 >= n) lengths += fmt::format(" {}x{}", len, count);
  std::printf("N=%zu cold, frames counted%s: %llu frames, %llu bytes with length prefixes; "
              "payload length x frames (those of one note in a hundred or more):%s\n",
              n, ok ? "" : " (session failed)", (unsigned long long)g_wire.frames, (unsigned long long)g_wire.bytes,
              lengths.c_str());
  std::string quic;
  for (const auto& [kind, count] : g_wire.quic_frames) quic += fmt::format("; {} {:.3f}", kind, double(count) / double(n));
  std::printf("N=%zu cold, QUIC frames a note as the QUIC library logs them sent, and packets%s\n", n, quic.c_str());
  print_side("dialer, frames counted", counted.packets.dialer, n);
  print_side("listener, frames counted", counted.packets.listener, n);
}

// One dialer session of `a` with `b` at 127.0.0.1:`port` (b's own, or that of
// `relay` in front of it), its note streams `window` at most: wall time, CPU
// of both engines (the relay's thread taken off), datagrams' bytes with IPv4
// and UDP headers, the connection's round trip.
struct LinkRun {
  bool ok = false;
  double seconds = 0, cpu = 0, rtt = 0;
  std::uint64_t ip_bytes = 0;
};
LinkRun session_at(rt::Runtime& rt, Node& a, Node& b, std::uint16_t port, std::size_t window,
                   const DelayRelay* relay = nullptr) {
  SyncContext ctx = a.engine->sync_context();
  ctx.note_window = window;
  LinkRun run;
  const auto sent0 = net::sent_totals();
  const double cpu0 = cpu_seconds(), relay0 = relay ? relay->cpu_seconds() : 0;
  const auto t0 = Clock::now();
  auto r = rt.block_on([&]() -> asio::awaitable<std::pair<bool, double>> {
    auto ep = a.engine->endpoint();
    net::EndpointAddr addr{b.engine->endpoint_id(), {}};
    addr.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), port));
    auto conn = co_await ep.connect(addr, kSyncAlpn);
    if (!conn) co_return std::pair{false, 0.0};
    auto out = co_await run_dialer_session(*conn, ctx, false);
    double rtt = 0;
    for (const auto& p : conn->paths())
      if (p.selected) rtt = std::chrono::duration<double>(p.rtt).count();
    conn->close(0, "done");
    co_return std::pair{out.has_value(), rtt};
  });
  run.seconds = seconds_of(Clock::now() - t0);
  run.cpu = cpu_seconds() - cpu0 - (relay ? relay->cpu_seconds() - relay0 : 0);
  const auto sent1 = net::sent_totals();
  run.ip_bytes = sent1.bytes - sent0.bytes + 28 * (sent1.datagrams - sent0.datagrams);
  run.ok = r && r->first;
  if (r) run.rtt = r->second;
  return run;
}
LinkRun session_through(rt::Runtime& rt, Node& a, Node& b, DelayRelay& relay, std::size_t window) {
  return session_at(rt, a, b, relay.port(), window, &relay);
}

// A dialer session over a link of a given round trip (a relay in this process
// delays each way by half of it), for N shared notes of 1 KiB, with nothing
// changed or one note edited on the dialer (in the middle of the id order);
// the session's end is when the listener has stored it. Beside it in the same
// run: today's strict order, one note stream at a time, where N round trips
// take at most 20 s (else only its floor of N round trips is shown). Per row:
// the round trip measured alone over the relay; the window's floor, the five
// round trips a session must wait (handshake, manifests, the note streams,
// the two blob-fetch streams); the session (worst) and its ratio to that
// floor; bytes a note on the wire with IP and UDP headers; CPU of both
// engines; and the one-at-a-time session and its ratio to the window's.
// `workers`: the run time's threads, shared by both engines (0: one a
// hardware thread, as the program has).
void BM_SessionOverLink(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  const auto rtt_ms = state.range(1);
  const bool changed = state.range(2) != 0;
  count_frames(false);
  rt::Runtime rt(unsigned(state.range(3)));
  const auto one_way = std::chrono::microseconds(rtt_ms * 500);
  const double link_rtt = relay_round_trip(rt, one_way);
  Node a = make_node(rt), b = make_node(rt);
  (void)a.engine->peer_store().put(Peer{b.engine->endpoint_id().to_string(), std::nullopt, true, 1});
  (void)b.engine->peer_store().put(Peer{a.engine->endpoint_id().to_string(), std::nullopt, true, 1});
  const auto ids = share_notes({&a, &b}, n);
  DelayRelay relay(b.engine->endpoint().port(), one_way);
  if (!session_through(rt, a, b, relay, kNoteWindowStreams).ok) {  // makes the heads
    state.SkipWithError("first session failed");
    return;
  }
  int round = 0;
  LinkRun worst;
  for (auto _ : state) {
    if (changed) edit_one(*a.engine, ids[ids.size() / 2], round++);
    auto run = session_through(rt, a, b, relay, kNoteWindowStreams);
    if (!run.ok) {
      state.SkipWithError("session failed");
      return;
    }
    state.SetIterationTime(run.seconds);
    if (run.seconds >= worst.seconds) worst = run;
  }
  const double floor = 5 * link_rtt;
  const double sequential_floor = double(n) * link_rtt;
  std::optional<LinkRun> sequential;
  if (sequential_floor <= 20.0) {
    if (changed) edit_one(*a.engine, ids[ids.size() / 2], round++);
    sequential = session_through(rt, a, b, relay, 1);
  }
  state.counters["rtt_ms"] = link_rtt * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["over_floor"] = floor > 0 ? worst.seconds / floor : 0;
  state.counters["ip_bytes_per_note"] = double(worst.ip_bytes) / double(n);
  state.counters["cpu_s"] = worst.cpu;
  if (sequential && sequential->ok) state.counters["one_at_a_time_over_window"] = sequential->seconds / worst.seconds;
  std::printf("N=%zu rtt=%lld ms changed=%d workers=%u: round trip %.2f ms alone (%.2f ms on the connection); floor %.1f ms "
              "(5 round trips); session %.1f ms (worst), %.2fx the floor; %.0f bytes a note with IP and UDP headers; "
              "CPU of both engines %.2f s; one note stream at a time: %s; load %s\n",
              n, (long long)rtt_ms, int(changed), rt.thread_count(), link_rtt * 1e3, worst.rtt * 1e3, floor * 1e3,
              worst.seconds * 1e3, floor > 0 ? worst.seconds / floor : 0.0, double(worst.ip_bytes) / double(n),
              worst.cpu,
              sequential ? (sequential->ok ? fmt::format("{:.1f} ms, {:.1f}x the window's, CPU {:.2f} s",
                                                         sequential->seconds * 1e3,
                                                         sequential->seconds / worst.seconds, sequential->cpu)
                                           : std::string("failed"))
                               .c_str()
                         : fmt::format("not run, floor {:.1f} s ({} round trips)", sequential_floor, n).c_str(),
              load_average().c_str());
  std::fflush(stdout);
  close_nodes(rt, {&a, &b});
}

// A fresh pair for a cold start: the dialer holds N notes of 1 KiB, the
// listener none. `run` brings them over; false when it failed or left notes
// behind.
bool cold_pair(rt::Runtime& rt, std::size_t n, const std::function<LinkRun(Node&, Node&)>& run, LinkRun& out) {
  Node a = make_node(rt), b = make_node(rt);
  (void)a.engine->peer_store().put(Peer{b.engine->endpoint_id().to_string(), std::nullopt, true, 1});
  (void)b.engine->peer_store().put(Peer{a.engine->endpoint_id().to_string(), std::nullopt, true, 1});
  share_notes({&a}, n);
  out = run(a, b);
  auto stored = b.engine->note_store().list_note_ids();
  const bool ok = out.ok && stored && stored->size() == n;
  close_nodes(rt, {&a, &b});
  return ok;
}

// A cold start of N notes over a link of a given round trip (a relay in this
// process delays each way by half of it), beside the same cold start on
// loopback straight to the listener's port, in the same iteration on fresh
// stores of the same notes. Per row: the round trip measured alone over the
// relay, the link's cold start and the loopback one (worst of the
// iterations), their ratio against the goal (1.2 at 5 ms, 2 at 50 ms), the
// floor of five round trips, bytes a note with IP and UDP headers and the
// CPU of both engines.
void BM_ColdStartOverLink(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  const auto rtt_ms = state.range(1);
  count_frames(false);
  rt::Runtime rt(4);
  const auto one_way = std::chrono::microseconds(rtt_ms * 500);
  const double link_rtt = relay_round_trip(rt, one_way);
  LinkRun worst, worst_loopback;
  std::vector<double> ratios;
  for (auto _ : state) {
    LinkRun loopback, link;
    const bool ok_loopback = cold_pair(rt, n, [&](Node& a, Node& b) {
      return session_at(rt, a, b, b.engine->endpoint().port(), kNoteWindowStreams);
    }, loopback);
    const bool ok_link = cold_pair(rt, n, [&](Node& a, Node& b) {
      DelayRelay relay(b.engine->endpoint().port(), one_way);
      return session_through(rt, a, b, relay, kNoteWindowStreams);
    }, link);
    if (!ok_loopback || !ok_link) {
      state.SkipWithError("cold session failed or left notes behind");
      return;
    }
    state.SetIterationTime(link.seconds);
    ratios.push_back(link.seconds / loopback.seconds);
    if (link.seconds >= worst.seconds) worst = link;
    if (loopback.seconds >= worst_loopback.seconds) worst_loopback = loopback;
  }
  std::sort(ratios.begin(), ratios.end());
  const double goal = rtt_ms >= 50 ? 2.0 : rtt_ms >= 5 ? 1.2 : 0;
  const double ratio = worst.seconds / worst_loopback.seconds;
  const double floor = 5 * link_rtt;
  std::string each;
  for (const double r : ratios) each += fmt::format("{}{:.2f}", each.empty() ? "" : " ", r);
  state.counters["rtt_ms"] = link_rtt * 1e3;
  state.counters["loopback_s"] = worst_loopback.seconds;
  state.counters["over_loopback"] = ratio;
  state.counters["ip_bytes_per_note"] = double(worst.ip_bytes) / double(n);
  state.counters["cpu_s"] = worst.cpu;
  std::printf("N=%zu rtt=%lld ms cold: round trip %.2f ms alone (%.2f ms on the connection); cold start %.2f s "
              "(worst of %zu), on loopback %.2f s (worst; CPU %.2f s), ratio %.2f (each iteration: %s; goal %s); "
              "floor %.1f ms (5 round trips); %.0f bytes a note with IP and UDP headers; CPU of both engines "
              "%.2f s; load %s\n",
              n, (long long)rtt_ms, link_rtt * 1e3, worst.rtt * 1e3, worst.seconds, ratios.size(),
              worst_loopback.seconds, worst_loopback.cpu, ratio, each.c_str(),
              goal > 0 ? fmt::format("{:.1f}: {}", goal, ratio <= goal ? "met" : "NOT met").c_str() : "none",
              floor * 1e3, double(worst.ip_bytes) / double(n), worst.cpu, load_average().c_str());
  std::fflush(stdout);
}

// Peak memory of a cold start of N notes, over a link of a given round trip
// or, with a round trip below 0, on loopback straight to the listener's port.
// Both engines run in this process, so the figure is the process's peak
// (getrusage), printed with its peak before the session (the notes made
// and written); run each row alone (--benchmark_filter), since the peak is
// the process's whole life.
void BM_ColdStartPeakRss(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  const auto rtt_ms = state.range(1);
  count_frames(false);
  rt::Runtime rt(4);
  double before = 0, seconds = 0;
  for (auto _ : state) {
    LinkRun run;
    const bool ok = cold_pair(rt, n, [&](Node& a, Node& b) {
      before = peak_rss_mib();
      if (rtt_ms < 0) return session_at(rt, a, b, b.engine->endpoint().port(), kNoteWindowStreams);
      DelayRelay relay(b.engine->endpoint().port(), std::chrono::microseconds(rtt_ms * 500));
      return session_through(rt, a, b, relay, kNoteWindowStreams);
    }, run);
    if (!ok) {
      state.SkipWithError("cold session failed or left notes behind");
      return;
    }
    seconds = run.seconds;
    state.SetIterationTime(run.seconds);
  }
  const double peak = peak_rss_mib();
  state.counters["peak_rss_mib"] = peak;
  state.counters["peak_before_session_mib"] = before;
  std::printf("N=%zu %s cold: session %.2f s; peak RSS of the process (both engines in it) %.0f MiB, %.0f MiB "
              "before the session; load %s\n",
              n, rtt_ms < 0 ? "loopback" : fmt::format("rtt={} ms", rtt_ms).c_str(), seconds, peak, before,
              load_average().c_str());
  std::fflush(stdout);
}

// Sessions with nothing to change between two engines sharing N notes, on
// loopback or over a link of a given round trip (a relay in this process,
// its thread taken off): the CPU-seconds of both engines a session (goal
// 0.4 at 10,000 notes at any round trip up to 50 ms) beside the floor of the
// transport's own work, N streams between bare endpoints over the same link
// carrying a note's bytes of such a session, as many in flight. Run under a
// profiler, this is the row that shows what a note costs beyond the wire.
void BM_NoChangeSession(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  const auto rtt_ms = state.range(1);
  count_frames(false);
  rt::Runtime rt(4);
  Node a = make_node(rt), b = make_node(rt);
  (void)a.engine->peer_store().put(Peer{b.engine->endpoint_id().to_string(), std::nullopt, true, 1});
  (void)b.engine->peer_store().put(Peer{a.engine->endpoint_id().to_string(), std::nullopt, true, 1});
  const auto ids = share_notes({&a, &b}, n);
  std::optional<DelayRelay> relay;
  if (rtt_ms > 0) relay.emplace(b.engine->endpoint().port(), std::chrono::microseconds(rtt_ms * 500));
  auto session = [&] {
    return relay ? session_through(rt, a, b, *relay, kNoteWindowStreams)
                 : session_at(rt, a, b, b.engine->endpoint().port(), kNoteWindowStreams);
  };
  if (!session().ok) {  // makes the heads
    state.SkipWithError("first session failed");
    return;
  }
  std::vector<double> cpus, walls;
  for (auto _ : state) {
    auto run = session();
    if (!run.ok) {
      state.SkipWithError("session failed");
      return;
    }
    state.SetIterationTime(run.seconds);
    cpus.push_back(run.cpu);
    walls.push_back(run.seconds);
  }
  // A note's bytes: the tag, the id frame and the vector frame out, the
  // vector and the empty update back, the empty update out.
  auto doc = a.engine->note_store().load_note(ids[0]);
  const std::size_t vv = doc && *doc ? encode_version_vector((*doc)->oplog_vv()).size() : 0;
  const std::size_t empty = empty_updates_blob().size();
  const auto floor = stream_floor(rt, n, kNoteWindowStreams, 1 + 4 + 16 + 4 + vv, 4 + vv + 4 + empty, 4 + empty,
                                  std::chrono::microseconds(rtt_ms * 500));
  std::sort(cpus.begin(), cpus.end());
  std::sort(walls.begin(), walls.end());
  const double cpu = cpus[cpus.size() / 2], worst = cpus.back();
  constexpr double kGoal = 0.4;
  const double goal = kGoal * double(n) / 10000;
  state.counters["cpu_s"] = cpu;
  state.counters["floor_cpu_s"] = floor.cpu;
  state.counters["over_floor"] = floor.cpu > 0 ? cpu / floor.cpu : 0;
  std::printf("N=%zu rtt=%lld ms, nothing to change: CPU of both engines %.3f s a session (median of %zu, worst "
              "%.3f; goal %.2f: %s), %.1f us a note; floor, %zu bare streams with a note's bytes each: CPU %.3f s, "
              "%.1f us a note, %.0f ms; session over the floor %.2f; session %.0f ms (median); load %s\n",
              n, (long long)rtt_ms, cpu, cpus.size(), worst, goal, worst <= goal ? "met" : "NOT met",
              cpu / double(n) * 1e6, n, floor.cpu, floor.cpu / double(n) * 1e6, floor.seconds * 1e3,
              floor.cpu > 0 ? cpu / floor.cpu : 0.0, walls[walls.size() / 2] * 1e3, load_average().c_str());
  std::fflush(stdout);
  close_nodes(rt, {&a, &b});
}

// The first sync after pairing a device that holds N notes of K KiB (of
// letters at random, so that the store holds them at that size) with
// an empty one: both adopt the storage key as pairing does, the holder's
// store (its note heads made, as the program keeps them) sealed anew, then
// the new device, its own pairing done, dials over a link of 5 ms.
// Printed: whether the sync succeeded and how long it took, how long the
// holder took to answer the manifest after receiving it (goal 1 s), and
// how long the holder's sealing took.
struct ManifestTimes {
  std::mutex lock;
  std::chrono::steady_clock::time_point in, out;
};
ManifestTimes g_manifest;

void BM_FirstSyncAfterPairing(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  const auto kib = std::size_t(state.range(1));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vael-bench-bus", 1);
  log::install(*log::Filter::parse("error,vael_core::sync=info"), false, [](std::string_view line) {
    const bool in = line.find("listener: received sync manifest") != std::string_view::npos;
    if (!in && line.find("listener: sent sync manifest") == std::string_view::npos) return;
    std::lock_guard g(g_manifest.lock);
    (in ? g_manifest.in : g_manifest.out) = std::chrono::steady_clock::now();
  });
  rt::Runtime rt(4);
  for (auto _ : state) {
    Node holder = make_node(rt), fresh = make_node(rt);
    (void)holder.engine->peer_store().put(Peer{fresh.engine->endpoint_id().to_string(), std::nullopt, true, 1});
    (void)fresh.engine->peer_store().put(Peer{holder.engine->endpoint_id().to_string(), std::nullopt, true, 1});
    share_notes({&holder}, n, kib * 1024, true);
    (void)build_sync_manifest(holder.engine->sync_context());  // the heads the program keeps
    DelayRelay relay(holder.engine->endpoint().port(), std::chrono::microseconds(2500));
    if (!remember_address(rt, fresh, holder, relay.port())) {
      state.SkipWithError("no handshake through the relay");
      return;
    }
    StorageKey key;
    key.bytes = *crypto::random_array<32>();
    // The holder, whose ticket it was, adopts the key in its pairing
    // handler; the new device's sync follows its own pairing.
    auto t0 = Clock::now();
    (void)holder.engine->adopt_storage_key(key);
    const double seal_s = seconds_of(Clock::now() - t0);
    (void)fresh.engine->adopt_storage_key(key);
    t0 = Clock::now();
    auto results = rt.block_on(sync_all_peers(fresh.engine, kPerPeerLimit));
    const double took = seconds_of(Clock::now() - t0);
    const bool ok = results && results->size() == 1 && (*results)[0].result;
    auto stored = fresh.engine->note_store().list_note_ids();
    double answered = -1;
    {
      std::lock_guard g(g_manifest.lock);
      if (g_manifest.out > g_manifest.in) answered = seconds_of(g_manifest.out - g_manifest.in);
    }
    state.SetIterationTime(took);
    state.counters["ok"] = ok ? 1 : 0;
    state.counters["manifest_answered_s"] = answered;
    std::printf("N=%zu of %zu KiB, first sync after pairing: %s in %.2f s, %zu notes on the new device; the holder "
                "answered the manifest %.2f s after receiving it (goal 1 s: %s); its sealing took %.2f s; load %s\n",
                n, kib, ok ? "succeeded" : ("FAILED (" + (results && results->size() == 1 ? (*results)[0].result.error()
                                                                                        : std::string("no result")) + ")").c_str(),
                took, stored ? stored->size() : 0, answered, answered >= 0 && answered <= 1.0 ? "met" : "NOT met", seal_s,
                load_average().c_str());
    std::fflush(stdout);
    close_nodes(rt, {&holder, &fresh});
  }
  log::install(*log::Filter::parse("error"), false);
}

// 20,000 notes of 50 KiB (1 GB) by hand: the process holds both stores and
// their migration, near 10 GB at its peak.
BENCHMARK(BM_FirstSyncAfterPairing)
    ->Args({5000, 50})
    ->ArgNames({"notes", "kib"})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

BENCHMARK(BM_NoChangeSession)
    ->ArgsProduct({{10000}, {0, 5, 50}})
    ->ArgNames({"notes", "rtt_ms"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK(BM_ColdStartOverLink)
    ->ArgsProduct({{10000}, {0, 5, 50}})
    ->ArgNames({"notes", "rtt_ms"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK(BM_ColdStartPeakRss)
    ->Args({50000, -1})
    ->Args({50000, 50})
    ->ArgNames({"notes", "rtt_ms"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_SessionOverLink)
    ->ArgsProduct({{1000, 10000}, {0, 5, 50}, {0, 1}, {4}})
    ->Args({10000, 0, 0, 0})
    ->Args({10000, 50, 0, 0})
    ->Args({50000, 5, 1, 4})
    ->ArgNames({"notes", "rtt_ms", "changed", "workers"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

BENCHMARK(BM_ColdStart)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(50000)
    ->ArgNames({"notes"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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
