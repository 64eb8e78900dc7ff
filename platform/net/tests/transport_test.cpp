#include <asio/experimental/awaitable_operators.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <arpa/inet.h>

#include <atomic>
#include <future>
#include <numeric>
#include <random>
#include <thread>

#include "platform/net/tests/endpoint_test_access.hpp"
#include "platform/testing/delay_forwarder.hpp"
#include "platform/testing/net_fixture.hpp"

namespace vael::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::NetTest;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + salt + (i >> 10)) & 0xff);
  return v;
}

// Accepts one connection and completes it.
asio::awaitable<std::expected<Connection, NetError>> accept_one(Endpoint ep) {
  auto inc = co_await ep.accept();
  if (!inc) co_return std::unexpected(NetError::make(NetErrorKind::endpoint_closed, "no incoming"));
  co_return co_await inc->accept();
}

// The first attempt that completes its handshake; any shown before it must fail.
asio::awaitable<std::expected<Connection, NetError>> accept_first_good(Endpoint ep) {
  for (;;) {
    auto inc = co_await ep.accept();
    if (!inc) co_return std::unexpected(NetError::make(NetErrorKind::endpoint_closed, "no incoming"));
    auto c = co_await inc->accept();
    if (c) co_return c;
  }
}

struct Pair {
  Connection client, server;
};

asio::awaitable<Pair> connect_pair(Endpoint a, Endpoint b, EndpointAddr to) {
  auto server = asio::co_spawn(co_await asio::this_coro::executor, accept_one(b), asio::use_awaitable);
  auto client = co_await a.connect(to, "vael/1");
  auto srv = co_await std::move(server);
  EXPECT_TRUE(client.has_value()) << client.error().text;
  EXPECT_TRUE(srv.has_value()) << srv.error().text;
  co_return Pair{client.value_or(Connection{}), srv.value_or(Connection{})};
}

class TransportTest : public NetTest {};

bool fail(const char* what, const NetError& e) {
  ADD_FAILURE() << what << ": " << e.text;
  return false;
}

TEST_F(TransportTest, ConnectsByFullAddressAndEchoesOnAStream) {
  auto a = bind(1), b = bind(2);
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    EXPECT_EQ(p.client.remote_id(), b.id());
    EXPECT_EQ(p.server.remote_id(), a.id());
    EXPECT_EQ(p.client.alpn(), "vael/1");
    EXPECT_EQ(p.server.alpn(), "vael/1");

    auto s = co_await p.client.open_bi();
    EXPECT_TRUE(s.has_value());
    auto msg = pattern(5000, 1);
    EXPECT_TRUE((co_await s->send.write_all(msg)).has_value());
    EXPECT_TRUE(s->send.finish().has_value());

    auto r = co_await p.server.accept_bi();
    EXPECT_TRUE(r.has_value());
    auto got = co_await r->recv.read_to_end(1 << 20);
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(*got, msg);
    EXPECT_TRUE((co_await r->send.write_all(*got)).has_value());
    EXPECT_TRUE(r->send.finish().has_value());
    auto back = co_await s->recv.read_exact(msg.size());
    EXPECT_TRUE(back.has_value());
    EXPECT_EQ(*back, msg);

    auto paths = p.client.paths();
    EXPECT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].kind, PathKind::direct);
    EXPECT_TRUE(paths[0].selected);
    EXPECT_EQ(paths[0].remote_debug, "127.0.0.1:" + std::to_string(b.port()));
    EXPECT_GT(paths[0].rtt.count(), 0);
    co_await a.close();
    co_await b.close();
  }());
}


asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST_F(TransportTest, RefusesAPeerWhoseKeyIsNotTheDialledId) {
  auto a = bind(1), b = bind(2), c = bind(3);
  run([&]() -> asio::awaitable<void> {
    // b answers on its port, but the address claims c's id.
    EndpointAddr wrong = loopback_addr(b);
    wrong.id = c.id();
    auto r = co_await a.connect(wrong, "vael/1");
    CO_ASSERT(!(r.has_value()), "");
    EXPECT_EQ(r.error().kind, NetErrorKind::handshake_failed);
    EXPECT_NE(r.error().text.find("but " + c.id().to_string() + " was dialled"), std::string::npos) << r.error().text;
    // b learns of the refusal when a's close arrives: its attempt either never
    // shows or fails in accept(); a genuine dial after it is accepted.
    auto server = asio::co_spawn(co_await asio::this_coro::executor, accept_first_good(b), asio::use_awaitable);
    auto good = co_await a.connect(loopback_addr(b), "vael/1");
    CO_ASSERT(good.has_value(), good.error().text);
    auto srv = co_await std::move(server);
    CO_ASSERT(srv.has_value(), srv.error().text);
    EXPECT_EQ(srv->remote_id(), a.id());
  }());
}

TEST_F(TransportTest, RefusesAnAlpnOutsideTheBoundListByteForByte) {
  auto a = bind(1), b = bind(2, {"vael/1", "notes-pair/1"});
  run([&]() -> asio::awaitable<void> {
    for (const char* alpn : {"vael/2", "VAEL/1", "vael/1\n", "notes-pair"}) {
      auto r = co_await a.connect(loopback_addr(b), alpn);
      CO_ASSERT(!(r.has_value()), alpn);
      EXPECT_EQ(r.error().kind, NetErrorKind::handshake_failed);
      EXPECT_NE(r.error().text.find("protocol"), std::string::npos) << r.error().text;
    }
    // Each listed one is accepted and reported.
    for (const char* alpn : {"vael/1", "notes-pair/1"}) {
      auto server = asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<std::expected<Connection, NetError>> {
        for (;;) {
          auto inc = co_await b.accept();
          if (!inc) co_return std::unexpected(NetError::make(NetErrorKind::endpoint_closed, "closed"));
          auto c = co_await inc->accept();
          if (c) co_return c;
        }
      }(), asio::use_awaitable);
      auto r = co_await a.connect(loopback_addr(b), alpn);
      CO_ASSERT(r.has_value(), r.error().text);
      EXPECT_EQ(r->alpn(), alpn);
      auto srv = co_await std::move(server);
      CO_ASSERT(srv.has_value(), "");
      EXPECT_EQ(srv->alpn(), alpn);
    }
  }());
}

TEST_F(TransportTest, RefusesAClientWithoutACertificate) {
  auto a = bind(1), b = bind(2);
  detail::EndpointTestAccess::dial_without_certificate(a, true);
  run([&]() -> asio::awaitable<void> {
    auto r = co_await a.connect(loopback_addr(b), "vael/1");
    CO_ASSERT(!(r.has_value()), "");
    EXPECT_EQ(r.error().kind, NetErrorKind::handshake_failed);
    // b refused the attempt itself, before a heard of it, so it never shows:
    // the next attempt accept() gives is the genuine one.
    detail::EndpointTestAccess::dial_without_certificate(a, false);
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    EXPECT_EQ(p.server.remote_id(), a.id());
  }());
}

TEST_F(TransportTest, CloseCodeAndReasonReachThePeerAndTheFirstCloseWins) {
  auto a = bind(1), b = bind(2);
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    p.server.close(2, "unauthorized");
    p.server.close(3, "unpaired");  // ignored
    auto why = co_await p.client.closed();
    EXPECT_EQ(why.kind, NetErrorKind::application_closed);
    EXPECT_EQ(why.code, 2u);
    EXPECT_EQ(why.reason, "unauthorized");
    EXPECT_EQ(why.text, "connection closed by peer: code 2: unauthorized");
    auto local = p.server.close_reason();
    CO_ASSERT(local.has_value(), "");
    EXPECT_EQ(local->kind, NetErrorKind::locally_closed);
    EXPECT_EQ(local->code, 2u);
    // Operations on the closed connection fail with the same close.
    auto s = co_await p.client.open_bi();
    CO_ASSERT(!(s.has_value()), "");
    EXPECT_EQ(s.error().code, 2u);
    EXPECT_EQ(s.error().reason, "unauthorized");
  }());
}

TEST_F(TransportTest, DroppingTheLastHandleClosesTheConnection) {
  auto a = bind(1), b = bind(2);
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    Connection server = p.server;
    p.client = Connection{};  // the only client handle
    auto why = co_await server.closed();
    EXPECT_EQ(why.kind, NetErrorKind::application_closed);
    EXPECT_EQ(why.code, 0u);
  }());
}

TEST_F(TransportTest, EightStreamsEachWayCarryOneMebibyteIntact) {
  auto a = bind(1), b = bind(2);
  constexpr std::size_t size = 1 << 20;
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    auto ex = co_await asio::this_coro::executor;
    // Each side opens 8 streams, sends 1 MiB on each, and checks the 8 MiB it accepts.
    auto sender = [](Connection c, std::uint8_t salt) -> asio::awaitable<bool> {
      auto s = co_await c.open_bi();
      if (!s) co_return fail("open_bi", s.error());
      auto data = pattern(size, salt);
      if (auto w = co_await s->send.write_all(data); !w) co_return fail("write_all", w.error());
      if (auto f = s->send.finish(); !f) co_return fail("finish", f.error());
      auto ack = co_await s->recv.read_to_end(1);  // to the FIN, so our drop stops nothing
      if (!ack) co_return fail("read ack", ack.error());
      co_return ack->size() == 1 && (*ack)[0] == salt;
    };
    auto receiver = [](Connection c) -> asio::awaitable<bool> {
      auto s = co_await c.accept_bi();
      if (!s) co_return fail("accept_bi", s.error());
      auto first = co_await s->recv.read_exact(1);
      if (!first) co_return fail("read first", first.error());
      const std::uint8_t salt = static_cast<std::uint8_t>((*first)[0]);  // pattern(…, salt)[0] == salt
      auto rest = co_await s->recv.read_to_end(size);
      if (!rest) co_return fail("read rest", rest.error());
      rest->insert(rest->begin(), (*first)[0]);
      if (*rest != pattern(size, salt)) {
        ADD_FAILURE() << "stream " << int(salt) << " corrupted, " << rest->size() << " bytes";
        co_return false;
      }
      std::uint8_t ack[1] = {salt};
      if (auto w = co_await s->send.write_all(ack); !w) co_return fail("write ack", w.error());
      if (auto f = s->send.finish(); !f) co_return fail("finish ack", f.error());
      co_return true;
    };
    std::vector<std::future<bool>> all;
    for (std::uint8_t i = 0; i < 8; ++i) {
      all.push_back(asio::co_spawn(ex, sender(p.client, static_cast<std::uint8_t>(10 + i)), asio::use_future));
      all.push_back(asio::co_spawn(ex, sender(p.server, static_cast<std::uint8_t>(100 + i)), asio::use_future));
      all.push_back(asio::co_spawn(ex, receiver(p.client), asio::use_future));
      all.push_back(asio::co_spawn(ex, receiver(p.server), asio::use_future));
    }
    // Poll the futures without blocking a pool thread.
    for (auto& f : all) {
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) co_await sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(f.get());
    }
  }());
}

// Datagrams leave in segmented batches or one per call, and arrive coalesced
// or one by one; every combination carries the same bytes both ways.
TEST_F(TransportTest, EveryWayOfBatchingDatagramsCarriesTheBytesIntact) {
  struct Case {
    bool segment_sends, coalesce_receives;
  };
  for (const Case& k : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "segmented sends " << k.segment_sends << ", coalesced receives "
                                      << k.coalesce_receives);
    auto a = bind(1), b = bind(2);
    detail::EndpointTestAccess::set_batching(a, k.segment_sends, k.coalesce_receives);
    detail::EndpointTestAccess::set_batching(b, k.segment_sends, k.coalesce_receives);
    run([&]() -> asio::awaitable<void> {
      auto p = co_await connect_pair(a, b, loopback_addr(b));
      auto s = co_await p.client.open_bi();
      CO_ASSERT(s.has_value(), s.error().text);
      const auto up = pattern(3 << 20, 3), down = pattern(3 << 20, 4);
      CO_ASSERT((co_await s->send.write_all(up)).has_value(), "");
      CO_ASSERT(s->send.finish().has_value(), "");
      auto r = co_await p.server.accept_bi();
      CO_ASSERT(r.has_value(), r.error().text);
      auto got = co_await r->recv.read_to_end(4 << 20);
      CO_ASSERT(got.has_value(), got.error().text);
      EXPECT_TRUE(*got == up) << "upstream corrupted, " << got->size() << " bytes";
      CO_ASSERT((co_await r->send.write_all(down)).has_value(), "");
      CO_ASSERT(r->send.finish().has_value(), "");
      auto back = co_await s->recv.read_to_end(4 << 20);
      CO_ASSERT(back.has_value(), back.error().text);
      EXPECT_TRUE(*back == down) << "downstream corrupted, " << back->size() << " bytes";
    }());
  }
}

// Older builds chose 8-byte connection ids, this one 4: each side's packets
// carry the other's, and either mix carries streams opened by either side.
TEST_F(TransportTest, ConnectionIdsOfEitherLengthCarryStreamsBothWays) {
  struct Case {
    std::size_t dialer, listener;
  };
  for (const Case& k : {Case{8, 4}, Case{4, 8}, Case{4, 4}}) {
    SCOPED_TRACE(::testing::Message() << "dialer ids " << k.dialer << " bytes, listener ids " << k.listener);
    auto a = bind(1), b = bind(2);
    detail::EndpointTestAccess::set_cid_length(a, k.dialer);
    detail::EndpointTestAccess::set_cid_length(b, k.listener);
    run([&]() -> asio::awaitable<void> {
      auto p = co_await connect_pair(a, b, loopback_addr(b));
      for (auto [from, to] : {std::pair{p.client, p.server}, std::pair{p.server, p.client}}) {
        auto s = co_await from.open_bi();
        CO_ASSERT(s.has_value(), s.error().text);
        const auto msg = pattern(20000, 5);
        CO_ASSERT((co_await s->send.write_all(msg)).has_value(), "");
        CO_ASSERT(s->send.finish().has_value(), "");
        auto r = co_await to.accept_bi();
        CO_ASSERT(r.has_value(), r.error().text);
        auto got = co_await r->recv.read_to_end(1 << 20);
        CO_ASSERT(got.has_value(), got.error().text);
        EXPECT_TRUE(*got == msg);
        CO_ASSERT((co_await r->send.write_all(*got)).has_value(), "");
        CO_ASSERT(r->send.finish().has_value(), "");
        auto back = co_await s->recv.read_to_end(1 << 20);
        CO_ASSERT(back.has_value(), back.error().text);
        EXPECT_TRUE(*back == msg);
      }
      co_await a.close();
      co_await b.close();
    }());
  }
}

// What one task writes on several streams before it yields leaves together:
// every stream's frames arrive whole and in order, in one packet rather than
// one a write.
TEST_F(TransportTest, FramesWrittenOnSeveralStreamsInOneTurnShareAPacket) {
  auto a = bind(1), b = bind(2);
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    {  // a round trip first, so the handshake's last packets are behind us
      auto s = co_await p.client.open_bi();
      CO_ASSERT(s.has_value(), s.error().text);
      std::uint8_t one[1] = {1};
      CO_ASSERT((co_await s->send.write_all(one)).has_value(), "");
      CO_ASSERT(s->send.finish().has_value(), "");
      auto r = co_await p.server.accept_bi();
      CO_ASSERT(r.has_value(), r.error().text);
      CO_ASSERT((co_await r->recv.read_to_end(1)).has_value(), "");
    }
    constexpr int streams = 8, frames = 3;
    std::vector<BiStream> out;
    for (int i = 0; i < streams; ++i) {
      auto s = co_await p.client.open_bi();
      CO_ASSERT(s.has_value(), s.error().text);
      out.push_back(std::move(*s));
    }
    auto frame = [](int stream, int n) { return pattern(16 + stream + n, static_cast<std::uint8_t>(stream * 16 + n)); };
    const auto before = detail::EndpointTestAccess::stream_packets(p.client);
    for (int n = 0; n < frames; ++n)
      for (int i = 0; i < streams; ++i) CO_ASSERT((co_await out[i].send.write_all(frame(i, n))).has_value(), "");
    for (auto& s : out) CO_ASSERT(s.send.finish().has_value(), "");
    for (int i = 0; i < streams; ++i) {
      auto r = co_await p.server.accept_bi();
      CO_ASSERT(r.has_value(), r.error().text);
      std::vector<std::uint8_t> want;
      for (int n = 0; n < frames; ++n) {
        const auto f = frame(i, n);
        want.insert(want.end(), f.begin(), f.end());
      }
      auto got = co_await r->recv.read_to_end(1 << 16);
      CO_ASSERT(got.has_value(), got.error().text);
      EXPECT_TRUE(*got == want) << "stream " << i << ": " << got->size() << " bytes";
    }
    // Another thread's flush (a late answer to the peer, a timer) may send
    // what is queued so far, more often on a loaded machine; a packet a
    // stream or a frame is the fault.
    EXPECT_LE(detail::EndpointTestAccess::stream_packets(p.client) - before, std::uint64_t{streams / 2});
  }());
}

// A task that writes and then keeps its thread busy without yielding holds
// back the flush it queued there. That holds back nothing else: a write from
// another thread still leaves at once, the held stream's bytes with it.
TEST_F(TransportTest, AWriteLeavesWhileAnotherWriterKeepsItsThreadBusy) {
  auto a = bind(1), b = bind(2);
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await p.client.open_bi();
    auto other = co_await p.client.open_bi();
    CO_ASSERT(held.has_value() && other.has_value(), "");
    std::promise<void> release, holding;
    auto released = release.get_future();
    auto holds = holding.get_future();
    auto holder = asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<bool> {
          co_await asio::post(ex, asio::use_awaitable);  // on a thread of its own, not inline in ours
          auto w = co_await held->send.write_all(pattern(100, 1));
          holding.set_value();
          // Busy until the test is done with it (or gave up on it).
          const bool let_go = released.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
          co_return w.has_value() && let_go;
        },
        asio::use_future);
    while (holds.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      co_await sleep_for(std::chrono::milliseconds(1));
    CO_ASSERT((co_await other->send.write_all(pattern(100, 2))).has_value(), "");

    // Both streams arrive; a guard ends the wait should they not.
    bool arrived = true;
    for (std::uint8_t salt : {1, 2}) {
      asio::steady_timer guard(ex);
      guard.expires_after(std::chrono::seconds(20));
      auto got = co_await ([&]() -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
        auto r = co_await p.server.accept_bi();
        if (!r) co_return std::nullopt;
        auto bytes = co_await r->recv.read_exact(100);
        if (!bytes) co_return std::nullopt;
        co_return std::move(*bytes);
      }() || guard.async_wait(asio::use_awaitable));
      if (got.index() != 0 || !std::get<0>(got)) {
        arrived = false;
        break;
      }
      // Streams are accepted in the order they were opened.
      EXPECT_TRUE(*std::get<0>(got) == pattern(100, salt)) << "stream " << int(salt);
    }
    EXPECT_TRUE(arrived) << "nothing left while the other writer's thread was busy";
    release.set_value();
    while (holder.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      co_await sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(holder.get());
  }());
}

// Each stream carries its number. A stream whose packet was lost may be
// accepted after the next one, so the numbers are checked as a set.
TEST_F(TransportTest, TenThousandStreamsOpenedAndDroppedOneAfterAnother) {
  auto a = bind(1), b = bind(2);
  static constexpr int count = 10000;
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    auto acceptor = [](Connection c) -> asio::awaitable<std::vector<bool>> {
      std::vector<bool> seen(count);
      for (int i = 0; i < count; ++i) {
        auto s = co_await c.accept_bi();
        if (!s) break;
        auto b = co_await s->recv.read_exact(2);
        const int n = b ? (*b)[0] | (*b)[1] << 8 : count;
        if (n >= count || seen[std::size_t(n)]) {
          // The opener would wait for stream credit that never comes.
          c.close(1, "bad stream");
          break;
        }
        seen[std::size_t(n)] = true;
      }  // both halves dropped each round
      co_return seen;
    };
    auto opener = [](Connection c) -> asio::awaitable<int> {
      for (int i = 0; i < count; ++i) {
        auto s = co_await c.open_bi();
        if (!s) {
          ADD_FAILURE() << i << ": " << s.error().text;
          co_return i;
        }
        std::uint8_t number[2] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
        if (!(co_await s->send.write_all(number))) co_return i;
      }
      co_return count;
    };
    auto [seen, opened] = co_await (acceptor(p.server) && opener(p.client));
    EXPECT_EQ(opened, count);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), count);
  }());
}

// Streams whose state the connection reuses once released, each with its
// own bytes: a seeded run of writes of random sizes (waiting or not), halves
// dropped with bytes unread or a reply unsent, against a model of what each
// stream must carry. A reused state that kept a byte, a chunk, a finish or a
// stop of the stream before shows here as bytes out of place.
TEST_F(TransportTest, ReusedStreamStatesCarryOnlyTheirOwnBytes) {
  auto a = bind(1), b = bind(2);
  constexpr int rounds = 300;
  const unsigned seed = 68;
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    std::mt19937 rng(seed);
    for (int round = 0; round < rounds; ++round) {
      // 1 to 3 streams in flight this round, each a message of 0 to 9000 bytes in 1 to 4 writes.
      const int width = 1 + int(rng() % 3);
      std::vector<BiStream> opened, accepted;
      std::vector<std::vector<std::uint8_t>> sent;
      for (int k = 0; k < width; ++k) {
        auto s = co_await p.client.open_bi();
        CO_ASSERT(s.has_value(), s.error().text);
        const std::size_t n = rng() % 9001;
        auto msg = pattern(n, std::uint8_t(round * 3 + k));
        msg.insert(msg.begin(), std::uint8_t(k));  // which stream of the round, read first
        const int writes = 1 + int(rng() % 4);
        std::size_t at = 0;
        for (int w = 0; w < writes; ++w) {
          const std::size_t end = w + 1 == writes ? msg.size() : at + (msg.size() - at) * (rng() % 100) / 100;
          std::span<const std::uint8_t> piece(msg.data() + at, end - at);
          if (rng() % 2 == 0) {
            const std::span<const std::uint8_t> pieces[] = {piece.first(piece.size() / 2),
                                                            piece.subspan(piece.size() / 2)};
            CO_ASSERT(s->send.try_write_all(pieces), "a small write waited");
          } else {
            CO_ASSERT((co_await s->send.write_all(piece)).has_value(), "");
          }
          at = end;
        }
        CO_ASSERT(s->send.finish().has_value(), "");
        EXPECT_FALSE(s->send.try_write_all({}));  // finished: nothing more goes
        opened.push_back(std::move(*s));
        sent.push_back(std::move(msg));
      }
      for (int k = 0; k < width; ++k) {
        auto r = co_await p.server.accept_bi();
        CO_ASSERT(r.has_value(), r.error().text);
        std::uint8_t which = 0;
        if (!r->recv.try_read_exact(std::span<std::uint8_t>(&which, 1)))
          CO_ASSERT((co_await r->recv.read_exact(std::span<std::uint8_t>(&which, 1))).has_value(), "");
        CO_ASSERT(which < width, "round " << round << ": stream tag " << int(which));
        const auto& msg = sent[which];
        const std::size_t rest = msg.size() - 1;
        if (rng() % 4 == 0) {
          accepted.push_back(std::move(*r));  // dropped unread at the end of the round
          continue;
        }
        // Read in two parts, the first without a wait when it has come.
        const std::size_t first = rest == 0 ? 0 : rng() % rest;
        std::vector<std::uint8_t> got;
        if (auto taken = r->recv.try_read_exact(first)) got = std::move(*taken);
        else {
          auto waited = co_await r->recv.read_exact(first);
          CO_ASSERT(waited.has_value(), waited.error().text);
          got = std::move(*waited);
        }
        auto tail = co_await r->recv.read_to_end(1 << 20);
        CO_ASSERT(tail.has_value(), tail.error().text);
        got.insert(got.end(), tail->begin(), tail->end());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), msg.begin() + 1, msg.end()) && got.size() == rest)
            << "round " << round << " stream " << int(which) << ": " << got.size() << " of " << rest << " bytes";
        EXPECT_FALSE(r->recv.try_read_exact(std::size_t(1)).has_value());  // at its end: nothing more
        // A short reply, read back on the opener's side, or none.
        if (rng() % 2 == 0) {
          const std::uint8_t reply[2] = {std::uint8_t(round), which};
          const std::span<const std::uint8_t> pieces[] = {reply};
          CO_ASSERT(r->send.try_write_all(pieces), "");
          CO_ASSERT(r->send.finish().has_value(), "");
          auto back = co_await opened[which].recv.read_to_end(16);
          CO_ASSERT(back.has_value(), back.error().text);
          EXPECT_EQ(*back, (std::vector<std::uint8_t>{std::uint8_t(round), which})) << "round " << round;
        }
        accepted.push_back(std::move(*r));
      }
    }
  }());
}

TEST_F(TransportTest, ReadCancelledByATimeLimitLeavesTheConnectionUsable) {
  auto a = bind(1), b = bind(2);
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    auto s = co_await p.client.open_bi();
    CO_ASSERT(s.has_value(), "");
    std::uint8_t hello[2] = {'h', 'i'};
    CO_ASSERT((co_await s->send.write_all(hello)).has_value(), "");
    auto r = co_await p.server.accept_bi();
    CO_ASSERT(r.has_value(), "");
    CO_ASSERT((co_await r->recv.read_exact(2)).has_value(), "");

    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(std::chrono::milliseconds(50));
    auto res = co_await (r->recv.read_exact(4) || limit.async_wait(asio::use_awaitable));
    EXPECT_EQ(res.index(), 1u);  // the time limit won

    std::uint8_t more[4] = {1, 2, 3, 4};
    CO_ASSERT((co_await s->send.write_all(more)).has_value(), "");
    auto got = co_await r->recv.read_exact(4);
    CO_ASSERT(got.has_value(), got.error().text);
    EXPECT_EQ(*got, std::vector<std::uint8_t>(more, more + 4));
  }());
}

TEST_F(TransportTest, ReadExactFailsOnAnEarlyEnd) {
  auto a = bind(1), b = bind(2);
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    auto s = co_await p.client.open_bi();
    std::uint8_t three[3] = {1, 2, 3};
    CO_ASSERT((co_await s->send.write_all(three)).has_value(), "");
    CO_ASSERT(s->send.finish().has_value(), "");
    EXPECT_FALSE(s->send.finish().has_value());  // only once
    auto r = co_await p.server.accept_bi();
    auto got = co_await r->recv.read_exact(4);
    CO_ASSERT(!(got.has_value()), "");
    EXPECT_EQ(got.error().kind, NetErrorKind::finished_early);
    EXPECT_EQ(got.error().text, "stream ended after 3 of 4 bytes");
  }());
}

TEST_F(TransportTest, AHalfStillSendsAndEndsAfterItsOwnSideStoppedReading) {
  auto a = bind(1), b = bind(2);
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    // The accepting side stops reading while the opener still sends, then
    // writes (or not) and lets go: what it wrote and its end must arrive.
    for (const std::vector<std::uint8_t>& reply : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{7, 8}}) {
      auto c = co_await p.client.open_bi();
      CO_ASSERT(c.has_value(), "");
      std::uint8_t one[1] = {1};
      CO_ASSERT((co_await c->send.write_all(one)).has_value(), "");
      auto s = co_await p.server.accept_bi();
      CO_ASSERT(s.has_value(), "");
      CO_ASSERT((co_await s->recv.read_exact(1)).has_value(), "");
      { auto stop_reading = std::move(s->recv); }
      CO_ASSERT((co_await s->send.write_all(reply)).has_value(), "");
      { auto whole = std::move(*s); }  // dropping finishes the send half
      auto got = co_await c->recv.read_to_end(16);
      CO_ASSERT(got.has_value(), got.error().text);
      EXPECT_EQ(*got, reply);
    }
  }());
}

// What a stream wrote stays held until the peer has it: acknowledged() waits
// while the peer reads nothing, returns once it has read everything, and
// returns at once for a stream whose connection ended.
TEST_F(TransportTest, AcknowledgedWaitsUntilThePeerHasEveryByteWritten) {
  auto a = bind(1), b = bind(2);
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    auto c = co_await p.client.open_bi();
    CO_ASSERT(c.has_value(), "");
    const auto msg = pattern(3 << 20, 5);  // beyond the peer's stream credit
    CO_ASSERT((co_await c->send.write_all(msg)).has_value(), "");
    auto s = co_await p.server.accept_bi();
    CO_ASSERT(s.has_value(), "");
    auto waited = co_await (c->send.acknowledged() || sleep_for(std::chrono::milliseconds(300)));
    EXPECT_EQ(waited.index(), 1u) << "the peer has read nothing beyond its credit";
    auto got = co_await s->recv.read_exact(msg.size());
    CO_ASSERT(got.has_value(), got.error().text);
    EXPECT_TRUE(co_await c->send.acknowledged());
    EXPECT_TRUE(co_await c->send.acknowledged()) << "nothing held: at once";

    auto d = co_await p.client.open_bi();
    CO_ASSERT(d.has_value(), "");
    CO_ASSERT((co_await d->send.write_all(msg)).has_value(), "");
    p.client.close(0, "done");
    EXPECT_TRUE(co_await d->send.acknowledged()) << "an ended connection holds nothing";
  }());
}

asio::awaitable<void> close_after(Connection c, std::chrono::milliseconds d) {
  co_await sleep_for(d);
  c.close(7, "enough");
}

// An opener that waits for the peer's stream credit, and streams it holds
// open, meet a peer that closes the connection: each call fails, none crashes.
TEST_F(TransportTest, AnOpenWaitingForStreamCreditFailsWhenThePeerCloses) {
  auto a = bind(1), b = bind(2);
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    std::vector<BiStream> held;
    const std::uint8_t one[1] = {1};
    for (std::uint64_t i = 0; i < detail::max_remote_bidi; ++i) {
      auto s = co_await p.client.open_bi();
      CO_ASSERT(s.has_value(), s.error().text);
      CO_ASSERT((co_await s->send.write_all(one)).has_value(), "");
      held.push_back(std::move(*s));
    }
    asio::co_spawn(co_await asio::this_coro::executor, close_after(p.server, std::chrono::milliseconds(300)),
                   asio::detached);
    auto beyond = co_await p.client.open_bi();
    const std::span<const std::uint8_t> pieces[] = {one};
    if (beyond) {
      EXPECT_FALSE(beyond->send.try_write_all(pieces));
      EXPECT_FALSE((co_await beyond->send.write_all(one)).has_value());
    }
    for (auto& s : held) {
      EXPECT_FALSE(s.send.try_write_all(pieces));
      EXPECT_FALSE((co_await s.send.write_all(one)).has_value());
    }
  }());
}

// A half that was moved from holds no stream: every call on it says so, none
// reaches the stream its successor now holds.
TEST_F(TransportTest, AHalfMovedFromFailsEveryCallWithoutTouchingTheStream) {
  auto a = bind(1), b = bind(2);
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    auto opened = co_await p.client.open_bi();
    CO_ASSERT(opened.has_value(), opened.error().text);
    BiStream from = std::move(*opened);
    BiStream to(std::move(from));
    const std::uint8_t one[1] = {1};
    const std::span<const std::uint8_t> pieces[] = {one};
    std::uint8_t buf[1];
    for (BiStream* gone : {&*opened, &from}) {
      EXPECT_FALSE(gone->send);
      EXPECT_FALSE(gone->recv);
      EXPECT_EQ(gone->send.id(), -1);
      EXPECT_FALSE(gone->send.try_write_all(pieces));
      EXPECT_FALSE(gone->recv.try_read_exact(buf));
      auto w = co_await gone->send.write_all(one);
      EXPECT_TRUE(!w && w.error().kind == NetErrorKind::stream_closed);
      auto f = gone->send.finish();
      EXPECT_TRUE(!f && f.error().kind == NetErrorKind::stream_closed);
      auto r = co_await gone->recv.read_some(buf);
      EXPECT_TRUE(!r && r.error().kind == NetErrorKind::stream_closed);
      EXPECT_TRUE(co_await gone->send.acknowledged());
    }
    // Moved again by assignment, and still one stream that carries its bytes.
    from = std::move(to);
    EXPECT_FALSE(to.send);
    CO_ASSERT(from.send.try_write_all(pieces), "");
    CO_ASSERT(from.send.finish().has_value(), "");
    auto r = co_await p.server.accept_bi();
    CO_ASSERT(r.has_value(), r.error().text);
    auto got = co_await r->recv.read_to_end(16);
    EXPECT_TRUE(got.has_value() && *got == std::vector<std::uint8_t>{1});
  }());
}

TEST_F(TransportTest, RebindWithTheSameKeyWhileTheOldEndpointRuns) {
  auto a = bind(1), old_b = bind(2);
  auto new_b = bind(2);
  EXPECT_EQ(old_b.id(), new_b.id());
  EXPECT_NE(old_b.port(), new_b.port());
  run([&]() -> asio::awaitable<void> {
    auto p_old = co_await connect_pair(a, old_b, loopback_addr(old_b));
    auto p_new = co_await connect_pair(a, new_b, loopback_addr(new_b));
    EXPECT_EQ(p_old.client.remote_id(), p_new.client.remote_id());
    co_await old_b.close();
    // The new one keeps serving.
    auto s = co_await p_new.client.open_bi();
    std::uint8_t x[1] = {42};
    CO_ASSERT((co_await s->send.write_all(x)).has_value(), "");
    auto r = co_await p_new.server.accept_bi();
    CO_ASSERT(r.has_value(), "");
    auto got = co_await r->recv.read_exact(1);
    CO_ASSERT(got.has_value(), "");
    EXPECT_EQ((*got)[0], 42);
    auto why = co_await p_old.client.closed();
    EXPECT_EQ(why.reason, "endpoint closed");
  }());
}

TEST_F(TransportTest, AcceptGivesNoneAfterClose) {
  auto b = bind(2);
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto waiting = asio::co_spawn(ex, [](Endpoint e) -> asio::awaitable<bool> { co_return (co_await e.accept()).has_value(); }(b),
                                  asio::use_future);
    co_await sleep_for(std::chrono::milliseconds(20));
    co_await b.close();
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());  // a waiting accept ends
    EXPECT_FALSE((co_await b.accept()).has_value());  // and so does a later one
    EXPECT_TRUE(b.is_closed());
    auto r = co_await b.connect(loopback_addr(b), "vael/1");
    CO_ASSERT(!(r.has_value()), "");
    EXPECT_EQ(r.error().kind, NetErrorKind::endpoint_closed);
  }());
}

TEST_F(TransportTest, ConnectsByIdAloneOnTheSameMachine) {
  auto a = bind(1), b = bind(2);
  run([&]() -> asio::awaitable<void> {
    EndpointAddr only_id;
    only_id.id = b.id();
    auto p = co_await connect_pair(a, b, only_id);
    EXPECT_EQ(p.client.remote_id(), b.id());
    // The address learnt is remembered for the next dial.
    auto p2 = co_await connect_pair(a, b, only_id);
    EXPECT_EQ(p2.client.remote_id(), b.id());
  }());
}

TEST_F(TransportTest, AnUnknownIdWithNoAddressFailsReadably) {
  auto a = bind(1);
  auto stranger = endpoint_id_from_seed(key(77));
  ASSERT_TRUE(stranger.has_value());
  run([&]() -> asio::awaitable<void> {
    EndpointAddr only_id;
    only_id.id = *stranger;
    only_id.addrs.insert(RelayUrl{"https://relay.example./"});  // carried, never dialled
    auto r = co_await a.connect(only_id, "vael/1");
    CO_ASSERT(!(r.has_value()), "");
    EXPECT_EQ(r.error().kind, NetErrorKind::no_address);
    EXPECT_NE(r.error().text.find(stranger->to_string()), std::string::npos);
  }());
}

// Neither side says a word for longer than the idle limit: the pings keep
// the connection, and a stream opened after it still carries bytes.
TEST_F(TransportTest, AQuietConnectionOutlivesTheIdleLimit) {
  auto a = bind(1), b = bind(2);
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    co_await sleep_for(std::chrono::milliseconds(detail::idle_limit / 1'000'000 + 3000));
    EXPECT_FALSE(p.client.close_reason().has_value());
    EXPECT_FALSE(p.server.close_reason().has_value());
    auto s = co_await p.client.open_bi();
    CO_ASSERT(s.has_value(), "");
    const std::vector<std::uint8_t> one{7};
    EXPECT_TRUE((co_await s->send.write_all(one)).has_value());
    auto r = co_await p.server.accept_bi();
    CO_ASSERT(r.has_value(), "");
    auto got = co_await r->recv.read_exact(1);
    EXPECT_TRUE(got.has_value() && *got == one);
  }());
}

// A path to `target_port` on loopback that drops every datagram until `restore`.
class CutPath {
 public:
  explicit CutPath(std::uint16_t target_port)
      : forward_(vael::testing::loopback_address(target_port), std::chrono::nanoseconds(0),
                 [] { return vael::testing::loopback_udp_socket(); }) {
    forward_.set_dropping(true);
    front_ = vael::testing::loopback_udp_socket();
    port_ = vael::testing::bound_port(front_);
    thread_ = std::thread([this] { forward_.run(front_, stop_); });
  }
  ~CutPath() {
    stop_ = true;
    thread_.join();
    ::close(front_);
  }
  void restore() { forward_.set_dropping(false); }
  std::uint64_t dropped() const { return forward_.dropped(); }
  EndpointAddr addr_of(const EndpointId& id) const {
    EndpointAddr a;
    a.id = id;
    a.addrs.insert(SocketAddr(asio::ip::make_address("127.0.0.1"), port_));
    return a;
  }

 private:
  vael::testing::DelayForwarder forward_;
  int front_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Two dials across paths that drop everything. One path comes back after
// 11 s, past the first attempt's last resend (they double: 7.6 s in) and past
// the handshake limit a dial once had (10 s): a probe a second finds it, and
// the connection carries bytes. The other never comes back: that dial ends
// by its deadline with the handshake's timeout, having sent one Initial a
// second beside the first attempt's resends, not more.
TEST_F(TransportTest, ADialFindsAPathThatComesBackAndGivesUpOnOneThatDoesNot) {
  auto a = bind(1), b = bind(2);
  CutPath back(b.port()), dead(b.port());
  constexpr auto kCut = std::chrono::seconds(11);
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  Clock::time_point returned, connected, gave_up;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Started at once, polled without blocking a pool thread.
    auto started = [&](auto body) { return asio::co_spawn(ex, std::move(body), asio::use_future); };
    auto ready = [](auto& f) -> asio::awaitable<void> {
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        co_await sleep_for(std::chrono::milliseconds(5));
    };
    auto server = started(accept_first_good(b));
    auto lost = started([&]() -> asio::awaitable<std::expected<Connection, NetError>> {
      auto c = co_await a.connect(dead.addr_of(b.id()), "vael/1");
      gave_up = Clock::now();
      co_return c;
    });
    auto found = started([&]() -> asio::awaitable<std::expected<Connection, NetError>> {
      auto c = co_await a.connect(back.addr_of(b.id()), "vael/1");
      connected = Clock::now();
      co_return c;
    });
    co_await sleep_for(kCut);
    CO_ASSERT(found.wait_for(std::chrono::seconds(0)) != std::future_status::ready, "the dial ended before the path came back");
    returned = Clock::now();
    back.restore();
    co_await ready(found);
    auto client = found.get();
    CO_ASSERT(client.has_value(), client.error().text);
    co_await ready(server);
    auto srv = server.get();
    CO_ASSERT(srv.has_value(), srv.error().text);
    EXPECT_EQ(srv->remote_id(), a.id());
    auto s = co_await client->open_bi();
    CO_ASSERT(s.has_value(), "");
    const auto msg = pattern(3000, 5);
    EXPECT_TRUE((co_await s->send.write_all(msg)).has_value());
    EXPECT_TRUE(s->send.finish().has_value());
    auto r = co_await srv->accept_bi();
    CO_ASSERT(r.has_value(), "");
    auto got = co_await r->recv.read_to_end(1 << 20);
    EXPECT_TRUE(got.has_value() && *got == msg);

    co_await ready(lost);
    auto none = lost.get();
    CO_ASSERT(!none.has_value(), "a dial through a dead path connected");
    EXPECT_EQ(none.error().kind, NetErrorKind::handshake_failed) << none.error().text;
    EXPECT_NE(none.error().text.find("handshake timed out"), std::string::npos) << none.error().text;
  }());
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  EXPECT_LT(seconds(connected - returned), 3.0) << "the path's return was found late";
  const double limit = double(detail::dial_limit) * 1e-9;
  EXPECT_GT(seconds(gave_up - t0), limit - 1.0);
  EXPECT_LT(seconds(gave_up - t0), limit + 3.0);
  // The first attempt resends 8 times within its limit, and 14 probes follow it.
  EXPECT_GE(dead.dropped(), 15u);
  EXPECT_LE(dead.dropped(), 30u);
}

// A wait for a peer's return asks the local network for it: a peer heard
// long ago answers and so comes back; one heard all along, or an id nobody
// holds, does not.
TEST_F(TransportTest, AWaitForAPeersReturnEndsOnceItAnswersAfterASilence) {
  auto a = bind(1), b = bind(2);
  auto absent = endpoint_id_from_seed(key(77));
  ASSERT_TRUE(absent.has_value());
  detail::EndpointTestAccess::heard_long_ago(a, b.id());
  detail::EndpointTestAccess::heard_long_ago(a, *absent);
  // Gives 0 when the wait ended, 1 when `limit` passed first.
  auto wait = [&](const EndpointId& id, std::uint64_t seen, std::chrono::milliseconds limit) {
    return run([&]() -> asio::awaitable<std::size_t> {
      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
      auto r = co_await (a.wait_for_return(id, seen) || timer.async_wait(asio::use_awaitable));
      co_return r.index();
    }());
  };
  EXPECT_EQ(wait(b.id(), 0, std::chrono::seconds(20)), 0u) << "no return heard for a peer that answers";
  EXPECT_EQ(a.returns_of(b.id()), 1u);
  EXPECT_EQ(wait(b.id(), 1, std::chrono::milliseconds(2500)), 1u) << "heard all along, yet it came back";
  EXPECT_EQ(wait(*absent, 0, std::chrono::milliseconds(1500)), 1u) << "an absent id came back";
  EXPECT_EQ(a.returns_of(*absent), 0u);
}

// Datagrams that cannot be a QUIC packet (one empty datagram once ended the
// process inside ngtcp2) are dropped; the endpoint goes on serving.
TEST_F(TransportTest, DatagramsTooShortForAPacketAreDropped) {
  auto a = bind(1), b = bind(2);
  auto long_header = [](std::uint32_t version, std::size_t size) {
    std::vector<std::uint8_t> d(size, 0);
    d[0] = 0xc0;
    for (int i = 0; i < 4; ++i) d[1 + i] = static_cast<std::uint8_t>(version >> (24 - 8 * i));
    if (size > 5) d[5] = 8;  // dcid length
    return d;
  };
  const std::vector<std::vector<std::uint8_t>> junk = {
      {},                                   // empty
      {0x00},                               // one byte
      {0x80},                               // a long-header bit and nothing else
      {0x40},                               // a short-header bit and nothing else
      long_header(0, 5),                    // a version-negotiation header, cut
      long_header(1, 20),                   // an Initial's start, cut below any packet
      long_header(0x1a2a3a4a, 40),          // an unknown version, too short to answer
      std::vector<std::uint8_t>(20, 0xff),  // a short header, cut
  };
  asio::ip::udp::socket raw(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), b.port());
  for (const auto& d : junk) raw.send_to(asio::buffer(d), to);
  run([&]() -> asio::awaitable<void> {
    // The endpoint reads in order, so the junk was read before this handshake.
    auto p = co_await connect_pair(a, b, loopback_addr(b));
    EXPECT_EQ(p.server.remote_id(), a.id());
  }());
  EXPECT_FALSE(b.is_closed());
}

TEST_F(TransportTest, ReportsItsIdAndDirectAddresses) {
  auto a = bind(1);
  auto addr = a.addr();
  EXPECT_EQ(addr.id, a.id());
  auto direct = addr.direct_addresses();
  ASSERT_EQ(direct.size(), 1u);  // only "lo" in tests
  EXPECT_EQ(direct[0], SocketAddr(asio::ip::make_address("127.0.0.1"), a.port()));
  EXPECT_TRUE(addr.relay_urls().empty());  // no default relays
  a.notify_network_change();
  EXPECT_EQ(a.addr(), addr);
}

}  // namespace
}  // namespace vael::net
