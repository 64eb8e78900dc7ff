#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>
#include <map>
#include <memory>
#include <random>

#include "core/pairing/attempts.hpp"
#include "core/testing/support.hpp"

namespace vael::core {
namespace {

using testing::LogCapture;
using Slot = PairingAttempts::Slot;
using std::chrono::seconds;

// Counts how often its attempts were displaced.
struct Displaced {
  int count = 0;
  PairingAttempts::Displace one() {
    return [this] { ++count; };
  }
};

TEST(PairingAttempts, ASourceThatKeepsFailingIsRefusedUntilItsFailuresAge) {
  rt::ManualClock clock;
  LogCapture log;
  PairingAttempts attempts;
  Displaced d;
  for (std::size_t i = 0; i < PairingAttempts::kFailuresPerSource; ++i) {
    ASSERT_TRUE(attempts.enter("hostile", "", d.one()).has_value()) << i;  // dropped unproven: a failure
    clock.advance(seconds(10));
  }
  EXPECT_FALSE(attempts.enter("hostile", "", d.one()).has_value());
  EXPECT_TRUE(log.has({"WARN", "pairing: too many failed attempts from this source; refusing", "remote=hostile"}));
  // Other sources, the genuine device among them, are not held up.
  {
    auto genuine = attempts.enter("genuine", "", d.one());
    ASSERT_TRUE(genuine.has_value());
    genuine->proven();
  }
  // Each refusal counts too: trying on faster than the window allows keeps
  // the source out for good.
  for (int i = 0; i < 40; ++i) {
    clock.advance(seconds(5));
    EXPECT_FALSE(attempts.enter("hostile", "", d.one()).has_value()) << i;
  }
  // A window without trying, and it may try again.
  clock.advance(PairingAttempts::kFailureWindow);
  EXPECT_TRUE(attempts.enter("hostile", "", d.one()).has_value());
  EXPECT_EQ(d.count, 0);
  EXPECT_EQ(attempts.in_flight(), 0u);
}

TEST(PairingAttempts, HowAnAttemptEndsDecidesWhatItCosts) {
  struct Case {
    const char* name;
    void (*end)(PairingAttempts&, Slot&);
    bool counted;  // as a failure of its source
  };
  const Case cases[] = {
      {"dropped unproven", [](PairingAttempts&, Slot&) {}, true},
      {"failed", [](PairingAttempts&, Slot& s) { s.failed(); }, true},
      {"excused", [](PairingAttempts&, Slot& s) { s.excused(); }, false},
      {"proven", [](PairingAttempts&, Slot& s) { s.proven(); }, false},
      // Re-entering displaces the earlier attempt, which is then counted.
      {"displaced by its own retry",
       [](PairingAttempts& a, Slot&) { a.enter("src", "10.0.0.1", [] {})->excused(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    PairingAttempts attempts;
    Displaced d;
    // One failure short of the limit, then the attempt under test.
    for (std::size_t i = 0; i + 1 < PairingAttempts::kFailuresPerSource; ++i)
      ASSERT_TRUE(attempts.enter("src", "10.0.0.1", d.one()));
    {
      auto slot = attempts.enter("src", "10.0.0.1", d.one());
      ASSERT_TRUE(slot.has_value());
      c.end(attempts, *slot);
    }
    EXPECT_EQ(attempts.enter("src", "10.0.0.1", d.one()).has_value(), !c.counted);
  }
  // A proven attempt wipes its key's slate.
  rt::ManualClock clock;
  PairingAttempts attempts;
  Displaced d;
  for (std::size_t i = 0; i + 1 < PairingAttempts::kFailuresPerSource; ++i) ASSERT_TRUE(attempts.enter("src", "", d.one()));
  attempts.enter("src", "", d.one())->proven();
  for (std::size_t i = 0; i + 1 < PairingAttempts::kFailuresPerSource; ++i) ASSERT_TRUE(attempts.enter("src", "", d.one()));
  EXPECT_TRUE(attempts.enter("src", "", d.one()).has_value());
}

// A source that takes a fresh key for every try is still one address.
TEST(PairingAttempts, FreshKeysFromOneAddressAreCountedByTheAddress) {
  rt::ManualClock clock;
  LogCapture log;
  PairingAttempts attempts;
  Displaced d;
  for (std::size_t i = 0; i < PairingAttempts::kFailuresPerAddress; ++i) {
    ASSERT_TRUE(attempts.enter(fmt::format("fresh-{}", i), "192.0.2.7", d.one()).has_value()) << i;
    clock.advance(seconds(1));
  }
  EXPECT_FALSE(attempts.enter("fresh-next", "192.0.2.7", d.one()).has_value());
  EXPECT_TRUE(log.has({"WARN", "pairing: too many failed attempts from this address; refusing", "address=192.0.2.7"}));
  // Another address is not held up, nor is the address of a key alone.
  EXPECT_TRUE(attempts.enter("genuine", "192.0.2.8", d.one()).has_value());
  EXPECT_TRUE(attempts.enter("genuine", "", d.one()).has_value());
  // Refused tries count: it stays out while it keeps trying.
  for (int i = 0; i < 40; ++i) {
    clock.advance(seconds(5));
    EXPECT_FALSE(attempts.enter(fmt::format("again-{}", i), "192.0.2.7", d.one()).has_value()) << i;
  }
  clock.advance(PairingAttempts::kFailureWindow);
  EXPECT_TRUE(attempts.enter("later", "192.0.2.7", d.one()).has_value());
}

TEST(PairingAttempts, OneAddressHoldsOnlyAFewPlacesAtOnce) {
  rt::ManualClock clock;
  LogCapture log;
  PairingAttempts attempts;
  std::vector<Displaced> held(PairingAttempts::kAttemptsPerAddress);
  std::vector<Slot> slots;
  for (std::size_t i = 0; i < held.size(); ++i)
    slots.push_back(*attempts.enter(fmt::format("k{}", i), "198.51.100.1", held[i].one()));
  Displaced d;
  EXPECT_FALSE(attempts.enter("one-more", "198.51.100.1", d.one()).has_value());
  EXPECT_TRUE(log.has({"WARN", "pairing: too many attempts from this address at once; refusing"}));
  for (const auto& h : held) EXPECT_EQ(h.count, 0);  // a newcomer never pushes one of them out
  // A key already in flight may still replace its own attempt.
  auto again = attempts.enter("k0", "198.51.100.1", d.one());
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(held[0].count, 1);
  EXPECT_EQ(attempts.in_flight(), PairingAttempts::kAttemptsPerAddress);
}

TEST(PairingAttempts, AFullTableDisplacesOnlyAnAttemptThatHadItsChance) {
  rt::ManualClock clock;
  LogCapture log;
  PairingAttempts attempts;
  const std::size_t n = PairingAttempts::kAttemptsInFlight;
  std::vector<Displaced> others(n);
  std::vector<Slot> slots;
  for (std::size_t i = 0; i < n; ++i) {
    // Spread over addresses so that no address is at its bound.
    auto s = attempts.enter(fmt::format("stranger-{}", i), fmt::format("10.1.{}.1", i), others[i].one());
    ASSERT_TRUE(s.has_value()) << i;
    slots.push_back(std::move(*s));
    clock.advance(std::chrono::milliseconds(10));
  }
  // All of them still young: the newcomer waits its turn, nobody is pushed out.
  Displaced late;
  EXPECT_FALSE(attempts.enter("late", "10.2.0.1", late.one()).has_value());
  EXPECT_TRUE(log.has({"WARN", "pairing: too many attempts at once; refusing", "remote=late"}));
  for (const auto& o : others) EXPECT_EQ(o.count, 0);

  // Once the oldest has had its chance, a newcomer takes its place.
  clock.advance(PairingAttempts::kFairChance - std::chrono::milliseconds(10) * n);
  Displaced genuine;
  auto g = attempts.enter("genuine", "10.3.0.1", genuine.one());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(others[0].count, 1);
  EXPECT_TRUE(log.has({"WARN", "pairing: too many attempts at once; dropping the oldest", "remote=stranger-0"}));
  // The newcomer is now the youngest: later arrivals take the next oldest.
  std::vector<Displaced> next(5);
  std::vector<Slot> kept;
  for (std::size_t i = 1; i < next.size(); ++i) {
    clock.advance(std::chrono::milliseconds(10));
    auto x = attempts.enter(fmt::format("next-{}", i), fmt::format("10.4.{}.1", i), next[i].one());
    ASSERT_TRUE(x.has_value());
    kept.push_back(std::move(*x));
    EXPECT_EQ(others[i].count, 1);
  }
  EXPECT_EQ(genuine.count, 0);
  EXPECT_EQ(attempts.in_flight(), n);
  // A displaced attempt was counted against its source when displaced;
  // its own end later counts nothing more.
  slots.clear();
  EXPECT_EQ(attempts.in_flight(), 5u);
}

TEST(PairingAttempts, AddressesAreNamedByHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"fe80::1", "fe80::/64"},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"::ffff:127.0.0.1", ""},
  };
  for (const auto& [ip, named] : cases)
    EXPECT_EQ(PairingAttempts::address_of(net::SocketAddr(asio::ip::make_address(ip), 4433)), named) << ip;
}

// Strangers of every kind entering and leaving in any order, and now and
// then a genuine device. With fewer addresses than fill the table at their
// bound it always gets a place; with more, it is refused only by a table full
// of attempts younger than their fair chance. Admitted, it keeps its place
// for that chance. A model beside it checks the bounds.
TEST(PairingAttempts, RandomStrangersNeverPushOutAGenuineAttempt) {
  const std::size_t room = PairingAttempts::kAttemptsInFlight / PairingAttempts::kAttemptsPerAddress - 1;
  for (const std::size_t addresses : {room, 2 * room}) {
    SCOPED_TRACE(fmt::format("{} addresses", addresses));
    rt::ManualClock clock;
    PairingAttempts attempts;
    std::mt19937_64 rng(20261217 + addresses);
    struct Held {
      std::string address;
      rt::Clock::time_point entered;
      std::shared_ptr<bool> displaced;
      std::optional<Slot> slot;
    };
    std::vector<std::unique_ptr<Held>> held;
    std::uint64_t fresh = 0;
    auto stranger = [&](bool fresh_key) {
      const auto address = fmt::format("10.9.{}.1", rng() % addresses);
      // A fresh key each time, or one of a few fixed ones per address.
      const auto key = fresh_key ? fmt::format("fresh-{}", fresh++) : fmt::format("fixed-{}-{}", address, rng() % 3);
      auto flag = std::make_shared<bool>(false);
      auto slot = attempts.enter(key, address, [flag] { *flag = true; });
      if (slot) held.push_back(std::make_unique<Held>(Held{address, clock.now(), flag, std::move(slot)}));
    };
    auto live = [&] {
      std::vector<const Held*> out;
      for (const auto& h : held)
        if (!*h->displaced) out.push_back(h.get());
      return out;
    };
    int admitted = 0, refused = 0;
    for (int step = 0; step < 20000; ++step) {
      const auto roll = rng() % 100;
      if (roll < 55) {
        stranger(rng() % 2 == 0);
      } else if (roll < 85 && !held.empty()) {
        // Some attempt ends: it failed, timed out, or went after being displaced.
        const auto i = rng() % held.size();
        if (rng() % 2) held[i]->slot->failed();
        held.erase(held.begin() + std::ptrdiff_t(i));
      } else if (roll < 99) {
        clock.advance(std::chrono::milliseconds(rng() % 400));
      } else {
        bool displaced = false;
        const auto in_table = live();
        auto g = attempts.enter(fmt::format("genuine-{}", step), "10.8.0.1", [&displaced] { displaced = true; });
        if (!g) {
          ++refused;
          ASSERT_GT(addresses, room) << "step " << step;
          ASSERT_EQ(in_table.size(), PairingAttempts::kAttemptsInFlight) << "step " << step;
          for (const auto* h : in_table) ASSERT_LT(clock.now() - h->entered, PairingAttempts::kFairChance);
          continue;
        }
        ++admitted;
        // Strangers go on through its fair chance; it keeps its place.
        const auto until = clock.now() + PairingAttempts::kFairChance - std::chrono::milliseconds(1);
        while (clock.now() < until) {
          stranger(true);
          clock.advance(std::chrono::milliseconds(rng() % 50));
        }
        EXPECT_FALSE(displaced) << "step " << step;
        g->proven();
      }
      // The model: displaced ones are out of the table, and the bounds hold.
      std::map<std::string, std::size_t> per_address;
      const auto in_table = live();
      for (const auto* h : in_table) ++per_address[h->address];
      ASSERT_EQ(attempts.in_flight(), in_table.size()) << "step " << step;
      ASSERT_LE(in_table.size(), PairingAttempts::kAttemptsInFlight);
      for (const auto& [a, n] : per_address) ASSERT_LE(n, PairingAttempts::kAttemptsPerAddress) << a;
    }
    EXPECT_GT(admitted, 20);
    std::cout << addresses << " addresses: genuine admitted " << admitted << ", refused " << refused << "\n";
  }
}

}  // namespace
}  // namespace vael::core
