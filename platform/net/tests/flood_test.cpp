// GCC 12 misjudges memcmp's bound in the byte-vector compare this file's ordered sets or maps instantiate, naming no line of ours (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
// Handshake floods: real first Initials replayed from a socket that never
// answers, as a forged source would, while a genuine peer connects.

#include <sys/socket.h>
#include <sys/time.h>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <set>

#include "platform/net/tests/endpoint_test_access.hpp"
#include "platform/testing/net_fixture.hpp"

namespace vael::net {
namespace {

using detail::EndpointTestAccess;
using testing::NetTest;
using Clock = std::chrono::steady_clock;
using Datagram = std::vector<std::uint8_t>;

asio::ip::udp::socket loopback_socket(asio::io_context& io) {
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  timeval tv{1, 0};  // a blocking receive gives up after a second
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

asio::ip::udp::endpoint loopback_port(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Keeps re-sending `initials` to `port` every three seconds until stopped, a
// few at a time so the receiver's socket buffer takes them, like a steady
// stream of new clients.
class Flood {
 public:
  Flood(asio::io_context& io, std::vector<Datagram> initials, std::uint16_t port)
      : socket_(loopback_socket(io)), initials_(std::move(initials)), to_(loopback_port(port)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (std::size_t i = 0; i < initials_.size() && !stop_; ++i) {
          std::error_code ec;
          socket_.send_to(asio::buffer(initials_[i]), to_, 0, ec);
          if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        rounds_.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::seconds(3));
      }
    });
  }
  ~Flood() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int rounds() const { return rounds_.load(); }  // whole passes over the Initials

 private:
  asio::ip::udp::socket socket_;
  std::vector<Datagram> initials_;
  asio::ip::udp::endpoint to_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

class FloodTest : public NetTest {
 protected:
  // The first Initials of `count` genuine dials, each with its own connection
  // id: an endpoint dials a socket that records and never answers.
  std::vector<Datagram> capture_initials(std::size_t count, const EndpointId& claimed) {
    auto dialer = bind(90, {});
    auto sink = loopback_socket(io_);
    EndpointAddr to;
    to.id = claimed;
    to.addrs.insert(SocketAddr(asio::ip::make_address("127.0.0.1"), sink.local_endpoint().port()));
    std::vector<std::future<std::expected<Connection, NetError>>> dials;
    for (std::size_t i = 0; i < count; ++i) dials.push_back(asio::co_spawn(io_, dialer.connect(to, "vael/1"), asio::use_future));
    std::set<Datagram> seen_ids;
    std::vector<Datagram> out;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    Datagram buf(2048);
    while (out.size() < count && Clock::now() < deadline) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const std::size_t n = sink.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || n < 1200 || (buf[0] & 0xf0) != 0xc0 || 6u + buf[5] > n) continue;
      if (!seen_ids.emplace(buf.begin() + 6, buf.begin() + 6 + buf[5]).second) continue;  // a resend
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    run(dialer.close());
    for (auto& d : dials) EXPECT_FALSE(d.get().has_value());  // closing the dialer ended them all
    EXPECT_EQ(out.size(), count);
    return out;
  }

  // Waits (up to a minute) until `ready` holds; returns whether it did.
  template <class Pred>
  static bool wait_until(Pred ready) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!ready()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  static std::size_t pending(Endpoint& ep) { return EndpointTestAccess::pending_handshakes(ep); }

  // Serves every attempt at once, so none waits behind a stalled one; counts
  // the connections from `genuine` and holds them open.
  void serve(Endpoint b, EndpointId genuine, std::shared_ptr<std::atomic<int>> done) {
    asio::co_spawn(io_, [](Endpoint b, EndpointId genuine, std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      while (auto inc = co_await b.accept()) {
        asio::co_spawn(ex, [](Incoming in, EndpointId genuine, std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<void> {
          auto c = co_await in.accept();
          if (!c || c->remote_id() != genuine) co_return;
          done->fetch_add(1);
          (void)co_await c->closed();  // held open until the test ends
        }(std::move(*inc), genuine, done), asio::detached);
      }
    }(b, genuine, done), asio::detached);
  }

  // Connects a to b: how long the connect took, or none when it failed. The
  // connection stays open, so the server side sees it complete.
  std::optional<std::chrono::milliseconds> timed_connect(Endpoint& a, Endpoint& b) {
    const auto start = Clock::now();
    auto c = run(a.connect(loopback_addr(b), "vael/1"));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (!c) {
      ADD_FAILURE() << c.error().text << " after " << took.count() << " ms";
      return std::nullopt;
    }
    held_.push_back(*c);
    return took;
  }

  std::vector<Connection> held_;
};

// A handshake held for a source that never answers would keep its slot for
// the full handshake limit (10 s); a lock-out shows as a connect that fails
// or takes that long. Five seconds leaves room for a loaded machine.
constexpr auto connect_bound = std::chrono::seconds(5);

TEST_F(FloodTest, AGenuinePeerConnectsWhileReplayedInitialsKeepArriving) {
  auto a = bind(1), b = bind(2);
  auto done = std::make_shared<std::atomic<int>>(0);
  serve(b, a.id(), done);
  Flood flood(io_, capture_initials(300, b.id()), b.port());
  // The flood has filled half the table (new Initials now get a Retry) and
  // comes again: the timing starts in the steady flood, not in the backlog
  // of its first burst, which a starved test machine may take seconds to read.
  const std::size_t half = EndpointTestAccess::retry_above(b);
  ASSERT_TRUE(wait_until([&] { return pending(b) > half && flood.rounds() >= 2; }));
  // On a starved machine a connect that lands behind a burst waits for it
  // (and the client's resends back off), so the fastest of three is timed.
  std::optional<std::chrono::milliseconds> fastest;
  for (int i = 0; i < 3; ++i) {
    if (auto took = timed_connect(a, b)) fastest = std::min(took.value(), fastest.value_or(took.value()));
    // Sources that never answer hold no more than half the table.
    EXPECT_LE(pending(b), half + 2);
  }
  ASSERT_TRUE(fastest.has_value());
  EXPECT_LT(*fastest, connect_bound);
  flood.stop();
  EXPECT_TRUE(wait_until([&] { return done->load() == 3; }));
  run(b.close());
}

TEST_F(FloodTest, AValidatedNewcomerDisplacesTheOldestUnvalidatedHandshake) {
  auto a = bind(1), b = bind(2);
  auto done = std::make_shared<std::atomic<int>>(0);
  serve(b, a.id(), done);
  // Four slots, no Retry: four replayed Initials fill the table.
  EndpointTestAccess::set_handshake_limits(b, 4, 4);
  auto initials = capture_initials(4, b.id());
  auto raw = loopback_socket(io_);
  const auto flooded = Clock::now();
  for (const auto& d : initials) raw.send_to(asio::buffer(d), loopback_port(b.port()));
  ASSERT_TRUE(wait_until([&] { return pending(b) == 4; }));
  // Now every tokenless Initial gets a Retry; the genuine peer answers it and
  // takes the place of the oldest forged attempt.
  EndpointTestAccess::set_handshake_limits(b, 4, 0);
  auto took = timed_connect(a, b);
  ASSERT_TRUE(took.has_value());
  EXPECT_LT(*took, connect_bound);
  // The three forged attempts left end at the short limit for unvalidated
  // handshakes, well before the ten seconds a validated one may take.
  EXPECT_TRUE(wait_until([&] { return pending(b) == 0; }));
  EXPECT_LT(Clock::now() - flooded, std::chrono::seconds(8));
  EXPECT_TRUE(wait_until([&] { return done->load() == 1; }));
  run(b.close());
}

}  // namespace
}  // namespace vael::net
#pragma GCC diagnostic pop
