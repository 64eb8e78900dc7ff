// Structural steps of the tree on small shaped trees: cache differences and
// batch updates, repairs, root collapse, paths, same-level navigation,
// leaf boundaries, walks and the drain.

#include <gtest/gtest.h>

#include <random>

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

ListStateElem item(int i) { return {RuvoValue::from_i64(i), IdFull{1, 0, i}}; }

ListStateTree pushed(int n) {
  ListStateTree t;
  for (int i = 0; i < n; ++i) t.push(item(i));
  return t;
}

std::vector<int> keys(const ListStateTree& t) {
  std::vector<int> out;
  t.for_each([&](const ListStateElem& e) { out.push_back(e.id.counter); });
  return out;
}

std::vector<int> iota_keys(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Every child entry of the tree, depth first.
template <class K>
std::vector<typename K::Cache> all_entries(const BTree<K>& t) {
  std::vector<typename K::Cache> out;
  std::vector<Index> work{t.root().index};
  while (!work.empty()) {
    Index n = work.back();
    work.pop_back();
    for (const auto& c : t.get_node(n)->children()) {
      out.push_back(c.cache);
      if (!c.index.is_leaf()) work.push_back(c.index.index);
    }
  }
  return out;
}

template <class K>
NodeIndex root_child(const BTree<K>& t, std::size_t k) {
  return t.get_node(t.root().index)->children()[k].index;
}

template <class K>
std::size_t child_count(const BTree<K>& t, NodeIndex n) {
  return t.get_node(n.index)->len;
}

// Shrinks a bottom node to its first `keep` leaves without any repair and
// brings the caches up to date again.
void shrink(ListStateTree& t, NodeIndex node, std::size_t keep) {
  auto kids = t.get_node(node.index)->children();
  std::vector<NodeIndex> gone;
  for (std::size_t k = keep; k < kids.size(); ++k) gone.push_back(kids[k].index);
  for (NodeIndex g : gone) t.purge(g);
  t.truncate_children(node, keep);
  t.refresh_leaf_cache(node, false, std::nullopt);
}

TEST(CacheDiff, PropagateAndRestore) {
  MovableListTree t;
  for (int i = 0; i < 40; ++i) t.push(MovableListItem{i % 2 ? std::optional(CompactIdLp{1, 1}) : std::nullopt, {}});
  ASSERT_GE(t.height(), 2u);
  auto before = all_entries(t);
  DualLenCache root_before = t.root_cache();

  t.propagate_cache_diff(t.root(), DualLenCache{3, 1});  // the root: only its cache
  EXPECT_EQ(all_entries(t), before);
  EXPECT_EQ(t.root_cache(), (DualLenCache{root_before.include_dead_len + 3, root_before.user_len + 1}));
  t.propagate_cache_diff(t.root(), DualLenCache{-3, -1});

  NodeIndex bottom = root_child(t, 1);
  t.propagate_cache_diff(bottom, DualLenCache{0, 0});
  EXPECT_EQ(all_entries(t), before);
  // A difference that wraps the 32-bit lanes below zero, then its negation.
  t.propagate_cache_diff(bottom, DualLenCache{INT32_MIN, -100000});
  auto moved = all_entries(t);
  std::size_t changed = 0;
  for (std::size_t k = 0; k < moved.size(); ++k) changed += !(moved[k] == before[k]);
  EXPECT_EQ(changed, 1u);  // the node's own entry; siblings and its children untouched
  t.propagate_cache_diff(bottom, DualLenCache{INT32_MIN, 100000});
  EXPECT_EQ(all_entries(t), before);
  EXPECT_EQ(t.root_cache(), root_before);
  EXPECT_EQ(t.check_invariants(), "");
  EXPECT_DEATH(t.propagate_cache_diff(NodeIndex::make_leaf({0, 1}), DualLenCache{}), "unwrap_internal on leaf node");
}

TEST(CacheDiff, RefreshModes) {
  auto styles = Styles{};
  auto grown = [&](StyleRangeTree& m, LeafIndex l, std::int64_t by) { m.get_elem_mut(l)->len += by; };
  {
    // A leaf under the root, by difference: its entry is rewritten, the root grows.
    StyleRangeTree m;
    auto a = m.push({styles, 2}).leaf;
    m.push({tagged_styles(1, "b"), 3});
    grown(m, a, 4);
    m.refresh_leaf_cache(a.node(), true, 4);
    EXPECT_EQ(m.root_cache(), 9);
    EXPECT_EQ(m.check_invariants(), "");
    // With the root and no difference only the root cache is recomputed.
    grown(m, a, 1);
    m.refresh_leaf_cache(a.node(), true, std::nullopt);
    EXPECT_EQ(m.root_cache(), 10);
  }
  struct Case {
    const char* name;
    bool can_use_diff;
    std::optional<std::int64_t> diff;
  } cases[] = {
      {"difference", true, 5},
      {"difference not allowed: a wrong one is ignored", false, 999},
      {"node entry recomputed, the rest by difference", true, std::nullopt},
  };
  for (const auto& c : cases) {
    StyleRangeTree m;
    std::vector<LeafIndex> h;
    for (int i = 0; i < 60; ++i)
      h.push_back(m.push({tagged_styles(i), 1}).leaf);
    ASSERT_GE(m.height(), 2u);
    grown(m, h[33], 5);
    m.refresh_leaf_cache(h[33].node(), c.can_use_diff, c.diff);
    EXPECT_EQ(m.root_cache(), 65) << c.name;
    EXPECT_EQ(m.check_invariants(), "") << c.name;
  }
  // Movable-tree children have no differences: a given one changes nothing.
  NodeChildrenTree ch;
  for (int i = 0; i < 30; ++i) ch.push({FractionalIndex::from_vec({std::uint8_t(i + 1)}), IdLp{1, std::uint32_t(i)}});
  ch.refresh_leaf_cache(root_child(ch, 0), true, ChildrenCache{std::nullopt, 77});
  EXPECT_EQ(ch.check_invariants(), "");
  EXPECT_EQ(ch.root_cache().len, 30u);
}

TEST(CacheDiff, BatchByLevels) {
  StyleRangeTree m;
  std::vector<LeafIndex> h;
  for (int i = 0; i < 500; ++i)
    h.push_back(m.push({tagged_styles(i), 2}).leaf);
  ASSERT_GE(m.height(), 3u);
  // Two siblings under one parent: the parent's entry takes both, the root once each.
  auto p = m.get_leaf(h[0])->parent;
  ASSERT_EQ(m.get_leaf(h[1])->parent, p);
  m.get_elem_mut(h[0])->len += 3;
  m.get_elem_mut(h[1])->len -= 1;
  m.update_leaves_and_caches({{h[0].node(), 3}, {h[1].node(), -1}});
  EXPECT_EQ(m.root_cache(), 1002);
  EXPECT_EQ(m.check_invariants(), "");
  // Many leaves, a given internal node and the root among the keys.
  std::mt19937 rng(4);
  StyleRangeTree::CacheDiffMap diffs;
  std::int64_t total = m.root_cache();
  for (int k = 0; k < 120; ++k) {
    LeafIndex l = h[rng() % h.size()];
    if (diffs.count(l.node())) continue;
    std::int64_t d = std::int64_t(rng() % 7) - 1;
    m.get_elem_mut(l)->len += d;
    diffs[l.node()] = d;
    total += d;
  }
  diffs[m.root()] = 12345;  // ignored: the root cache is recomputed
  m.update_leaves_and_caches(std::move(diffs));
  EXPECT_EQ(m.root_cache(), total);
  EXPECT_EQ(m.check_invariants(), "");
  // Nothing changed: only the root cache is recomputed.
  m.apply_cache_diffs({});
  EXPECT_EQ(m.root_cache(), total);
}

TEST(Repair, EmptyNodeLeavesItsParent) {
  auto t = pushed(42);  // seven bottom nodes of six
  ASSERT_EQ(child_count(t, t.root()), 7u);
  NodeIndex third = root_child(t, 2);
  shrink(t, third, 0);
  auto next = t.fix_underfull(third);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, t.root());  // returned even though it still holds six
  EXPECT_EQ(child_count(t, t.root()), 6u);
  EXPECT_EQ(t.get_node(third.index), nullptr);
  EXPECT_EQ(t.check_invariants(), "");
  std::vector<int> want = iota_keys(0, 12);
  for (int i : iota_keys(18, 42)) want.push_back(i);
  EXPECT_EQ(keys(t), want);
}

TEST(Repair, MergeAndBorrowCounts) {
  struct Case {
    const char* name;
    int pushes;             // pushes build bottom nodes of 6 (and the rest in the last)
    bool front_insert;      // one more element at the front of the first node
    std::size_t shrink_at;  // the node made underfull
    std::size_t keep;
    std::vector<std::size_t> counts;  // bottom-node sizes afterwards
    bool parent_returned;
  } cases[] = {
      {"5 with left 6 merge, parent left with 5", 36, false, 5, 5, {6, 6, 6, 6, 11}, true},
      {"5 with left 6 merge, parent keeps 6", 42, false, 6, 5, {6, 6, 6, 6, 6, 11}, false},
      // A borrow returns the parent only when it was underfull already (the root of two here).
      {"slot 0 with 1 borrows 5 of the right 11", 17, false, 0, 1, {6, 6}, true},
      {"5 with a left 7 takes its last", 13, true, 1, 5, {6, 6}, true},
  };
  for (const auto& c : cases) {
    auto t = pushed(c.pushes);
    if (c.front_insert) t.insert_at({*t.first_leaf(), 0}, item(-1));
    NodeIndex n = root_child(t, c.shrink_at);
    NodeIndex left = c.shrink_at > 0 ? root_child(t, c.shrink_at - 1) : NodeIndex{};
    shrink(t, n, c.keep);
    std::vector<int> want = keys(t);
    auto r = t.fix_underfull(n);
    EXPECT_EQ(r.has_value(), c.parent_returned) << c.name;
    std::vector<std::size_t> counts;
    for (std::size_t k = 0; k < child_count(t, t.root()); ++k) counts.push_back(child_count(t, root_child(t, k)));
    EXPECT_EQ(counts, c.counts) << c.name;
    EXPECT_EQ(t.check_invariants(false), "") << c.name;
    EXPECT_EQ(keys(t), want) << c.name;
    ASSERT_NE(t.get_node(n.index), nullptr) << c.name;  // the repaired node keeps its handle
    if (counts.size() < c.shrink_at + 1) {
      // Merged into its left neighbour's place, which is gone.
      EXPECT_EQ(t.get_node(left.index), nullptr) << c.name;
      EXPECT_EQ(t.get_node(n.index)->slot_in_parent, c.shrink_at - 1) << c.name;
    }
  }
}

TEST(Repair, RootCollapse) {
  std::vector<ListStateElem> elems;
  for (int i = 0; i < 1001; ++i) elems.push_back(item(i));
  auto t = ListStateTree::from_elems(std::move(elems));
  NodeIndex root = t.root();
  ASSERT_EQ(t.height(), 4u);  // root over [10, 1], the second a chain down to one leaf
  NodeIndex first = root_child(t, 0);
  std::vector<NodeIndex> kids;
  for (const auto& c : t.get_node(first.index)->children()) kids.push_back(c.index);
  for (NodeIndex k : kids) t.purge(k);
  t.truncate_children(first, 0);
  t.remove_internal_node(first.index);  // root left over a chain of three single children
  EXPECT_EQ(t.root(), root);
  EXPECT_EQ(t.height(), 1u);  // collapsed in one call down to the single leaf
  t.refresh_leaf_cache(root, false, std::nullopt);
  EXPECT_EQ(t.check_invariants(), "");
  EXPECT_EQ(keys(t), std::vector<int>{1000});
  EXPECT_EQ(t.get_node(root.index)->slot_in_parent, 255);
  // A root over one leaf, or over nothing, stays; repairing it returns nothing.
  EXPECT_FALSE(t.fix_underfull(root).has_value());
  EXPECT_EQ(t.leaf_count(), 1u);
  t.remove_internal_node(root.index);  // the root is never removed
  EXPECT_EQ(t.get_node(root.index)->len, 1u);
  t.clear();
  EXPECT_FALSE(t.fix_underfull(root).has_value());
  EXPECT_TRUE(t.is_empty());
}

TEST(Purge, FreesExactlyTheSubtree) {
  auto t = pushed(100);
  std::uint32_t leaves = t.leaf_count(), nodes = t.node_count();
  NodeIndex n = root_child(t, 0);
  std::size_t below = 0;
  for (const auto& c : t.get_node(n.index)->children()) below += t.get_node(c.index.index)->len;
  std::size_t inner = child_count(t, n);
  t.purge(n);
  EXPECT_EQ(t.leaf_count(), leaves - below);
  EXPECT_EQ(t.node_count(), nodes - inner - 1);
  t.purge(n);  // stale now: frees nothing
  EXPECT_EQ(t.node_count(), nodes - inner - 1);
}

TEST(Split, HalvesAndClimbs) {
  // 11 children: 5 stay, 6 move; the new right node sits at slot + 1.
  auto t = pushed(23);  // bottom nodes [6, 6, 11]
  NodeIndex last = root_child(t, 2);
  ASSERT_EQ(child_count(t, last), 11u);
  t.split_node(last);
  ASSERT_EQ(child_count(t, t.root()), 4u);
  EXPECT_EQ(child_count(t, root_child(t, 2)), 5u);
  EXPECT_EQ(child_count(t, root_child(t, 3)), 6u);
  EXPECT_EQ(t.get_node(root_child(t, 3).index)->slot_in_parent, 3);
  EXPECT_EQ(t.check_invariants(), "");
  EXPECT_EQ(keys(t), iota_keys(0, 23));
  // Pushing on: every split that fills the root splits it too, the root
  // handle stays and the depth of every leaf grows by one.
  ListStateTree u;
  NodeIndex root = u.root();
  std::size_t h = u.height();
  for (int i = 0; i < 2000; ++i) {
    u.push(item(i));
    if (u.height() != h) {
      EXPECT_EQ(u.height(), h + 1);
      EXPECT_EQ(child_count(u, u.root()), 2u);
      h = u.height();
    }
  }
  EXPECT_EQ(u.root(), root);
  EXPECT_GE(h, 4u);
  EXPECT_EQ(u.check_invariants(), "");
}

TEST(Split, StylePushOfLengthZeroMerges) {
  StyleRangeTree m;
  auto a = m.push({tagged_styles(1), 4});
  auto b = m.push({tagged_styles(2), 0});
  EXPECT_EQ(b.leaf, a.leaf);
  EXPECT_EQ(b.offset, 4u);
  EXPECT_EQ(m.leaf_count(), 1u);
}

TEST(Paths, AdvanceAndSameLevel) {
  auto one = pushed(3);
  auto first = *one.first_leaf();
  Path p = one.path_to_leaf(first.node());
  EXPECT_EQ(p, (Path{{one.root(), 0}, {first.node(), 0}}));
  Path none;
  EXPECT_FALSE(one.advance(none, 0));
  Path just_root{{one.root(), 0}};
  EXPECT_FALSE(one.advance(just_root, 1));
  // One level: the root's leaves in order, then false with the path kept.
  for (std::uint8_t k = 1; k < 3; ++k) {
    ASSERT_TRUE(one.advance(p, p.size()));
    EXPECT_EQ(p.back().arr, k);
  }
  Path at_end = p;
  EXPECT_FALSE(one.advance(p, p.size()));
  EXPECT_EQ(p, at_end);
  EXPECT_FALSE(one.next_node_same_level(one.root()).has_value());
  EXPECT_FALSE(one.next_node_same_level(p.back().arena).has_value());
  EXPECT_FALSE(one.prev_node_same_level(first.node()).has_value());

  // Two levels: crossing a node boundary starts the next node at slot 0.
  auto t = pushed(18);  // [6, 6, 6]
  NodeIndex n0 = root_child(t, 0), n1 = root_child(t, 1);
  NodeIndex last_of_n0 = t.get_node(n0.index)->children()[5].index;
  NodeIndex first_of_n1 = t.get_node(n1.index)->children()[0].index;
  Path q = t.path_to_leaf(last_of_n0);
  ASSERT_EQ(q.size(), 3u);
  ASSERT_TRUE(t.advance(q, 3));
  EXPECT_EQ(q[1], (Idx{n1, 1}));
  EXPECT_EQ(q[2], (Idx{first_of_n1, 0}));
  EXPECT_EQ(t.next_node_same_level(last_of_n0), first_of_n1);
  EXPECT_EQ(t.prev_node_same_level(first_of_n1), last_of_n0);
  EXPECT_EQ(t.next_node_same_level(n0), n1);
  EXPECT_FALSE(t.next_node_same_level(root_child(t, 2)).has_value());
  for (std::size_t i = 0; i + 1 < q.size(); ++i) {
    const auto* node = t.get_node(q[i].arena.index);
    EXPECT_EQ(node->children()[q[i + 1].arr].index, q[i + 1].arena);
  }
}

TEST(Paths, LeafBoundaries) {
  StyleRangeTree m;
  auto st = tagged_styles(1);
  auto a = m.push({st, 10}).leaf;
  auto b = m.push({Styles{}, 2}).leaf;
  auto at0 = m.next_leaf(Cursor{b, 0});
  EXPECT_EQ(at0.next, b);
  EXPECT_EQ(at0.position, 1u);
  EXPECT_EQ(at0.prev_sibling, a);
  EXPECT_FALSE(at0.new_leaf.has_value());
  auto at_end = m.next_leaf(Cursor{b, 2});
  EXPECT_FALSE(at_end.next.has_value());
  EXPECT_EQ(at_end.position, 2u);  // the parent's number of children
  auto inside = m.next_leaf(Cursor{a, 3});
  ASSERT_TRUE(inside.new_leaf.has_value());
  EXPECT_EQ(inside.next, LeafIndex{inside.new_leaf->unwrap_leaf()});
  EXPECT_EQ(inside.position, 1u);
  EXPECT_EQ(m.get_elem(a)->len, 3);
  EXPECT_EQ(m.get_elem(*inside.next)->len, 7);
  EXPECT_TRUE(Styles::eq(m.get_elem(*inside.next)->styles, st));
  EXPECT_EQ(m.root_cache(), 12);
  EXPECT_EQ(m.check_invariants(), "");
  ListStateTree l = pushed(2);
  EXPECT_DEATH(l.next_leaf(Cursor{*l.first_leaf(), 2}), "elem.rle_len=1 but pos.offset=2");
}

TEST(Walks, LeafIterAndRanges) {
  ListStateTree empty;
  EXPECT_EQ(empty.iter().next(), nullptr);
  EXPECT_FALSE(empty.last_cursor().has_value());
  // Bottom nodes without children are passed over.
  auto t = pushed(30);  // [6, 6, 6, 12 -> 6, 6]
  shrink(t, root_child(t, 1), 0);
  shrink(t, root_child(t, 2), 0);
  std::vector<int> want = iota_keys(0, 6);
  for (int i : iota_keys(18, 30)) want.push_back(i);
  EXPECT_EQ(keys(t), want);

  auto u = pushed(30);
  std::vector<LeafIndex> h;
  {
    auto it = u.iter();
    while (auto l = it.next_index()) h.push_back(*l);
  }
  ASSERT_EQ(h.size(), 30u);
  ListStateTree::IterRange once(u, h[7], h[7]);
  auto only = once.next();
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->leaf, h[7]);
  EXPECT_EQ(only->path, u.path_to_leaf(h[7].node()));
  EXPECT_FALSE(once.next().has_value());
  ListStateTree::IterRange to_end(u, h[20], std::nullopt);
  int n = 0;
  while (to_end.next()) ++n;
  EXPECT_EQ(n, 10);
  EXPECT_EQ(u.last_cursor(), (Cursor{h[29], 1}));
  // A rich-text rope ending in an anchor ends at offset 1.
  RichtextRope rt;
  AppendOnlyBytes buf;
  rt.push({TextChunk::from_slice(buf.push_str("abc"), IdFull{1, 0, 0})});
  auto anchor = rt.push({StyleAnchor{nullptr, AnchorType::Start}}).leaf;
  EXPECT_EQ(rt.last_cursor(), (Cursor{anchor, 1}));
}

TEST(Drain, EdgeCases) {
  {
    // An empty range: nothing yielded, nothing removed.
    auto t = pushed(40);
    auto f = list_index_finder(17);
    auto r = t.query(f);
    {
      auto d = t.drain_range({r->leaf, 0}, {r->leaf, 0});
      EXPECT_FALSE(d.next().has_value());
    }
    EXPECT_EQ(keys(t), iota_keys(0, 40));
    EXPECT_EQ(t.check_invariants(), "");
    // An end before the start drains nothing either.
    auto g = list_index_finder(30);
    auto later = t.query(g)->leaf;
    EXPECT_TRUE(t.drain({later, 0}, {r->leaf, 0}).empty());
    EXPECT_EQ(t.leaf_count(), 40u);
  }
  {
    // Dropped before any element was taken: the range goes all the same.
    auto t = pushed(200);
    { auto d = t.drain_positions(50, 150, [](std::int64_t p) { return list_index_finder(p); }); }
    std::vector<int> want = iota_keys(0, 50);
    for (int i : iota_keys(150, 200)) want.push_back(i);
    EXPECT_EQ(keys(t), want);
    EXPECT_EQ(t.root_cache(), 100);
    EXPECT_EQ(t.check_invariants(), "");
    // Positions outside the tree: a negative start counts from 0, a start
    // past the end drains nothing.
    t.drain_positions(-5, 2, [](std::int64_t p) { return list_index_finder(p); }).finish();
    t.drain_positions(500, 900, [](std::int64_t p) { return list_index_finder(p); }).finish();
    EXPECT_EQ(t.root_cache(), 98);
    EXPECT_EQ(t.get_elem(*t.first_leaf())->id.counter, 2);
    // Partly consumed: the elements come out in order.
    auto d = t.drain_positions(10, 20, [](std::int64_t p) { return list_index_finder(p); });
    for (int i = 12; i < 15; ++i) EXPECT_EQ(d.next()->id.counter, i);
    d.finish();
    EXPECT_EQ(t.root_cache(), 88);
    EXPECT_EQ(t.check_invariants(), "");
  }
  {
    // From the first leaf, and the whole tree.
    auto t = pushed(300);
    auto d = t.drain_positions(0, 250, [](std::int64_t p) { return list_index_finder(p); });
    d.finish();
    EXPECT_EQ(keys(t), iota_keys(250, 300));
    EXPECT_EQ(t.check_invariants(), "");
    t.drain_positions(0, 50, [](std::int64_t p) { return list_index_finder(p); }).finish();
    EXPECT_TRUE(t.is_empty());
    EXPECT_EQ(t.root_cache(), 0);
    EXPECT_EQ(t.node_count(), 1u);
  }
  // After a drain the nodes on the paths of the leaves around the range
  // hold at least 6 children, also when the range began at the first leaf.
  for (auto [p, q] : {std::pair{700, 2100}, std::pair{0, 1300}}) {
    auto t = pushed(3000);
    t.drain_positions(p, q, [](std::int64_t x) { return list_index_finder(x); }).finish();
    ASSERT_EQ(t.check_invariants(), "");
    for (std::int64_t at : {std::int64_t(p) - 1, std::int64_t(p)}) {
      if (at < 0) continue;
      auto f = list_index_finder(at);
      Path path = t.path_to_leaf(t.query(f)->leaf.node());
      for (std::size_t i = 1; i + 1 < path.size(); ++i)
        EXPECT_GE(t.get_node(path[i].arena.index)->len, kMinChildren) << p << " " << at << " level " << i;
    }
  }
  // Compaction keeps a node whose children all live as it is.
  auto t = pushed(20);
  auto before = all_entries(t);
  t.retain_live_children(root_child(t, 0));
  EXPECT_EQ(all_entries(t), before);
}

}  // namespace
}  // namespace vael::crdt
