// The map and counter calculators: last-writer-wins on the recording
// routes, the recomputed diff from the history cache, and counter sums.

#include <gtest/gtest.h>

#include "crdt/diff_calc/tests/diff_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;

// Tests two calculators with simple merge rules. The map is checked first by feeding single ops to
// MapDiffCalc, where `changed` shows what was recorded, and then through a kept DiffCalculator
// that compares two versions of a real op log. The counter goes through DiffCalculator only,
// forwards and backwards. In a map delta a key without an entry did not change, while an entry
// without a value means the key is absent at the target.
constexpr PeerID kA = 1, kB = 2;

// The result borrows `op`, so the op must outlive it. A map set is one atom long, hence the end of
// 1.
ContextualOp set_op(const Op& op, PeerID peer, Lamport lamport) {
  ContextualOp c;
  c.borrowed = &op;
  c.peer = peer;
  c.lamport = lamport;
  c.end = 1;
  return c;
}

TEST(MapDiffCalc, RecordingKeepsTheGreaterLamportThenPeerInEitherOrder) {
  const auto key = InternalString::intern("k");
  const Op first{0, ContainerIdx(), MapSet{key, RuvoValue::from_i64(1)}};
  // Both ops have counter 0, so only the Lamport and peer given in set_op can decide the winner.
  const Op second{0, ContainerIdx(), MapSet{key, RuvoValue::from_i64(2)}};
  struct Case {
    Lamport l1;
    PeerID p1;
    Lamport l2;
    PeerID p2;
    std::int64_t winner;
  };
  const Case cases[] = {
      {5, kA, 5, kB, 2},  // same Lamport: the greater peer
      {5, kB, 5, kA, 1},
      {7, kA, 3, kB, 1},  // the greater Lamport, whatever the peer
      {3, kB, 7, kA, 2},
      {4, kA, 4, kA, 2},  // an equal pair replaces
  };
  for (const Case& c : cases) {
    for (bool swapped : {false, true}) {
      MapDiffCalc m(ContainerIdx::from_raw(0));
      m.start_tracking(DiffRoute::Linear);
      const ContextualOp a = set_op(first, c.p1, c.l1), b = set_op(second, c.p2, c.l2);
      // With equal pairs the op applied last wins, so swapping them would change the expected
      // value.
      if (c.l1 == c.l2 && c.p1 == c.p2 && swapped) continue;  // a tie has no order-free winner
      m.apply_change(swapped ? b : a);
      m.apply_change(swapped ? a : b);
      ASSERT_TRUE(m.changed.at(key));
      EXPECT_EQ(m.changed.at(key)->value, RuvoValue::from_i64(c.winner))
          << "L" << c.l1 << "@" << c.p1 << " vs L" << c.l2 << "@" << c.p2 << (swapped ? " swapped" : "");
    }
  }
}

TEST(MapDiffCalc, GeneralRecordsNothing) {
  const Op op{0, ContainerIdx(), MapSet{InternalString::intern("k"), RuvoValue::from_i64(1)}};
  MapDiffCalc m(ContainerIdx::from_raw(0));
  // On this route the diff is worked out later by comparing versions, so nothing may pile up in
  // `changed`.
  m.start_tracking(DiffRoute::Checkout);
  m.apply_change(set_op(op, kA, 1));
  EXPECT_TRUE(m.changed.empty());
}

// The recomputed map diff between two versions of one op log.
MapDelta map_diff(Replica& r, const VersionVector& from_vv, const Frontiers& from, const VersionVector& to_vv,
                  const Frontiers& to) {
  DiffCalculator keep(RetainMode::Keep);
  auto log = r.oplog->lock();
  auto [entries, route] = keep.calc_diff(*log, from_vv, from, to_vv, to);
  for (auto& e : entries)
    if (e.idx == r.map) return *std::get<RawDiff>(e.diff.v).as_map();
  // Without an entry for the map the result is an empty delta, which callers read as no key
  // changed.
  return {};
}

TEST(MapDiffCalc, RecomputedDiffComparesValuesAtBothVersions) {
  Replica r(kA);
  r.commit({r.map_set("gone", RuvoValue::from_i64(1)), r.map_set("same", RuvoValue::from_i64(1)),
            r.map_set("moved", RuvoValue::from_i64(1))});
  r.commit({r.map_set("gone", std::nullopt)});
  const VersionVector v1 = r.vv();
  const Frontiers f1 = r.frontiers();
  // All four keys are written after v1, so comparing ops alone would report each of them. Only
  // "moved" and "new" have another value than before.
  r.commit({r.map_set("same", RuvoValue::from_i64(1)), r.map_set("gone", std::nullopt),
            r.map_set("moved", RuvoValue::from_i64(2)), r.map_set("new", RuvoValue::from_i64(3))});

  const MapDelta fwd = map_diff(r, v1, f1, r.vv(), r.frontiers());
  const auto k = [](const char* s) { return InternalString::intern(s); };
  EXPECT_FALSE(fwd.updated.contains(k("gone"))) << "deleted at both versions";
  EXPECT_FALSE(fwd.updated.contains(k("same"))) << "equal values set by different ops";
  ASSERT_TRUE(fwd.updated.contains(k("moved")));
  EXPECT_EQ(fwd.updated.at(k("moved"))->value, RuvoValue::from_i64(2));
  EXPECT_EQ(fwd.updated.at(k("new"))->value, RuvoValue::from_i64(3));

  // Same two versions with source and target swapped: "moved" goes from 2 back to 1, and "new" has
  // to disappear.
  const MapDelta back = map_diff(r, r.vv(), r.frontiers(), v1, f1);
  ASSERT_TRUE(back.updated.contains(k("new")));
  EXPECT_FALSE(back.updated.at(k("new")).has_value()) << "no value at all before the key existed";
  EXPECT_EQ(back.updated.at(k("moved"))->value, RuvoValue::from_i64(1));
}

TEST(CounterDiffCalc, SumsTheIncrementsBetweenTheVersions) {
  struct Case {
    std::vector<double> increments;
    bool backwards;
    std::optional<double> want;  // none: no entry
  };
  // Increments that cancel out leave no entry. Nor does 1e-17, which is not zero, so the cutoff is
  // a small threshold and not an exact comparison.
  const Case cases[] = {
      {{1.0, -1.0}, false, std::nullopt},
      {{1e-17}, false, std::nullopt},
      {{2.5, 4.0}, false, 6.5},
      {{2.5, 4.0}, true, -6.5},
  };
  for (const Case& c : cases) {
    StatefulReplica r(kA);
    // Gives v1 an op of its own, so the range under test starts at a version that is not empty and
    // holds the increments alone.
    r.commit({r.map_set("before", RuvoValue::from_i64(0))});
    const VersionVector v1 = r.vv();
    const Frontiers f1 = r.frontiers();
    for (double d : c.increments) r.commit({r.counter_add(d)});
    DiffCalculator keep(RetainMode::Keep);
    auto log = r.oplog->lock();
    // Backwards the same increments are taken off again: 2.5 and 4.0 give -6.5.
    auto [entries, _] = c.backwards ? keep.calc_diff(*log, log->vv(), log->frontiers(), v1, f1)
                                    : keep.calc_diff(*log, v1, f1, log->vv(), log->frontiers());
    const ContainerDiffEntry* e = nullptr;
    for (auto& x : entries)
      if (x.idx == r.counter) e = &x;
    // Checks presence both ways: a missing entry fails where a sum is wanted, and an unexpected
    // one fails where none is.
    ASSERT_EQ(e != nullptr, c.want.has_value());
    if (e) {
      EXPECT_DOUBLE_EQ(*std::get<RawDiff>(e->diff.v).as_counter(), *c.want);
    }
  }
}

}  // namespace
}  // namespace vael::crdt
