#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <numeric>

#include "platform/net/tests/net_fixture.hpp"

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

}  // namespace
}  // namespace vael::net
