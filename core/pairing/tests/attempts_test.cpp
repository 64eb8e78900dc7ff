#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/pairing/attempts.hpp"
#include "core/testing/support.hpp"

namespace vael::core {
namespace {

using testing::LogCapture;
using Slot = PairingAttempts::Slot;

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
    ASSERT_TRUE(attempts.enter("hostile", d.one()).has_value()) << i;  // dropped unproven: a failure
    clock.advance(std::chrono::seconds(10));
  }
  EXPECT_FALSE(attempts.enter("hostile", d.one()).has_value());
  EXPECT_TRUE(log.has({"WARN", "pairing: too many failed attempts from this source; refusing", "remote=hostile"}));
  // Other sources, the genuine device among them, are not held up.
  {
    auto genuine = attempts.enter("genuine", d.one());
    ASSERT_TRUE(genuine.has_value());
    genuine->proven();
  }
  // The first failure leaves the window 60 s after it was counted.
  clock.advance(PairingAttempts::kFailureWindow - std::chrono::seconds(30) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(attempts.enter("hostile", d.one()).has_value());
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(attempts.enter("hostile", d.one()).has_value());
  EXPECT_EQ(d.count, 0);
  EXPECT_EQ(attempts.in_flight(), 0u);
}

TEST(PairingAttempts, HowAnAttemptEndsDecidesWhatItCosts) {
  struct Case {
    const char* name;
    void (*end)(Slot&);
    bool counted;  // as a failure of its source
  };
  const Case cases[] = {
      {"dropped unproven", [](Slot&) {}, true},
      {"excused", [](Slot& s) { s.excused(); }, false},
      {"proven", [](Slot& s) { s.proven(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    PairingAttempts attempts;
    Displaced d;
    // One failure short of the limit, then the attempt under test.
    for (std::size_t i = 0; i + 1 < PairingAttempts::kFailuresPerSource; ++i) ASSERT_TRUE(attempts.enter("src", d.one()));
    {
      auto slot = attempts.enter("src", d.one());
      ASSERT_TRUE(slot.has_value());
      c.end(*slot);
    }
    EXPECT_EQ(attempts.enter("src", d.one()).has_value(), !c.counted);
  }
  // A proven attempt wipes its source's slate.
  rt::ManualClock clock;
  PairingAttempts attempts;
  Displaced d;
  for (std::size_t i = 0; i + 1 < PairingAttempts::kFailuresPerSource; ++i) ASSERT_TRUE(attempts.enter("src", d.one()));
  attempts.enter("src", d.one())->proven();
  for (std::size_t i = 0; i + 1 < PairingAttempts::kFailuresPerSource; ++i) ASSERT_TRUE(attempts.enter("src", d.one()));
  EXPECT_TRUE(attempts.enter("src", d.one()).has_value());
}

TEST(PairingAttempts, ANewerAttemptDisplacesTheSameSourcesAndBeyondTheBoundTheOldest) {
  rt::ManualClock clock;
  LogCapture log;
  PairingAttempts attempts;
  Displaced first, retry;
  auto a = attempts.enter("device", first.one());
  auto b = attempts.enter("device", retry.one());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(attempts.in_flight(), 1u);
  a.reset();  // displaced: no failure counted for "device"

  std::vector<Displaced> others(PairingAttempts::kAttemptsInFlight);
  std::vector<Slot> slots;
  for (std::size_t i = 0; i < others.size(); ++i) {
    auto s = attempts.enter(fmt::format("stranger-{}", i), others[i].one());
    ASSERT_TRUE(s.has_value());
    slots.push_back(std::move(*s));
  }
  // "device" was the oldest in flight when the bound was reached.
  EXPECT_EQ(retry.count, 1);
  EXPECT_TRUE(log.has({"WARN", "pairing: too many attempts at once; dropping the oldest", "remote=device"}));
  EXPECT_EQ(attempts.in_flight(), PairingAttempts::kAttemptsInFlight);
  for (const auto& o : others) EXPECT_EQ(o.count, 0);
  b.reset();
  for (std::size_t i = 0; i < PairingAttempts::kFailuresPerSource; ++i) {
    auto again = attempts.enter("device", retry.one());
    ASSERT_TRUE(again.has_value()) << "displaced attempts must not count as failures";
    again->excused();
  }
}

}  // namespace
}  // namespace vael::core
