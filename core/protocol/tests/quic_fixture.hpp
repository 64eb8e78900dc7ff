/*
 * Gives stream tests connected pairs to work with: bind endpoints, connect two of them, then open
 * a stream on the connection. Failures are recorded as test expectations along the way.
 */
#pragma once

// Real QUIC over loopback for the core's stream tests: fresh random keys per
// endpoint, no local-network announcements.

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/crypto/random.hpp"
#include "platform/testing/net_fixture.hpp"

namespace vael::core::testing {

// The two ends of one connection; client is the side that dialled.
struct ConnPair {
  net::Connection client, server;
};

struct StreamPair {
  net::BiStream client, server;
};

class QuicTest : public net::testing::NetTest {
 protected:
  net::Endpoint bind_ep(std::vector<std::string> alpns = {"vael/1"}) {
    auto seed = crypto::random_array<32>();
    EXPECT_TRUE(seed.has_value());
    auto options = net::testing::loopback_options();
    options.local_lookup = false;
    auto ep = net::Endpoint::bind(io_.get_executor(), *seed, std::move(alpns), options);
    EXPECT_TRUE(ep.has_value()) << ep.error().text;
    return *ep;
  }

  static asio::awaitable<ConnPair> connect(net::Endpoint a, net::Endpoint b, std::string alpn) {
    auto ex = co_await asio::this_coro::executor;
    auto server = asio::co_spawn(
        ex,
        [b]() mutable -> asio::awaitable<std::expected<net::Connection, net::NetError>> {
          // Accepting takes two steps, first the incoming attempt and then its handshake. An
          // endpoint that closes yields no attempt, which is turned into a NetError so that both
          // steps fail with the same type.
          auto inc = co_await b.accept();
          if (!inc) co_return std::unexpected(net::NetError::make(net::NetErrorKind::endpoint_closed, "no incoming"));
          co_return co_await inc->accept();
        },
        asio::use_awaitable);
    auto client = co_await a.connect(loopback_addr(b), alpn);
    auto srv = co_await std::move(server);
    // ASSERT macros contain a plain return, which a coroutine cannot have. These checks only
    // record a failure, and default connections are returned in place of the absent ones.
    EXPECT_TRUE(client.has_value()) << client.error().text;
    EXPECT_TRUE(srv.has_value()) << srv.error().text;
    co_return ConnPair{client.value_or(net::Connection{}), srv.value_or(net::Connection{})};
  }

  // Opens a stream from the client; the server sees it once `first` is written.
  static asio::awaitable<StreamPair> open_stream(ConnPair& p, std::span<const std::uint8_t> first) {
    // Both p and the bytes behind first are borrowed across suspensions, so the caller must keep
    // them alive until this completes.
    auto c = co_await p.client.open_bi();
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE((co_await c->send.write_all(first)).has_value());
    auto s = co_await p.server.accept_bi();
    EXPECT_TRUE(s.has_value());
    co_return StreamPair{std::move(*c), std::move(*s)};
  }
};

}  // namespace vael::core::testing
