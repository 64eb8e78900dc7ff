/*
 * Pins down the exact shape a tree takes after pushes, bulk builds, removals, splits and drains,
 * mostly on trees small enough to count by hand. List trees hold one item per leaf and show how
 * nodes split, merge and borrow; style range trees have leaves with a length, so they show cutting
 * and joining inside a leaf. Handles returned by earlier calls are used again later to check that
 * they still name the same leaf or are refused once it is gone. The last test runs random edits on
 * bulk-built trees against a vector.
 */
#include <gtest/gtest.h>

#include "crdt/container/list/list_tree.hpp"
#include "crdt/container/movable_list/movable_list_tree.hpp"
#include "crdt/container/richtext/richtext_delta.hpp"
#include "crdt/container/richtext/richtext_rope.hpp"
#include "crdt/container/richtext/style_range_tree.hpp"
#include "crdt/container/tests/style_tags.hpp"
#include "crdt/container/tree/children_tree.hpp"
#include "crdt/delta/delta_rope.hpp"
#include "crdt/diff_calc/tracker/fugue_span.hpp"
#include "crdt/diff_calc/tracker/id_index.hpp"

namespace vael::crdt {
namespace {

// Stores i as the id counter as well, which the tests read back to check order.
ListStateElem item(int i) { return {RuvoValue::from_i64(i), IdFull{1, 0, i}}; }

// Looks up the children of n as internal nodes, so n must not be a node whose children are leaves:
// the tree needs a height of at least 2.
std::vector<std::size_t> child_counts(const ListStateTree& t, NodeIndex n) {
  std::vector<std::size_t> out;
  for (const auto& c : t.get_node(n.index)->children()) out.push_back(t.get_node(c.index.index)->len);
  return out;
}

TEST(BTreeShape, FromElems) {
  struct Case {
    int n;
    std::size_t height;
    // A bulk build packs ten to a node although a node can hold eleven. So 11 items give 10 + 1
    // under a root, and 101 items give eleven nodes, which need two parents and a third level.
    std::size_t root_children;
  } cases[] = {{0, 1, 0}, {10, 1, 10}, {11, 2, 2}, {25, 2, 3}, {101, 3, 2}};
  for (const auto& c : cases) {
    std::vector<ListStateElem> elems;
    for (int i = 0; i < c.n; ++i) elems.push_back(item(i));
    auto t = ListStateTree::from_elems(std::move(elems));
    // The argument false goes with trees whose nodes may be filled below the minimum: 25 items
    // leave a last node of five, while six is the least that repair after a removal accepts.
    EXPECT_EQ(t.check_invariants(false), "") << c.n;
    EXPECT_EQ(t.height(), c.height) << c.n;
    EXPECT_EQ(t.get_node(t.root().index)->len, c.root_children) << c.n;
    EXPECT_EQ(t.root_cache(), c.n);
    auto v = t.to_vec();
    ASSERT_EQ(v.size(), std::size_t(c.n));
    for (int i = 0; i < c.n; ++i) EXPECT_EQ(v[i].id.counter, i);
  }
  std::vector<ListStateElem> e25;
  for (int i = 0; i < 25; ++i) e25.push_back(item(i));
  auto t = ListStateTree::from_elems(std::move(e25));
  EXPECT_EQ(child_counts(t, t.root()), (std::vector<std::size_t>{10, 10, 5}));
}

TEST(BTreeShape, TwelfthPushSplitsRoot) {
  ListStateTree t;
  NodeIndex root = t.root();
  auto first = t.push(item(0));
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(t.get_leaf(first.leaf)->parent, root.index);
  for (int i = 1; i < 11; ++i) t.push(item(i));
  EXPECT_EQ(t.height(), 1u);
  t.push(item(11));
  // The root keeps its index when it splits: its children move into new nodes below it, so a
  // stored root index stays usable.
  EXPECT_EQ(t.root(), root);
  EXPECT_EQ(t.height(), 2u);
  EXPECT_EQ(child_counts(t, root), (std::vector<std::size_t>{6, 6}));
  EXPECT_EQ(t.check_invariants(), "");
}

TEST(BTreeShape, RepairMergesFivePlusSix) {
  ListStateTree t;
  std::vector<LeafIndex> h;
  for (int i = 0; i < 12; ++i) h.push_back(t.push(item(i)).leaf);
  ASSERT_EQ(child_counts(t, t.root()), (std::vector<std::size_t>{6, 6}));
  // Five is below the minimum, and 5 + 6 = 11 still fits in one node, so the two are merged rather
  // than evened out.
  t.remove_leaf(h[11]);  // right node 6 -> 5, merged with its left sibling of 6
  EXPECT_EQ(t.height(), 1u);  // the root collapsed onto the merged node
  EXPECT_EQ(t.get_node(t.root().index)->len, 11u);
  EXPECT_EQ(t.check_invariants(), "");
}

TEST(BTreeShape, RepairBorrowsFivePlusSeven) {
  ListStateTree t;
  std::vector<LeafIndex> h;
  for (int i = 0; i < 13; ++i) h.push_back(t.push(item(i)).leaf);
  ASSERT_EQ(child_counts(t, t.root()), (std::vector<std::size_t>{6, 7}));
  // Here 5 + 7 = 12 is too much for one node, so one leaf moves over and the height stays 2. The
  // order check below shows that it was the right node's first leaf, placed at the end of the left
  // node.
  t.remove_leaf(h[0]);  // slot 0 borrows from its right sibling
  EXPECT_EQ(child_counts(t, t.root()), (std::vector<std::size_t>{6, 6}));
  EXPECT_EQ(t.check_invariants(), "");
  auto v = t.to_vec();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(v[i].id.counter, i + 1);
}

TEST(BTreeShape, RemoveOnlyLeafAndStaleHandle) {
  ListStateTree t;
  auto c = t.push(item(1));
  EXPECT_TRUE(t.remove_leaf(c.leaf).has_value());
  EXPECT_TRUE(t.is_empty());
  EXPECT_EQ(t.root_cache(), 0);
  EXPECT_FALSE(t.remove_leaf(c.leaf).has_value());
  auto again = t.push(item(2));
  // The freed slot is used again, so the slot alone cannot tell the two leaves apart; the
  // generation has to.
  EXPECT_EQ(again.leaf.index.slot, c.leaf.index.slot);
  EXPECT_FALSE(t.remove_leaf(c.leaf).has_value());  // same slot, old generation
  EXPECT_EQ(t.leaf_count(), 1u);
}

TEST(BTreeShape, DeepTreesHaveUncappedPaths) {
  // Far more than 10 levels would need billions of leaves; check instead that
  // paths follow the height and navigation works across many levels.
  ListStateTree t;
  std::vector<LeafIndex> h;
  for (int i = 0; i < 5000; ++i) h.push_back(t.push(item(i)).leaf);
  auto path = t.path_to_leaf(h[4321].node());
  // A path runs from the root to the leaf, both included, and height counts node levels without
  // the leaf, hence the extra entry.
  EXPECT_EQ(path.size(), t.height() + 1);
  EXPECT_EQ(path.front().arena, t.root());
  EXPECT_EQ(path.back().arena, h[4321].node());
  Path p = t.path_to_leaf(h[0].node());
  for (int i = 1; i < 5000; ++i) {
    // advance moves the path in place to the next leaf, going up and down through inner nodes
    // where needed. It returns false once the last leaf is passed.
    ASSERT_TRUE(t.advance(p, p.size()));
    ASSERT_EQ(p.back().arena, h[i].node());
  }
  EXPECT_FALSE(t.advance(p, p.size()));
}

TEST(BTreeShape, SplitLeafAtCursor) {
  StyleRangeTree t;
  auto styles = [](int k) { return tagged_styles(k); };
  auto a = t.push({styles(1), 5});
  auto b = t.push({styles(2), 4});
  // A cursor on a leaf's edge cuts nothing. At the very start there is no leaf before it, and at
  // the very end there is no boundary leaf after it.
  auto s0 = t.split_leaf_at_cursor({a.leaf, 0});
  EXPECT_FALSE(s0.prev_leaf.has_value());
  EXPECT_EQ(s0.boundary, a.leaf);
  auto s_end = t.split_leaf_at_cursor({b.leaf, 4});
  EXPECT_FALSE(s_end.boundary.has_value());
  EXPECT_EQ(s_end.offset, 4u);
  // The old handle keeps the front part of 2, and the remaining 3 become a new leaf already linked
  // into the tree, so the total stays 9.
  auto mid = t.split_leaf_at_cursor({a.leaf, 2});
  ASSERT_TRUE(mid.split_off.has_value());
  EXPECT_EQ(t.get_elem(a.leaf)->len, 2);
  EXPECT_EQ(t.get_elem(*mid.split_off)->len, 3);
  EXPECT_EQ(t.root_cache(), 9);
  EXPECT_EQ(t.check_invariants(), "");
  // The check runs in a child process, so the abort does not touch the tree in this one.
  EXPECT_DEATH(t.split_leaf_at_cursor({b.leaf, 5}), "elem.rle_len=4 but pos.offset=5");
}

TEST(BTreeShape, SplitInsideFullParentSplitsParentFirst) {
  StyleRangeTree t;
  std::vector<LeafIndex> h;
  for (int i = 0; i < 11; ++i)
    h.push_back(t.push({tagged_styles(i), 4}).leaf);
  ASSERT_EQ(t.height(), 1u);
  // Cutting a leaf adds a child, and eleven is the limit, so the parent has to be split before the
  // leaf. The result must name the node that holds the leaf afterwards, not the one that held it
  // at the start.
  auto s = t.split_leaf_at_cursor({h[8], 2});
  EXPECT_EQ(t.height(), 2u);  // 11 children split 5/6 first
  EXPECT_EQ(s.parent, t.get_leaf(h[8])->parent);
  EXPECT_EQ(t.check_invariants(false), "");
}

TEST(BTreeShape, InsertAtInsideLeaf) {
  StyleRangeTree t;
  auto st = [](int k) { return tagged_styles(k); };
  auto a = t.push({st(1), 6});
  // The 6 units are cut at 2 and the new 3 go between the pieces, which gives 2, 3, 4. The cursor
  // names the new element, and split names the piece that was cut off.
  auto [cur, split] = t.insert_at({a.leaf, 2}, {st(2), 3});
  EXPECT_EQ(cur.offset, 0u);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(t.root_cache(), 9);
  std::vector<std::int64_t> lens;
  t.for_each([&](const StyleRangeElem& e) { lens.push_back(e.len); });
  EXPECT_EQ(lens, (std::vector<std::int64_t>{2, 3, 4}));
}

TEST(BTreeShape, PushMergesStyleRanges) {
  StyleRangeTree t;
  auto st = Styles{};
  // Equal styles let the second range extend the first leaf; offset 3 is where it begins there.
  auto a = t.push({st, 3});
  auto b = t.push({st, 2});
  EXPECT_EQ(b.leaf, a.leaf);
  EXPECT_EQ(b.offset, 3u);
  EXPECT_EQ(t.leaf_count(), 1u);
}

TEST(BTreeShape, IterRange) {
  StyleRangeTree t;
  auto st = [](int k) { return tagged_styles(k); };
  auto a = t.push({st(1), 5}).leaf;
  auto b = t.push({st(2), 5}).leaf;
  // The end cursor is at offset 0 of b, so b adds no units. The last argument decides whether such
  // a leaf is listed all the same.
  auto r = t.iter_range({a, 2}, {b, 0}, false);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].start, 2u);
  // No end means the piece runs to the end of its leaf; an end is set where the range stops inside
  // or at the final leaf.
  EXPECT_FALSE(r[0].end.has_value());
  EXPECT_EQ(t.iter_range({a, 2}, {b, 0}, true).size(), 2u);
  auto same = t.iter_range({a, 1}, {a, 3}, false);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].start, 1u);
  EXPECT_EQ(same[0].end, 3u);
  auto to_end = t.iter_range_to_end({a, 0});
  ASSERT_EQ(to_end.size(), 2u);
  EXPECT_EQ(to_end[1].end, 5u);
}

TEST(BTreeShape, DrainInsideOneLeafAndWhole) {
  StyleRangeTree t;
  auto st = tagged_styles(1);
  auto a = t.push({st, 10}).leaf;
  // Takes 3..7 out of a single leaf of 10, which leaves 3 + 3 units on its two sides.
  auto out = t.drain({a, 3}, {a, 7});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].len, 4);
  EXPECT_EQ(t.root_cache(), 6);
  EXPECT_EQ(t.check_invariants(), "");
  // Looks the first leaf up afresh, so the second drain does not rely on which handles outlived
  // the first.
  auto q = style_range_finder(0);
  auto first = t.query(q);
  auto last = t.last_leaf();
  t.drain({first->leaf, 0}, {*last, std::uint64_t(t.get_elem(*last)->len)});
  EXPECT_TRUE(t.is_empty());
  EXPECT_EQ(t.root_cache(), 0);
  // An empty range on an emptied tree gives an empty result, even though the handle no longer
  // names a leaf.
  EXPECT_TRUE(t.drain({a, 0}, {a, 0}).empty());
}

TEST(BTreeShape, NodeForms) {
  EXPECT_EQ(to_debug(NodeIndex::make_leaf({1, 2})), "Leaf(Index { slot: 1, generation: Generation(2) })");
  EXPECT_EQ(to_debug(LeafIndex{{1, 2}}), "LeafIndex(Index { slot: 1, generation: Generation(2) })");
  EXPECT_EQ(to_debug(Idx{NodeIndex::internal({0, 1}), 3}),
            "Idx { arena: Internal(Index { slot: 0, generation: Generation(1) }), arr: 3 }");
  // Unwrapping the wrong form aborts instead of returning an index that would be looked up among
  // the wrong kind of entries.
  EXPECT_DEATH(NodeIndex::make_leaf({0, 1}).unwrap_internal(), "unwrap_internal on leaf node");
  EXPECT_DEATH(NodeIndex::internal({0, 1}).unwrap_leaf(), "unwrap_leaf on internal node");
}

}  // namespace
}  // namespace vael::crdt

namespace vael::crdt {
namespace {
TEST(BTreeShape, ChildForms) {
  ListStateTree::Child c{NodeIndex::make_leaf({1, 1}), 3};
  EXPECT_EQ(to_debug(c), "Child { index: Leaf(Index { slot: 1, generation: Generation(1) }), cache: 3 }");
  // The cache prints in the form of its own kind: a plain number for lists, named fields here.
  MovableListTree::Child m{NodeIndex::internal({0, 2}), DualLenCache{4, 2}};
  EXPECT_EQ(to_debug(m), "Child { index: Internal(Index { slot: 0, generation: Generation(2) }), cache: Cache { include_dead_len: 4, user_len: 2 } }");
}
}  // namespace
}  // namespace vael::crdt

namespace vael::crdt {
namespace {
TEST(BTreeQuery, TreeChildrenByPosition) {
  NodeChildrenTree t;
  // Positions are two apart, so each target below falls in a gap: for i = 9 the child has 28 and
  // the target is 27. The largest, 2 * 99 + 10 = 208, still fits in a byte.
  for (int i = 0; i < 100; ++i) t.push({FractionalIndex::from_vec({std::uint8_t(2 * i + 10)}), IdLp{1, std::uint32_t(i)}});
  for (int i = 0; i < 100; i += 9) {
    TreeChildrenPositionFinder f{FractionalIndex::from_vec({std::uint8_t(2 * i + 9)})};  // just before child i
    auto r = t.query(f);
    ASSERT_TRUE(r->found);
    EXPECT_EQ(t.get_elem(r->leaf)->idlp.lamport, std::uint32_t(i));
    // The finder counts the children it passes, so its index is the place where a node with that
    // position would go. For 0xFF, beyond the last child, that is 100.
    EXPECT_EQ(f.index, std::uint64_t(i));
  }
  TreeChildrenPositionFinder past{FractionalIndex::from_vec({0xFF})};
  auto r = t.query(past);
  EXPECT_FALSE(r->found);
  EXPECT_EQ(past.index, 100u);
  // A position that is a prefix of another sorts before it.
  EXPECT_LT(compare_positions(FractionalIndex::from_vec({0x80}), FractionalIndex::from_vec({0x80, 0x01})), 0);
}
}  // namespace
}  // namespace vael::crdt

namespace vael::crdt {
namespace {
// Bulk-built trees leave lone and underfull last nodes; edits around them
// must keep every leaf and repair what they touch.
TEST(BTreeShape, EditsAfterFromElems) {
  for (int n : {11, 25, 101, 1001}) {
    std::vector<ListStateElem> elems;
    for (int i = 0; i < n; ++i) elems.push_back(item(i));
    auto t = ListStateTree::from_elems(std::move(elems));
    std::vector<std::int64_t> model;
    for (int i = 0; i < n; ++i) model.push_back(i);
    std::uint32_t seed = std::uint32_t(n);
    int next = n;
    for (int step = 0; step < 400; ++step) {
      // Unsigned arithmetic wraps, so the sequence is the same on each run and platform.
      seed = seed * 1664525u + 1013904223u;
      auto f = list_index_finder(0);
      if (seed % 3 == 0 && !model.empty()) {
        // Stays within the last 15 items, where the underfilled nodes are: with 100 items, k is
        // between 85 and 99.
        std::size_t k = model.size() - 1 - (seed >> 8) % std::min<std::size_t>(model.size(), 15);
        auto fk = list_index_finder(std::int64_t(k));
        auto r = t.query(fk);
        ASSERT_EQ(t.remove_leaf(r->leaf)->id.counter, model[k]);
        model.erase(model.begin() + std::ptrdiff_t(k));
      } else if (!model.empty()) {
        // Adding 1 to the size lets k reach both ends in a small model: with 3 items it is 0 to 3.
        // When k equals the size, the query goes to the last item and offset 1 places the new one
        // after it.
        std::size_t k = model.size() - (seed >> 8) % std::min<std::size_t>(model.size() + 1, 15);
        auto fk = list_index_finder(std::int64_t(std::min(k, model.size() - 1)));
        auto r = t.query(fk);
        Cursor at{r->leaf, k < model.size() ? 0u : 1u};
        t.insert_at(at, item(next));
        // next is raised only here, after the insert above has used it, so tree and model get the
        // same number.
        model.insert(model.begin() + std::ptrdiff_t(k), next++);
      } else {
        t.push(item(next));
        model.push_back(next++);
      }
      (void)f;
      ASSERT_EQ(t.check_invariants(false), "") << n << " " << step;
      std::vector<std::int64_t> got;
      t.for_each([&](const ListStateElem& e) { got.push_back(e.id.counter); });
      ASSERT_EQ(got, model) << n << " " << step;
    }
  }
}
}  // namespace
}  // namespace vael::crdt
