#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/sync/admission.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/time_limit.hpp"

namespace vael::core::testing {
namespace {

using namespace std::chrono_literals;

// Whether a place has been displaced (its notice is already there).
bool was_displaced(rt::Runtime& rt, const HandshakeGate::Place& place) {
  auto r = rt.block_on([&]() -> asio::awaitable<bool> {
    auto waited = co_await rt::timeout(5ms, place.displaced());
    co_return waited.has_value();
  });
  return r.has_value() && *r;
}

struct GateCase {
  const char* name;
  std::vector<std::string> before;  // sources that fill the gate, oldest first
  std::vector<std::string> after;   // sources that keep coming once the distant one is in
};

// A gate of four places; "far" enters once the gate is full, then the others
// keep entering. Sources that flood the gate displace their own attempts or
// each other's, never the one attempt of the source with the fewest places.
TEST(HandshakeGate, AFloodingSourceDisplacesItsOwnAttemptsNotADistantOne) {
  const GateCase cases[] = {
      {"one flooder", {"a", "a", "a", "a"}, {"a", "a", "a", "a", "a", "a", "a", "a"}},
      {"two flooders", {"a", "b", "a", "b"}, {"a", "b", "b", "a", "a", "b", "a", "b"}},
      {"flooders come and go", {"a", "a", "b", "c"}, {"c", "c", "b", "a", "a", "a", "c", "b"}},
  };
  rt::Runtime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<HandshakeGate>(4);
    std::vector<HandshakeGate::Place> places;
    for (const auto& s : c.before) places.push_back(HandshakeGate::enter(gate, s));
    places.push_back(HandshakeGate::enter(gate, "far"));
    const std::size_t far = places.size() - 1;
    std::size_t displaced = 0;
    for (const auto& s : c.after) places.push_back(HandshakeGate::enter(gate, s));
    for (std::size_t i = 0; i < places.size(); ++i)
      if (i != far && was_displaced(rt, places[i])) ++displaced;
    EXPECT_FALSE(was_displaced(rt, places[far]));
    // The gate stays at four: everything beyond them was displaced.
    EXPECT_EQ(displaced, places.size() - 4);
  }
}

// Attempts of one unnamed source (loopback) are displaced oldest first.
TEST(HandshakeGate, OneSourceIsDisplacedOldestFirst) {
  rt::Runtime rt(1);
  auto gate = std::make_shared<HandshakeGate>(3);
  std::vector<HandshakeGate::Place> places;
  for (int i = 0; i < 5; ++i) places.push_back(HandshakeGate::enter(gate));
  std::vector<bool> gone;
  for (const auto& p : places) gone.push_back(was_displaced(rt, p));
  EXPECT_EQ(gone, (std::vector<bool>{true, true, false, false, false}));
  // A place given back makes room: the next attempt displaces nobody.
  places[2].release();
  places.push_back(HandshakeGate::enter(gate));
  for (std::size_t i = 3; i < places.size(); ++i) EXPECT_FALSE(was_displaced(rt, places[i])) << i;
}

}  // namespace
}  // namespace vael::core::testing
