// Pairing under attack: a showing device's ticket is pending while 64
// strangers from 16 addresses try it without pause (silent ones, slow ones,
// wrong secrets; half on a fresh key every time), and the genuine device,
// reachable only through a delaying relay, pairs on its first try.
//
//   d0  showing device (vael_sync_host)          10.78.0.1   |
//   d1  relay (a thread of this test)            10.78.0.2   | bridge
//   d2..d17  strangers (threads of this test)    10.78.0.3.. |
//   g   genuine device (vael_sync_host)  10.79.0.2 --veth-- 10.79.0.1 in d1
//
// d1 does not forward: the genuine device reaches d0 only through the relay.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <queue>
#include <thread>

#include "core/pairing/exchange.hpp"
#include "core/pairing/message.hpp"
#include "core/pairing/ticket.hpp"
#include "core/sync/tests/netns_fixture.hpp"
#include "platform/crypto/blake3.hpp"
#include "platform/crypto/random.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/time_limit.hpp"

namespace vael::core::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kShowing = 0;
constexpr int kRelay = 1;
constexpr int kStrangerAddresses = 16;
constexpr int kStrangersPerAddress = 4;

// Runs `body` on a new thread that entered network namespace `ns`; sockets
// made there stay in it.
std::thread in_netns(const std::string& ns, std::function<void()> body) {
  return std::thread([ns, body = std::move(body)] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "cannot enter " << ns;
      return;
    }
    ::close(fd);
    body();
  });
}

sockaddr_in v4(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int udp_socket(const sockaddr_in& at) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A UDP relay that holds every datagram for `one_way` before passing it on:
// clients send to its front address; each client gets a socket of its own
// towards `target`, whose answers go back to that client.
class DelayRelay {
 public:
  DelayRelay(const std::string& ns, const std::string& front_ip, const std::string& back_ip, sockaddr_in target,
             milliseconds one_way)
      : target_(target), one_way_(one_way) {
    std::atomic<bool> ready{false};
    thread_ = in_netns(ns, [&, back_ip, front_ip] {
      back_ip_ = back_ip;
      front_ = udp_socket(v4(front_ip, 0));
      if (front_ >= 0) front_port_ = port_of(front_);
      ready = true;
      if (front_ >= 0) loop();
    });
    while (!ready) std::this_thread::sleep_for(milliseconds(1));
  }
  ~DelayRelay() {
    stop_ = true;
    thread_.join();
    if (front_ >= 0) ::close(front_);
    for (auto& [key, fd] : backs_) ::close(fd);
  }
  std::uint16_t port() const { return front_port_; }

 private:
  struct Due {
    Clock::time_point at;
    int fd;
    sockaddr_in to;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Due& o) const { return at > o.at; }
  };
  static std::uint64_t key_of(const sockaddr_in& a) { return (std::uint64_t(a.sin_addr.s_addr) << 16) | a.sin_port; }

  void loop() {
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    std::map<int, sockaddr_in> client_of;  // back socket -> its client
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      std::vector<pollfd> fds{{front_, POLLIN, 0}};
      for (auto& [fd, client] : client_of) fds.push_back({fd, POLLIN, 0});
      int wait = 5;
      if (!due.empty()) {
        const auto left = std::chrono::duration_cast<milliseconds>(due.top().at - Clock::now()).count();
        wait = int(std::clamp<long long>(left, 0, 5));
      }
      ::poll(fds.data(), fds.size(), wait);
      for (const auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const auto n = ::recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          std::vector<std::uint8_t> bytes(buf.begin(), buf.begin() + n);
          if (p.fd == front_) {
            auto& back = backs_[key_of(from)];
            if (back == 0) {
              back = udp_socket(v4(back_ip_, 0));
              client_of[back] = from;
            }
            due.push({Clock::now() + one_way_, back, target_, std::move(bytes)});
          } else {
            due.push({Clock::now() + one_way_, front_, client_of[p.fd], std::move(bytes)});
          }
        }
      }
      while (!due.empty() && due.top().at <= Clock::now()) {
        const auto& d = due.top();
        ::sendto(d.fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
        due.pop();
      }
    }
  }

  sockaddr_in target_;
  milliseconds one_way_;
  std::string back_ip_;
  int front_ = -1;
  std::uint16_t front_port_ = 0;
  std::map<std::uint64_t, int> backs_;  // client -> its socket towards the target
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum class Kind { Silent, Slow, WrongSecret };

// Strangers, each a thread in its namespace dialling the ticket's address
// again as soon as its attempt is over.
class Strangers {
 public:
  Strangers(rt::Runtime& rt, net::EndpointAddr target) : rt_(rt), target_(std::move(target)) {}
  ~Strangers() { stop(); }

  void start(const std::string& ns, Kind kind, bool fresh_key) {
    threads_.push_back(in_netns(ns, [this, kind, fresh_key] { run(kind, fresh_key); }));
  }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  int connected() const { return connected_; }
  int refused() const { return refused_; }

 private:
  std::optional<net::Endpoint> bind(const net::SecretSeed& seed) {
    net::EndpointOptions o;
    o.interfaces = {kDeviceInterface};
    o.local_lookup = false;
    auto ep = net::Endpoint::bind(rt_.executor(), seed, {}, o);
    if (!ep) return std::nullopt;
    return *ep;
  }

  void run(Kind kind, bool fresh_key) {
    std::optional<net::Endpoint> fixed;
    while (!stop_) {
      auto ep = fresh_key || !fixed ? bind(*crypto::random_array<32>()) : fixed;
      if (!ep) {
        std::this_thread::sleep_for(milliseconds(10));
        continue;
      }
      if (!fresh_key) fixed = ep;
      (void)rt_.block_on(attempt(*ep, kind));
      if (fresh_key) (void)rt_.block_on(ep->close());
    }
    if (fixed) (void)rt_.block_on(fixed->close());
  }

  asio::awaitable<void> attempt(net::Endpoint ep, Kind kind) {
    auto conn = co_await ep.connect(target_, kPairingAlpn);
    if (!conn) {
      co_await rt::sleep(milliseconds(10));
      co_return;
    }
    ++connected_;
    if (kind != Kind::Silent) {
      auto s = co_await conn->open_bi();
      if (s) {
        if (kind == Kind::Slow) {
          const std::uint8_t one[1] = {0};
          (void)co_await s->send.write_all(one);
        } else {
          std::array<std::uint8_t, 32> wrong{};
          wrong.fill(0x77);
          const PairingMessage req = PairingRequest{ep.id().to_string(), crypto::blake3(wrong)};
          (void)co_await write_pairing_message(s->send, req);
          (void)s->send.finish();
          // As a dialer does: the answer read, it closes and tries again.
          (void)co_await rt::timeout(std::chrono::seconds(12), read_pairing_message(s->recv));
          if (!conn->close_reason()) {
            conn->close(0, "rejected");
            co_return;
          }
        }
      }
    }
    // Until the showing device ends it (or the proof limit would have).
    for (auto until = Clock::now() + std::chrono::seconds(12); !stop_ && Clock::now() < until;) {
      if (auto why = conn->close_reason()) {
        if (why->reason == "too many pairing attempts") ++refused_;
        break;
      }
      co_await rt::sleep(milliseconds(5));
    }
    conn->close(0, "again");
  }

  rt::Runtime& rt_;
  net::EndpointAddr target_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0}, refused_{0};
  std::vector<std::thread> threads_;
};

class NetnsPairingTest : public NetnsSyncTest, public ::testing::WithParamInterface<int> {
 protected:
  NetnsPairingTest() : NetnsSyncTest(2 + kStrangerAddresses) {}

  void SetUp() override {
    NetnsSyncTest::SetUp();
    if (IsSkipped()) return;
    genuine_ns_ = fmt::format("{}{}xg{}", kNetnsPrefix, ::getpid(), GetParam());
    const bool ok =
        sh("ip netns add " + genuine_ns_) == 0 &&
        sh(fmt::format("ip link add {} netns {} type veth peer name g0 netns {}", kDeviceInterface, genuine_ns_,
                       lan_.device(kRelay))) == 0 &&
        sh(fmt::format("ip -n {} addr add 10.79.0.2/24 dev {}", genuine_ns_, kDeviceInterface)) == 0 &&
        sh(fmt::format("ip -n {} link set {} up", genuine_ns_, kDeviceInterface)) == 0 &&
        sh(fmt::format("ip -n {} link set lo up", genuine_ns_)) == 0 &&
        sh(fmt::format("ip -n {} addr add 10.79.0.1/24 dev g0", lan_.device(kRelay))) == 0 &&
        sh(fmt::format("ip -n {} link set g0 up", lan_.device(kRelay))) == 0;
    ASSERT_TRUE(ok) << "could not give the genuine device its link to the relay";
  }
  void TearDown() override {
    genuine_.kill_now();
    NetnsSyncTest::TearDown();
    if (!genuine_ns_.empty()) sh("ip netns del " + genuine_ns_);
  }

  std::string genuine_ns_;
  HostProcess genuine_;
  TempDir genuine_dir_;
};

TEST_P(NetnsPairingTest, TheGenuineDevicePairsFirstTimeWhileStrangersKeepTrying) {
  const milliseconds rtt(GetParam());
  auto& showing = start_host(kShowing, false, "info");
  ASSERT_TRUE(showing.running());
  ASSERT_EQ(genuine_.start(genuine_ns_, genuine_dir_.path / "data", genuine_dir_.path / "host.log", false, "info"),
            "")
      << genuine_.log_tail();

  // The ticket's address of the showing device on the bridge.
  auto ticket_text = showing.ok("ticket");
  auto ticket = parse_pairing_ticket(ticket_text);
  ASSERT_TRUE(ticket.has_value()) << ticket_text;
  std::optional<net::SocketAddr> direct;
  for (const auto& a : ticket->addr.direct_addresses())
    if (a.address().to_string() == "10.78.0.1") direct = a;
  ASSERT_TRUE(direct.has_value());

  rt::Runtime rt(4);
  Strangers strangers(rt, ticket->addr);
  for (int a = 0; a < kStrangerAddresses; ++a)
    for (int i = 0; i < kStrangersPerAddress; ++i)
      strangers.start(lan_.device(2 + a), Kind((a + i) % 3), i % 2 == 0);
  // The attack is in full swing when the user gets to enter the ticket.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int connected_before = strangers.connected();

  DelayRelay relay(lan_.device(kRelay), "10.79.0.1", "10.78.0.2", v4("10.78.0.1", direct->port()), rtt / 2);
  ASSERT_NE(relay.port(), 0);
  ParsedTicket through_relay = *ticket;
  through_relay.addr.addrs.clear();
  through_relay.addr.addrs.insert(net::SocketAddr(asio::ip::make_address("10.79.0.1"), relay.port()));
  const auto entered = encode_pairing_ticket(through_relay);
  ASSERT_TRUE(entered.has_value());

  const auto began = Clock::now();
  const auto answer = genuine_.call("pair " + *entered, std::chrono::seconds(60));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
  const int connected_during = strangers.connected() - connected_before;
  strangers.stop();

  ASSERT_TRUE(answer.has_value()) << genuine_.log_tail();
  EXPECT_EQ(*answer, "ok " + showing.id()) << genuine_.log_tail() << showing.log_tail(400);
  // How long it took is printed, not asserted: a sanitizer build on a busy
  // machine is no measure of it. That the first try paired is what must hold.
  std::cout << "[ paired  ] round trip " << rtt.count() << " ms: paired in " << took.count() << " ms; strangers "
            << "connected " << strangers.connected() << " times, " << connected_during << " while it paired, "
            << strangers.refused() << " closed with too many pairing attempts\n";
  // The strangers were at it all along, also while it paired.
  EXPECT_GT(strangers.connected(), kStrangerAddresses * kStrangersPerAddress);
  EXPECT_GT(connected_during, 0);
  auto status = poll_json(showing, "status", [&](const nlohmann::json& s) { return s["just_paired"] == genuine_.id(); },
                          std::chrono::seconds(20));
  EXPECT_EQ(status["just_paired"], genuine_.id()) << status.dump();
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, NetnsPairingTest, ::testing::Values(50, 200),
                         [](const auto& info) { return fmt::format("Rtt{}ms", info.param); });

}  // namespace
}  // namespace vael::core::testing
