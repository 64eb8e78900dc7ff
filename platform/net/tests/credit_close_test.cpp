// A dialer that holds every stream its peer allows, with more opens waiting
// for stream credit and writes, acknowledgement waits, reads and drops
// pending on the streams it holds, meets the end of its connection: the peer
// closes, drops it or shuts its endpoint, the dialer closes or shuts its own,
// or the path goes silent past the idle limit. A seed picks the mix, the
// moments and the end; the tasks run on three threads. Every waiter comes
// back (an open or a write with an error), nothing crashes, and the endpoints
// serve a fresh connection afterwards.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/detail/core.hpp"
#include "platform/testing/delay_forwarder.hpp"
#include "platform/testing/net_fixture.hpp"

namespace vael::net {
namespace {

using testing::NetTest;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

enum class End { PeerCloses, PeerDrops, PeerEndpointCloses, WeClose, OurEndpointCloses, PathGoesSilent };

const char* name_of(End e) {
  switch (e) {
    case End::PeerCloses: return "the peer closes";
    case End::PeerDrops: return "the peer drops the connection";
    case End::PeerEndpointCloses: return "the peer's endpoint closes";
    case End::WeClose: return "we close";
    case End::OurEndpointCloses: return "our endpoint closes";
    case End::PathGoesSilent: return "the path goes silent";
  }
  return "?";
}

// The dialer's pending calls, each a task of its own; what they saw.
struct Tasks {
  std::atomic<int> running{0};
  std::mutex lock;
  std::vector<std::string> faults;  // a call that succeeded where it must fail

  void fault(const std::string& what) {
    std::lock_guard g(lock);
    faults.push_back(what);
  }
};

// Runs `body` as a task counted in `tasks`.
template <class F>
void spawn(asio::any_io_executor ex, const std::shared_ptr<Tasks>& tasks, F body) {
  ++tasks->running;
  asio::co_spawn(ex, [tasks, body = std::move(body)]() mutable -> asio::awaitable<void> {
    co_await body();
    --tasks->running;
  }, asio::detached);
}

// More than a stream's receive window and the unacknowledged budget
// together: a write of it waits on a peer that reads nothing.
const std::vector<std::uint8_t>& big() {
  static const std::vector<std::uint8_t> bytes(detail::stream_window + detail::max_unacked_send + (1 << 20), 0x5a);
  return bytes;
}

class CreditCloseTest : public NetTest {
 protected:
  // One scenario: `a` dials `b` at `to`; the end comes as `end`.
  asio::awaitable<void> scenario(Endpoint a, Endpoint b, EndpointAddr to, std::uint32_t seed, End end,
                                 vael::testing::DelayForwarder* path = nullptr) {
    // Not SCOPED_TRACE: its stack is the thread's, and a coroutine moves between threads.
    const std::string where = "seed " + std::to_string(seed) + ", " + name_of(end) + ": ";
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto ex = co_await asio::this_coro::executor;

    auto accepted = asio::co_spawn(ex, [b]() mutable -> asio::awaitable<std::expected<Connection, NetError>> {
      auto inc = co_await b.accept();
      if (!inc) co_return std::unexpected(NetError::make(NetErrorKind::endpoint_closed, "no incoming"));
      co_return co_await inc->accept();
    }, asio::use_awaitable);
    auto client = co_await a.connect(to, "vael/1");
    auto server = co_await std::move(accepted);
    CO_ASSERT(client.has_value(), where << client.error().text);
    CO_ASSERT(server.has_value(), where << server.error().text);

    // Every stream the peer allows, a byte on each so that it sees them.
    std::vector<std::shared_ptr<BiStream>> held;
    const std::uint8_t one[1] = {1};
    const std::span<const std::uint8_t> a_byte[] = {one};
    for (std::uint64_t i = 0; i < detail::max_remote_bidi; ++i) {
      auto s = co_await client->open_bi();
      CO_ASSERT(s.has_value(), where << s.error().text);
      CO_ASSERT(s->send.try_write_all(a_byte), where << "a byte waited");
      held.push_back(std::make_shared<BiStream>(std::move(*s)));
    }
    std::shuffle(held.begin(), held.end(), rng);

    // The peer takes some streams and reads a little of a few; it may let
    // some go, which gives credit back (a batch at a time) to waiting opens.
    auto peer_streams = std::make_shared<std::vector<BiStream>>();
    auto peer_lock = std::make_shared<std::mutex>();
    const int take = pick(0, 64), release = pick(0, 1) ? pick(16, 48) : 0;
    const auto release_after = std::chrono::milliseconds(pick(0, 50));
    auto peer = std::make_shared<Connection>(*server);
    auto peer_tasks = std::make_shared<Tasks>();
    spawn(ex, peer_tasks, [=]() -> asio::awaitable<void> {
      for (int i = 0; i < take; ++i) {
        auto r = co_await peer->accept_bi();
        if (!r) co_return;
        std::uint8_t buf[1];
        if (i % 4 == 0) (void)co_await r->recv.read_some(buf);
        std::lock_guard g(*peer_lock);
        peer_streams->push_back(std::move(*r));
      }
      if (release == 0) co_return;
      co_await pause(release_after);
      std::lock_guard g(*peer_lock);
      const auto n = std::min<std::size_t>(peer_streams->size(), std::size_t(release));
      peer_streams->erase(peer_streams->begin(), peer_streams->begin() + std::ptrdiff_t(n));
    });

    auto tasks = std::make_shared<Tasks>();
    auto conn = std::make_shared<Connection>(*client);
    std::size_t next = 0;
    // The task that takes a stream holds it alone: its drop is a drop.
    auto take_stream = [&]() -> std::shared_ptr<BiStream> { return next < held.size() ? std::move(held[next++]) : nullptr; };

    // Opens beyond the credit: each waits; one that gets credit writes until the end.
    for (int i = pick(1, 6); i > 0; --i)
      spawn(ex, tasks, [=]() -> asio::awaitable<void> {
        auto s = co_await conn->open_bi();
        if (!s) co_return;
        if (!(co_await s->send.write_all(big())).has_value()) co_return;
        tasks->fault("a write on a stream opened past the credit succeeded");
      });
    // Writes that wait for the peer's flow credit.
    for (int i = pick(0, 6); i > 0; --i)
      if (auto s = take_stream())
        spawn(ex, tasks, [=]() -> asio::awaitable<void> {
          if ((co_await s->send.write_all(big())).has_value()) tasks->fault("a write past the window succeeded");
        });
    // Waits for acknowledgements that cannot all come, and reads of bytes that never come.
    for (int i = pick(0, 4); i > 0; --i)
      if (auto s = take_stream())
        spawn(ex, tasks, [=]() -> asio::awaitable<void> {
          const std::vector<std::uint8_t> part(3 << 20, 7);
          if ((co_await s->send.write_all(part)).has_value()) (void)co_await s->send.acknowledged();
        });
    for (int i = pick(0, 6); i > 0; --i)
      if (auto s = take_stream())
        spawn(ex, tasks, [=]() -> asio::awaitable<void> {
          std::uint8_t buf[64];
          auto r = co_await s->recv.read_some(buf);
          if (r && *r > 0) tasks->fault("a read got bytes nobody sent");
        });
    // Small writes that never wait, until they must fail.
    for (int i = pick(0, 4); i > 0; --i)
      if (auto s = take_stream())
        spawn(ex, tasks, [=]() -> asio::awaitable<void> {
          const std::uint8_t b[1] = {2};
          const std::span<const std::uint8_t> piece[] = {b};
          for (int n = 0; n < 4000 && s->send.try_write_all(piece); ++n) co_await pause(std::chrono::milliseconds(2));
        });
    // Streams dropped or finished while the rest waits.
    for (int i = pick(0, 8); i > 0; --i)
      if (auto s = take_stream()) {
        const bool finish = pick(0, 1);
        const auto after = std::chrono::milliseconds(pick(0, 100));
        spawn(ex, tasks, [=]() mutable -> asio::awaitable<void> {
          co_await pause(after);
          if (finish) (void)s->send.finish();
          *s = BiStream{};
        });
      }

    co_await pause(std::chrono::milliseconds(pick(0, 150)));
    switch (end) {
      case End::PeerCloses: server->close(7, "enough"); break;
      case End::PeerDrops: {
        peer.reset();
        *server = Connection{};
        std::lock_guard g(*peer_lock);
        peer_streams->clear();
        break;
      }
      case End::PeerEndpointCloses: co_await b.close(); break;
      case End::WeClose: client->close(3, "done"); break;
      case End::OurEndpointCloses: co_await a.close(); break;
      case End::PathGoesSilent: path->set_dropping(true); break;
    }

    // Every call comes back once the connection ended (the idle limit first, on a silent path).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::nanoseconds(detail::idle_limit) +
                       std::chrono::seconds(30);
    while ((tasks->running > 0 || peer_tasks->running > 0) && std::chrono::steady_clock::now() < bound)
      co_await pause(std::chrono::milliseconds(10));
    EXPECT_EQ(tasks->running.load(), 0) << where << "calls still waiting after the end";
    EXPECT_EQ(peer_tasks->running.load(), 0) << where << "peer calls still waiting after the end";
    for (const auto& f : tasks->faults) ADD_FAILURE() << where << f;
    auto why = co_await client->closed();
    EXPECT_NE(why.kind, NetErrorKind::cancelled) << where << why.text;
    // The streams still held fail now too.
    for (std::size_t i = next; i < held.size(); i += 97)
      EXPECT_FALSE((co_await held[i]->send.write_all(one)).has_value()) << where;
    if (path) path->set_dropping(false);
  }

  // A fresh connection between the two carries a stream both ways.
  asio::awaitable<void> still_serve(Endpoint a, Endpoint b) {
    auto ex = co_await asio::this_coro::executor;
    auto accepted = asio::co_spawn(ex, [b]() mutable -> asio::awaitable<std::expected<BiStream, NetError>> {
      for (;;) {  // a late attempt of the scenario may show first
        auto inc = co_await b.accept();
        if (!inc) co_return std::unexpected(NetError::make(NetErrorKind::endpoint_closed, "no incoming"));
        auto c = co_await inc->accept();
        if (!c) continue;
        auto s = co_await c->accept_bi();
        if (!s) continue;
        auto got = co_await s->recv.read_exact(3);
        if (!got) continue;
        if (!(co_await s->send.write_all(*got)).has_value()) continue;
        (void)s->send.finish();
        (void)co_await s->send.acknowledged();
        co_return std::move(*s);
      }
    }, asio::use_awaitable);
    auto c = co_await a.connect(loopback_addr(b), "vael/1");
    CO_ASSERT(c.has_value(), c.error().text);
    auto s = co_await c->open_bi();
    CO_ASSERT(s.has_value(), s.error().text);
    const std::vector<std::uint8_t> hello{1, 2, 3};
    CO_ASSERT((co_await s->send.write_all(hello)).has_value(), "");
    // The acceptor starts here (an awaitable runs once awaited) and answers.
    auto served = co_await std::move(accepted);
    EXPECT_TRUE(served.has_value()) << served.error().text;
    auto back = co_await s->recv.read_exact(3);
    EXPECT_TRUE(back.has_value() && *back == hello);
  }
};

TEST_F(CreditCloseTest, WaitersPastTheStreamCreditComeBackWhenTheConnectionEnds) {
  constexpr End kEnds[] = {End::PeerCloses, End::PeerDrops, End::PeerEndpointCloses, End::WeClose,
                           End::OurEndpointCloses};
  for (std::uint32_t seed = 1; seed <= 15; ++seed) {
    const End end = kEnds[seed % std::size(kEnds)];
    auto a = bind(1), b = bind(2);
    run([&]() -> asio::awaitable<void> {
      co_await scenario(a, b, loopback_addr(b), seed, end);
      if (end == End::PeerEndpointCloses || end == End::OurEndpointCloses) co_return;
      co_await still_serve(a, b);
    }());
    if (HasFailure()) break;
  }
}

// The peer goes silent: the waiters come back when the idle limit ends the connection.
TEST_F(CreditCloseTest, WaitersPastTheStreamCreditComeBackAtTheIdleLimit) {
  auto a = bind(1), b = bind(2);
  vael::testing::DelayForwarder path(vael::testing::loopback_address(b.port()), std::chrono::nanoseconds(0),
                                     [] { return vael::testing::loopback_udp_socket(); });
  const int front = vael::testing::loopback_udp_socket();
  std::atomic<bool> stop{false};
  std::thread relay([&] { path.run(front, stop); });
  EndpointAddr through;
  through.id = b.id();
  through.addrs.insert(SocketAddr(asio::ip::make_address("127.0.0.1"), vael::testing::bound_port(front)));
  run([&]() -> asio::awaitable<void> {
    co_await scenario(a, b, through, 16, End::PathGoesSilent, &path);
    co_await still_serve(a, b);
  }());
  stop = true;
  relay.join();
  ::close(front);
}

}  // namespace
}  // namespace vael::net
