// One session per pair, as a queue whose records the pair's changes mark:
// dialers wait for any session with the peer and share the one after it, a
// hosted session on the yielding side lets its own dialled one finish first,
// what a session carried marks the diallers who needed it, a quiet pair's
// periodic pass runs nothing, and a cancelled wait leaves nothing behind.
// Every wait here is for a mark, never for a time.

#include <gtest/gtest.h>

#include "core/sync/pair_sessions.hpp"
#include "platform/crypto/random.hpp"
#include "platform/rt/clock.hpp"
#include "platform/rt/first_of.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/time_limit.hpp"

namespace vael::core::testing {
namespace {

using namespace std::chrono_literals;
using Dialled = std::variant<PairSessions::Turn, SyncStats>;

net::EndpointId some_peer() { return *net::endpoint_id_from_seed(*crypto::random_array<32>()); }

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
  rt::JoinHandle<Dialled> dial(PairSessions& pairs, SyncNeeds needs = SyncNeeds::Everything,
                               std::chrono::nanoseconds recent = {}) {
    return rt_.spawn(pairs.dial(peer_, needs, false, recent));
  }
  rt::JoinHandle<PairSessions::Turn> host(PairSessions& pairs, bool yield, bool live = false) {
    return rt_.spawn(pairs.host(peer_, yield, live));
  }
  // Until the call is queued or answered: true while it waits. Nothing but a
  // mark answers a queued call, so one still queued after a step waits.
  template <class T>
  bool queued(PairSessions& pairs, rt::JoinHandle<T>& call, std::uint32_t records = 1) {
    auto r = rt_.block_on(rt::timeout(20s, [&]() -> asio::awaitable<void> {
      for (;;) {
        const auto epoch = pairs.changed().epoch();
        if (pairs.waiting(peer_) >= records || call.is_finished()) co_return;
        (void)co_await rt::first_of(pairs.changed().wait_since(epoch), call.ended());
      }
    }()));
    EXPECT_TRUE(r && *r);
    return pairs.waiting(peer_) >= records;
  }
  template <class T>
  static T take(rt::JoinHandle<T>& h) {
    auto r = h.wait_blocking();
    if (!r) ADD_FAILURE() << "the wait was cancelled";
    return std::move(*r);
  }
  PairSessions::Turn hosted(PairSessions& pairs, bool live = false) {
    auto h = host(pairs, false, live);
    return take(h);
  }

  void run_steps(const StepsCase& c);

  rt::ManualClock clock_;  // before the run time: sessions end at its times
  rt::Runtime rt_{2};
  PairSessions pairs_;
  const net::EndpointId peer_ = some_peer();
  int serial_ = 0;
};

TEST_F(PairSessionsTest, DialersWaitForAnySessionAndShareTheOneAfterIt) {
  for (const bool next_succeeds : {true, false}) {
    SCOPED_TRACE(next_succeeds ? "the next run succeeds" : "the next run fails");
    std::optional<PairSessions::Turn> h(hosted(pairs_));
    auto first = dial(pairs_), second = dial(pairs_);
    ASSERT_TRUE(queued(pairs_, first, 2));
    EXPECT_EQ(pairs_.running(peer_), 1u);
    h.reset();

    // One of them runs, marked at once; the other waits for it.
    EXPECT_EQ(pairs_.running(peer_), 1u);
    EXPECT_EQ(pairs_.waiting(peer_), 1u);
    auto winner = rt_.block_on(rt::first_of(first.join(), second.join()));
    ASSERT_TRUE(winner.has_value());
    auto& other = winner->index() == 0 ? second : first;
    auto ran = std::visit([](auto& r) { return std::move(*r); }, *winner);
    ASSERT_EQ(ran.index(), 0u);
    EXPECT_EQ(pairs_.waiting(peer_), 1u);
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
  auto running = dial(pairs_);
  auto ran = take(running);
  ASSERT_EQ(ran.index(), 0u);
  auto later = dial(pairs_);
  ASSERT_TRUE(queued(pairs_, later));
  {
    auto turn = std::get<0>(std::move(ran));
    turn.succeeded({1, 0});
  }
  EXPECT_EQ(take(later).index(), 0u);
}

TEST_F(PairSessionsTest, AYieldingHostWaitsOnlyForADialledSessionAndGoesFirst) {
  auto other_peer = some_peer();
  auto dialled = dial(pairs_);
  auto d = take(dialled);
  ASSERT_EQ(d.index(), 0u);

  // Another peer's session and a non-yielding host go ahead.
  auto elsewhere = rt_.spawn(pairs_.host(other_peer, true));
  { auto t = take(elsewhere); }
  { auto t = hosted(pairs_); }

  auto yielding = host(pairs_, true);
  ASSERT_TRUE(queued(pairs_, yielding));
  auto next_dial = dial(pairs_);
  ASSERT_TRUE(queued(pairs_, next_dial, 2));
  d = SyncStats{};  // the dialled session ends
  EXPECT_EQ(pairs_.waiting(peer_), 1u) << "the host that yielded runs before the next dial";
  auto hosted_turn = take(yielding);
  { auto t = std::move(hosted_turn); }
  EXPECT_EQ(take(next_dial).index(), 0u);
}

// What a dialler asking for `needs` gets, against what happened before and
// after it asked. Steps: c a change here; i one imported from the peer, j
// one imported from another peer; g and f a hosted session that begins and
// ends well or fails; G the same over a live channel; H one that begins and
// runs on, L the same over a live channel; e and x that one ends well or
// fails; p a pull, a live session dialled here that ends well; n a notice
// queued on the peer's channel; l the channel goes with its notices; h a
// notice of the peer's heard on its channel; u and d the peer's channel
// comes up and goes; w the time passes that makes a session too old for
// `period`; W the safety interval passes.
void PairSessionsTest::run_steps(const StepsCase& c) {
  static const char* const kNeeds[] = {"everything", "our changes", "announced", "catch-up", "periodic"};
  SCOPED_TRACE(std::string(c.before) + " | " + c.after + " (" + kNeeds[int(c.needs)] + ")");
  PairSessions pairs;
  pairs.set_safety_interval(1h);
  std::optional<PairSessions::Turn> running;
  SyncStats carried{};
  auto succeed = [&](PairSessions::Turn& t) {
    carried = SyncStats{std::uint64_t(++serial_), 0};
    t.succeeded(carried);
  };
  auto step = [&](char op) {
    switch (op) {
      case 'c': pairs.local_change(); break;
      case 'i': pairs.local_change(peer_); break;
      case 'j': pairs.local_change(some_peer()); break;
      case 'n': pairs.notice_queued(peer_, pairs.changes()); break;
      case 'l': pairs.notices_lost(peer_); break;
      case 'h': pairs.notice_heard(peer_); break;
      case 'u': pairs.channel_up(peer_, 1); break;
      case 'd': pairs.channel_down(peer_, 1); break;
      case 'g': { auto t = hosted(pairs); succeed(t); break; }
      case 'G': { auto t = hosted(pairs, true); succeed(t); break; }
      case 'f': { auto t = hosted(pairs); break; }
      case 'p': {
        auto h = rt_.spawn(pairs.dial(peer_, SyncNeeds::Announced, true));
        auto r = take(h);
        ASSERT_EQ(r.index(), 0u) << "the pull dials";
        succeed(std::get<0>(r));
        break;
      }
      case 'w': clock_.advance(c.period + 100ms); break;
      case 'W': clock_.advance(1h); break;
      case 'H': running.emplace(hosted(pairs)); break;
      case 'L': running.emplace(hosted(pairs, true)); break;
      case 'e': succeed(*running); running.reset(); break;
      case 'x': running.reset(); break;
    }
  };
  for (const char* op = c.before; *op; ++op) step(*op);
  auto call = dial(pairs, c.needs, c.period);
  auto got = [&] {
    auto r = take(call);
    if (r.index() == 0) return Got::Turn;
    EXPECT_EQ(std::get<1>(r), carried);
    return Got::Stats;
  };
  const auto first = queued(pairs, call) ? Got::Waits : got();
  EXPECT_EQ(first, c.first);
  if (first != Got::Waits) return;
  for (const char* op = c.after; *op; ++op) {
    step(*op);
    if (op[1] != '\0') {
      EXPECT_EQ(pairs.waiting(peer_), 1u) << "after " << *op;
    }
  }
  EXPECT_EQ(got(), c.last);
}

// A dialler that needs only this device's changes carried.
TEST_F(PairSessionsTest, OurChangesAreCarriedByAnySessionThatBeganAfterThem) {
  constexpr auto ours = SyncNeeds::OurChanges;
  const StepsCase cases[] = {
      {"cg", ours, Got::Stats, "", Got::Stats},        // the peer's pull of the edit ended before the call
      {"gc", ours, Got::Turn, "", Got::Turn},          // it began before the edit
      {"gi", ours, Got::Stats, "", Got::Stats},        // ... but the change came from the peer itself
      {"gj", ours, Got::Turn, "", Got::Turn},          // ... from another peer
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

// While the channel has stayed up since a session that ended well, with no
// change here and no notice heard left out of one since, a periodic pass
// (here of the side that dials on every pass) has nothing to carry; once
// the safety interval has passed without a session over a connection of its
// own, it runs one. Any other call runs as before.
TEST_F(PairSessionsTest, AQuietPairsPeriodicPassRunsNothing) {
  constexpr auto periodic = SyncNeeds::Periodic;
  const StepsCase cases[] = {
      {"guG", periodic, Got::Stats, "", Got::Stats},     // the catch-up ran on the channel
      {"ugG", periodic, Got::Stats, "", Got::Stats},
      {"gGu", periodic, Got::Turn, "", Got::Turn},       // it began before the channel came up
      {"guGd", periodic, Got::Turn, "", Got::Turn},      // the channel went
      {"guGc", periodic, Got::Turn, "", Got::Turn},      // a change here since
      {"guGcG", periodic, Got::Stats, "", Got::Stats},   // ... which the peer's pull carried
      {"guGi", periodic, Got::Stats, "", Got::Stats},    // an import of the peer's own
      {"guGj", periodic, Got::Turn, "", Got::Turn},      // another peer's, not carried to this one
      {"guGh", periodic, Got::Turn, "", Got::Turn},      // a notice heard and not pulled
      {"guGhp", periodic, Got::Stats, "", Got::Stats},   // ... and pulled
      {"guGW", periodic, Got::Turn, "", Got::Turn},      // the safety interval passed
      {"uG", periodic, Got::Turn, "", Got::Turn},        // no session over a connection of its own yet
      {"guGL", periodic, Got::Waits, "e", Got::Stats},   // a session runs: it carries the pass
      {"guG", SyncNeeds::Everything, Got::Turn, "", Got::Turn},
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
      if (*op == 'H') running.emplace(hosted(pairs));
      if (*op == 'g') hosted(pairs).succeeded({});
      if (*op == 'e') running.reset();
    }
    EXPECT_EQ(pairs.changed_during_session(peer_), c.changed);
  }
}

// On the side that does not yield, the peer's session may begin while ours
// waits for its manifest's answer; ours starts its notes after that one.
TEST_F(PairSessionsTest, ADialledSessionStartsItsNotesOnceTheHostedOneHasEnded) {
  auto dialled = dial(pairs_);
  auto d = take(dialled);
  ASSERT_EQ(d.index(), 0u);
  std::optional<PairSessions::Turn> h(hosted(pairs_));
  std::optional<PairSessions::Exchange> hosted_notes(pairs_.exchanging(peer_));
  auto ours = rt_.spawn(pairs_.dialled_exchange(peer_));
  ASSERT_TRUE(queued(pairs_, ours));
  hosted_notes.reset();
  EXPECT_EQ(pairs_.waiting(peer_), 1u) << "the hosted session has not ended";
  h.reset();
  { auto notes = take(ours); }
  EXPECT_EQ(pairs_.peak_exchanging(peer_), 1u);
}

// A dialler, a host and a note phase whose waits are cancelled (a time
// limit, an aborted task) leave no record, no turn and no count behind.
TEST_F(PairSessionsTest, ACancelledWaitLeavesNothingBehind) {
  std::optional<PairSessions::Turn> d;
  {
    auto first = dial(pairs_);
    auto r = take(first);
    ASSERT_EQ(r.index(), 0u);
    d.emplace(std::get<0>(std::move(r)));
  }
  auto dialler = dial(pairs_);
  auto yielding = host(pairs_, true);
  ASSERT_TRUE(queued(pairs_, yielding, 2));
  dialler.abort();
  yielding.abort();
  EXPECT_FALSE(dialler.wait_blocking().has_value());
  EXPECT_FALSE(yielding.wait_blocking().has_value());
  EXPECT_EQ(pairs_.waiting(peer_), 0u);

  std::optional<PairSessions::Turn> h(hosted(pairs_));
  auto notes = rt_.spawn(pairs_.dialled_exchange(peer_));
  ASSERT_TRUE(queued(pairs_, notes));
  notes.abort();
  EXPECT_FALSE(notes.wait_blocking().has_value());
  h.reset();
  d.reset();
  EXPECT_EQ(pairs_.waiting(peer_), 0u);
  EXPECT_EQ(pairs_.running(peer_), 0u);
  auto next = dial(pairs_);
  EXPECT_EQ(take(next).index(), 0u) << "the turn is free";
  EXPECT_EQ(pairs_.peak_exchanging(peer_), 0u);
}

TEST_F(PairSessionsTest, TheSessionsOfAPairShareOneProgressRecord) {
  auto a = pairs_.progress(peer_), b = pairs_.progress(peer_);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, pairs_.progress(some_peer()));
}

}  // namespace
}  // namespace vael::core::testing
