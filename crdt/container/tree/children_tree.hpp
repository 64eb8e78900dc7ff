#pragma once

// The children of one movable-tree node, in position order: one child a
// leaf, each child entry caching the first and last position below it and
// the count. The lookups here take the children's map from ids to leaves
// (any map with `find` serves) or, while the children are few, a vector.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crdt/btree/btree.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/value.hpp"

namespace vael::crdt {

struct ChildrenCache {
  std::optional<std::pair<FractionalIndex, FractionalIndex>> range;  // first and last position below
  std::uint64_t len = 0;
  friend bool operator==(const ChildrenCache&, const ChildrenCache&) = default;
};

// One child of a movable-tree node, in position order.
struct NodePosition {
  FractionalIndex position;
  IdLp idlp;
};

bool debug_fmt(Formatter& f, const ChildrenCache& c);
bool debug_fmt(Formatter& f, const NodePosition& e);

struct TreeChildrenKind : detail::NoMergeNoSplit<NodePosition> {
  using Elem = NodePosition;
  using Cache = ChildrenCache;
  static Cache zero() { return {}; }
  static Cache leaf_cache(const Elem& e) { return {std::pair(e.position, e.position), 1}; }
  static void accumulate(Cache& a, const Cache& c) {
    if (!c.range) vael::fatal("child cache without a position range");
    a.range = a.range ? std::pair(a.range->first, c.range->second) : c.range;
    a.len += c.len;
  }
  static bool equal(const Cache& a, const Cache& b) { return a == b; }
};

using NodeChildrenTree = BTree<TreeChildrenKind>;

// Movable-tree children by child index.
inline auto tree_children_finder(std::int64_t p) {
  return make_lane_finder<NodeChildrenTree::Child>(
      p, [](const ChildrenCache& c) { return std::int64_t(c.len); },
      [](const NodePosition&, std::int64_t p, bool& in) { in = p == 0; return std::uint64_t(p); });
}

// Byte-wise order of fractional indexes (a prefix sorts first).
inline int compare_positions(const FractionalIndex& a, const FractionalIndex& b) {
  auto x = a.bytes(), y = b.bytes();
  std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
}

// -1, 0, 1: position bytes, then Lamport, then peer.
int compare_node_positions(const NodePosition& a, const NodePosition& b);

// Movable-tree children by position: descends to the first child whose
// position is not below the target; past every child, the last one with
// found = false. `index` is the found child's index among the siblings.
struct TreeChildrenPositionFinder {
  FractionalIndex target;
  std::uint64_t index = 0;
  std::size_t find_child(std::span<const NodeChildrenTree::Child> children, bool& inside) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      const auto& range = children[i].cache.range;
      if (range && compare_positions(range->second, target) >= 0) {
        inside = true;
        return i;
      }
      if (i + 1 == children.size()) break;
      index += children[i].cache.len;
    }
    inside = false;
    return children.size() - 1;
  }
  std::uint64_t confirm_leaf(const NodePosition& e, bool& inside) {
    inside = compare_positions(e.position, target) >= 0;
    if (!inside) ++index;  // the target sorts after the last child
    return 0;
  }
};

// A movable-tree child's index among its siblings.
inline std::int64_t tree_children_leaf_position(const NodeChildrenTree& t, LeafIndex l) {
  return t.leaf_position(l, [](const ChildrenCache& c) { return std::int64_t(c.len); });
}

// A child's index among one movable-tree node's children. Vector form: the
// first entry with that id.
template <class Id>
std::optional<std::int64_t> tree_child_index_in_vector(const std::vector<Id>& children, const Id& id) {
  for (std::size_t i = 0; i < children.size(); ++i)
    if (children[i] == id) return std::int64_t(i);
  return std::nullopt;
}

// Tree form: the children's map from id to leaf.
template <class LeafMap, class Id>
std::optional<std::int64_t> tree_child_index_in_tree(const NodeChildrenTree& t, const LeafMap& leaf_of, const Id& id) {
  auto it = leaf_of.find(id);
  if (it == leaf_of.end() || !t.get_leaf(it->second)) return std::nullopt;
  return tree_children_leaf_position(t, it->second);
}

// Takes a child out of one movable-tree node's children. Vector form: every
// entry with that id, the others keeping their order.
template <class Id>
void tree_child_remove_in_vector(std::vector<Id>& children, const Id& id) {
  std::erase(children, id);
}

// Tree form: the id's entry leaves the map and its leaf the tree; an
// unknown id changes nothing.
template <class LeafMap, class Id>
void tree_child_remove_in_tree(NodeChildrenTree& t, LeafMap& leaf_of, const Id& id) {
  auto it = leaf_of.find(id);
  if (it == leaf_of.end()) return;
  LeafIndex l = it->second;
  leaf_of.erase(it);
  t.remove_leaf(l);
}

}  // namespace vael::crdt
