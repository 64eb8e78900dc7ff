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
// No outside program runs these exchanges, so there is no peer to compare.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "bench/sync/nodes.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/manifest.hpp"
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
    if (!s || !co_await write_stream_kind(s->send, StreamKind::Manifest) || !co_await write_frame(s->send, payload) ||
        !co_await read_frame(s->recv))
      co_return std::nullopt;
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

}  // namespace

BENCHMARK_MAIN();
