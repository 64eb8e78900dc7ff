#pragma once

// Two-engine fixtures of the sync benchmarks: engines over loopback whose note
// store counts its durable commits, N shared notes written in one transaction,
// and a command-like edit of one note. The notes are real note documents.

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
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/sync/delay_relay.hpp"
#include "core/note/note_doc.hpp"
#include "core/store/notes/note_store.hpp"
#include "core/store/notes/tables.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/startup.hpp"
#include "core/testing/note_lines.hpp"
#include "platform/crypto/random.hpp"
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "platform/rt/notify.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/testing/temp_dir.hpp"

namespace vael::bench {

using namespace vael::core;

// Counts data syncs: one per durable commit.
class CountingBackend final : public db::DatabaseBackend {
 public:
  CountingBackend(std::unique_ptr<db::DatabaseBackend> inner, std::shared_ptr<std::atomic<std::uint64_t>> n)
      : inner_(std::move(inner)), n_(std::move(n)) {}
  std::string debug() const override { return inner_->debug(); }
  std::expected<uint64_t, db::IoError> len() const override { return inner_->len(); }
  std::expected<std::vector<uint8_t>, db::IoError> read(uint64_t off, size_t len) const override {
    return inner_->read(off, len);
  }
  std::expected<void, db::IoError> read_into(uint64_t off, db::MutBytes out) const override {
    return inner_->read_into(off, out);
  }
  bool reads_concurrently() const override { return inner_->reads_concurrently(); }
  std::expected<void, db::IoError> set_len(uint64_t len) override { return inner_->set_len(len); }
  std::expected<void, db::IoError> sync_data(bool eventual) override {
    n_->fetch_add(1);
    return inner_->sync_data(eventual);
  }
  std::expected<void, db::IoError> write(uint64_t off, db::Bytes data) override { return inner_->write(off, data); }
  std::expected<void, db::IoError> write_vectored(uint64_t off, std::span<const db::Bytes> pieces) override {
    return inner_->write_vectored(off, pieces);
  }

 private:
  std::unique_ptr<db::DatabaseBackend> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> n_;
};

struct Node {
  std::filesystem::path dir;
  std::shared_ptr<SyncEngine> engine;
  std::shared_ptr<std::atomic<std::uint64_t>> commits = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// With `live`, started as the program starts it: accept loop and live supervisor.
// Without `local_lookup` the endpoint neither announces nor asks on the local
// network, so it dials a peer only at addresses it dialled before (see
// `remember_address`): a relay in front of the peer then carries every dial.
inline Node make_node(rt::Runtime& rt, bool live = false, bool local_lookup = true) {
  const auto docs = note_docs();
  Node n;
  n.dir = vael::testing::make_temp_dir("vael_sync_bench");
  net::SecretSeed seed;
  {
    auto opened = SyncEngine::open(n.dir);
    if (!opened) std::abort();
    seed = opened->secret_key;
  }
  const auto path = (n.dir / "notes.nesk").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) std::abort();
  // The page memory the program opens the note store with, so the figures are the program's.
  auto database = db::Database::open(std::make_unique<CountingBackend>(std::make_unique<db::FileBackend>(fd), n.commits),
                                     note_store_settings());
  if (!database) std::abort();
  auto notes = NoteStore::over(std::shared_ptr<db::Database>(std::move(*database)), CipherCell{});
  auto peers = PeerStore::open(n.dir, CipherCell{});
  net::EndpointOptions options;
  options.interfaces = {"lo"};
  options.local_lookup = local_lookup;
  auto ep = bind_endpoint(rt.executor(), seed, options);
  if (!peers || !ep) std::abort();
  auto engine = rt.block_on([&]() -> asio::awaitable<std::shared_ptr<SyncEngine>> {
    OpenedEngine opened{notes, *peers, seed, std::nullopt};
    if (!live) co_return SyncEngine::start(*ep, std::move(opened), n.dir, docs);
    StartOptions start;
    start.endpoint = options;
    co_return start_sync_engine(*ep, std::move(opened), n.dir, docs, std::move(start));
  });
  n.engine = *engine;
  return n;
}

// The same N notes with a body of `body` bytes (1 KiB) in both stores,
// written in one transaction each, made on the first node with their
// generation; one letter repeated, or with `incompressible` letters at random.
// Closes each node's endpoint and removes its folder; open files go once
// their last handle does.
inline void close_nodes(rt::Runtime& rt, std::initializer_list<Node*> nodes) {
  for (auto* node : nodes) {
    auto ep = node->engine->endpoint();
    (void)rt.block_on(ep.close());
    std::error_code ec;
    std::filesystem::remove_all(node->dir, ec);
  }
}

inline std::vector<NoteId> share_notes(const std::vector<Node*>& nodes, std::size_t count, std::size_t body = 1024,
                                       bool incompressible = false) {
  std::vector<NoteId> ids;
  std::vector<Bytes> snapshots;
  for (std::size_t i = 0; i < count; ++i) {
    auto doc = NoteDoc::create("note " + std::to_string(i));
    if (!doc) std::abort();
    doc->set_device_peer(nodes[0]->engine->peer_id());
    std::string text(body, char('a' + i % 26));
    if (incompressible) {
      std::uint64_t x = 0x9e3779b97f4a7c15ull * (i + 1);
      for (auto& c : text) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = char('a' + x % 26);
      }
    }
    if (!doc->set_body(text)) std::abort();
    doc->assign_generation(1);
    auto snapshot = doc->export_snapshot();
    if (!snapshot) std::abort();
    ids.push_back(doc->id());
    snapshots.push_back(std::move(*snapshot));
  }
  for (auto* n : nodes) {
    auto txn = n->engine->note_store().database()->begin_write();
    {
      auto table = (*txn)->open_table(store_detail::kNotesTable);
      for (std::size_t i = 0; i < count; ++i) (void)table->insert(ids[i].bytes, snapshots[i]);
    }
    (void)(*txn)->commit();
  }
  return ids;
}

// Dials `to` once at 127.0.0.1:`port` (a relay in front of it) and closes:
// the endpoint of `from` keeps the address it reached the peer at, and later
// dials by id alone (the live dial loop, a sync run) go there. False when no
// handshake completed.
inline bool remember_address(rt::Runtime& rt, const Node& from, const Node& to, std::uint16_t port) {
  auto r = rt.block_on([&]() -> asio::awaitable<bool> {
    auto ep = from.engine->endpoint();
    net::EndpointAddr addr{to.engine->endpoint_id(), {}};
    addr.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), port));
    auto conn = co_await ep.connect(addr, kSyncAlpn);
    if (!conn) {
      std::fprintf(stderr, "remember_address: %s\n", conn.error().text.c_str());
      co_return false;
    }
    conn->close(0, "done");
    co_return true;
  });
  return r && *r;
}

// User and system time of this process, which runs both engines.
inline double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The peak resident memory of this process so far, in MiB.
inline double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

// The machine's load averages as uptime shows them, printed beside each
// figure: other work shares this machine.
inline std::string load_average() {
  double one = 0, five = 0, fifteen = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) != 3) one = five = fifteen = 0;
    std::fclose(f);
  }
  char out[64];
  std::snprintf(out, sizeof out, "%.2f %.2f %.2f", one, five, fifteen);
  return out;
}

inline double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Two bare loopback endpoints for timing round trips, `a` dialling `b`.
struct RttEnds {
  net::Endpoint a, b;
};
inline std::optional<RttEnds> rtt_ends(rt::Runtime& rt) {
  net::EndpointOptions options;
  options.interfaces = {"lo"};
  options.local_lookup = false;
  auto a = net::Endpoint::bind(rt.executor(), *crypto::random_array<32>(), {"rtt"}, options);
  auto b = net::Endpoint::bind(rt.executor(), *crypto::random_array<32>(), {"rtt"}, options);
  if (!a || !b) return std::nullopt;
  return RttEnds{*a, *b};
}

// The seconds of each of `n` round trips on one stream from `a` to `b`, `out`
// bytes one way and `back` bytes the other, dialled at 127.0.0.1:`port` (b's
// own port, or a relay's in front of it). Empty when the stream cannot open.
inline std::vector<double> ping_pongs(rt::Runtime& rt, RttEnds& ends, std::uint16_t port, std::size_t n,
                                      std::size_t out = 1, std::size_t back = 1) {
  using Clock = std::chrono::steady_clock;
  out = std::max<std::size_t>(out, 1);
  back = std::max<std::size_t>(back, 1);
  net::EndpointAddr addr{ends.b.id(), {}};
  addr.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), port));
  auto r = rt.block_on([&]() -> asio::awaitable<std::vector<double>> {
    auto echo = rt::spawn([ep = ends.b, out, back]() mutable -> asio::awaitable<void> {
      auto inc = co_await ep.accept();
      if (!inc) co_return;
      auto c = co_await inc->accept();
      if (!c) co_return;
      auto s = co_await c->accept_bi();
      if (!s) co_return;
      std::vector<std::uint8_t> in(out), reply(back, 2);
      while (co_await s->recv.read_exact(in))
        if (!co_await s->send.write_all(reply)) break;
    });
    std::vector<double> times;
    auto c = co_await ends.a.connect(addr, "rtt");
    if (!c) co_return times;
    auto s = co_await c->open_bi();
    if (!s) co_return times;
    std::vector<std::uint8_t> request(out, 1), reply(back);
    (void)co_await s->send.write_all(request);  // opens the stream
    (void)co_await s->recv.read_exact(reply);
    times.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      (void)co_await s->send.write_all(request);
      (void)co_await s->recv.read_exact(reply);
      times.push_back(seconds_of(Clock::now() - t0));
    }
    c->close(0, "done");
    echo.abort();
    co_return times;
  });
  return r ? std::move(*r) : std::vector<double>{};
}

// Round trips over a relay that holds each datagram `one_way`: the median of
// `k` one-byte ping-pongs on one stream between two bare endpoints, in seconds.
inline double relay_round_trip(rt::Runtime& rt, DelayRelay::Clock::duration one_way, int k = 9) {
  auto ends = rtt_ends(rt);
  if (!ends) return 0;
  DelayRelay relay(ends->b.port(), one_way);
  auto times = ping_pongs(rt, *ends, relay.port(), std::size_t(k));
  double t = 0;
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    t = times[times.size() / 2];
  }
  for (auto* ep : {&ends->a, &ends->b}) (void)rt.block_on(ep->close());
  return t;
}

// The floor of a session over N notes: N round trips on one stream between
// two bare loopback endpoints, each `out` bytes one way and `back` bytes the
// other (a note's frames both ways), in seconds.
inline double round_trip_floor(rt::Runtime& rt, std::size_t n, std::size_t out = 1, std::size_t back = 1) {
  auto ends = rtt_ends(rt);
  if (!ends) return 0;
  const auto times = ping_pongs(rt, *ends, ends->b.port(), n, out, back);
  double sum = 0;
  for (const double t : times) sum += t;
  return sum;
}

// The transport's own work for a session's note phase: `n` streams between
// two bare loopback endpoints, `window` at most in flight, each carrying a
// note's bytes of a session with nothing to change: `first` from the opener,
// then `answer` back and the end of that half, then `last` and the end. Each
// side runs its streams as coroutines on its own task's strand, as a session
// does. With `one_way`, through a relay that holds each datagram that long.
// The CPU-seconds of this process (it runs both ends; the relay's thread taken
// off) and the wall seconds.
struct StreamFloor {
  double cpu = 0, seconds = 0;
};
namespace detail {
// Counts streams in flight on one strand and wakes the task that waits for room or the end.
struct Flights {
  std::size_t open = 0, done = 0;
  rt::Notify changed;
  void ended(bool ok) {
    --open;
    if (ok) ++done;
    changed.notify_one();
  }
};
inline asio::awaitable<void> floor_served(net::BiStream s, std::size_t first, std::size_t answer, std::size_t last,
                                          Flights& flights) {
  std::vector<std::uint8_t> in(first), reply(answer, 2), end(last);
  bool ok = false;
  if (auto r = co_await s.recv.read_exact(in); r)
    if (auto w = co_await s.send.write_all(reply); w && s.send.finish())
      if (auto e = co_await s.recv.read_exact(end); e) ok = true;
  flights.ended(ok);
}
inline asio::awaitable<void> floor_opened(net::BiStream s, std::size_t first, std::size_t answer, std::size_t last,
                                          Flights& flights) {
  std::vector<std::uint8_t> request(first, 1), reply(answer), end(last, 3);
  bool ok = false;
  if (auto w = co_await s.send.write_all(request); w)
    if (auto r = co_await s.recv.read_exact(reply); r)
      if (auto e = co_await s.send.write_all(end); e && s.send.finish()) ok = true;
  flights.ended(ok);
}
}  // namespace detail
inline StreamFloor stream_floor(rt::Runtime& rt, std::size_t n, std::size_t window, std::size_t first,
                                std::size_t answer, std::size_t last, DelayRelay::Clock::duration one_way = {}) {
  StreamFloor out;
  auto ends = rtt_ends(rt);
  if (!ends) return out;
  std::optional<DelayRelay> relay;
  if (one_way > DelayRelay::Clock::duration::zero()) relay.emplace(ends->b.port(), one_way);
  net::EndpointAddr addr{ends->b.id(), {}};
  addr.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), relay ? relay->port() : ends->b.port()));
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds(), relay0 = relay ? relay->cpu_seconds() : 0;
  auto served = rt.spawn([ep = ends->b, n, first, answer, last]() mutable -> asio::awaitable<std::size_t> {
    auto inc = co_await ep.accept();
    if (!inc) co_return 0;
    auto c = co_await inc->accept();
    if (!c) co_return 0;
    auto ex = co_await asio::this_coro::executor;
    detail::Flights flights;
    for (std::size_t i = 0; i < n; ++i) {
      auto s = co_await c->accept_bi();
      if (!s) break;
      ++flights.open;
      asio::co_spawn(ex, detail::floor_served(std::move(*s), first, answer, last, flights), asio::detached);
    }
    while (flights.open > 0) co_await flights.changed.notified();
    co_return flights.done;
  });
  auto dialled = rt.block_on([&]() -> asio::awaitable<std::size_t> {
    auto c = co_await ends->a.connect(addr, "rtt");
    if (!c) co_return 0;
    auto ex = co_await asio::this_coro::executor;
    detail::Flights flights;
    for (std::size_t i = 0; i < n; ++i) {
      while (flights.open >= window) co_await flights.changed.notified();
      auto s = co_await c->open_bi();
      if (!s) break;
      ++flights.open;
      asio::co_spawn(ex, detail::floor_opened(std::move(*s), first, answer, last, flights), asio::detached);
    }
    while (flights.open > 0) co_await flights.changed.notified();
    c->close(0, "done");
    co_return flights.done;
  });
  const auto got = served.wait_blocking();
  out.seconds = seconds_of(std::chrono::steady_clock::now() - t0);
  out.cpu = cpu_seconds() - cpu0 - (relay ? relay->cpu_seconds() - relay0 : 0);
  if (!dialled || *dialled != n || !got || *got != n) out = {};
  for (auto* ep : {&ends->a, &ends->b}) (void)rt.block_on(ep->close());
  return out;
}

// Appends a line to the stored note's body and saves it, as "save_note" would.
inline void edit_one(const SyncEngine& e, const NoteId& id, int round) {
  auto g = e.note_store().lock_note(id);
  auto doc = e.note_store().load_note(id);
  if (!doc || !*doc) std::abort();
  (*doc)->set_device_peer(e.peer_id());
  if (!core::testing::append_line(**doc, "edit " + std::to_string(round))) std::abort();
  if (!e.note_store().save_note(**doc, g)) std::abort();
}

}  // namespace vael::bench
