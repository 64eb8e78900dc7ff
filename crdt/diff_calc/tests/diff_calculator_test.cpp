// The diff calculator's core: equal versions, retain modes, the route it
// reports, ops sliced at the edge of the visited range, and the order in
// which containers are calculated.

#include <gtest/gtest.h>

#include "crdt/diff_calc/tests/diff_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;
using Result = CalcResult;

constexpr PeerID kA = 1, kB = 2;

TEST(DiffCalculator, EqualVersionsGiveNothingAndTouchNoCalculator) {
  Replica r(kA);
  r.commit({r.map_set("k", RuvoValue::from_i64(1))});
  DiffCalculator once(RetainMode::Once);
  // A peer entry of counter 0 does not make a version differ.
  VersionVector with_zero = r.vv();
  with_zero.set_max(kB, 0);
  Result res = calc(r, once, r.vv(), r.frontiers(), with_zero, r.frontiers());
  EXPECT_TRUE(res.first.empty());
  EXPECT_EQ(res.second, DiffRoute::Linear);
  EXPECT_EQ(once.calculator_count(), 0u);
  EXPECT_EQ(once.retain_mode(), RetainMode::Once) << "equal versions do not spend a Once calculator";

  res = calc(r, once, {}, {}, r.vv(), r.frontiers());
  EXPECT_EQ(res.first.size(), 1u);
  EXPECT_EQ(once.retain_mode(), RetainMode::OnceSpent);
  // Spent: equal versions still answer, anything else is a broken contract.
  EXPECT_TRUE(calc(r, once, r.vv(), r.frontiers(), r.vv(), r.frontiers()).first.empty());
  EXPECT_DEATH(calc(r, once, {}, {}, r.vv(), r.frontiers()), "DiffCalculator with retain_mode Once can only be used once");
}

TEST(DiffCalculator, EmptySourceRouteFollowsTheCommonAncestorSearch) {
  // One chain: SingleChain.
  Replica a(kA);
  a.commit({a.map_set("k", RuvoValue::from_i64(1))});
  a.commit({a.map_set("k", RuvoValue::from_i64(2))});
  DiffCalculator c1(RetainMode::Once);
  Result linear = calc(a, c1, {}, {}, a.vv(), a.frontiers());
  EXPECT_EQ(linear.second, DiffRoute::Linear);
  ASSERT_NE(entry_of(linear, a.map), nullptr);
  EXPECT_EQ(entry_of(linear, a.map)->route, DiffRoute::Linear) << "the map handed out its records";

  // A merge in the target: FromAncestor.
  Replica b(kB);
  b.commit({b.map_set("j", RuvoValue::from_i64(3))});
  a.import(b.updates_from(a.vv()));
  a.commit({a.map_set("m", RuvoValue::from_i64(4))});
  DiffCalculator c2(RetainMode::Once);
  Result merged = calc(a, c2, {}, {}, a.vv(), a.frontiers());
  EXPECT_EQ(merged.second, DiffRoute::ImportGreaterUpdates);
  const MapDelta* d = std::get<RawDiff>(entry_of(merged, a.map)->diff.v).as_map();
  EXPECT_EQ(d->updated.size(), 3u);
}

TEST(DiffCalculator, KeepStartsEveryCalculatorOnGeneralAndReturnsTheIterationsRoute) {
  Replica r(kA);
  r.commit({r.map_set("k", RuvoValue::from_i64(1))});
  const VersionVector v1 = r.vv();
  const Frontiers f1 = r.frontiers();
  r.commit({r.map_set("k", RuvoValue::from_i64(2)), r.list_insert({RuvoValue::from_i64(7)})});
  DiffCalculator keep(RetainMode::Keep);
  for (int round = 0; round < 2; ++round) {
    Result fwd = calc(r, keep, v1, f1, r.vv(), r.frontiers());
    EXPECT_EQ(fwd.second, DiffRoute::Linear) << "the route returned is the iteration's";
    const ContainerDiffEntry* m = entry_of(fwd, r.map);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->route, DiffRoute::Checkout) << "Keep recomputes: the map reports General";
    Result back = calc(r, keep, r.vv(), r.frontiers(), v1, f1);
    EXPECT_EQ(back.second, DiffRoute::Checkout);
    ASSERT_NE(entry_of(back, r.list), nullptr);
    const SeqDelta* l = std::get<RawDiff>(entry_of(back, r.list)->diff.v).as_list();
    ASSERT_EQ(l->items().size(), 1u);
    EXPECT_EQ(std::get<SeqDeltaItem::Delete>(l->items()[0].v).del, 1u);
  }
  EXPECT_EQ(keep.calculator_count(), 2u) << "calculators live on in Keep mode";
}

TEST(DiffCalculator, AnOpOverTheEdgeOfTheRangeArrivesSliced) {
  Replica r(kA);
  r.commit({r.text_insert("abcdef")});  // one op of six atoms, Lamports 0..5
  DiffCalculator once(RetainMode::Once);
  Result res = calc(r, once, vv_of({{kA, 3}}), Frontiers(ID{kA, 2}), r.vv(), r.frontiers());
  ASSERT_EQ(res.second, DiffRoute::Linear);
  const RichtextDeltaRope* rope = std::get<RawDiff>(entry_of(res, r.text)->diff.v).as_richtext();
  std::vector<RichtextDeltaKind::Elem> items;
  rope->for_each([&](const RichtextDeltaKind::Elem& e) { items.push_back(e); });
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<RichtextDeltaKind::Elem::Retain>(items[0].v).len, 3);
  const TextChunk* t = std::get<RichtextDeltaKind::Elem::Replace>(items[1].v).value.item.text();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->text(), "def");
  EXPECT_EQ(t->id.counter, 3);
  EXPECT_EQ(t->id.lamport, 3u) << "the Lamport of the slice's first atom";
}

// A detached map P (no parent yet) sets a key to list C whose depth is
// known; C has ops of its own. P calculated first brings C back; P
// deferred to its depth comes after C, which then is not brought back.
TEST(DiffCalculator, DepthZeroIsCalculatedFirstOrDeferredOnceWhenItsDepthAppears) {
  for (bool depth_appears : {false, true}) {
    SCOPED_TRACE(depth_appears ? "depth appears" : "depth stays unknown");
    Replica r(kA);
    const ContainerID p_id = ContainerID::normal(9, 1, ContainerType(ContainerType::Kind::Map));
    const ContainerID c_id = ContainerID::normal(9, 2, ContainerType(ContainerType::Kind::List));
    const ContainerIdx p = r.arena.register_container(p_id), c = r.arena.register_container(c_id);
    r.commit({RawOp{0, p, MapSet{InternalString::intern("k"), RuvoValue::from_container(c_id)}},
              RawOp{0, c, RawListInsert{{RuvoValue::from_i64(1)}, 0}}});
    r.arena.set_parent(c, r.map);  // C's depth is known: 2
    auto calls = std::make_shared<int>(0);
    const ContainerID root = kMapC;
    r.arena.set_parent_resolver(std::make_shared<const ParentResolver>(
        [calls, depth_appears, p_id, root](const ContainerID& id) -> std::optional<ContainerID> {
          if (!(id == p_id) || !depth_appears || ++*calls < 2) return std::nullopt;
          return root;
        }));
    DiffCalculator keep(RetainMode::Keep);
    Result res = calc(r, keep, {}, {}, r.vv(), r.frontiers());
    ASSERT_NE(entry_of(res, c), nullptr);
    EXPECT_EQ(entry_of(res, c)->brought_back, !depth_appears);
    ASSERT_NE(entry_of(res, p), nullptr);
    if (depth_appears) {
      EXPECT_EQ(*calls, 2) << "asked once in the walk and once at its turn";
    }
  }
}

TEST(DiffCalculator, AChildWithoutOpsIsBroughtBackEmptyOnGeneral) {
  // General recomputes the map and report its child; the recording
  // routes call no callback, so the child gets no entry there.
  const ContainerID child = ContainerID::normal(kA, 0, ContainerType(ContainerType::Kind::Text));
  struct Case {
    RetainMode mode;
    bool brought;
  };
  for (Case c : {Case{RetainMode::Keep, true}, Case{RetainMode::Once, false}}) {
    Replica r(kA);
    r.commit({r.map_set("t", RuvoValue::from_container(child))});
    DiffCalculator calc_(c.mode);
    Result res = calc(r, calc_, {}, {}, r.vv(), r.frontiers());
    auto idx = r.arena.id_to_idx(child);
    const ContainerDiffEntry* e = idx ? entry_of(res, *idx) : nullptr;
    ASSERT_EQ(e != nullptr, c.brought);
    if (!e) continue;
    EXPECT_TRUE(e->brought_back);
    EXPECT_TRUE(e->diff.is_empty_slot());
    EXPECT_EQ(e->route, DiffRoute::Checkout);
  }
}

}  // namespace
}  // namespace vael::crdt
