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

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/pairing/exchange.hpp"
#include "core/pairing/message.hpp"
#include "core/pairing/ticket.hpp"
#include "core/sync/tests/netns_fixture.hpp"
#include "core/sync/tests/netns_relay.hpp"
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
  // Connections made and not yet over.
  int open() const { return open_; }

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
    ++open_;
    struct Over {
      std::atomic<int>& open;
      ~Over() { --open; }
    } over{open_};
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
  std::atomic<int> connected_{0}, refused_{0}, open_{0};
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
  const auto direct = ticket_address(*ticket, "10.78.0.1");
  ASSERT_TRUE(direct.has_value());

  rt::Runtime rt(4);
  Strangers strangers(rt, ticket->addr);
  for (int a = 0; a < kStrangerAddresses; ++a)
    for (int i = 0; i < kStrangersPerAddress; ++i)
      strangers.start(lan_.device(2 + a), Kind((a + i) % 3), i % 2 == 0);
  // The attack is in full swing when the user gets to enter the ticket: at
  // least 3 s in, and every stranger has connected once on average (a busy
  // machine starts them slowly).
  const auto attack_began = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  while (strangers.connected() < kStrangerAddresses * kStrangersPerAddress &&
         Clock::now() - attack_began < std::chrono::seconds(60))
    std::this_thread::sleep_for(milliseconds(50));
  ASSERT_GE(strangers.connected(), kStrangerAddresses * kStrangersPerAddress) << "the strangers never got going";
  const int connected_before = strangers.connected();
  const int open_before = strangers.open();

  DelayRelay relay(lan_.device(kRelay), "10.79.0.1", "10.78.0.2", v4("10.78.0.1", direct->port()), rtt / 2);
  ASSERT_NE(relay.port(), 0);
  const auto entered = ticket_through(*ticket, "10.79.0.1", relay.port());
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
  // A pairing of a few hundred ms may see no new stranger get through; the
  // ones already connected when it began were still at it.
  EXPECT_GT(open_before + connected_during, 0);
  auto status = poll_json(showing, "status", [&](const nlohmann::json& s) { return s["just_paired"] == genuine_.id(); },
                          std::chrono::seconds(20));
  EXPECT_EQ(status["just_paired"], genuine_.id()) << status.dump();
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, NetnsPairingTest, ::testing::Values(50, 200),
                         [](const auto& info) { return fmt::format("Rtt{}ms", info.param); });

}  // namespace
}  // namespace vael::core::testing
