// Streams opened one after another, each carrying a short request, an answer
// and a last frame the way a sync session's notes do, over a path that loses
// and reorders datagrams. A stream's last bytes and the next stream's first
// leave in one packet and acknowledgements ride on answers: whatever is lost,
// every stream must arrive whole, in order, and in the order opened.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <thread>

#include "platform/testing/net_fixture.hpp"

namespace vael::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::NetTest;

// Passes datagrams between a front socket (the dialer's side) and a back
// socket towards `target`, dropping a share of them and holding some back
// behind the next one, by a seeded generator.
class LossyRelay {
 public:
  LossyRelay(std::uint16_t target_port, double drop, double hold, std::uint32_t seed)
      : drop_(drop), hold_(hold), rng_(seed) {
    front_ = open_socket(0);
    back_ = open_socket(0);
    target_ = loopback(target_port);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static int open_socket(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto a = loopback(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }

  struct Held {
    std::vector<std::uint8_t> bytes;
    int fd;
    sockaddr_in to;
  };

  void pass(std::vector<std::uint8_t> bytes, int fd, const sockaddr_in& to) {
    std::bernoulli_distribution lose(drop_), keep_back(hold_);
    if (lose(rng_)) {
      ++dropped_;
      return;
    }
    if (!held_ && keep_back(rng_)) {
      held_ = Held{std::move(bytes), fd, to};
      return;
    }
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (held_) {  // overtaken by the one just sent
      ::sendto(held_->fd, held_->bytes.data(), held_->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&held_->to),
               sizeof held_->to);
      held_.reset();
    }
  }

  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) {
        if (held_) pass_held();
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        std::vector<std::uint8_t> bytes(buf.begin(), buf.begin() + n);
        if (fds[i].fd == front_) {
          dialer_ = from;
          pass(std::move(bytes), back_, target_);
        } else if (dialer_) {
          pass(std::move(bytes), front_, *dialer_);
        }
      }
    }
  }
  // Nothing came to overtake it: it goes late rather than never.
  void pass_held() {
    ::sendto(held_->fd, held_->bytes.data(), held_->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&held_->to),
             sizeof held_->to);
    held_.reset();
  }

  double drop_, hold_;
  std::mt19937 rng_;
  int front_ = -1, back_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in target_{};
  std::optional<sockaddr_in> dialer_;
  std::optional<Held> held_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

// Stream i's bytes of one kind; lengths vary from nothing to a few datagrams.
std::vector<std::uint8_t> body(int i, int kind) {
  std::vector<std::uint8_t> v(std::size_t((i * 389 + kind * 1201) % 4100));
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<std::uint8_t>(i * 13 + kind * 7 + k);
  return v;
}

constexpr int kStreams = 150;

// A side that cannot go on says why and closes the connection: the other
// side's waits then end too, where the pings would keep them waiting.
int gave_up(Connection& conn, int stream, std::string_view what, const std::string& why) {
  ADD_FAILURE() << what << " of stream " << stream << ": " << why;
  conn.close(1, "gave up");
  return stream;
}

class LossyPathTest : public NetTest {};

TEST_F(LossyPathTest, StreamsOneAfterAnotherArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    double drop, hold;
    std::uint32_t seed;
  };
  const Case cases[] = {
      {"no loss", 0.0, 0.0, 1},
      {"5% lost", 0.05, 0.0, 2},
      {"10% lost, 10% overtaken", 0.10, 0.10, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = bind(1), b = bind(2);
    LossyRelay relay(b.port(), c.drop, c.hold, c.seed);
    EndpointAddr through{b.id(), {}};
    through.addrs.insert(SocketAddr(asio::ip::make_address("127.0.0.1"), relay.port()));
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto accepted_by_server = [](Endpoint ep) -> asio::awaitable<std::expected<Connection, NetError>> {
        auto inc = co_await ep.accept();
        if (!inc) co_return std::unexpected(NetError::make(NetErrorKind::endpoint_closed, "no incoming"));
        co_return co_await inc->accept();
      };
      // Should the server's side of the handshake give up while the client's
      // completes, no connection ever comes to accept: the guard ends the wait.
      asio::steady_timer guard(ex);
      guard.expires_after(std::chrono::seconds(40));
      auto [client, served] =
          co_await (a.connect(through, "vael/1") && (accepted_by_server(b) || guard.async_wait(asio::use_awaitable)));
      CO_ASSERT(client.has_value(), client.error().text);
      CO_ASSERT(served.index() == 0, "the server never took the connection the client made");
      auto& srv = std::get<0>(served);
      CO_ASSERT(srv.has_value(), srv.error().text);

      // The opener: tag and request, then the answer, then a last frame and
      // its finish; the next stream opens right after.
      auto opener = [](Connection conn, std::atomic<int>* moved) -> asio::awaitable<int> {
        for (int i = 0; i < kStreams; ++i, ++*moved) {
          auto s = co_await conn.open_bi();
          if (!s) co_return gave_up(conn, i, "open", s.error().text);
          const std::uint8_t tag[1] = {static_cast<std::uint8_t>(i)};
          if (auto w = co_await s->send.write_all(tag); !w) co_return gave_up(conn, i, "write the tag", w.error().text);
          if (auto w = co_await s->send.write_all(body(i, 0)); !w)
            co_return gave_up(conn, i, "write the request", w.error().text);
          auto answer = co_await s->recv.read_exact(body(i, 1).size());
          if (!answer || *answer != body(i, 1))
            co_return gave_up(conn, i, "read the answer", answer ? "it changed" : answer.error().text);
          if (auto w = co_await s->send.write_all(body(i, 2)); !w)
            co_return gave_up(conn, i, "write the last frame", w.error().text);
          if (auto f = s->send.finish(); !f) co_return gave_up(conn, i, "finish", f.error().text);
        }
        co_return kStreams;
      };
      // The acceptor reads each stream through to its finish.
      auto acceptor = [](Connection conn, std::atomic<int>* moved) -> asio::awaitable<int> {
        for (int i = 0; i < kStreams; ++i, ++*moved) {
          auto s = co_await conn.accept_bi();
          if (!s) co_return gave_up(conn, i, "accept", s.error().text);
          auto head = co_await s->recv.read_exact(1 + body(i, 0).size());
          if (!head || (*head)[0] != static_cast<std::uint8_t>(i) ||
              !std::equal(head->begin() + 1, head->end(), body(i, 0).begin()))
            co_return gave_up(conn, i, "read the request", head ? "out of order or changed" : head.error().text);
          if (auto w = co_await s->send.write_all(body(i, 1)); !w)
            co_return gave_up(conn, i, "write the answer", w.error().text);
          if (auto f = s->send.finish(); !f) co_return gave_up(conn, i, "finish", f.error().text);
          auto last = co_await s->recv.read_to_end(1 << 16);
          if (!last || *last != body(i, 2))
            co_return gave_up(conn, i, "read the last frame", last ? "it changed" : last.error().text);
        }
        co_return kStreams;
      };
      // Should no stream get anywhere for half a minute, the connection is
      // closed: each side then says which stream it was stuck on.
      std::atomic<int> moved{0};
      bool stalled = false;
      auto watch = [&]() -> asio::awaitable<void> {  // ends only when the sides do
        asio::steady_timer tick(ex);
        for (int seen = -1, still = 0;;) {
          tick.expires_after(std::chrono::seconds(1));
          co_await tick.async_wait(asio::use_awaitable);
          const int now = moved.load();
          still = now == seen ? still + 1 : 0;
          seen = now;
          if (still == 30) {
            stalled = true;
            client->close(1, "stalled");
          }
        }
      };
      auto ended = co_await ((opener(*client, &moved) && acceptor(*srv, &moved)) || watch());
      EXPECT_FALSE(stalled) << "no stream moved for 30 s";
      auto [opened, accepted] = std::get<0>(ended);
      EXPECT_EQ(opened, kStreams);
      EXPECT_EQ(accepted, kStreams);
      co_await a.close();
      co_await b.close();
    }());
    if (c.drop > 0) {
      EXPECT_GT(relay.dropped(), 0u) << "the path lost nothing: the case tests nothing";
    }
  }
}

}  // namespace
}  // namespace vael::net
