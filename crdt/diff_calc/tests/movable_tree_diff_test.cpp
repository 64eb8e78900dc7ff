// The movable-list and tree calculators: concurrent moves, value updates,
// the tree's checkout items, and the Lamport bounds of its replay.

#include <gtest/gtest.h>

#include "crdt/diff_calc/tests/diff_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;
using Result = CalcResult;

// Checks how concurrent changes to movable lists and trees are settled by Lamport and then peer.
// Most tests commit ops on one or two replicas, import, and diff two versions with a Once
// calculator, which records what the ops say, or a Keep one, which recomputes from history.
// Expected ids rely on the order of commits: a lone replica's Lamports equal its counters, and two
// replicas that share a history give their next ops the same Lamport. element and items_of pick
// out the part of the result to compare.
constexpr PeerID kA = 1, kB = 2;

// The reference points into the result, so `r` must stay alive while it is used. The element has
// to be in the delta; for one that may be missing, ask `contains` as a later test does.
const ElementDelta& element(const Result& r, ContainerIdx mov, IdLp e) {
  const RawDiff* d = raw_of(r, mov);
  EXPECT_NE(d, nullptr);
  return d->as_movable_list()->elements.at(CompactIdLp{e.peer, e.lamport});
}

TEST(MovableListDiffCalc, ConcurrentMovesEndAtTheGreaterLamportThenPeer) {
  for (RetainMode mode : {RetainMode::Once, RetainMode::Keep}) {
    Replica a(kA), b(kB);
    a.commit({a.mov_insert({RuvoValue::from_i64(1), RuvoValue::from_i64(2)})});  // L0@A, L1@A
    b.import(a.updates_from(b.vv()));
    const VersionVector v1 = a.vv();
    const Frontiers f1 = a.frontiers();
    const IdLp e{kA, 0};
    a.commit({a.mov_move(e, 0, 1)});  // L2@A
    // b has imported both inserts, so its move gets Lamport 2 just like a's. The tie falls to the
    // greater peer, and the place made by 2@B must win in both modes.
    b.commit({b.mov_move(e, 0, 1)});  // L2@B
    a.import(b.updates_from(a.vv()));
    DiffCalculator d(mode);
    Result res = calc(a, d, v1, f1, a.vv(), a.frontiers());
    EXPECT_EQ(element(res, a.mov, e).pos, (IdLp{kB, 2})) << (mode == RetainMode::Once ? "recorded" : "recomputed");
  }
}

TEST(MovableListDiffCalc, ValueUpdatedAfterAnInsertAndFalseWhenSetBack) {
  Replica r(kA);
  r.commit({r.mov_insert({RuvoValue::from_i64(5)})});
  const IdLp e{kA, 0};
  r.commit({r.mov_set(e, RuvoValue::from_i64(6))});
  {
    DiffCalculator once(RetainMode::Once);
    Result res = calc(r, once, {}, {}, r.vv(), r.frontiers());
    const ElementDelta& d = element(res, r.mov, e);
    EXPECT_TRUE(d.value_updated) << "inserted and set in one range";
    EXPECT_EQ(d.value, RuvoValue::from_i64(6));
  }
  // Version 1 of this peer holds only the insert, so the source value is 5 and the set to 6 lies
  // inside the range.
  const VersionVector v1 = vv_of({{kA, 1}});
  const Frontiers f1(ID{kA, 0});
  r.commit({r.mov_set(e, RuvoValue::from_i64(5))});
  DiffCalculator keep(RetainMode::Keep);
  Result res = calc(r, keep, v1, f1, r.vv(), r.frontiers());
  const ElementDelta& d = element(res, r.mov, e);
  EXPECT_FALSE(d.value_updated) << "set back to the source value";
  // The value is 5 at both ends, but another op now provides it, so the id names the last set
  // although the value does not count as updated.
  EXPECT_EQ(d.value_id, (IdLp{kA, 2}));
}

TEST(MovableListDiffCalc, InsertedThenDeletedIsAbsentOnRecomputeAndASetAfterAMoveUpdates) {
  Replica r(kA);
  r.commit({r.mov_insert({RuvoValue::from_i64(1), RuvoValue::from_i64(2)})});  // L0@A, L1@A
  const VersionVector v1 = r.vv();
  const Frontiers f1 = r.frontiers();
  r.commit({r.mov_insert({RuvoValue::from_i64(3)}, 2)});          // L2@A
  // Deletes the element inserted just before, at position 2. It exists at neither end of the
  // range, so the recomputed diff must not mention it.
  r.commit({RawOp{0, r.mov, ListOp(DeleteSpanWithId{{kA, 2}, {2, 1}})}});
  const IdLp moved{kA, 0};
  r.commit({r.mov_move(moved, 0, 1)});
  r.commit({r.mov_set(moved, RuvoValue::from_i64(7))});
  DiffCalculator keep(RetainMode::Keep);
  Result res = calc(r, keep, v1, f1, r.vv(), r.frontiers());
  EXPECT_FALSE(raw_of(res, r.mov)->as_movable_list()->elements.contains(CompactIdLp{kA, 2}));
  DiffCalculator once(RetainMode::Once);
  // Same range, now recorded op by op: the move makes the element's record first and the set then
  // has to update that record, not be lost on it.
  Result rec = calc(r, once, v1, f1, r.vv(), r.frontiers());
  ASSERT_EQ(rec.second, DiffRoute::Linear);
  const ElementDelta& d = element(rec, r.mov, moved);
  EXPECT_TRUE(d.value_updated) << "a set winning over a record a move made";
  EXPECT_EQ(d.value, RuvoValue::from_i64(7));
}

// A receiver may no longer hold an element that a concurrent move keeps
// alive, so a move-only record carries the element's value too.
TEST(MovableListDiffCalc, AMoveOnlyRecordCarriesTheElementsValue) {
  Replica r(kA);
  r.commit({r.mov_insert({RuvoValue::from_i64(5), RuvoValue::from_i64(6)})});
  const VersionVector v1 = r.vv();
  const Frontiers f1 = r.frontiers();
  const IdLp e{kA, 0};
  r.commit({r.mov_move(e, 0, 1)});
  DiffCalculator once(RetainMode::Once);
  Result res = calc(r, once, v1, f1, r.vv(), r.frontiers());
  ASSERT_EQ(res.second, DiffRoute::Linear);
  const ElementDelta& d = element(res, r.mov, e);
  EXPECT_EQ(d.pos, (IdLp{kA, 2}));
  // The element was never set, so its value still comes from the insert and the value id equals
  // the element's own id.
  EXPECT_EQ(d.value_id, e);
  EXPECT_EQ(d.value, RuvoValue::from_i64(5));
  EXPECT_FALSE(d.value_updated);
}

// A set on an element the state no longer holds stands nowhere.
TEST(MovableListDiffCalc, TheStateSkipsASetOnAnElementItDoesNotHold) {
  SharedArena arena;
  const ContainerIdx idx = arena.register_container(kMovC);
  MovableListState s(idx);
  MovableListInnerDelta d;
  // A record with a value but no position, as a lone set gives. Without a position there is no
  // place at which the state could create the element.
  d.elements[CompactIdLp{kB, 7}] = ElementDelta{std::nullopt, IdLp{kB, 9}, true, RuvoValue::from_i64(1)};
  s.apply_diff_and_convert(RawDiff::movable_list(std::move(d)), StateDoc{arena, nullptr}, DiffRoute::ImportGreaterUpdates);
  EXPECT_EQ(s.element_count(), 0u);
  EXPECT_TRUE(s.get_values().empty());
}

// ---- tree ----

RawOp tree_move(Replica& r, TreeID target, std::optional<TreeID> parent) {
  // An empty parent stands for the root. The sibling index is left at its default because these
  // tests compare parents only.
  return RawOp{0, r.tree, std::make_shared<const TreeOp>(TreeOp::move(target, parent, FractionalIndex()))};
}
// The id is left empty here. The tests expect the node to be named after the op's counter and
// peer, so the second op of peer 1 makes node 1@1.
RawOp tree_create_under(Replica& r, std::optional<TreeID> parent) {
  return RawOp{0, r.tree, std::make_shared<const TreeOp>(TreeOp::create({}, parent, FractionalIndex()))};
}
RawOp tree_delete(Replica& r, TreeID target) {
  return RawOp{0, r.tree, std::make_shared<const TreeOp>(TreeOp::remove(target))};
}

// Items as text: "Create 0@1 under 1@1", "UnCreate 0@1", ...
std::vector<std::string> items_of(const Result& r, ContainerIdx tree) {
  std::vector<std::string> out;
  const RawDiff* d = raw_of(r, tree);
  // No diff for the tree gives an empty list, the same as a diff without items.
  if (!d) return out;
  for (const TreeDeltaItem& i : d->as_tree()->diff) {
    // Indexed by the position of the alternative in the action variant, so these names must stay
    // in the order of its types.
    const char* names[] = {"Create", "UnCreate", "Move", "Delete", "MoveInDelete"};
    std::string s = std::string(names[i.action.v.index()]) + " " + i.target.to_string();
    std::visit(
        [&](const auto& a) {
          // Checked at compile time for each action type; one without a parent, such as UnCreate,
          // adds nothing.
          if constexpr (requires { a.parent; }) s += " under " + to_debug(a.parent);
        },
        i.action.v);
    out.push_back(s);
  }
  return out;
}

TEST(TreeDiffCalc, OfTwoCrossingMovesTheGreaterIsNotEffective) {
  Replica a(kA), b(kB);
  a.commit({a.tree_create(0), a.tree_create(1)});  // nodes 0@1, 1@1
  b.import(a.updates_from(b.vv()));
  const VersionVector v1 = a.vv();
  const Frontiers f1 = a.frontiers();
  const TreeID n0{kA, 0}, n1{kA, 1};
  a.commit({tree_move(a, n0, n1)});  // L2@A: 0 under 1
  // Replay goes by Lamport and then peer. The move of 0 under 1 comes first and takes effect; this
  // one would then put 1 below its own child, so it is skipped and yields no item.
  b.commit({tree_move(b, n1, n0)});  // L2@B: 1 under 0, the greater
  a.import(b.updates_from(a.vv()));
  DiffCalculator keep(RetainMode::Keep);
  Result res = calc(a, keep, v1, f1, a.vv(), a.frontiers());
  EXPECT_EQ(items_of(res, a.tree), (std::vector<std::string>{"Move 0@1 under " + to_debug(TreeParentId::node(n1))}));
}

TEST(TreeDiffCalc, CheckoutItemsForCreatesMovesAndDeletes) {
  Replica r(kA);
  // These ids are written down before the ops exist, because creates in the same commit name them
  // as parents. Counter 2 is the node g, which no later op needs.
  const TreeID p{kA, 0}, c{kA, 1}, q{kA, 3}, s{kA, 4};
  r.commit({r.tree_create(0), tree_create_under(r, p), tree_create_under(r, c), tree_create_under(r, p),
            r.tree_create(4)});  // p; c under p; g under c; q under p; s at the top
  const VersionVector built = r.vv();
  const Frontiers built_f = r.frontiers();
  // Only p itself is deleted. Its descendants c, g and q keep their parents and are gone from view
  // because p is.
  r.commit({tree_delete(r, p)});
  const VersionVector deleted = r.vv();
  const Frontiers deleted_f = r.frontiers();
  r.commit({tree_move(r, s, c)});  // into the deleted subtree
  const VersionVector moved_in = r.vv();
  const Frontiers moved_in_f = r.frontiers();
  r.commit({tree_move(r, s, q)});  // within it

  DiffCalculator keep(RetainMode::Keep);
  const std::string under_p = " under " + to_debug(TreeParentId::node(p));
  const std::string under_c = " under " + to_debug(TreeParentId::node(c));
  const std::string under_q = " under " + to_debug(TreeParentId::node(q));
  // To a viewer s vanishes when it moves under c, which is no longer visible, so the item is a
  // Delete that still gives the new parent.
  EXPECT_EQ(items_of(calc(r, keep, deleted, deleted_f, moved_in, moved_in_f), r.tree),
            (std::vector<std::string>{"Delete 4@1" + under_c}));
  // Neither the old nor the new parent is visible, so the move changes nothing on screen but has
  // to be reported for the state to keep the right parent.
  EXPECT_EQ(items_of(calc(r, keep, moved_in, moved_in_f, r.vv(), r.frontiers()), r.tree),
            (std::vector<std::string>{"MoveInDelete 4@1" + under_q}));
  // Undoing the delete brings p back with its visible subtree, parents
  // first: a node's children together, then the last child's subtree.
  EXPECT_EQ(items_of(calc(r, keep, deleted, deleted_f, built, built_f), r.tree),
            (std::vector<std::string>{"Create 0@1 under " + to_debug(TreeParentId::root()), "Create 1@1" + under_p,
                                      "Create 3@1" + under_p, "Create 2@1" + under_c}));
  // Undoing creates and a move.
  Replica m(kA);
  m.commit({m.tree_create(0), m.tree_create(1)});
  const VersionVector two = m.vv();
  const Frontiers two_f = m.frontiers();
  m.commit({tree_move(m, {kA, 1}, TreeID{kA, 0})});
  DiffCalculator k2(RetainMode::Keep);
  // At the target the last move of node 1 is its create, which put it at the top, so it goes back
  // under the root.
  EXPECT_EQ(items_of(calc(m, k2, m.vv(), m.frontiers(), two, two_f), m.tree),
            (std::vector<std::string>{"Move 1@1 under " + to_debug(TreeParentId::root())}));
  Result undo = calc(m, k2, two, two_f, {}, {});
  // Creates are undone with the newest first: node 1, then node 0.
  EXPECT_EQ(items_of(undo, m.tree), (std::vector<std::string>{"UnCreate 1@1", "UnCreate 0@1"}));
  // At the empty version no op placed these nodes, so their items carry the special id in place of
  // a real one.
  for (const TreeDeltaItem& i : raw_of(undo, m.tree)->as_tree()->diff) EXPECT_EQ(i.last_effective_move_op_id, kUnCreateId);
}

TEST(TreeDiffCalc, FromAncestorItemsAreSortedByLamportThenPeer) {
  Replica a(kA), b(kB);
  a.commit({a.tree_create(0)});
  a.commit({a.tree_create(1)});
  a.commit({a.tree_create(2)});
  // b has not seen a's ops, so its Lamports start at 0 again and interleave with a's in the
  // expected list.
  b.commit({b.tree_create(0)});
  b.commit({b.tree_create(1)});
  a.import(b.updates_from(a.vv()));
  a.commit({a.tree_create(3)});  // a merge in the target
  DiffCalculator once(RetainMode::Once);
  Result res = calc(a, once, {}, {}, a.vv(), a.frontiers());
  // The target contains a merge, so the range is no single chain and the linear route does not
  // apply, although the source is an ancestor of the target.
  ASSERT_EQ(res.second, DiffRoute::ImportGreaterUpdates);
  std::vector<std::pair<Lamport, PeerID>> got;
  for (const TreeDeltaItem& i : raw_of(res, a.tree)->as_tree()->diff)
    got.emplace_back(i.last_effective_move_op_id.lamport, i.last_effective_move_op_id.peer);
  EXPECT_EQ(got, (std::vector<std::pair<Lamport, PeerID>>{{0, kA}, {0, kB}, {1, kA}, {1, kB}, {2, kA}, {3, kA}}));
}

// A peer that started fresh has low Lamports: its ops lie below the start
// of the node holding the common ancestors, and must still be replayed.
TEST(TreeDiffCalc, ACheckoutReplaysAConcurrentPeersLowLamportOps) {
  Replica p(kA), q(kB);
  for (int i = 0; i < 10; ++i) p.commit({p.tree_create(i)});  // Lamports 0..9
  q.commit({q.tree_create(0)});                                  // L0@B
  // Moves the node to the root, where it already is. The op still has to be replayed and gives an
  // item of its own.
  q.commit({tree_move(q, {kB, 0}, std::nullopt)});              // L1@B
  // Taken before the import, so the diff below covers q's two ops and nothing else. Their
  // Lamports, 0 and 1, lie far below p's last one, 9.
  const VersionVector lca = p.vv();
  const Frontiers lca_f = p.frontiers();
  DiffCalculator keep(RetainMode::Keep);
  calc(p, keep, {}, {}, lca, lca_f);  // the history now reflects {A:10}
  p.import(q.updates_from(p.vv()));
  Result res = calc(p, keep, lca, lca_f, p.vv(), p.frontiers());
  const auto items = items_of(res, p.tree);
  // Only looks for the two items, leaving their order and other items open. A replay that started
  // from p's latest Lamport would miss both.
  EXPECT_NE(std::find(items.begin(), items.end(), "Create 0@2 under " + to_debug(TreeParentId::root())), items.end());
  EXPECT_NE(std::find(items.begin(), items.end(), "Move 0@2 under " + to_debug(TreeParentId::root())), items.end());
}

}  // namespace
}  // namespace vael::crdt
