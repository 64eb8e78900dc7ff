// GCC 12 misjudges memcmp's bound in the byte-vector compare this file's ordered sets or maps instantiate, naming no line of ours (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/pairing/exchange.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/manifest.hpp"
#include "core/testing/sync_fixture.hpp"

namespace vael::core::testing {
namespace {

class AcceptTest : public SyncTest {
 protected:
  void SetUp() override { engine_ = start(); }
  net::Endpoint client(std::vector<std::string> alpns = {}) {
    auto ep = net::Endpoint::bind(rt_.executor(), *crypto::random_array<32>(), std::move(alpns), loopback());
    EXPECT_TRUE(ep.has_value());
    return *ep;
  }
  net::EndpointAddr engine_addr() const {
    net::EndpointAddr a{engine_->endpoint_id(), {}};
    a.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), engine_->endpoint().port()));
    return a;
  }
  // Connects and waits for the engine to close; the code and reason it gave.
  std::pair<std::uint64_t, std::string> closed_by_engine(net::Endpoint ep, const std::string& alpn,
                                                         std::optional<StreamKind> first = std::nullopt) {
    auto r = rt_.block_on([&]() -> asio::awaitable<std::pair<std::uint64_t, std::string>> {
      auto c = co_await ep.connect(engine_addr(), alpn);
      // The close may come before the dialler's connect returns.
      if (!c && c.error().kind == net::NetErrorKind::application_closed)
        co_return std::pair{c.error().code, c.error().reason};
      if (!c) co_return std::pair<std::uint64_t, std::string>{99, c.error().text};
      std::optional<net::BiStream> s;
      if (first) {
        s = *co_await c->open_bi();
        (void)co_await write_stream_kind(s->send, *first);
      }
      auto why = co_await rt::timeout(std::chrono::seconds(8), c->closed());
      if (!why) co_return std::pair<std::uint64_t, std::string>{98, "not closed"};
      co_return std::pair{why->code, why->reason};
    });
    return r.value_or(std::pair<std::uint64_t, std::string>{97, "task failed"});
  }
  // Connects as `ep` and runs a session with an empty manifest up to the
  // engine's answer; the connection, its manifest stream kept open. None when
  // a step failed.
  asio::awaitable<std::optional<net::Connection>> empty_session(net::Endpoint ep) {
    auto c = co_await ep.connect(engine_addr(), kSyncAlpn);
    if (!c) co_return std::nullopt;
    auto s = co_await c->open_bi();
    if (!s) co_return std::nullopt;
    if (!co_await write_stream_kind(s->send, StreamKind::Manifest)) co_return std::nullopt;
    if (!co_await write_frame(s->send, encode_sync_manifest(SyncManifest{}))) co_return std::nullopt;
    if (!co_await read_frame(s->recv)) co_return std::nullopt;
    std::lock_guard g(held_lock_);
    held_streams_.push_back(std::move(*s));
    co_return *c;
  }
  std::shared_ptr<SyncEngine> engine_;
  std::mutex held_lock_;
  std::vector<net::BiStream> held_streams_;  // kept open for a test's length; guarded by held_lock_
};

TEST_F(AcceptTest, UnknownAndUnauthorisedPeersAreRecordedAndRefused) {
  auto stranger = client(), revoked = client();
  ASSERT_TRUE(engine_->peer_store().put(Peer{revoked.id().to_string(), std::nullopt, false, 1}).has_value());
  LogCapture logs;
  for (auto* ep : {&stranger, &revoked}) {
    auto [code, reason] = closed_by_engine(*ep, kSyncAlpn);
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(reason, "unauthorized");
    EXPECT_TRUE(logs.has({"refusing sync connection from unauthorized peer", ep->id().to_string()}));
  }
  auto recent = engine_->recent_connections();
  ASSERT_EQ(recent.size(), 2u);
  for (const auto& r : recent) EXPECT_EQ(r.side, "listener");
  EXPECT_EQ(recent[0].remote, stranger.id());
  EXPECT_FALSE(logs.has({"connection handler failed"}));
}

TEST_F(AcceptTest, PairingConnectionsNeedTheirOwnPendingTicket) {
  LogCapture logs;
  auto [code, reason] = closed_by_engine(client(), kPairingAlpn);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(reason, "no pending pairing ticket");
  EXPECT_FALSE(logs.has({"connection handler failed"}));
  EXPECT_EQ(engine_->recent_connections().size(), 1u);

  // A connection that has not proven the secret takes nothing: the next one
  // is matched to the same ticket, which stays pending.
  engine_->set_pending_ticket(PendingTicket{});
  std::vector<net::Endpoint> dialers{client(), client()};
  std::vector<net::Connection> held;
  for (auto& ep : dialers) {
    auto conn = rt_.block_on(ep.connect(engine_addr(), kPairingAlpn));
    ASSERT_TRUE(conn.has_value() && conn->has_value());
    held.push_back(**conn);
    (void)logs.wait_for({"pairing connection matched to pending ticket", ep.id().to_string()}, std::chrono::seconds(5));
    EXPECT_EQ(logs.matching({"pairing connection matched to pending ticket", ep.id().to_string()}).size(), 1u);
  }
  EXPECT_TRUE(engine_->pairing_pending());
}

TEST_F(AcceptTest, FirstStreamOfAnAuthorisedSyncConnection) {
  auto peer = client();
  ASSERT_TRUE(engine_->peer_store().put(Peer{peer.id().to_string(), std::nullopt, true, 1}).has_value());
  auto rx = engine_->take_supervisor_queue();
  ASSERT_TRUE(rx);
  for (auto tag : {StreamKind::NoteSync, StreamKind::BlobFetch}) {
    LogCapture logs;
    auto closed = closed_by_engine(peer, kSyncAlpn, tag);
    (void)closed;
    (void)logs.wait_for({"connection handler failed"}, std::chrono::seconds(2));
    EXPECT_TRUE(logs.has({"connection handler failed",
                          "first stream must be kind 0 (manifest) or 2 (live), got " +
                              std::to_string(int(tag))}));
  }
  // Tag 2: the connection and its stream go to the supervisor's queue.
  auto live = rt_.block_on([&]() -> asio::awaitable<std::optional<SupervisorMessage>> {
    auto c = co_await peer.connect(engine_addr(), kSyncAlpn);
    auto s = co_await c->open_bi();
    (void)co_await write_stream_kind(s->send, StreamKind::LiveChannel);
    auto m = co_await rt::timeout(std::chrono::seconds(10), rx->recv());
    if (!m) co_return std::nullopt;
    co_return std::move(*m);
  });
  ASSERT_TRUE(live.has_value() && live->has_value());
  ASSERT_TRUE(std::holds_alternative<IncomingChannel>(**live));
  EXPECT_EQ(std::get<IncomingChannel>(**live).connection.remote_id(), peer.id());
}

// Beyond two sync connections of one peer, its newest closes its oldest; a
// live channel it handed over holds no place. Another peer syncs meanwhile.
TEST_F(AcceptTest, APeersNewestSyncConnectionReplacesItsOldestBeyondTwo) {
  auto peer = client();
  ASSERT_TRUE(engine_->peer_store().put(Peer{peer.id().to_string(), std::nullopt, true, 1}).has_value());
  auto rx = engine_->take_supervisor_queue();
  ASSERT_TRUE(rx);
  auto live = rt_.block_on([&]() -> asio::awaitable<std::optional<net::Connection>> {
    auto c = co_await peer.connect(engine_addr(), kSyncAlpn);
    if (!c) co_return std::nullopt;
    auto s = co_await c->open_bi();
    if (!s) co_return std::nullopt;
    if (!co_await write_stream_kind(s->send, StreamKind::LiveChannel)) co_return std::nullopt;
    std::lock_guard g(held_lock_);
    held_streams_.push_back(std::move(*s));
    co_return *c;
  });
  ASSERT_TRUE(live && *live);
  auto handed = next_message(*rx);  // held, as the live manager would
  ASSERT_TRUE(handed.has_value()) << "handed to live sync";

  // Each of these has run its session (an empty exchange) and waits for this
  // side to close: counted until then.
  std::vector<net::Connection> sessions;
  for (int i = 0; i < 3; ++i) {
    auto c = rt_.block_on(empty_session(peer));
    ASSERT_TRUE(c && *c) << "session " << i;
    sessions.push_back(**c);
  }
  auto why = close_from_peer(sessions[0]);
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->code, 0u);
  EXPECT_EQ(why->reason, kReplacedReason);
  for (auto& c : {sessions[1], sessions[2], **live}) EXPECT_FALSE(c.close_reason().has_value());

  auto other = start();
  pair(*engine_, *other);
  expect_synced(sync(other));
}

// A UDP socket on 127.0.0.1 that never answers; receives give up after a second.
class SilentSocket {
 public:
  SilentSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    timeval tv{1, 0};
    int buf = 4 << 20;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentSocket() { ::close(fd_); }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  std::uint16_t port() const { return port_; }
  std::optional<std::vector<std::uint8_t>> receive() {
    std::vector<std::uint8_t> buf(2048);
    auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  void send_to(std::uint16_t port, const std::vector<std::uint8_t>& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

class ReplayTest : public AcceptTest {
 protected:
  // The first Initials of `count` real dials to `claimed`, each with its own
  // connection id, caught by a socket that never answers. Replayed, each one
  // opens a handshake that stalls.
  std::vector<std::vector<std::uint8_t>> capture_initials(std::size_t count, const net::EndpointId& claimed) {
    SilentSocket sink;
    auto dialer = client();
    net::EndpointAddr to{claimed, {}};
    to.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), sink.port()));
    std::vector<rt::JoinHandle<std::expected<net::Connection, net::NetError>>> dials;
    for (std::size_t i = 0; i < count; ++i) dials.push_back(rt_.spawn(dialer.connect(to, kSyncAlpn)));
    std::set<std::vector<std::uint8_t>> ids;
    std::vector<std::vector<std::uint8_t>> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      auto d = sink.receive();
      // A long-header Initial of full size; a resend repeats its destination id.
      if (!d || d->size() < 1200 || ((*d)[0] & 0xf0) != 0xc0 || 6u + (*d)[5] > d->size()) continue;
      if (ids.emplace(d->begin() + 6, d->begin() + 6 + (*d)[5]).second) out.push_back(std::move(*d));
    }
    (void)rt_.block_on(dialer.close());
    EXPECT_EQ(out.size(), count);
    return out;
  }
};

class StalledHandshakeTest : public ReplayTest {
 protected:
  // Well below the transport's own limit for an unproven source (3 s), so
  // it is the engine's limit that ends these handshakes.
  static constexpr std::chrono::seconds kLimit{1};
  void SetUp() override { engine_ = start_at(new_dir(), kLimit); }
};

TEST_F(StalledHandshakeTest, StalledHandshakesAreCappedAndTimedOutWhileTheDeviceStillSyncs) {
  auto good = start();
  pair(*engine_, *good);
  const auto note = put_note(*engine_, {"kept in sync"});
  auto initials = capture_initials(200, engine_->endpoint_id());
  LogCapture logs;
  auto timed_out = [&] { return logs.matching({"incoming connection failed", "handshake timed out after 1s"}).size(); };

  SilentSocket flood;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < initials.size(); ++i) {
    flood.send_to(engine_->endpoint().port(), initials[i]);
    if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // While the stalled attempts hold their places the device still syncs.
  expect_synced(sync(engine_));
  EXPECT_EQ(sorted_edits(*good, note), std::vector<std::string>{"kept in sync"});

  std::optional<std::chrono::steady_clock::duration> first_end;
  while (timed_out() < 32 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
    if (!first_end && timed_out() > 0) first_end = std::chrono::steady_clock::now() - t0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!first_end && timed_out() > 0) first_end = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(first_end.has_value());
  EXPECT_GE(*first_end, kLimit);
  // Only 32 ever wait in a handshake at once: every older attempt that reached
  // the loop was displaced by a newer one and refused, and the 32 left after
  // the last displacement all time out. On a slow machine the flood can take
  // longer than the limit to reach the loop, so its first attempts may time
  // out before the last arrive; those end before the last displacement.
  const auto after_last_displacement = [&] {
    std::size_t displaced = 0, ended_after = 0;
    for (const auto& line : logs.lines()) {
      if (line.find("displaced by a newer handshake") != std::string::npos) {
        ++displaced;
        ended_after = 0;
      } else if (line.find("incoming connection failed") != std::string::npos &&
                 line.find("handshake timed out after 1s") != std::string::npos) {
        ++ended_after;
      }
    }
    return std::pair{displaced, ended_after};
  };
  while (after_last_displacement().second < 32 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Past the transport's own limit too, so nothing else is still waiting.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto [displaced, ended_after] = after_last_displacement();
  EXPECT_EQ(ended_after, 32u);
  EXPECT_GE(displaced, 64u);
  EXPECT_LE(displaced + timed_out(), initials.size());
  EXPECT_EQ(logs.matching({"incoming connection failed"}).size(), timed_out()) << "no attempt failed otherwise";

  // Once they are gone, connections are served again.
  auto stranger = client();
  EXPECT_EQ(closed_by_engine(stranger, kSyncAlpn).second, "unauthorized");
}


// Re-sends the captured Initials, one after another round the list, from one
// port at a steady rate, as a host that answers nothing would.
class InitialFlood {
 public:
  InitialFlood(const std::vector<std::vector<std::uint8_t>>& initials, std::uint16_t port, int per_second) {
    thread_ = std::thread([this, &initials, port, per_second] {
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t i = 0; !stop_; ++i) {
        std::this_thread::sleep_until(start + i * std::chrono::microseconds(1'000'000 / per_second));
        socket_.send_to(port, initials[i % initials.size()]);
        sent_.fetch_add(1);
      }
    });
  }
  ~InitialFlood() {
    stop_ = true;
    thread_.join();
  }
  int sent() const { return sent_.load(); }

 private:
  SilentSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

using FloodTest = ReplayTest;

// Each replayed Initial holds a place among the attempts not yet authorised
// until the transport gives up on it (3 s for a source that proved nothing);
// a paired peer must get in all the same, counted while the flood runs.
TEST_F(FloodTest, APairedPeerConnectsWhileReplayedInitialsKeepArriving) {
  auto peer = client();
  ASSERT_TRUE(engine_->peer_store().put(Peer{peer.id().to_string(), std::nullopt, true, 1}).has_value());
  const auto initials = capture_initials(200, engine_->endpoint_id());
  for (int rate : {8, 16, 32}) {
    SCOPED_TRACE(::testing::Message() << rate << " Initials per second");
    InitialFlood flood(initials, engine_->endpoint().port(), rate);
    // At full strength: the first ones sent have reached their end.
    while (flood.sent() < 4 * rate) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int served = 0;
    for (int i = 0; i < 20; ++i) {
      // Connected, and the engine's listener session answers the manifest.
      auto r = rt_.block_on(rt::timeout(std::chrono::seconds(1), empty_session(peer)));
      const bool answered = r && *r && **r;
      if (answered) (***r).close(0, "done");
      served += answered;
    }
    EXPECT_GE(served, 19);
  }
}

}  // namespace
}  // namespace vael::core::testing
#pragma GCC diagnostic pop
