// One session per pair: dialers wait for any session with the peer, the
// dialers waiting at once share the run after it, a hosted session on the
// yielding side lets its own dialled one finish first, and a waiting session
// counts the pair's progress as its own.

#include <gtest/gtest.h>

#include <thread>

#include "core/sync/pair_sessions.hpp"
#include "platform/crypto/random.hpp"
#include "platform/rt/runtime.hpp"

namespace vael::core::testing {
namespace {

using namespace std::chrono_literals;
using Dialled = std::variant<PairSessions::Turn, SyncStats>;

net::EndpointId some_peer() {
  return *net::endpoint_id_from_seed(*crypto::random_array<32>());
}

// A dialler's call, what it gives at once, and what it gives after more steps (see run_steps).
enum class Got { Stats, Turn, Waits };
struct StepsCase {
  const char* before;  // steps before the call
  SyncNeeds needs;
  Got first;           // what the call gives at once
  const char* after;   // steps after it, while it waits
  Got last;
  std::chrono::milliseconds period{};  // how recent a session that carries a periodic run is
};

class PairSessionsTest : public ::testing::Test {
 protected:
  rt::JoinHandle<Dialled> dial(const net::EndpointId& peer) { return rt_.spawn(pairs_.dial(peer)); }
  rt::JoinHandle<PairSessions::Turn> host(const net::EndpointId& peer, bool yield) {
    return rt_.spawn(pairs_.host(peer, yield));
  }
  // Still waiting a while after it was started.
  template <class T>
  static bool waits(rt::JoinHandle<T>& h) {
    std::this_thread::sleep_for(50ms);
    return !h.is_finished();
  }
  template <class T>
  static T take(rt::JoinHandle<T>& h) {
    auto r = h.wait_blocking();
    if (!r) ADD_FAILURE() << "the wait was cancelled";
    return std::move(*r);
  }

  void run_steps(const StepsCase& c);

  rt::Runtime rt_{2};
  PairSessions pairs_;
  const net::EndpointId peer_ = some_peer();
  int serial_ = 0;
};

TEST_F(PairSessionsTest, DialersWaitForAnySessionAndShareTheOneAfterIt) {
  for (const bool next_succeeds : {true, false}) {
    SCOPED_TRACE(next_succeeds ? "the next run succeeds" : "the next run fails");
    auto hosted = host(peer_, false);
    std::optional<PairSessions::Turn> h(take(hosted));
    auto first = dial(peer_), second = dial(peer_);
    EXPECT_TRUE(waits(first));
    EXPECT_TRUE(waits(second));
    EXPECT_EQ(pairs_.running(peer_), 1u);
    h.reset();

    // One of them runs; the other waits for it.
    while (!first.is_finished() && !second.is_finished()) std::this_thread::sleep_for(1ms);
    auto& runner = first.is_finished() ? first : second;
    auto& other = first.is_finished() ? second : first;
    auto ran = take(runner);
    ASSERT_EQ(ran.index(), 0u);
    EXPECT_TRUE(waits(other));
    const SyncStats stats{7, 2};
    {
      auto turn = std::get<0>(std::move(ran));
      if (next_succeeds) turn.succeeded(stats);
    }
    auto joined = take(other);
    if (next_succeeds) {
      ASSERT_EQ(joined.index(), 1u) << "it was carried by the run that started after it asked";
      EXPECT_EQ(std::get<1>(joined), stats);
    } else {
      ASSERT_EQ(joined.index(), 0u) << "a failed run carries nothing";
    }
  }
  EXPECT_EQ(pairs_.running(peer_), 0u);
}

TEST_F(PairSessionsTest, ARunThatStartedBeforeTheCallDoesNotCarryIt) {
  auto running = dial(peer_);
  auto ran = take(running);
  ASSERT_EQ(ran.index(), 0u);
  auto later = dial(peer_);
  EXPECT_TRUE(waits(later));
  {
    auto turn = std::get<0>(std::move(ran));
    turn.succeeded({1, 0});
  }
  EXPECT_EQ(take(later).index(), 0u);
}

TEST_F(PairSessionsTest, AYieldingHostWaitsOnlyForADialledSessionAndGoesFirst) {
  auto other_peer = some_peer();
  auto dialled = dial(peer_);
  auto d = take(dialled);
  ASSERT_EQ(d.index(), 0u);

  // Another peer's session and a non-yielding host go ahead.
  auto elsewhere = host(other_peer, true);
  EXPECT_FALSE(waits(elsewhere));
  { auto t = take(elsewhere); }
  auto eager = host(peer_, false);
  EXPECT_FALSE(waits(eager));
  { auto t = take(eager); }

  auto yielding = host(peer_, true);
  EXPECT_TRUE(waits(yielding));
  auto next_dial = dial(peer_);
  EXPECT_TRUE(waits(next_dial));
  d = SyncStats{};  // the dialled session ends
  auto hosted = take(yielding);
  EXPECT_TRUE(waits(next_dial)) << "the host that yielded runs before the next dial";
  { auto t = std::move(hosted); }
  EXPECT_EQ(take(next_dial).index(), 0u);
}

// What a dialler asking for `needs` gets, against what happened before and
// after it asked. Steps: c a change here; g and f a hosted session that
// begins and ends well or fails; H one that begins and runs on, L the same
// over a live channel; e and x that one ends well or fails; n a notice
// queued on the peer's channel; l the channel goes with its notices; h a
// notice of the peer's heard on its channel.

void PairSessionsTest::run_steps(const StepsCase& c) {
  static const char* const kNeeds[] = {"everything", "our changes", "announced", "catch-up", "periodic"};
  SCOPED_TRACE(std::string(c.before) + " | " + c.after + " (" + kNeeds[int(c.needs)] + ")");
  PairSessions pairs;
  std::optional<PairSessions::Turn> running;
  SyncStats carried{};
  auto step = [&](char op) {
    auto hosted = [&](bool live) {
      auto h = rt_.spawn(pairs.host(peer_, false, live));
      return take(h);
    };
    switch (op) {
      case 'c': pairs.local_change(); break;
      case 'n': pairs.notice_queued(peer_, pairs.changes()); break;
      case 'l': pairs.notices_lost(peer_); break;
      case 'h': pairs.notice_heard(peer_); break;
      case 'g': {
        auto t = hosted(false);
        carried = SyncStats{std::uint64_t(++serial_), 0};
        t.succeeded(carried);
        break;
      }
      case 'G': {
        auto t = hosted(true);
        carried = SyncStats{std::uint64_t(++serial_), 0};
        t.succeeded(carried);
        break;
      }
      case 'f': { auto t = hosted(false); break; }
      case 'w': std::this_thread::sleep_for(c.period + 100ms); break;
      case 'H': running.emplace(hosted(false)); break;
      case 'L': running.emplace(hosted(true)); break;
      case 'e':
        carried = SyncStats{std::uint64_t(++serial_), 0};
        running->succeeded(carried);
        running.reset();
        break;
      case 'x': running.reset(); break;
    }
  };
  for (const char* op = c.before; *op; ++op) step(*op);
  auto call = rt_.spawn(pairs.dial(peer_, c.needs, false, c.period));
  auto got = [&](bool wait) {
    if (!wait && waits(call)) return Got::Waits;
    auto r = take(call);
    if (r.index() == 0) return Got::Turn;
    EXPECT_EQ(std::get<1>(r), carried);
    return Got::Stats;
  };
  const auto first = got(false);
  EXPECT_EQ(first, c.first);
  if (first != Got::Waits) return;
  for (const char* op = c.after; *op; ++op) {
    step(*op);
    if (op[1] != '\0') {
      EXPECT_TRUE(waits(call)) << "after " << *op;
    }
  }
  EXPECT_EQ(got(true), c.last);
}

// A dialler that needs only this device's changes carried.
TEST_F(PairSessionsTest, OurChangesAreCarriedByAnySessionThatBeganAfterThem) {
  constexpr auto ours = SyncNeeds::OurChanges;
  const StepsCase cases[] = {
      {"cg", ours, Got::Stats, "", Got::Stats},        // the peer's pull of the edit ended before the call
      {"gc", ours, Got::Turn, "", Got::Turn},          // it began before the edit
      {"c", ours, Got::Turn, "", Got::Turn},           // nothing ran
      {"cf", ours, Got::Turn, "", Got::Turn},          // a failed one carries nothing
      {"cH", ours, Got::Waits, "e", Got::Stats},       // joins the one running
      {"cH", ours, Got::Waits, "x", Got::Turn},        // ... which failed
      {"Hc", ours, Got::Waits, "e", Got::Turn},        // it began before the edit: runs after it
      {"cn", ours, Got::Waits, "He", Got::Stats},      // waits for the pull the notice causes
      {"cn", ours, Got::Waits, "Hx", Got::Turn},       // ... which failed
      {"cn", ours, Got::Waits, "l", Got::Turn},        // the channel went: no pull comes
      {"cnc", ours, Got::Turn, "", Got::Turn},         // the notice came before the last change
      {"cnl", ours, Got::Turn, "", Got::Turn},
      {"cg", SyncNeeds::Everything, Got::Turn, "", Got::Turn},   // the peer may have held changes back
      {"cn", SyncNeeds::Everything, Got::Turn, "", Got::Turn},   // nor does it wait for a pull
  };
  for (const auto& c : cases) run_steps(c);
}

// The periodic run of a side that leaves the session to its peer's loop
// takes one over a connection of its own that ended well recently enough
// and began after every change here: each side's run is the safety net for
// its own changes, and once the peer's sessions stop, it dials again.
TEST_F(PairSessionsTest, APeriodicRunTakesARecentSessionThatCarriedOurChanges) {
  constexpr auto periodic = SyncNeeds::Periodic;
  constexpr auto period = 300ms;
  const StepsCase cases[] = {
      {"g", periodic, Got::Stats, "", Got::Stats, period},      // the peer's run, just now
      {"cg", periodic, Got::Stats, "", Got::Stats, period},     // it began after our change
      {"gc", periodic, Got::Turn, "", Got::Turn, period},       // a change here since it began
      {"gw", periodic, Got::Turn, "", Got::Turn, period},       // it ended too long ago
      {"f", periodic, Got::Turn, "", Got::Turn, period},        // a failed one carries nothing
      {"G", periodic, Got::Turn, "", Got::Turn, period},        // a live one fetched no blobs
      {"", periodic, Got::Turn, "", Got::Turn, period},         // nothing ran
      {"H", periodic, Got::Waits, "e", Got::Stats, period},     // the one running ends well
      {"Hc", periodic, Got::Waits, "e", Got::Turn, period},     // ... with a change here since it began
      {"H", periodic, Got::Waits, "x", Got::Turn, period},      // ... or fails
      {"g", periodic, Got::Turn, "", Got::Turn},                // the side that runs the periodic session
      {"g", SyncNeeds::Everything, Got::Turn, "", Got::Turn, period},
  };
  for (const auto& c : cases) run_steps(c);
}

// A session already running when a sync run or a new channel's catch-up
// asks carries it when nothing it needs can have been left out: pairing,
// where the two meet, walks the notes once.
TEST_F(PairSessionsTest, ARunOrACatchUpJoinsTheSessionRunningAtItsCall) {
  constexpr auto all = SyncNeeds::Everything;
  constexpr auto catch_up = SyncNeeds::CatchUp;
  const StepsCase cases[] = {
      {"L", all, Got::Waits, "e", Got::Stats},         // a live one: the peer announces what it changes after
      {"cL", all, Got::Waits, "e", Got::Stats},        // our change came before it began
      {"L", all, Got::Waits, "x", Got::Turn},          // it failed
      {"Lc", all, Got::Waits, "e", Got::Turn},         // a change here after it began
      {"L", all, Got::Waits, "he", Got::Turn},         // a notice of the peer's came during it
      {"hL", all, Got::Waits, "e", Got::Turn},         // a notice still waits for its pull
      {"H", all, Got::Waits, "e", Got::Turn},          // not live: the peer may have held changes back
      {"Le", all, Got::Turn, "", Got::Turn},           // it ended before the call
      {"H", catch_up, Got::Waits, "e", Got::Stats},    // a catch-up takes any session running
      {"H", catch_up, Got::Waits, "he", Got::Stats},   // notices came over the channel: they are pulled
      {"Hc", catch_up, Got::Waits, "e", Got::Turn},    // a change here after it began
      {"H", catch_up, Got::Waits, "x", Got::Turn},
      {"He", catch_up, Got::Turn, "", Got::Turn},      // it ended before the call
      {"L", SyncNeeds::Announced, Got::Waits, "e", Got::Turn},   // a pull never joins what began before its notice
      {"L", SyncNeeds::OurChanges, Got::Waits, "e", Got::Stats},
  };
  for (const auto& c : cases) run_steps(c);
}

// The side that accepts a new channel catches up by itself only when a
// session with the peer runs that began before a change here.
TEST_F(PairSessionsTest, AChangeDuringARunningSessionIsNamedForTheAcceptingSide) {
  struct Case {
    const char* steps;
    bool changed;
  };
  const Case cases[] = {{"", false}, {"c", false}, {"H", false}, {"cH", false}, {"Hc", true}, {"Hce", false},
                        {"gc", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    PairSessions pairs;
    std::optional<PairSessions::Turn> running;
    for (const char* op = c.steps; *op; ++op) {
      if (*op == 'c') pairs.local_change();
      if (*op == 'H') {
        auto h = rt_.spawn(pairs.host(peer_, false));
        running.emplace(take(h));
      }
      if (*op == 'g') {
        auto h = rt_.spawn(pairs.host(peer_, false));
        take(h).succeeded({});
      }
      if (*op == 'e') running.reset();
    }
    EXPECT_EQ(pairs.changed_during_session(peer_), c.changed);
  }
}

// On the side that does not yield, the peer's session may begin while ours
// waits for its manifest's answer; ours starts its notes after that one.
TEST_F(PairSessionsTest, ADialledSessionStartsItsNotesOnceTheHostedOneHasEnded) {
  auto dialled = dial(peer_);
  auto d = take(dialled);
  ASSERT_EQ(d.index(), 0u);
  auto hosting = host(peer_, false);
  std::optional<PairSessions::Turn> h(take(hosting));
  std::optional<PairSessions::Exchange> hosted_notes(pairs_.exchanging(peer_, false));
  auto ours = rt_.spawn(pairs_.dialled_exchange(peer_));
  EXPECT_TRUE(waits(ours));
  hosted_notes.reset();
  EXPECT_TRUE(waits(ours)) << "the hosted session has not ended";
  h.reset();
  { auto notes = take(ours); }
  EXPECT_EQ(pairs_.peak_exchanging(peer_), 1u);
}

TEST_F(PairSessionsTest, TheSessionsOfAPairShareOneProgressRecord) {
  auto a = pairs_.progress(peer_), b = pairs_.progress(peer_);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, pairs_.progress(some_peer()));
}

}  // namespace
}  // namespace vael::core::testing
