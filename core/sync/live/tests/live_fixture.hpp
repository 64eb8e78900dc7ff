#pragma once

// Live sync between real engines over loopback QUIC, on the manual clock:
// the tests move time to the exact deadlines the live code parks on. Scripted
// peers are bare "vael/1" endpoints that play one side of the protocol by hand.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/protocol/frame.hpp"
#include "core/sync/live/channel.hpp"
#include "core/sync/live/dial_loop.hpp"
#include "core/sync/startup.hpp"
#include "core/testing/sync_fixture.hpp"
#include "platform/rt/clock.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/time_limit.hpp"

namespace vael::core::testing {

using namespace std::chrono_literals;

// One end of a live link played by hand.
struct Scripted {
  net::Connection conn;
  net::BiStream live;  // the tag-2 stream
};

class LiveTest : public SyncTest {
 public:
  std::shared_ptr<SyncEngine> start_live_at(const std::filesystem::path& dir,
                                            std::shared_ptr<const SyncNoteDocs> docs = nullptr) {
    auto bound = open_and_bind(dir);
    if (!bound) return nullptr;
    if (!docs) docs = docs_;
    auto engine = rt_.block_on([&]() -> asio::awaitable<std::shared_ptr<SyncEngine>> {
      StartOptions options;
      options.endpoint = loopback();
      co_return start_sync_engine(bound->second, std::move(bound->first), dir, docs, std::move(options));
    });
    EXPECT_TRUE(engine.has_value());
    engines_.push_back(*engine);
    ++supervisors_;
    return *engine;
  }
  std::shared_ptr<SyncEngine> start_live() { return start_live_at(new_dir()); }
  // Two live engines, the first with the smaller id (the dialer).
  std::pair<std::shared_ptr<SyncEngine>, std::shared_ptr<SyncEngine>> ordered_pair() {
    auto a = start_live(), b = start_live();
    if (b->endpoint_id() < a->endpoint_id()) std::swap(a, b);
    return {a, b};
  }

  // Real-time polling for what the engines' tasks do; false after `limit`.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Waits until `done` holds, looking again at every mark of the pair
  // sessions of `engines` (a session begun or ended, a record queued or
  // marked). False after `limit`.
  bool marked(const std::vector<std::shared_ptr<SyncEngine>>& engines, const std::function<bool()>& done,
              std::chrono::milliseconds limit = 20s) {
    auto r = rt_.block_on(rt::timeout(limit, [&]() -> asio::awaitable<void> {
      for (;;) {
        std::vector<std::uint64_t> epochs;
        for (const auto& e : engines) epochs.push_back(e->sync_context().pairs->changed().epoch());
        if (done()) co_return;
        // Any engine's next mark; one that came since its epoch was read ends the wait at once.
        auto any = std::make_shared<rt::Notify>();
        std::vector<rt::JoinHandle<void>> marks;
        for (std::size_t i = 0; i < engines.size(); ++i)
          marks.push_back(rt::spawn([&signal = engines[i]->sync_context().pairs->changed(), epoch = epochs[i],
                                     any]() -> asio::awaitable<void> {
            co_await signal.wait_since(epoch);
            any->notify_one();
          }));
        co_await any->notified();
        for (auto& m : marks) m.abort();
      }
    }()));
    return r && *r;
  }
  // Every two of `engines` settled with each other at once
  // (PairSessions::settled): no session between them runs, waits or is
  // owed, so none is coming unless something changes.
  bool settled(const std::vector<std::shared_ptr<SyncEngine>>& engines, std::chrono::milliseconds limit = 20s) {
    return marked(engines, [&] {
      for (const auto& e : engines)
        for (const auto& other : engines)
          if (e != other && !e->sync_context().pairs->settled(other->endpoint_id())) return false;
      return true;
    }, limit);
  }
  static std::optional<PeerState> state_of(const SyncEngine& e, const net::EndpointId& peer) {
    for (auto& [id, st] : e.peer_states())
      if (id == peer.to_string()) return st;
    return std::nullopt;
  }
  static bool state_is(const SyncEngine& e, const net::EndpointId& peer, std::string_view state,
                       std::string_view detail) {
    auto st = state_of(e, peer);
    return st && st->state == state && st->detail == detail;
  }
  std::size_t count(std::initializer_list<std::string_view> parts) const { return log_.matching(parts).size(); }
  // The first captured line holding `part`, or npos.
  std::size_t index_of(std::string_view part) const {
    auto lines = log_.lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(part) != std::string::npos) return i;
    return std::string::npos;
  }

  // Moves the clock past the supervisors' next tick (every engine parks one).
  void tick(std::size_t supervisors = 1) { ASSERT_TRUE(clock_.advance_when_parked(1s, supervisors)); }

  // A bare endpoint whose id is larger (or smaller) than `than`.
  net::Endpoint bare_endpoint(const net::EndpointId& than, bool larger, std::string alpn = kSyncAlpn) {
    for (;;) {
      auto seed = *crypto::random_array<32>();
      auto ep = net::Endpoint::bind(rt_.executor(), seed, {alpn}, loopback());
      EXPECT_TRUE(ep.has_value());
      if ((ep->id() > than) == larger) return *ep;
    }
  }
  static net::EndpointAddr direct_addr(const net::Endpoint& ep) {
    net::EndpointAddr addr{ep.id(), {}};
    addr.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), ep.port()));
    return addr;
  }

  // Accepts one connection on `ep` and its first stream, whose tag it reads.
  rt::JoinHandle<std::optional<Scripted>> accept_live(net::Endpoint ep) {
    return rt_.spawn([ep]() mutable -> asio::awaitable<std::optional<Scripted>> {
      auto inc = co_await ep.accept();
      if (!inc) co_return std::nullopt;
      auto c = co_await inc->accept();
      if (!c) co_return std::nullopt;
      auto s = co_await c->accept_bi();
      if (!s) co_return std::nullopt;
      auto tag = co_await read_stream_kind(s->recv);
      if (!tag || *tag != 2) co_return std::nullopt;
      co_return Scripted{*c, std::move(*s)};
    });
  }
  // Dials `engine` from `ep` and opens the live stream with its tag.
  std::optional<Scripted> dial_live(net::Endpoint ep, const SyncEngine& engine) {
    auto r = rt_.block_on([&]() -> asio::awaitable<std::optional<Scripted>> {
      auto c = co_await ep.connect(direct_addr(engine.endpoint()), kSyncAlpn);
      if (!c) co_return std::nullopt;
      auto s = co_await c->open_bi();
      if (!s) co_return std::nullopt;
      if (!co_await write_stream_kind(s->send, StreamKind::LiveChannel)) co_return std::nullopt;
      co_return Scripted{*c, std::move(*s)};
    });
    return r ? std::move(*r) : std::nullopt;
  }
  // A scripted peer under a smaller id that dialled `acceptor`, its channel up there.
  std::pair<net::Endpoint, Scripted> scripted_dialer(const SyncEngine& acceptor) {
    auto s = bare_endpoint(acceptor.endpoint_id(), false);  // never dialled by the engine
    EXPECT_TRUE(acceptor.peer_store().put(Peer{s.id().to_string(), std::nullopt, true, 1}).has_value());
    auto sc = dial_live(s, acceptor);
    EXPECT_TRUE(sc.has_value());
    EXPECT_TRUE(eventually([&] { return state_is(acceptor, s.id(), "live", "channel up (acceptor)"); }));
    return {s, sc ? std::move(*sc) : Scripted{}};
  }
  // A scripted peer under a larger id that `dialer` dials at its next tick.
  std::pair<net::Endpoint, Scripted> scripted_acceptor(const SyncEngine& dialer) {
    auto s = bare_endpoint(dialer.endpoint_id(), true);
    EXPECT_TRUE(dialer.peer_store().put(Peer{s.id().to_string(), std::nullopt, true, 1}).has_value());
    auto accepted = accept_live(s);
    tick(supervisors_);
    auto peer = accepted.wait_blocking();
    EXPECT_TRUE(peer && *peer);
    EXPECT_TRUE(eventually([&] { return state_is(dialer, s.id(), "live", "channel up (dialer)"); }));
    return {s, peer && *peer ? std::move(**peer) : Scripted{}};
  }

  void write_raw(net::SendStream& send, std::vector<std::uint8_t> bytes) {
    auto w = rt_.block_on([&]() -> asio::awaitable<bool> { co_return (co_await send.write_all(bytes)).has_value(); });
    ASSERT_TRUE(w.has_value() && *w);
  }
  // Reads `n` bytes in a task of its own; the test waits on it in real time.
  rt::JoinHandle<std::vector<std::uint8_t>> read_raw(net::RecvStream& recv, std::size_t n) {
    return rt_.spawn([&recv, n]() -> asio::awaitable<std::vector<std::uint8_t>> {
      auto r = co_await recv.read_exact(n);
      co_return r ? *r : std::vector<std::uint8_t>{};
    });
  }

  rt::ManualClock clock_;
  LogCapture log_;
  std::size_t supervisors_ = 0;  // each parks a tick on the clock
};

}  // namespace vael::core::testing
