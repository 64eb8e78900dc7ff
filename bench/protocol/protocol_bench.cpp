// The wire protocol's byte layers, each beside a peer in the same run:
// - manifest encode and decode at 1,000,000 notes and 1,000,000 tombstones,
//   beside a plain copy of the same payload;
// - the per-note exchange's frame pattern (tag, note id, vector each way,
//   updates each way, both finishes) with header-sized (22-byte) and 1 MiB
//   update payloads over loopback QUIC, beside a request/response of the same
//   bytes on one stream of the same connection.
// The ratios are printed at the end. The update payloads are synthetic until
// the exchange runs on real documents.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "core/src/protocol/frame.hpp"
#include "core/src/protocol/manifest.hpp"
#include "platform/net/endpoint.hpp"

namespace {

using namespace vael;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kItems = 1'000'000;
constexpr std::uint8_t kRawKind = 0xFE;

core::SyncManifest big_manifest() {
  core::SyncManifest m;
  m.notes.resize(kItems);
  m.tombstones.resize(kItems);
  for (std::size_t i = 0; i < kItems; ++i) {
    std::memcpy(m.notes[i].id.bytes.data(), &i, sizeof i);
    m.notes[i].generation = i;
    std::memcpy(m.tombstones[i].note_id.bytes.data() + 8, &i, sizeof i);
    m.tombstones[i].ts = 1'700'000'000 + i;
    m.tombstones[i].gen = i + 1;
  }
  return m;
}

const core::SyncManifest& manifest() {
  static const auto m = big_manifest();
  return m;
}
const Bytes& manifest_bytes() {
  static const auto b = core::encode_sync_manifest(manifest());
  return b;
}

void BM_Manifest_Encode(benchmark::State& state) {
  benchmark::DoNotOptimize(manifest_bytes().data());  // built outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(core::encode_sync_manifest(manifest()));
  state.SetBytesProcessed(std::int64_t(state.iterations() * manifest_bytes().size()));
}
BENCHMARK(BM_Manifest_Encode)->Unit(benchmark::kMillisecond);

void BM_Manifest_Decode(benchmark::State& state) {
  benchmark::DoNotOptimize(manifest_bytes().data());  // built outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(core::decode_sync_manifest(manifest_bytes()));
  state.SetBytesProcessed(std::int64_t(state.iterations() * manifest_bytes().size()));
}
BENCHMARK(BM_Manifest_Decode)->Unit(benchmark::kMillisecond);

void BM_Manifest_CopyPeer(benchmark::State& state) {
  benchmark::DoNotOptimize(manifest_bytes().data());  // built outside the timing
  for (auto _ : state) {
    Bytes copy(manifest_bytes());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * manifest_bytes().size()));
}
BENCHMARK(BM_Manifest_CopyPeer)->Unit(benchmark::kMillisecond);

// One connection between two loopback endpoints; the server answers both
// stream shapes until the process ends.
struct Link {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  net::Endpoint client, server;
  net::Connection conn;

  Link() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    net::EndpointOptions o;
    o.interfaces = {"lo"};
    o.local_lookup = false;
    net::SecretSeed a{}, b{};
    a.fill(41);
    b.fill(42);
    client = *net::Endpoint::bind(io.get_executor(), a, {}, o);
    server = *net::Endpoint::bind(io.get_executor(), b, {"vael/1"}, o);
    asio::co_spawn(io, serve(server), asio::detached);
    net::EndpointAddr to;
    to.id = server.id();
    to.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), server.port()));
    conn = run(client.connect(to, "vael/1")).value();
  }
  ~Link() {
    conn = {};
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }

  static std::uint32_t size_in(const Bytes& b) {
    std::uint32_t n;
    std::memcpy(&n, b.data(), 4);
    return n;
  }

  // Framed: the note-id frame's first 4 bytes say how large the server's updates are.
  static asio::awaitable<void> answer_framed(net::BiStream s) {
    auto id = co_await core::read_frame(s.recv);
    auto vv = co_await core::read_frame(s.recv);
    if (!id || !vv || id->size() < 4) co_return;
    const Bytes own_vv(vv->size(), 2), updates(size_in(*id), 3);
    if (!(co_await core::write_frame(s.send, own_vv)) || !(co_await core::write_frame(s.send, updates))) co_return;
    (void)s.send.finish();
    // Read on to the end: dropping the half before the peer's finish would stop it.
    if (co_await core::read_frame(s.recv)) (void)co_await s.recv.read_to_end(0);
  }
  // Raw: the first 4 bytes say how large the answer is; the request runs to its end.
  static asio::awaitable<void> answer_raw(net::BiStream s) {
    auto req = co_await s.recv.read_to_end(std::size_t(1) << 26);
    if (!req || req->size() < 4) co_return;
    const Bytes answer(size_in(*req), 3);
    (void)co_await s.send.write_all(answer);
    (void)s.send.finish();
  }

  static asio::awaitable<void> serve(net::Endpoint ep) {
    auto ex = co_await asio::this_coro::executor;
    auto inc = co_await ep.accept();
    if (!inc) co_return;
    auto c = co_await inc->accept();
    if (!c) co_return;
    for (;;) {
      auto s = co_await c->accept_bi();
      if (!s) co_return;
      auto kind = co_await core::read_stream_kind(s->recv);
      if (!kind) continue;
      if (*kind == kRawKind)
        asio::co_spawn(ex, answer_raw(std::move(*s)), asio::detached);
      else
        asio::co_spawn(ex, answer_framed(std::move(*s)), asio::detached);
    }
  }
};

Link& link() {
  static Link l;
  return l;
}

constexpr std::size_t kVvBytes = 9;  // a two-peer vector

// Empty when the exchange went through, else what failed.
asio::awaitable<std::string> framed_exchange(net::Connection conn, std::uint32_t updates) {
  auto s = co_await conn.open_bi();
  if (!s) co_return "open: " + s.error().text;
  Bytes id(16, 0);
  std::memcpy(id.data(), &updates, 4);
  const Bytes vv(kVvBytes, 1), mine(updates, 4);
  if (auto w = co_await core::write_stream_kind(s->send, core::StreamKind::NoteSync); !w) co_return w.error().message();
  if (auto w = co_await core::write_frame(s->send, id); !w) co_return w.error().message();
  if (auto w = co_await core::write_frame(s->send, vv); !w) co_return w.error().message();
  auto their_vv = co_await core::read_frame(s->recv);
  if (!their_vv) co_return their_vv.error().message();
  auto theirs = co_await core::read_frame(s->recv);
  if (!theirs) co_return theirs.error().message();
  if (theirs->size() != updates) co_return "short updates";
  if (auto w = co_await core::write_frame(s->send, mine); !w) co_return w.error().message();
  if (auto f = s->send.finish(); !f) co_return f.error().text;
  co_return std::string();
}

// The same bytes each way, as one request and one response.
asio::awaitable<bool> raw_exchange(net::Connection conn, std::uint32_t updates) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  const std::uint32_t answer = std::uint32_t(kVvBytes + updates + 8);
  Bytes req(1 + 16 + kVvBytes + updates + 3 * 4, 4);  // the answer size sits where the note id would
  req[0] = kRawKind;
  std::memcpy(req.data() + 1, &answer, 4);
  if (!(co_await s->send.write_all(req)) || !s->send.finish()) co_return false;
  auto got = co_await s->recv.read_to_end(std::size_t(1) << 26);
  co_return got.has_value() && got->size() == answer;
}

void BM_Exchange_Framed(benchmark::State& state) {
  auto& l = link();
  const auto updates = std::uint32_t(state.range(0));
  for (auto _ : state) {
    if (auto why = l.run(framed_exchange(l.conn, updates)); !why.empty()) {
      state.SkipWithError(why.c_str());
      break;
    }
  }
}
BENCHMARK(BM_Exchange_Framed)->Arg(22)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Exchange_RawPeer(benchmark::State& state) {
  auto& l = link();
  const auto updates = std::uint32_t(state.range(0));
  for (auto _ : state)
    if (!l.run(raw_exchange(l.conn, updates))) state.SkipWithError("request failed");
}
BENCHMARK(BM_Exchange_RawPeer)->Arg(22)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;  // per iteration, by benchmark name
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0)
        seconds[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  void ratio(const char* label, const std::string& ours, const std::string& peer) const {
    auto a = seconds.find(ours), b = seconds.find(peer);
    if (a == seconds.end() || b == seconds.end() || b->second <= 0) return;
    std::printf("  %-34s %.2f\n", label, a->second / b->second);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nOur time / peer time (1.0 = as fast as the peer):\n");
  reporter.ratio("manifest encode / copy", "BM_Manifest_Encode", "BM_Manifest_CopyPeer");
  reporter.ratio("manifest decode / copy", "BM_Manifest_Decode", "BM_Manifest_CopyPeer");
  reporter.ratio("exchange, 22-byte updates / raw", "BM_Exchange_Framed/22/real_time", "BM_Exchange_RawPeer/22/real_time");
  reporter.ratio("exchange, 1 MiB updates / raw", "BM_Exchange_Framed/1048576/real_time",
                 "BM_Exchange_RawPeer/1048576/real_time");
  benchmark::Shutdown();
  return 0;
}
