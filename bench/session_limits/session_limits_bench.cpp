// What one paired peer's session can cost this device, as the listener.
//
// BM_ListenerManifestMemory: a scripted dialer sends a manifest of N notes
// this device does not hold; measured is the peak of heap bytes live from
// before the connect until the listener has computed its sync union. The
// floor is what the session must hold then: the peer's decoded manifest
// (24 bytes a note) and the union (16 bytes an id); the ratio is peak / floor.
// Heap bytes are counted by replacing the global allocator.
//
// BM_PeerTombstones: a scripted dialer's manifest carries N tombstones new to
// this device; timed is the exchange up to the listener's union, with the
// listener's durable commits counted; the floor is one durable commit times
// that count.
//
// BM_HostileTombstones: a scripted paired dialer floods this device with one
// manifest of N tombstones for ids never stored (a tenth dated ten years
// ahead), while an honest paired engine keeps syncing with it. Timed is the
// flood up to the listener's union; printed are the device's store size and
// tombstones before and after, how many it kept and dated now, and the
// honest peer's syncs before, during and after (count, failures, slowest),
// and those of a peer paired only afterwards.
//
// No outside program runs these exchanges, so there is no peer to compare.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "bench/sync/nodes.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/manifest.hpp"
#include "core/sync/run.hpp"
#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"

namespace {
std::atomic<std::int64_t> g_live{0}, g_peak{0};

void note_alloc(void* p) {
  const auto now = g_live.fetch_add(std::int64_t(malloc_usable_size(p)), std::memory_order_relaxed) +
                   std::int64_t(malloc_usable_size(p));
  auto peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

// GCC 12 pairs the replaced operator new with free, though this operator new is malloc (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(std::int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using namespace vael;
using namespace vael::core;
using namespace vael::bench;
using Clock = std::chrono::steady_clock;

// Waits for the listener's "computed sync union" event.
class UnionSeen {
 public:
  UnionSeen() {
    log::install(*log::Filter::parse("error,vael_core::sync=info"), false, [this](std::string_view line) {
      if (line.find("listener: computed sync union") == std::string_view::npos) return;
      std::lock_guard g(lock_);
      seen_ = true;
      cv_.notify_all();
    });
  }
  ~UnionSeen() { log::install(*log::Filter::parse("error"), false); }
  bool wait() {
    std::unique_lock g(lock_);
    return cv_.wait_for(g, std::chrono::minutes(5), [&] { return seen_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool seen_ = false;
};

struct Dialer {
  net::Endpoint ep;
  net::EndpointAddr to;
};

Dialer scripted_dialer(rt::Runtime& rt, const Node& listener) {
  net::EndpointOptions options;
  options.interfaces = {"lo"};
  options.local_lookup = false;
  auto ep = net::Endpoint::bind(rt.executor(), *crypto::random_array<32>(), {kSyncAlpn}, options);
  if (!ep) std::abort();
  (void)listener.engine->peer_store().put(Peer{ep->id().to_string(), std::nullopt, true, 1});
  net::EndpointAddr to{listener.engine->endpoint_id(), {}};
  to.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), listener.engine->endpoint().port()));
  return {*ep, to};
}

// Sends `payload` as the dialer's manifest and waits until the listener has
// computed its union; then closes. False when the exchange failed.
bool offer_manifest(rt::Runtime& rt, Dialer& d, const std::vector<std::uint8_t>& payload) {
  UnionSeen seen;
  auto sent = rt.block_on([&]() -> asio::awaitable<std::optional<net::Connection>> {
    auto c = co_await d.ep.connect(d.to, kSyncAlpn);
    if (!c) co_return std::nullopt;
    auto s = co_await c->open_bi();
    if (!s) co_return std::nullopt;
    if (!co_await write_stream_kind(s->send, StreamKind::Manifest)) co_return std::nullopt;
    if (!co_await write_frame(s->send, payload)) co_return std::nullopt;
    if (!co_await read_frame(s->recv)) co_return std::nullopt;
    co_return *c;
  });
  if (!sent || !*sent) return false;
  const bool ok = seen.wait();
  (*sent)->close(0, "done");
  return ok;
}

std::vector<std::uint8_t> manifest_of(std::size_t notes, std::size_t tombstones) {
  SyncManifest m;
  m.notes.reserve(notes);
  for (std::size_t i = 0; i < notes; ++i) m.notes.push_back({*NoteId::generate(), 1});
  const auto now = unix_now();
  for (std::size_t i = 0; i < tombstones; ++i) m.tombstones.push_back({*NoteId::generate(), now, 1});
  return encode_sync_manifest(m);
}

void close_node(rt::Runtime& rt, Node& node) {
  auto ep = node.engine->endpoint();
  (void)rt.block_on(ep.close());
  std::error_code ec;
  std::filesystem::remove_all(node.dir, ec);
}

void BM_ListenerManifestMemory(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  log::install(*log::Filter::parse("error"), false);
  rt::Runtime rt(4);
  Node a = make_node(rt);
  auto dialer = scripted_dialer(rt, a);
  std::int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto payload = manifest_of(n, 0);
    state.ResumeTiming();
    const auto base = g_live.load();
    g_peak.store(base);
    if (!offer_manifest(rt, dialer, payload)) {
      state.SkipWithError("exchange failed");
      return;
    }
    peak = std::max(peak, g_peak.load() - base);
  }
  const double floor = double(n) * (24 + 16);
  state.counters["peak_MiB"] = double(peak) / (1 << 20);
  state.counters["floor_MiB"] = floor / (1 << 20);
  state.counters["ratio"] = double(peak) / floor;
  std::printf("N=%zu notes: peak %.1f MiB, floor (manifest + union) %.1f MiB, ratio %.2f\n", n,
              double(peak) / (1 << 20), floor / (1 << 20), double(peak) / floor);
  close_node(rt, a);
}

void BM_PeerTombstones(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  log::install(*log::Filter::parse("error"), false);
  rt::Runtime rt(4);
  std::uint64_t commits = 0;
  double commit_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Node a = make_node(rt);
    auto dialer = scripted_dialer(rt, a);
    auto payload = manifest_of(0, n);
    a.commits->store(0);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    if (!offer_manifest(rt, dialer, payload)) {
      state.SkipWithError("exchange failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    state.PauseTiming();
    commits = a.commits->load();
    constexpr int kCommits = 20;
    const auto c0 = Clock::now();
    for (int i = 0; i < kCommits; ++i) (void)a.engine->note_store().set_meta("bench", Bytes{std::uint8_t(i)});
    commit_s = std::chrono::duration<double>(Clock::now() - c0).count() / kCommits;
    close_node(rt, a);
    state.ResumeTiming();
  }
  state.counters["commits_listener"] = double(commits);
  state.counters["floor_commits_ms"] = commit_s * 1e3 * double(commits);
  std::printf("N=%zu tombstones: listener commits %llu, floor %.1f ms\n", n, (unsigned long long)commits,
              commit_s * 1e3 * double(commits));
}

// Waits for a listener's union that applied tombstones (the flood's, not
// the honest peer's sessions).
class FloodApplied {
 public:
  FloodApplied() {
    log::install(*log::Filter::parse("error,vael_core::sync=info"), false, [this](std::string_view line) {
      if (line.find("listener: computed sync union") == std::string_view::npos ||
          line.find("tombstones_applied=0") != std::string_view::npos)
        return;
      std::lock_guard g(lock_);
      seen_ = true;
      cv_.notify_all();
    });
  }
  ~FloodApplied() { log::install(*log::Filter::parse("error"), false); }
  bool wait() {
    std::unique_lock g(lock_);
    return cv_.wait_for(g, std::chrono::minutes(10), [&] { return seen_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool seen_ = false;
};

struct Syncs {
  int runs = 0, failed = 0;
  double slowest_s = 0;
};

Syncs sync_runs(rt::Runtime& rt, const Node& n, int times) {
  Syncs s;
  for (int i = 0; i < times; ++i) {
    const auto t0 = Clock::now();
    auto r = rt.block_on(sync_all_peers(n.engine, kPerPeerLimit));
    s.slowest_s = std::max(s.slowest_s, std::chrono::duration<double>(Clock::now() - t0).count());
    ++s.runs;
    if (!r || r->empty() || !std::all_of(r->begin(), r->end(), [](const PeerSyncResult& p) { return p.result.has_value(); }))
      ++s.failed;
  }
  return s;
}

double store_mib(const Node& n) { return double(std::filesystem::file_size(n.dir / "notes.nesk")) / (1 << 20); }

void BM_HostileTombstones(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  log::install(*log::Filter::parse("error"), false);
  rt::Runtime rt(4);
  for (auto _ : state) {
    state.PauseTiming();
    Node a = make_node(rt), c = make_node(rt);
    for (auto [x, y] : {std::pair{&a, &c}, std::pair{&c, &a}})
      (void)x->engine->peer_store().put(Peer{y->engine->endpoint_id().to_string(), std::nullopt, true, 1});
    share_notes({&a, &c}, 200);
    const auto before = sync_runs(rt, c, 3);
    auto dialer = scripted_dialer(rt, a);
    SyncManifest flood;
    const auto now = unix_now();
    for (std::size_t i = 0; i < n; ++i)
      flood.tombstones.push_back({*NoteId::generate(), i % 10 == 0 ? now + 10ull * 365 * 24 * 3600 : now - i, 1});
    const auto payload = encode_sync_manifest(flood);
    flood = {};
    const double a_before = store_mib(a);
    std::atomic<bool> flooding{true};
    Syncs during;
    std::thread honest([&] {
      while (flooding.load()) {
        auto s = sync_runs(rt, c, 1);
        during.runs += s.runs;
        during.failed += s.failed;
        during.slowest_s = std::max(during.slowest_s, s.slowest_s);
      }
    });
    state.ResumeTiming();
    const auto t0 = Clock::now();
    bool ok = false;
    {
      FloodApplied applied;
      auto sent = rt.block_on([&]() -> asio::awaitable<std::optional<net::Connection>> {
        auto conn = co_await dialer.ep.connect(dialer.to, kSyncAlpn);
        if (!conn) co_return std::nullopt;
        auto s = co_await conn->open_bi();
        if (!s) co_return std::nullopt;
        if (!co_await write_stream_kind(s->send, StreamKind::Manifest)) co_return std::nullopt;
        if (!co_await write_frame(s->send, payload)) co_return std::nullopt;
        if (!co_await read_frame(s->recv)) co_return std::nullopt;
        co_return *conn;
      });
      ok = sent && *sent && applied.wait();
      if (sent && *sent) (*sent)->close(0, "done");
    }
    const double flood_s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(flood_s);
    state.PauseTiming();
    flooding.store(false);
    honest.join();
    (void)a.engine->peer_store().put(Peer{dialer.ep.id().to_string(), std::nullopt, false, 1});
    const auto after_a = sync_runs(rt, a, 2), after_c = sync_runs(rt, c, 2);
    // A peer paired afterwards gets every tombstone the device kept at once.
    Node d = make_node(rt);
    for (auto [x, y] : {std::pair{&a, &d}, std::pair{&d, &a}})
      (void)x->engine->peer_store().put(Peer{y->engine->endpoint_id().to_string(), std::nullopt, true, 1});
    const auto fresh = sync_runs(rt, d, 2);
    if (!ok) state.SkipWithError("flood failed");
    const auto kept = a.engine->note_store().list_tombstones();
    const auto spread = c.engine->note_store().list_tombstones();
    const auto later = unix_now();
    const auto future = kept ? std::count_if(kept->begin(), kept->end(), [&](const Tombstone& t) { return t.ts > later; }) : -1;
    std::printf(
        "N=%zu flood: %.1f s to the union; device store %.1f -> %.1f MiB, tombstones kept %zu (limit %llu), dated "
        "ahead %ld; honest peer store %.1f MiB, tombstones %zu\n",
        n, flood_s, a_before, store_mib(a), kept ? kept->size() : 0, (unsigned long long)kMaxTombstones, long(future),
        store_mib(c), spread ? spread->size() : 0);
    std::printf(
        "  honest syncs: before %d (%d failed, slowest %.2f s); during %d (%d failed, slowest %.2f s); after, both ways "
        "%d (%d failed, slowest %.2f s)\n",
        before.runs, before.failed, before.slowest_s, during.runs, during.failed, during.slowest_s,
        after_a.runs + after_c.runs, after_a.failed + after_c.failed, std::max(after_a.slowest_s, after_c.slowest_s));
    std::printf("  a peer paired afterwards: %d syncs (%d failed, slowest %.2f s)\n", fresh.runs, fresh.failed,
                fresh.slowest_s);
    state.counters["flood_s"] = flood_s;
    state.counters["store_MiB"] = store_mib(a);
    state.counters["kept"] = double(kept ? kept->size() : 0);
    state.counters["honest_failed"] = double(during.failed + after_a.failed + after_c.failed);
    state.counters["honest_slowest_s"] = during.slowest_s;
    close_node(rt, a);
    close_node(rt, c);
    close_node(rt, d);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_ListenerManifestMemory)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->ArgNames({"notes"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_PeerTombstones)
    ->Arg(20'000)
    ->ArgNames({"tombstones"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_HostileTombstones)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->ArgNames({"tombstones"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
