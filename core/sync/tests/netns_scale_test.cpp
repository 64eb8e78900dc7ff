// Figures by hand, with two hosts in network namespaces (no live sync):
// cold starts of N notes of 1 KiB held by one side, the session with
// nothing to change after each, and sessions with nothing to change through
// our own relay that delays each way by half a round trip. Each prints the
// time of the "sync" command, the bytes on the wire per note (IP headers
// included, as the holding side's link counts them), the CPU seconds both
// processes spent and their threads' context switches a note. Nothing is
// asserted on the figures; the stores must end up the same.
//
//   VAEL_NETNS_SCALE=1                 runs them (skipped otherwise)
//   VAEL_SYNC_HOST_PROGRAM=<path>      a Release vael_sync_host, for figures that mean anything
//   VAEL_HOST_THREADS=n                the hosts' workers (default 4; 0: the application's count)
//   VAEL_NETNS_SCALE_NOTES=1000,20000  the cold starts' note counts (default 1000)
//   VAEL_NETNS_SCALE_RTT_MS=1,50       the relay's round trips (default 1,50)
//   VAEL_NETNS_SCALE_RELAY_NOTES=n     notes of the relay run (default 10000)
//
//   d0  A, holds the notes       10.78.0.1 | bridge
//   d1  relay (a test thread)    10.78.0.2 |
//   d2  B                        10.78.0.3 | ... and 10.79.0.2 --veth-- 10.79.0.1 in d1
//
// B learns the relay's address by pairing through it; once B's link to the
// bridge is down, the relay is its only way to A.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/sync/tests/netns_fixture.hpp"
#include "core/sync/tests/netns_relay.hpp"

namespace vael::core::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kA = 0, kRelay = 1, kB = 2;

std::vector<std::size_t> numbers_from_env(const char* name, std::vector<std::size_t> fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  std::vector<std::size_t> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (auto n = std::strtoull(item.c_str(), nullptr, 10); n > 0) out.push_back(std::size_t(n));
  return out.empty() ? fallback : out;
}

class NetnsScaleTest : public NetnsSyncTest {
 protected:
  NetnsScaleTest() : NetnsSyncTest(3) {}

  void SetUp() override {
    if (const char* on = std::getenv("VAEL_NETNS_SCALE"); on == nullptr || std::atoi(on) <= 0)
      GTEST_SKIP() << "set VAEL_NETNS_SCALE=1 (and VAEL_SYNC_HOST_PROGRAM to a Release host) for the figures";
    NetnsSyncTest::SetUp();
  }

  // Fresh, empty data directories for A and B.
  void start_fresh() {
    for (int i : {kA, kB}) {
      if (hosts_.size() > std::size_t(i) && hosts_[std::size_t(i)]) hosts_[std::size_t(i)]->kill_now();
      while (dirs_.size() <= std::size_t(i)) dirs_.push_back(std::make_unique<TempDir>());
      dirs_[std::size_t(i)] = std::make_unique<TempDir>();
      ASSERT_TRUE(start_host(i, false, "warn").running());
    }
  }

  // Runs "sync" on B and prints what it cost; the answer's one entry.
  nlohmann::json measured_sync(const std::string& what, std::size_t notes) {
    const auto limit = std::chrono::seconds(1200 + notes / 5);
    const auto wire0 = NetnsLan::traffic(lan_.device(kA));
    const double cpu0 = host(kA).cpu_seconds() + host(kB).cpu_seconds();
    const auto switches0 = host(kA).context_switches() + host(kB).context_switches();
    const auto t0 = Clock::now();
    auto answer = host(kB).ok_json("sync", limit);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = host(kA).cpu_seconds() + host(kB).cpu_seconds() - cpu0;
    const auto switches = host(kA).context_switches() + host(kB).context_switches() - switches0;
    const auto wire = NetnsLan::traffic(lan_.device(kA)) - wire0;
    EXPECT_TRUE(answer.is_array() && answer.size() == 1 && answer[0].value("ok", false)) << answer.dump();
    std::printf("  %s, %zu notes: %.2f s, %.0f bytes a note (%llu datagrams), %.2f CPU-s of both processes, "
                "%.1f context switches a note\n",
                what.c_str(), notes, took, double(wire.ip_bytes()) / double(notes),
                static_cast<unsigned long long>(wire.packets), cpu, double(switches) / double(notes));
    std::fflush(stdout);
    return answer.is_array() && !answer.empty() ? answer[0] : nlohmann::json();
  }

  void expect_same_stores(std::size_t notes) {
    const auto limit = std::chrono::seconds(600 + notes / 10);
    const auto on_a = host(kA).ok("digest", limit);
    EXPECT_TRUE(on_a.starts_with(std::to_string(notes) + " 0 ")) << on_a;
    EXPECT_EQ(host(kB).ok("digest", limit), on_a);
  }
};

TEST_F(NetnsScaleTest, ColdStartsAndTheSessionsAfterThem) {
  for (const auto n : numbers_from_env("VAEL_NETNS_SCALE_NOTES", {1000})) {
    SCOPED_TRACE(n);
    ASSERT_NO_FATAL_FAILURE(start_fresh());
    EXPECT_EQ(host(kA).ok(fmt::format("put-notes {} 1024 a", n), std::chrono::seconds(600 + n / 10)),
              std::to_string(n));
    ASSERT_NO_FATAL_FAILURE(pair(kA, kB));
    const auto cold = measured_sync("cold start", n);
    EXPECT_EQ(cold.value("notes_synced", std::size_t(0)), n);
    expect_same_stores(n);
    measured_sync("nothing to change", n);
  }
}

TEST_F(NetnsScaleTest, NothingToChangeThroughADelayingRelay) {
  const auto n = numbers_from_env("VAEL_NETNS_SCALE_RELAY_NOTES", {10000})[0];
  const auto rtts = numbers_from_env("VAEL_NETNS_SCALE_RTT_MS", {1, 50});
  const bool linked =
      sh(fmt::format("ip link add vael1 netns {} type veth peer name g0 netns {}", lan_.device(kB),
                     lan_.device(kRelay))) == 0 &&
      sh(fmt::format("ip -n {} addr add 10.79.0.2/24 dev vael1", lan_.device(kB))) == 0 &&
      sh(fmt::format("ip -n {} link set vael1 up", lan_.device(kB))) == 0 &&
      sh(fmt::format("ip -n {} addr add 10.79.0.1/24 dev g0", lan_.device(kRelay))) == 0 &&
      sh(fmt::format("ip -n {} link set g0 up", lan_.device(kRelay))) == 0;
  ASSERT_TRUE(linked) << "could not give B its link to the relay";
  ASSERT_NO_FATAL_FAILURE(start_fresh());
  EXPECT_EQ(host(kA).ok(fmt::format("put-notes {} 1024 a", n), std::chrono::seconds(600 + n / 10)),
            std::to_string(n));

  // B pairs through the relay, so that it knows A at the relay's address.
  auto ticket = parse_pairing_ticket(host(kA).ok("ticket"));
  ASSERT_TRUE(ticket.has_value());
  const auto direct = ticket_address(*ticket, "10.78.0.1");
  ASSERT_TRUE(direct.has_value());
  DelayRelay relay(lan_.device(kRelay), "10.79.0.1", "10.78.0.2", v4("10.78.0.1", direct->port()),
                   std::chrono::microseconds(500));
  ASSERT_NE(relay.port(), 0);
  const auto entered = ticket_through(*ticket, "10.79.0.1", relay.port());
  ASSERT_TRUE(entered.has_value());
  ASSERT_EQ(host(kB).ok("pair " + *entered), host(kA).id());
  auto status = poll_json(host(kA), "status", [&](const nlohmann::json& s) { return s["just_paired"] == host(kB).id(); });
  ASSERT_EQ(status["just_paired"], host(kB).id());

  // The notes come over the bridge; then only the relay is left.
  measured_sync("cold start over the bridge", n);
  expect_same_stores(n);
  ASSERT_TRUE(lan_.set_link(kB, false));
  for (const auto rtt : rtts) {
    relay.set_one_way(std::chrono::microseconds(rtt * 500));
    measured_sync(fmt::format("nothing to change, {} ms round trip through the relay", rtt), n);
  }
  expect_same_stores(n);
}

}  // namespace
}  // namespace vael::core::testing
