/*
 * Tests the tree state: sibling order, parent links, liveness, value and diff output. The tests
 * share a fixture that holds one state and a Lamport clock; it places nodes with checked moves and
 * reads sibling lists back in stored order. Diff items come from small helpers and go through the
 * plain apply or the converting one. Beside the fixed cases, a run of random moves is compared
 * with a plain map model after each step.
 */
#include "crdt/state/tree_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace vael::crdt {
namespace {

FractionalIndex pos(std::vector<std::uint8_t> b) { return FractionalIndex::from_vec(std::move(b)); }
TreeID t(Counter c) { return TreeID{1, c}; }
// The counter copies the Lamport. Two siblings at one position need ops that differ in Lamport or
// peer, or their keys are equal and the insert is fatal.
IdFull op(Lamport l, PeerID peer = 1) { return IdFull{peer, l, Counter(l)}; }

// The clock rises by one per put, so nodes put without a position line up in the order they were
// put. A failed assertion in put leaves put alone; the calling test runs on with the failure
// recorded.
struct Fixture {
  TreeState tree{ContainerIdx::from_index_and_type(0, ContainerType::Kind::Tree), 1};
  Lamport clock = 1;
  void put(TreeID id, TreeParentId parent, std::optional<FractionalIndex> p = std::nullopt) {
    ASSERT_TRUE(tree.move_node(id, parent, op(clock++), std::move(p), true));
  }
  std::vector<TreeID> kids(TreeParentId parent) const {
    std::vector<TreeID> out;
    // A parent that never had a child has no list, so null reads as no children.
    if (auto* c = tree.children_of(parent)) c->for_each([&](const NodePosition&, TreeID id) { out.push_back(id); });
    return out;
  }
};

RawDiff tree_diff(std::vector<TreeDeltaItem> items) { return RawDiff::tree(TreeDelta{std::move(items)}); }
// The Lamport given here becomes the node's last op once a move is applied, so it also breaks ties
// between equal positions.
TreeDeltaItem item(TreeID target, TreeDeltaAction a, Lamport l) { return {target, std::move(a), op(l)}; }

TEST(TreeState, SeventeenthChildConvertsForGood) {
  Fixture f;
  // Bytes fall as ids rise: t(0) gets 0x30, t(1) gets 0x2E and t(15) gets 0x12, so the children
  // list from t(15) down to t(0).
  for (Counter i = 0; i < 16; ++i) f.put(t(i), TreeParentId::root(), pos({std::uint8_t(0x10 + 2 * (16 - i))}));
  EXPECT_FALSE(f.tree.children_of(TreeParentId::root())->is_tree_form());
  f.put(t(16), TreeParentId::root(), pos({0x2F}));  // between the last two
  EXPECT_TRUE(f.tree.children_of(TreeParentId::root())->is_tree_form());
  std::vector<TreeID> want;
  for (Counter i = 15; i >= 0; --i) {
    want.push_back(t(i));
    if (i == 1) want.push_back(t(16));
  }
  EXPECT_EQ(f.kids(TreeParentId::root()), want);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(f.tree.index_of(want[i]), i);
  // Ten of the seventeen leave, which keeps t(15) down to t(10) and then t(16) at index 6. The
  // list stays a tree although seven children would fit the vector again.
  for (Counter i = 0; i < 10; ++i) f.put(t(i), TreeParentId::deleted());
  EXPECT_TRUE(f.tree.children_of(TreeParentId::root())->is_tree_form());
  EXPECT_EQ(f.tree.children_of(TreeParentId::root())->len(), 7u);
  EXPECT_EQ(f.tree.index_of(t(16)), 6u);
}

TEST(TreeState, SiblingOrderByBytesThenLamportThenPeer) {
  struct Case {
    NodePosition a, b;
    int want;
  };
  // The second brace of each key is peer, then Lamport. In the second case peer 1 at Lamport 5
  // comes before peer 0 at Lamport 6, which a peer-first comparison would turn round.
  const Case cases[] = {
      {{pos({0x80}), {9, 9}}, {pos({0x80, 0x01}), {1, 1}}, -1},  // a prefix first
      {{pos({0x80}), {1, 5}}, {pos({0x80}), {0, 6}}, -1},       // then Lamport
      {{pos({0x80}), {2, 5}}, {pos({0x80}), {1, 5}}, 1},        // then peer
      {{pos({0x7F, 0xFF}), {1, 1}}, {pos({0x80}), {1, 0}}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_node_positions(c.a, c.b), c.want);
    EXPECT_EQ(compare_node_positions(c.b, c.a), -c.want);
  }
  // A move without a position sorts under 0x80 and keeps none.
  Fixture f;
  // t(1) has the earlier Lamport, yet t(2) comes first: the default position is a prefix of 0x80
  // 0x01, and bytes are compared before the Lamport.
  f.put(t(1), TreeParentId::root(), pos({0x80, 0x01}));
  f.put(t(2), TreeParentId::root());
  EXPECT_EQ(f.kids(TreeParentId::root()), (std::vector<TreeID>{t(2), t(1)}));
  EXPECT_FALSE(f.tree.node(t(2))->position.has_value());
}

TEST(TreeState, CheckedMovesRefuseCyclesAndMissingParents) {
  Fixture f;
  f.put(t(1), TreeParentId::root());
  f.put(t(2), TreeParentId::node(t(1)));
  f.put(t(3), TreeParentId::node(t(2)));
  auto err = [](TreeError::Kind k) { return [k](const CrdtError& e) { return e.cause() && e.cause()->kind() == k; }; };
  // The walk up from the new parent meets t(1) at its first step here and at its third for the
  // grandchild below, through t(3) and t(2).
  auto self = f.tree.move_node(t(1), TreeParentId::node(t(1)), op(50), std::nullopt, true);
  ASSERT_FALSE(self);
  EXPECT_TRUE(err(TreeError::Kind::CyclicMoveError)(self.error()));
  auto grand = f.tree.move_node(t(1), TreeParentId::node(t(3)), op(51), std::nullopt, true);
  ASSERT_FALSE(grand);
  EXPECT_TRUE(err(TreeError::Kind::CyclicMoveError)(grand.error()));
  // The parent is looked up before the cycle walk, so an unknown one gives its own error, which
  // carries the parent's id and not the target's.
  auto missing = f.tree.move_node(t(1), TreeParentId::node(t(9)), op(52), std::nullopt, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(err(TreeError::Kind::TreeNodeParentNotFound)(missing.error()));
  EXPECT_EQ(missing.error().cause()->tree_id(), t(9));
  EXPECT_EQ(f.tree.node(t(1))->parent, TreeParentId::root());  // unchanged
  EXPECT_TRUE(f.tree.move_node(t(3), TreeParentId::root(), op(53), std::nullopt, true));
  EXPECT_TRUE(f.tree.move_node(t(2), TreeParentId::deleted(), op(54), std::nullopt, true));
  // An id the table lacks answers false before the walk starts; the walk itself would treat the
  // missing node as fatal.
  EXPECT_FALSE(f.tree.is_ancestor_of(t(7), TreeParentId::node(t(7))));  // absent a
}

TEST(TreeState, BreadthFirstAndSiblingOrderListings) {
  Fixture f;
  f.put(t(1), TreeParentId::root(), pos({0x10}));
  f.put(t(2), TreeParentId::root(), pos({0x20}));
  f.put(t(11), TreeParentId::node(t(1)), pos({0x10}));
  f.put(t(111), TreeParentId::node(t(11)));
  f.put(t(21), TreeParentId::node(t(2)));
  f.put(t(3), TreeParentId::root(), pos({0x30}));
  auto ids = [](const std::vector<TreeNodeRecord>& r) {
    std::vector<Counter> out;
    for (auto& x : r) out.push_back(x.id.counter);
    return out;
  };
  // Breadth first puts 11 and 21 together before 111. The other listing finishes the groups below
  // t(1) before it turns to t(2), so 111 comes before 21.
  auto bfs = f.tree.iter_bfs(TreeParentId::root());
  EXPECT_EQ(ids(bfs), (std::vector<Counter>{1, 2, 3, 11, 21, 111}));
  EXPECT_EQ(bfs[2].index, 2u);
  EXPECT_EQ(bfs[3].index, 0u);
  EXPECT_EQ(bfs[3].parent, TreeParentId::node(t(1)));
  EXPECT_EQ(ids(f.tree.nodes_under(TreeParentId::root())), (std::vector<Counter>{1, 2, 3, 11, 111, 21}));
  EXPECT_TRUE(f.tree.iter_bfs(TreeParentId::deleted()).empty());
}

TEST(TreeState, DeletedSubtreesStayOutOfValueAndEvents) {
  Fixture f;
  f.put(t(1), TreeParentId::root());
  f.put(t(2), TreeParentId::node(t(1)));
  f.put(t(3), TreeParentId::root());
  // The value maps.
  RuvoValue v = f.tree.get_value();
  // Neither top node has a position, so Lamports 1 and 3 decide and t(1) is element 0.
  ASSERT_EQ(v.as_list()->get().size(), 2u);
  const ValueMap& n1 = v.as_list()->get()[0].as_map()->get();
  EXPECT_TRUE(n1.at("parent").is_null());
  EXPECT_EQ(n1.at("id"), RuvoValue::from_string("1@1"));
  EXPECT_EQ(n1.at("meta"), RuvoValue::from_container(tree_node_meta_id(t(1))));
  EXPECT_EQ(n1.at("index"), RuvoValue::from_i64(0));
  EXPECT_EQ(n1.at("fractional_index"), RuvoValue::from_string("80"));
  const ValueMap& n2 = n1.at("children").as_list()->get()[0].as_map()->get();
  EXPECT_EQ(n2.at("parent"), RuvoValue::from_string("1@1"));
  EXPECT_EQ(n2.at("children"), RuvoValue::from_list({}));

  // t(2) is hidden along with its parent, but one Delete for t(1) stands for the whole subtree.
  auto d = f.tree.apply_diff_and_convert(tree_diff({item(t(1), {TreeDeltaAction::Delete{TreeParentId::deleted(), {}}}, 40)}),
                                         DiffMode::Linear);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->as_tree()->diff.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TreeDiffAction::Delete>(d->as_tree()->diff[0].action.v));
  EXPECT_EQ(f.tree.get_value().as_list()->get().size(), 1u);
  EXPECT_EQ(f.tree.get_child_index(tree_node_meta_id(t(2))), std::nullopt);
  EXPECT_EQ(f.tree.get_child_index(tree_node_meta_id(t(3))), t(3));
  EXPECT_FALSE(f.tree.is_node_alive(t(2)));
  // A move of the hidden child between deleted places says nothing.
  f.put(t(4), TreeParentId::deleted());
  // t(2) is hidden before and after both items. It ends under t(1) again, which is why it comes
  // back with t(1) further down.
  auto quiet = f.tree.apply_diff_and_convert(
      tree_diff({item(t(2), {TreeDeltaAction::MoveInDelete{TreeParentId::node(t(4)), {}}}, 41),
                 item(t(2), {TreeDeltaAction::Move{TreeParentId::node(t(1)), FractionalIndex()}}, 42)}),
      DiffMode::Linear);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->is_empty());
  // Bringing the parent back emits one Create, for it alone.
  auto back = f.tree.apply_diff_and_convert(tree_diff({item(t(1), {TreeDeltaAction::Move{TreeParentId::root(), pos({0x90})}}, 43)}),
                                            DiffMode::Import);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->as_tree()->diff.size(), 1u);
  auto* c = std::get_if<TreeDiffAction::Create>(&back->as_tree()->diff[0].action.v);
  ASSERT_NE(c, nullptr);
  // t(1) returns at 0x90, behind t(3) with the default 0x80.
  EXPECT_EQ(c->index, 1u);
  EXPECT_EQ(f.tree.get_value().as_list()->get().size(), 2u);
  // full_diff: breadth first, alive nodes only.
  Diff full = f.tree.full_diff();
  ASSERT_EQ(full.as_tree()->diff.size(), 3u);
  EXPECT_EQ(full.as_tree()->diff[2].target, t(2));
}

TEST(TreeState, UncreateUnderDeletedLeavesNoStrayChild) {
  Fixture f;
  f.put(t(1), TreeParentId::root());
  f.put(t(2), TreeParentId::root());
  f.put(t(1), TreeParentId::deleted());
  auto d = f.tree.apply_diff_and_convert(tree_diff({item(t(1), {TreeDeltaAction::UnCreate{}}, 9),
                                                    item(t(2), {TreeDeltaAction::UnCreate{}}, 9)}),
                                         DiffMode::Checkout);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->as_tree()->diff.size(), 1u);  // only the alive one was shown
  EXPECT_EQ(f.tree.node(t(1)), nullptr);
  // The listing looks up each listed child in the node table, so it would stop with a fatal error
  // if t(1) had left the table but not the list.
  EXPECT_TRUE(f.tree.nodes_under(TreeParentId::deleted()).empty());
  EXPECT_TRUE(f.tree.is_state_empty());
}

TEST(TreeState, TwoNodeCycleDoesNotHang) {
  Fixture f;
  f.put(t(1), TreeParentId::root());
  f.put(t(2), TreeParentId::node(t(1)));
  // Unchecked moves from damaged data close a loop 1 -> 2 -> 1.
  ASSERT_TRUE(f.tree.apply_diff(tree_diff({item(t(1), {TreeDeltaAction::Move{TreeParentId::node(t(2)), FractionalIndex()}}, 9)}),
                                DiffMode::Linear));
  // The parent walk reaches neither root nor deleted, so the step bound ends it and the node
  // counts as not alive.
  EXPECT_FALSE(f.tree.is_node_alive(t(1)));
  EXPECT_FALSE(f.tree.is_node_alive(t(2)));
  EXPECT_EQ(f.tree.get_child_index(tree_node_meta_id(t(2))), std::nullopt);
  f.put(t(3), TreeParentId::root());
  // With three nodes in the table the walk goes 1, 2, 1, 2 and gives up on the fifth visit. It
  // answers true although t(3) is not above t(1), because true is what makes the checked move
  // below fail.
  EXPECT_TRUE(f.tree.is_ancestor_of(t(3), TreeParentId::node(t(1))));  // past the bound: refused
  EXPECT_FALSE(f.tree.move_node(t(3), TreeParentId::node(t(2)), op(60), std::nullopt, true));
  // The value is built downwards from root, and the loop no longer hangs from it, so t(3) is the
  // one entry.
  EXPECT_TRUE(f.tree.get_value().as_list()->get().size() == 1u);
  // A node that is its own parent stops the process at once. The question is put for t(5), since
  // t(1) would match itself at the first step and return true.
  EXPECT_DEATH(
      {
        Fixture g;
        g.put(t(1), TreeParentId::root());
        (void)g.tree.move_node(t(1), TreeParentId::node(t(1)), op(9), std::nullopt, false);
        g.put(t(5), TreeParentId::root());
        (void)g.tree.is_ancestor_of(t(5), TreeParentId::node(t(1)));
      },
      "is_ancestor_of loop");
}

TEST(TreeState, LocalOpsAndErrors) {
  Fixture f;
  ContainerIdx idx = f.tree.container_idx();
  Op create{1, idx, TreeOp::create(t(1), std::nullopt, pos({0x40}))};
  ASSERT_TRUE(f.tree.apply_local_op(create, op(1)));
  Op child{2, idx, TreeOp::create(t(2), t(1), pos({0x40}))};
  ASSERT_TRUE(f.tree.apply_local_op(child, op(2)));
  Op cycle{3, idx, TreeOp::move(t(1), t(2), pos({0x40}))};
  auto r = f.tree.apply_local_op(cycle, op(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CrdtError::Kind::TreeError);
  Op del{4, idx, TreeOp::remove(t(1))};
  // Delete hands back the metadata container of t(1) alone, although its child t(2) goes out of
  // sight too.
  EXPECT_EQ(f.tree.apply_local_op(del, op(4)).value(), std::vector<ContainerID>{tree_node_meta_id(t(1))});
  EXPECT_EQ(f.tree.node(t(1))->parent, TreeParentId::deleted());
  // A move op can name the deleted root as an ordinary parent id; it ends up as the same parent
  // that a delete gives.
  Op to_deleted{5, idx, TreeOp::move(t(2), kDeletedTreeRoot, pos({0x40}))};
  ASSERT_TRUE(f.tree.apply_local_op(to_deleted, op(5)));
  EXPECT_EQ(f.tree.node(t(2))->parent, TreeParentId::deleted());
}

// Random checked moves against a std::map model of parents and keys; the
// sibling order, indexes and liveness are compared after every step.
TEST(TreeState, ModelAgainstStdMap) {
  // The fixed seed and plain modulo draws repeat the same moves on every run.
  std::mt19937 rng(3);
  for (int round = 0; round < 10; ++round) {
    Fixture f;
    struct M {
      TreeParentId parent = TreeParentId::root();
      NodePosition key;
    };
    std::map<TreeID, M> model;
    for (Lamport step = 1; step < 300; ++step) {
      TreeID target = t(Counter(rng() % 40));
      TreeParentId parent = TreeParentId::root();
      int what = int(rng() % 10);
      // Two draws in ten go to deleted, five to a node already in the model once there is one, and
      // the rest to root. The parent is thus never missing, and a cycle is the only ground for
      // refusal.
      if (what < 2) parent = TreeParentId::deleted();
      else if (what < 7 && !model.empty()) {
        auto it = model.begin();
        std::advance(it, std::ptrdiff_t(rng() % model.size()));
        parent = TreeParentId::node(it->first);
      }
      std::optional<FractionalIndex> p;
      // Eight byte pairs for up to forty nodes make equal positions common, so the Lamport often
      // has to break the tie.
      if (rng() % 4) p = pos({std::uint8_t(rng() % 4 + 0x7F), std::uint8_t(rng() % 2)});
      bool cycle = false;
      // Only accepted moves enter the model, so its parent chains have no loops and this walk
      // ends.
      for (TreeParentId x = parent; x.is_node();) {
        if (x.tree_id() == target && model.count(target)) cycle = true;
        x = model.count(x.tree_id()) ? model.at(x.tree_id()).parent : TreeParentId::root();
        if (cycle) break;
      }
      auto r = f.tree.move_node(target, parent, op(step, rng() % 3), p, true);
      ASSERT_EQ(r.has_value(), !cycle);
      if (!cycle) model[target] = M{parent, NodePosition{p ? *p : FractionalIndex(), op(step, 0).idlp()}};
      // The peer was drawn inside the move call, so the full key is read back from the state. A
      // step number is used once per round, which keeps the keys distinct.
      if (!cycle) model[target].key.idlp = f.tree.node(target)->last_op.idlp();
      // Compare every sibling group.
      std::map<int, std::vector<std::pair<NodePosition, TreeID>>> groups;  // -1 root, -2 deleted
      for (auto& [id, m] : model) {
        // All ids have peer 1 and a counter from 0 to 39, so the counter alone names a parent and
        // negative numbers are free.
        int g = m.parent.is_root() ? -1 : m.parent.is_deleted() ? -2 : m.parent.tree_id().counter;
        groups[g].push_back({m.key, id});
      }
      ASSERT_EQ(f.tree.node_count(), model.size());
      for (auto& [g, v] : groups) {
        std::sort(v.begin(), v.end(),
                  [](auto& a, auto& b) { return compare_node_positions(a.first, b.first) < 0; });
        TreeParentId key = g == -1 ? TreeParentId::root() : g == -2 ? TreeParentId::deleted() : TreeParentId::node(t(g));
        std::vector<TreeID> want;
        for (auto& e : v) want.push_back(e.second);
        ASSERT_EQ(f.kids(key), want);
        for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(f.tree.index_of(want[i]), i);
      }
      for (auto& [id, m] : model) {
        bool alive = false;
        for (TreeParentId x = TreeParentId::node(id);;) {
          if (x.is_root()) { alive = true; break; }
          if (x.is_deleted()) break;
          x = model.at(x.tree_id()).parent;
        }
        ASSERT_EQ(f.tree.is_node_alive(id), alive);
      }
    }
  }
}

}  // namespace
}  // namespace vael::crdt
