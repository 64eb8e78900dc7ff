// The wire protocol's byte layers, each beside a peer in the same run:
// - manifest encode and decode at 1,000,000 notes and 1,000,000 tombstones,
//   beside a plain copy of the same payload;
// - the per-note exchange (tag, note id, then exchange_note_updates on both
//   sides) over loopback QUIC on real note documents, for a note both sides
//   share and for one whose 1 MiB of body the listener lacks, beside a
//   request/response of the same bytes on one stream of the same connection.
//   The listener opens its copy of the note for each exchange, as a
//   listener session does; opening that copy alone is measured beside it.
// The ratios are printed at the end.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench/io_pool.hpp"
#include "core/note/note_doc.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/manifest.hpp"
#include "core/protocol/note_exchange.hpp"
#include "core/protocol/version_vector.hpp"
#include "core/testing/note_lines.hpp"
#include "platform/base/little_endian.hpp"
#include "platform/log/log.hpp"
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

// The two notes of the exchange benchmarks, selected by the first byte of the note id.
enum Note : std::uint8_t { kShared = 0, kMissing = 1 };

core::NoteId note_id(Note note) {
  core::NoteId id;
  id.bytes[0] = note;
  return id;
}

// A note's snapshot: `edits` body lines of `line` bytes (newline included),
// the first half written by peer 1, the rest by peer 2.
Bytes note_snapshot(Note note, int edits, std::size_t line) {
  auto d = core::NoteDoc::new_note(note_id(note), "bench note").value();
  for (int i = 0; i < edits; ++i) {
    d.set_device_peer(i < edits / 2 ? 1 : 2);
    if (!core::testing::append_line(d, std::string(line - 1, char('a' + i % 26)))) std::abort();
  }
  return d.export_snapshot().value();
}
// 100 lines of 40 bytes from two peers, which both sides hold.
const Bytes& shared_snapshot() {
  static const auto b = note_snapshot(kShared, 100, 40);
  return b;
}
// 1 MiB of body the listener lacks: 1,024 lines of 1 KiB.
const Bytes& missing_snapshot() {
  static const auto b = note_snapshot(kMissing, 1024, 1024);
  return b;
}

core::NoteDoc open_note(Note note, const Bytes& snapshot) {
  return core::NoteDoc::from_snapshot(note_id(note), snapshot).value();
}
// The listener's copy: the shared note, or an empty document for the one it lacks.
core::NoteDoc listener_doc(Note note) {
  return note == kShared ? open_note(kShared, shared_snapshot()) : open_note(kMissing, {});
}

// One connection between two loopback endpoints; the server answers both
// stream shapes until the process ends.
struct Link {
  vael::bench::IoPool pool;
  net::Endpoint client, server;
  net::Connection conn;

  Link() {
    net::EndpointOptions o;
    o.interfaces = {"lo"};
    o.local_lookup = false;
    net::SecretSeed a{}, b{};
    a.fill(41);
    b.fill(42);
    client = *net::Endpoint::bind(pool.io.get_executor(), a, {}, o);
    server = *net::Endpoint::bind(pool.io.get_executor(), b, {"vael/1"}, o);
    asio::co_spawn(pool.io, serve(server), asio::detached);
    net::EndpointAddr to;
    to.id = server.id();
    to.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), server.port()));
    conn = run(client.connect(to, "vael/1")).value();
  }
  ~Link() {
    conn = {};
    pool.stop();  // before the endpoints go
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return pool.run(std::move(a));
  }

  static std::uint32_t size_in(const Bytes& b) { return load_le32(b.data()); }

  // The listener's side as a session runs it: a shared note, or a new one from an empty document.
  static asio::awaitable<void> answer_note(net::BiStream s) {
    auto id = co_await core::read_frame(s.recv);
    if (!id || id->empty()) co_return;
    auto doc = listener_doc((*id)[0] == kShared ? kShared : kMissing);
    (void)co_await core::exchange_note_updates(doc, s.send, s.recv, core::ExchangeRole::Listener);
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
        asio::co_spawn(ex, answer_note(std::move(*s)), asio::detached);
    }
  }
};

Link& link() {
  static Link l;
  return l;
}

// Used by the benchmark's thread only, one exchange at a time.
core::NoteDoc& dialer_doc(Note note) {
  static auto shared = open_note(kShared, shared_snapshot());
  static auto missing = open_note(kMissing, missing_snapshot());
  return note == kShared ? shared : missing;
}

// Empty when the exchange went through, else what failed.
asio::awaitable<std::string> note_exchange(net::Connection conn, Note note) {
  auto s = co_await conn.open_bi();
  if (!s) co_return "open: " + s.error().text;
  Bytes id(16, 0);
  id[0] = note;
  if (auto w = co_await core::write_stream_kind(s->send, core::StreamKind::NoteSync); !w) co_return w.error().message();
  if (auto w = co_await core::write_frame(s->send, id); !w) co_return w.error().message();
  auto r = co_await core::exchange_note_updates(dialer_doc(note), s->send, s->recv, core::ExchangeRole::Dialer);
  if (!r) co_return r.error().message();
  if (!*r) co_return "no updates from the listener";
  co_return std::string();
}

// The frames' bytes each way of one exchange: {dialer to listener, listener to dialer}.
std::pair<std::size_t, std::size_t> wire_bytes(Note note) {
  const auto& d = dialer_doc(note);
  const auto l = listener_doc(note);
  const std::size_t out = 1 + 4 + 16 + 4 + core::encode_version_vector(d.oplog_vv()).size() + 4 +
                          d.export_updates(l.oplog_vv()).value().size();
  const std::size_t back =
      4 + core::encode_version_vector(l.oplog_vv()).size() + 4 + l.export_updates(d.oplog_vv()).value().size();
  return {out, back};
}

// The same bytes each way, as one request and one response.
asio::awaitable<bool> raw_exchange(net::Connection conn, std::pair<std::size_t, std::size_t> bytes) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  const auto answer = std::uint32_t(bytes.second);
  Bytes req(bytes.first, 4);
  req[0] = kRawKind;
  store_le32(req.data() + 1, answer);  // the answer size sits where the note id's frame length would
  if (!co_await s->send.write_all(req)) co_return false;
  if (!s->send.finish()) co_return false;
  auto got = co_await s->recv.read_to_end(std::size_t(1) << 26);
  co_return got.has_value() && got->size() == answer;
}

void BM_Exchange_Note(benchmark::State& state) {
  auto& l = link();
  const auto note = Note(state.range(0));
  (void)dialer_doc(note);  // built outside the timing
  for (auto _ : state) {
    if (auto why = l.run(note_exchange(l.conn, note)); !why.empty()) {
      state.SkipWithError(why.c_str());
      break;
    }
  }
  const auto [out, back] = wire_bytes(note);
  state.SetBytesProcessed(std::int64_t(state.iterations() * (out + back)));
}
BENCHMARK(BM_Exchange_Note)->Arg(kShared)->Arg(kMissing)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Exchange_RawPeer(benchmark::State& state) {
  auto& l = link();
  const auto bytes = wire_bytes(Note(state.range(0)));
  for (auto _ : state)
    if (!l.run(raw_exchange(l.conn, bytes))) state.SkipWithError("request failed");
  state.SetBytesProcessed(std::int64_t(state.iterations() * (bytes.first + bytes.second)));
}
BENCHMARK(BM_Exchange_RawPeer)->Arg(kShared)->Arg(kMissing)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the listener spends opening its copy before the exchange.
void BM_Exchange_ListenerOpen(benchmark::State& state) {
  const auto note = Note(state.range(0));
  (void)listener_doc(note);  // the snapshot is built outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(listener_doc(note).oplog_vv());
}
BENCHMARK(BM_Exchange_ListenerOpen)->Arg(kShared)->Arg(kMissing)->Unit(benchmark::kMicrosecond);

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
  // The exchange's INFO events would flood the console and time the terminal.
  log::install(log::Filter::parse("warn").value_or(log::Filter::default_filter()), false);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nOur time / peer time (1.0 = as fast as the peer):\n");
  reporter.ratio("manifest encode / copy", "BM_Manifest_Encode", "BM_Manifest_CopyPeer");
  reporter.ratio("manifest decode / copy", "BM_Manifest_Decode", "BM_Manifest_CopyPeer");
  reporter.ratio("exchange, shared note / raw", "BM_Exchange_Note/0/real_time", "BM_Exchange_RawPeer/0/real_time");
  reporter.ratio("exchange, 1 MiB missing / raw", "BM_Exchange_Note/1/real_time", "BM_Exchange_RawPeer/1/real_time");
  benchmark::Shutdown();
  return 0;
}
