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
// BM_LiveEditOverLink runs the same through a relay in this process that
// delays each way by half a round trip: the endpoints do not look each other
// up on the local network, so every dial, the live channel's included, goes
// to the address each dialled first, the relay's. Its floor is the round
// trips the pull must wait (the notice's way, the manifests, the note
// streams), measured over the relay alone.
// BM_RecoveryAfterCut edits both sides while the relay drops everything for
// 30 s and times, from the link's return, until both stores hold the same.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/sync/delay_relay.hpp"
#include "bench/sync/nodes.hpp"
#include "core/crypto/storage_key.hpp"
#include "core/sync/run.hpp"
#include "platform/crypto/random.hpp"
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
  std::uint64_t channels_up = 0;
  std::chrono::steady_clock::time_point noticed, began, ended, channel_up;
  // The latest hosted session's manifest: received, then answered.
  std::chrono::steady_clock::time_point manifest_in, manifest_out;
};
Pulled g_pulled;

void watch_pulls(bool count_frames = false) {
  // The session lines come once a session, not per note.
  const char* filter = count_frames ? "error,vael_core::sync::live=info,vael_core::protocol=debug"
                                    : "error,vael_core::sync::live=info,vael_core::sync=info";
  log::install(*log::Filter::parse(filter), false, [](std::string_view line) {
    if (line.find("live channel up") != std::string_view::npos) {
      std::lock_guard g(g_pulled.lock);
      g_pulled.channel_up = std::chrono::steady_clock::now();
      ++g_pulled.channels_up;
      return;
    }
    if (line.find("notes_changed received") != std::string_view::npos) {
      std::lock_guard g(g_pulled.lock);
      g_pulled.noticed = std::chrono::steady_clock::now();
      return;
    }
    if (line.find("listener: received sync manifest") != std::string_view::npos) {
      std::lock_guard g(g_pulled.lock);
      g_pulled.manifest_in = std::chrono::steady_clock::now();
      return;
    }
    if (line.find("listener: sent sync manifest") != std::string_view::npos) {
      std::lock_guard g(g_pulled.lock);
      g_pulled.manifest_out = std::chrono::steady_clock::now();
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

// Two live engines sharing N notes, their channel up and the first session
// (which makes the note heads) done. With `one_way`, each dials the other
// only through a relay in front of it that holds each datagram that long.
struct LivePair {
  Node a, b;
  std::unique_ptr<DelayRelay> to_a, to_b;
  std::vector<NoteId> ids;
  double first_s = 0;
  double relay_cpu() const { return to_a ? to_a->cpu_seconds() + to_b->cpu_seconds() : 0; }
  void cut(bool on) {
    if (to_a) to_a->cut(on), to_b->cut(on);
  }
};

bool live_between(const SyncEngine& e, const SyncEngine& peer) {
  for (auto& [id, st] : e.peer_states())
    if (id == peer.endpoint_id().to_string()) return st.state == "live";
  return false;
}

// Empty with the error written to `state` when a step failed.
std::unique_ptr<LivePair> start_pair(benchmark::State& state, rt::Runtime& rt, std::size_t n,
                                     std::optional<DelayRelay::Clock::duration> one_way) {
  auto p = std::make_unique<LivePair>();
  p->a = make_node(rt, true, !one_way);
  p->b = make_node(rt, true, !one_way);
  auto& a = p->a;
  auto& b = p->b;
  const auto sessions0 = pulled();
  const auto pair_with = [](Node& on, const Node& peer) {
    (void)on.engine->peer_store().put(Peer{peer.engine->endpoint_id().to_string(), std::nullopt, true, 1});
  };
  if (!one_way) {
    pair_with(a, b);
    pair_with(b, a);
  } else {
    p->to_a = std::make_unique<DelayRelay>(a.engine->endpoint().port(), *one_way);
    p->to_b = std::make_unique<DelayRelay>(b.engine->endpoint().port(), *one_way);
    // The smaller id dials the live channel: it learns the relay's address
    // before it knows the peer, so its dial loop's first dial goes there. A
    // peer takes a handshake only once it knows the dialler.
    const bool a_dials = a.engine->endpoint_id().to_string() < b.engine->endpoint_id().to_string();
    Node& dialer = a_dials ? a : b;
    Node& other = a_dials ? b : a;
    auto& to_other = a_dials ? p->to_b : p->to_a;
    auto& to_dialer = a_dials ? p->to_a : p->to_b;
    pair_with(other, dialer);
    const bool reached = remember_address(rt, dialer, other, to_other->port());
    pair_with(dialer, other);
    if (!reached || !remember_address(rt, other, dialer, to_dialer->port())) {
      state.SkipWithError("no handshake through the relay");
      return nullptr;
    }
  }
  p->ids = share_notes({&a, &b}, n);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!(live_between(*a.engine, *b.engine) && live_between(*b.engine, *a.engine)) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!live_between(*a.engine, *b.engine)) {
    state.SkipWithError("no live channel");
    return nullptr;
  }
  // The side that dialled the channel runs a catch-up session on it first.
  if (!wait_pulled(sessions0 + 1, std::chrono::seconds(120))) {
    state.SkipWithError("no catch-up session");
    return nullptr;
  }
  // The stores were written without note heads: the first session makes them.
  const auto t_first = Clock::now();
  if (auto first = rt.block_on(sync_all_peers(a.engine, kPerPeerLimit));
      !first || first->size() != 1 || !(*first)[0].result) {
    state.SkipWithError("first session failed");
    return nullptr;
  }
  p->first_s = seconds_of(Clock::now() - t_first);
  return p;
}

void stop_pair(rt::Runtime& rt, LivePair& p) {
  log::install(*log::Filter::parse("error"), false);
  for (auto* node : {&p.a, &p.b}) {
    auto ep = node->engine->endpoint();
    (void)rt.block_on(ep.close());
  }
  p.to_a.reset();
  p.to_b.reset();
  for (auto* node : {&p.a, &p.b}) {
    std::error_code ec;
    std::filesystem::remove_all(node->dir, ec);
  }
}

// One edit's way, timed as described at the top; `rtt_ms` below 0 runs on
// loopback with the local-network lookup, else through the relays.
void live_edit(benchmark::State& state, std::size_t n, long long rtt_ms) {
  watch_pulls();
  rt::Runtime rt(4);
  std::optional<DelayRelay::Clock::duration> one_way;
  if (rtt_ms >= 0) one_way = std::chrono::microseconds(rtt_ms * 500);
  const double link_rtt = one_way ? relay_round_trip(rt, *one_way) : 0;
  auto pair = start_pair(state, rt, n, one_way);
  if (!pair) return;
  auto& a = pair->a;
  const auto& ids = pair->ids;

  int round = 0;
  double live_total = 0, dedicated_total = 0, notice_total = 0, start_total = 0, worst = 0, worst_cpu = 0;
  std::uint64_t edit_sessions = 0, ip_bytes = 0;
  for (auto _ : state) {
    // Over the link, a note in the middle of the id order, as the sync bench edits.
    const auto& id = ids[(one_way ? ids.size() / 2 : 0) + std::size_t(round) % (ids.size() / 2)];
    edit_one(*a.engine, id, round++);
    const auto before = pulled();
    const auto dialled_before = dialled();
    const auto sent0 = net::sent_totals();
    const double cpu0 = cpu_seconds(), relay0 = pair->relay_cpu();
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
    const double cpu = cpu_seconds() - cpu0 - (pair->relay_cpu() - relay0);
    const auto sent1 = net::sent_totals();
    edit_sessions += dialled() - dialled_before;
    {
      std::lock_guard g(g_pulled.lock);
      const double t = seconds_of(g_pulled.ended - t0);
      state.SetIterationTime(t);
      live_total += t;
      if (t >= worst) {
        worst = t;
        worst_cpu = cpu;
        ip_bytes = sent1.bytes - sent0.bytes + 28 * (sent1.datagrams - sent0.datagrams);
      }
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
  const double first_s = pair->first_s;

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

  state.counters["live_ms"] = live_ms;
  state.counters["dedicated_ms"] = dedicated_ms;
  state.counters["live_over_dedicated"] = live_ms / dedicated_ms;
  state.counters["first_session_ms"] = first_s * 1e3;
  state.counters["notice_ms"] = notice_ms;
  state.counters["session_began_ms"] = start_ms;
  state.counters["sessions_per_edit"] = sessions_per_edit;
  state.counters["cpu_s"] = worst_cpu;
  state.counters["ip_bytes_per_note"] = n > 0 ? double(ip_bytes) / double(n) : 0;
  if (!one_way) {
    const double floor_ms = round_trip_floor(rt, n, per_way, per_way) * 1e3;
    // The goals: 0.3 s at 1,000 notes, 1.3 times the round trips at 10,000.
    const double goal_ms = n <= 1000 ? 300 : 1.3 * floor_ms;
    state.counters["floor_rtt_ms"] = floor_ms;
    state.counters["live_over_floor"] = floor_ms > 0 ? live_ms / floor_ms : 0;
    std::printf("N=%zu: live channel %.1f ms (goal %.0f ms: %s), floor %zu round trips of %zu+%zu bytes %.1f ms, "
                "ratio %.2f; dedicated-connection session %.1f ms, live over dedicated %.2f; "
                "first session (heads made) %.1f ms\n",
                n, live_ms, goal_ms, live_ms <= goal_ms ? "met" : "NOT met", n, per_way, per_way, floor_ms,
                floor_ms > 0 ? live_ms / floor_ms : 0, dedicated_ms, live_ms / dedicated_ms, first_s * 1e3);
  } else {
    // The pull waits for the notice's way, the manifests and the note streams.
    const double floor_ms = 2.5 * link_rtt * 1e3;
    const double goal_ms = rtt_ms <= 0 ? 1000 : rtt_ms <= 5 ? 1500 : 3000;
    state.counters["rtt_ms"] = link_rtt * 1e3;
    state.counters["floor_ms"] = floor_ms;
    state.counters["live_over_floor"] = floor_ms > 0 ? live_ms / floor_ms : 0;
    std::printf("N=%zu rtt=%lld ms: round trip %.2f ms alone; live channel %.1f ms mean, %.1f ms worst of %zu "
                "(goal %.0f ms: %s); floor %.1f ms (2.5 round trips), mean over it %.1f; dedicated-connection "
                "session through the relay %.1f ms, live over dedicated %.2f; %.0f bytes a note with IP and UDP "
                "headers, CPU of both engines %.2f s (worst edit); first session (heads made) %.1f ms\n",
                n, rtt_ms, link_rtt * 1e3, live_ms, worst * 1e3, std::size_t(iters), goal_ms,
                worst * 1e3 <= goal_ms ? "met" : "NOT met", floor_ms, floor_ms > 0 ? live_ms / floor_ms : 0,
                dedicated_ms, live_ms / dedicated_ms, n > 0 ? double(ip_bytes) / double(n) : 0.0, worst_cpu,
                first_s * 1e3);
  }
  // What the live path adds to the session: the notice's way and the pull's start.
  std::printf("N=%zu: the notice reached the peer %.2f ms after the edit, its session sent its manifest at %.2f ms; "
              "the session itself %.1f ms\n",
              n, notice_ms, start_ms, live_ms - start_ms);
  std::printf("N=%zu: sessions between the pair per edit (the pull and the triggered sync together) %.2f "
              "(goal 1: %s); load %s\n",
              n, sessions_per_edit, sessions_per_edit <= 1.0 ? "met" : "NOT met", load_average().c_str());
  std::fflush(stdout);
  stop_pair(rt, *pair);
}

void BM_LiveEdit(benchmark::State& state) { live_edit(state, std::size_t(state.range(0)), -1); }

void BM_LiveEditOverLink(benchmark::State& state) {
  live_edit(state, std::size_t(state.range(0)), state.range(1));
}

// Whether every note of `ids` holds the same history in both stores.
bool same_notes(const SyncEngine& x, const SyncEngine& y, const std::vector<NoteId>& ids) {
  for (const auto& id : ids) {
    auto dx = x.note_store().load_note(id);
    auto dy = y.note_store().load_note(id);
    if (!dx || !dy || !*dx || !*dy) return false;
    if ((*dx)->oplog_vv() != (*dy)->oplog_vv()) return false;
  }
  return true;
}

// Edits on both sides of a cut link at round trip `rtt_ms`, N shared notes:
// the relays drop every datagram for 30 s while each side edits three notes
// of its own and one note both edit, each edit announced as the program does;
// then the link returns. With `spread` 1 the edits come a second apart and
// each triggers a sync (they queue behind each other and fail across the
// cut); with 0 they all come in the cut's first second and each side runs
// one triggered sync, as the program's periodic task does once it has
// drained the edit triggers. Timed from the return until both stores hold
// the same history of every edited note; beside it, when the live channel
// came back, how many sessions ran, and the CPU and bytes from the return
// on. Every note is compared once more at the end.
void BM_RecoveryAfterCut(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  const auto rtt_ms = state.range(1);
  const bool spread = state.range(2) != 0;
  constexpr auto kCut = std::chrono::seconds(30);
  watch_pulls();
  rt::Runtime rt(4);
  const auto one_way = std::chrono::microseconds(rtt_ms * 500);
  const double link_rtt = relay_round_trip(rt, one_way);
  auto pair = start_pair(state, rt, n, one_way);
  if (!pair) return;
  auto& a = pair->a;
  auto& b = pair->b;
  const auto& ids = pair->ids;
  int round = 0;
  for (auto _ : state) {
    std::vector<NoteId> edited;
    std::vector<rt::JoinHandle<std::vector<PeerSyncResult>>> triggered;
    pair->cut(true);
    const auto cut_at = Clock::now();
    const auto sync = [&](Node& on) {
      triggered.push_back(rt.spawn(sync_all_peers(on.engine, kPerPeerLimit, SyncNeeds::OurChanges)));
    };
    const auto edit = [&](Node& on, const NoteId& id) {
      edit_one(*on.engine, id, round++);
      on.engine->live().notify_local_change({id});
      if (spread) sync(on);
      edited.push_back(id);
    };
    const auto pause = std::chrono::milliseconds(spread ? 1000 : 100);
    for (int i = 0; i < 3; ++i) {
      edit(a, ids[std::size_t(100 + i)]);
      std::this_thread::sleep_for(pause);
      edit(b, ids[std::size_t(n / 2 + std::size_t(i))]);
      std::this_thread::sleep_for(pause);
    }
    edit(a, ids[n - 10]);
    edit(b, ids[n - 10]);
    if (!spread) {
      sync(a);
      sync(b);
    }
    std::this_thread::sleep_until(cut_at + kCut);
    const auto ups0 = [&] {
      std::lock_guard g(g_pulled.lock);
      return g_pulled.channels_up;
    }();
    const auto sessions0 = pulled(), dialled0 = dialled();
    const auto sent0 = net::sent_totals();
    const double cpu0 = cpu_seconds(), relay0 = pair->relay_cpu();
    pair->cut(false);
    const auto back_at = Clock::now();
    std::optional<double> matched;
    while (Clock::now() - back_at < std::chrono::seconds(120)) {
      if (same_notes(*a.engine, *b.engine, edited)) {
        matched = seconds_of(Clock::now() - back_at);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double cpu = cpu_seconds() - cpu0 - (pair->relay_cpu() - relay0);
    const auto sent1 = net::sent_totals();
    if (!matched) {
      state.SkipWithError("the stores did not match within 120 s of the link's return");
      return;
    }
    state.SetIterationTime(*matched);
    std::size_t failed = 0;
    for (auto& t : triggered) {
      auto r = t.wait_blocking();
      if (!r || r->size() != 1 || !(*r)[0].result) ++failed;
    }
    // When the live channel came back, waiting for it past the match if need be.
    const auto channel_until = Clock::now() + std::chrono::seconds(60);
    while (!(live_between(*a.engine, *b.engine) && live_between(*b.engine, *a.engine)) &&
           Clock::now() < channel_until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double up_after = -1;
    std::uint64_t ups = 0;
    {
      std::lock_guard g(g_pulled.lock);
      ups = g_pulled.channels_up - ups0;
      if (ups > 0) up_after = seconds_of(g_pulled.channel_up - back_at);
    }
    const bool all_same = same_notes(*a.engine, *b.engine, ids);
    const double goal = 2.0;
    state.counters["rtt_ms"] = link_rtt * 1e3;
    state.counters["recovery_s"] = *matched;
    state.counters["over_goal"] = *matched / goal;
    state.counters["cpu_s"] = cpu;
    std::printf("N=%zu rtt=%lld ms, %lld s cut, %zu edits %s (%zu syncs they triggered, %zu failed): round trip "
                "%.2f ms alone; both stores match %.2f s after the link's return (goal %.0f s: %s, ratio %.2f); "
                "live channels up since the return %llu (the last %.2f s after it, waited for up to 60 s past the match); pulls over the channel %llu, "
                "sessions dialled %llu; CPU of both engines %.2f s and %.0f bytes a note with IP and UDP headers "
                "until they matched; every note the same at the end: %s; load %s\n",
                n, (long long)rtt_ms, (long long)kCut.count(), edited.size(),
                spread ? "a second apart" : "in its first second", triggered.size(), failed,
                link_rtt * 1e3, *matched, goal, *matched <= goal ? "met" : "NOT met", *matched / goal,
                (unsigned long long)ups, up_after, (unsigned long long)(pulled() - sessions0),
                (unsigned long long)(dialled() - dialled0), cpu,
                double(sent1.bytes - sent0.bytes + 28 * (sent1.datagrams - sent0.datagrams)) / double(n),
                all_same ? "yes" : "NO", load_average().c_str());
    std::fflush(stdout);
  }
  stop_pair(rt, *pair);
}

// The first edit once pairing has sealed both stores (a storage key adopted
// and every value encrypted anew), N shared notes whose heads the first
// session made, over a link of a given round trip: from the edit's notice to
// the end of the peer's pull, beside a later edit and the goal (3 s at
// 50,000 notes and 5 ms); with how long the sealing took on each side and
// how long the holder of the note took between receiving the pull's
// manifest and answering it.
void BM_FirstEditAfterSealing(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  const auto rtt_ms = state.range(1);
  // Keys go to the key file in the bench's folders, never to the desktop's keyring.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vael-bench-bus", 1);
  watch_pulls();
  rt::Runtime rt(4);
  auto pair = start_pair(state, rt, n, std::chrono::microseconds(rtt_ms * 500));
  if (!pair) return;
  auto& a = pair->a;
  auto& b = pair->b;
  StorageKey key;
  key.bytes = *crypto::random_array<32>();
  int round = 0;
  for (auto _ : state) {
    double seal_s[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const auto t0 = Clock::now();
      if (!(i == 0 ? a : b).engine->adopt_storage_key(key)) {
        state.SkipWithError("sealing failed");
        return;
      }
      seal_s[i] = seconds_of(Clock::now() - t0);
    }
    auto edit = [&](const NoteId& id) -> std::optional<std::pair<double, double>> {
      edit_one(*b.engine, id, round++);
      const auto before = pulled();
      const auto t0 = Clock::now();
      b.engine->live().notify_local_change({id});
      if (!wait_pulled(before + 1, std::chrono::seconds(60))) return std::nullopt;
      std::lock_guard g(g_pulled.lock);
      return std::pair{seconds_of(g_pulled.ended - t0), seconds_of(g_pulled.manifest_out - g_pulled.manifest_in)};
    };
    const auto first = edit(pair->ids[n / 2]);
    const auto later = edit(pair->ids[n / 3]);
    if (!first || !later) {
      state.SkipWithError("the peer did not pull the edit");
      return;
    }
    state.SetIterationTime(first->first);
    constexpr double kGoal = 3.0;
    state.counters["first_edit_s"] = first->first;
    state.counters["later_edit_s"] = later->first;
    state.counters["manifest_answered_s"] = first->second;
    std::printf("N=%lld rtt=%lld ms: sealing took %.2f s and %.2f s; the first edit after it reached the peer in "
                "%.2f s (goal %.0f s at 50,000 notes and 5 ms: %s), the holder answered its manifest %.2f s after "
                "receiving it; a later edit %.2f s (manifest %.2f s); load %s\n",
                (long long)n, (long long)rtt_ms, seal_s[0], seal_s[1], first->first, kGoal,
                first->first <= kGoal ? "met" : "NOT met", first->second, later->first, later->second,
                load_average().c_str());
    std::fflush(stdout);
  }
  stop_pair(rt, *pair);
}

BENCHMARK(BM_FirstEditAfterSealing)
    ->Args({50000, 5})
    ->Args({10000, 5})
    ->ArgNames({"notes", "rtt_ms"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_LiveEdit)
    ->Arg(1000)
    ->Arg(10000)
    ->ArgNames({"notes"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK(BM_LiveEditOverLink)
    ->ArgsProduct({{10000}, {0, 5, 50}})
    ->ArgNames({"notes", "rtt_ms"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK(BM_RecoveryAfterCut)
    ->Args({10000, 5, 1})
    ->Args({10000, 5, 0})
    ->ArgNames({"notes", "rtt_ms", "spread"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
