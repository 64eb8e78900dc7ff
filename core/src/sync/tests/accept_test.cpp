/*
 * Runs a real engine and connects to it over loopback to check how it treats incoming connections.
 * The cases cover peers without authorisation, pairing with and without a pending ticket, and the
 * kind of the first stream on an authorised connection. Most checks go through a helper that
 * connects and reports the close code and reason, while log capture shows what the engine did
 * internally.
 */
#include <gtest/gtest.h>

#include "core/src/pairing/exchange.hpp"
#include "core/src/protocol/frame.hpp"
#include "core/src/sync/tests/sync_fixture.hpp"

namespace vael::core::testing {
namespace {

class AcceptTest : public SyncTest {
 protected:
  void SetUp() override { engine_ = start(); }
  // The random key gives each client its own endpoint id, so two clients in one test count as
  // different peers.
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
    // Codes 97 to 99 stand for failures of the helper itself: task failed, no close within 8
    // seconds, and connect failed. The tests expect 1 or 2, so such a failure shows up as a
    // mismatch with its reason.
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
  std::shared_ptr<SyncEngine> engine_;
};

// Covers both ways to lack authorisation: the stranger has no peer record, and the revoked peer
// has one with the flag set to false. Both must see the same code and reason.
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
  // The stranger connected first, so this also fixes the order of the list as oldest first.
  EXPECT_EQ(recent[0].remote, stranger.id());
  // A refusal is an expected outcome and must not be logged as a handler failure.
  EXPECT_FALSE(logs.has({"connection handler failed"}));
}

TEST_F(AcceptTest, PairingConnectionsNeedTheirOwnPendingTicket) {
  LogCapture logs;
  auto [code, reason] = closed_by_engine(client(), kPairingAlpn);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(reason, "no pending pairing ticket");
  EXPECT_FALSE(logs.has({"connection handler failed"}));
  EXPECT_EQ(engine_->recent_connections().size(), 1u);

  // The first connection takes the ticket; a second one finds none.
  engine_->set_pending_ticket(PendingTicket{});
  // The endpoint and its connection stay in named variables, so the first pairing attempt is still
  // open when the second client arrives.
  auto first_ep = client();
  auto first = rt_.block_on(first_ep.connect(engine_addr(), kPairingAlpn));
  ASSERT_TRUE(first.has_value() && first->has_value());
  // Waits up to 2 seconds (100 times 20 ms) for the first connection to take the ticket; without
  // this the second client could get it instead.
  for (int i = 0; i < 100 && logs.matching({"pairing connection matched to pending ticket"}).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto [code2, reason2] = closed_by_engine(client(), kPairingAlpn);
  EXPECT_EQ(code2, 1u);
  EXPECT_EQ(reason2, "no pending pairing ticket");
}

TEST_F(AcceptTest, FirstStreamOfAnAuthorisedSyncConnection) {
  auto peer = client();
  ASSERT_TRUE(engine_->peer_store().put(Peer{peer.id().to_string(), std::nullopt, true, 1}).has_value());
  // The test takes the receiving end itself, so that it can read what the engine queues for the
  // supervisor.
  auto rx = engine_->take_supervisor_queue();
  ASSERT_TRUE(rx);
  for (auto tag : {StreamKind::NoteSync, StreamKind::BlobFetch}) {
    // A new capture for each tag, so the message from the first round cannot satisfy the second.
    LogCapture logs;
    auto closed = closed_by_engine(peer, kSyncAlpn, tag);
    (void)closed;
    // The failure may be logged after the client has seen the close, hence the polling.
    for (int i = 0; i < 100 && !logs.has({"connection handler failed"}); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(logs.has({"connection handler failed",
                          "first stream must be kind 0 (manifest) or 2 (live), got " +
                              std::to_string(int(tag))}));
  }
  // Tag 2: the connection and its stream go to the supervisor's queue.
  auto live = rt_.block_on([&]() -> asio::awaitable<std::optional<SupervisorMessage>> {
    auto c = co_await peer.connect(engine_addr(), kSyncAlpn);
    auto s = co_await c->open_bi();
    (void)co_await write_stream_kind(s->send, StreamKind::LiveChannel);
    // Received inside the coroutine, while the connection and stream are still in scope and open.
    auto m = co_await rt::timeout(std::chrono::seconds(10), rx->recv());
    if (!m) co_return std::nullopt;
    co_return std::move(*m);
  });
  // The outer value says the coroutine finished, the inner one that a message arrived in time.
  ASSERT_TRUE(live.has_value() && live->has_value());
  ASSERT_TRUE(std::holds_alternative<IncomingChannel>(**live));
  EXPECT_EQ(std::get<IncomingChannel>(**live).connection.remote_id(), peer.id());
}

}  // namespace
}  // namespace vael::core::testing
