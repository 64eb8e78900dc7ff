#pragma once

// Positions of leaves that the list, movable-list and movable-tree states
// find through their maps from ids to leaves, without walking the sequence.
// The maps and element tables are the states' own; any map with `find`
// serves.

#include <cstdint>
#include <optional>
#include <vector>

#include "crdt/btree/len_finder.hpp"
#include "crdt/btree/tree_kinds.hpp"

namespace vael::crdt {

// A list item's index, counted in items.
inline std::int64_t list_leaf_position(const ListStateTree& t, LeafIndex l) {
  return t.leaf_position(l, [](std::int64_t c) { return c; });
}

// A movable-list slot's user-visible index: slots without an element do not count.
inline std::int64_t movable_list_leaf_position(const MovableListTree& t, LeafIndex l) {
  return t.leaf_position(l, [](const DualLenCache& c) { return std::int64_t(c.user_len); });
}

// A movable-tree child's index among its siblings.
inline std::int64_t tree_children_leaf_position(const NodeChildrenTree& t, LeafIndex l) {
  return t.leaf_position(l, [](const ChildrenCache& c) { return std::int64_t(c.len); });
}

// The index of the list item holding a child container. Vector form: the
// state's map from child id to index, honoured only below the list's length.
template <class IndexMap, class Key>
std::optional<std::int64_t> list_child_index_in_vector(const IndexMap& index_of, std::size_t list_len, const Key& id) {
  auto it = index_of.find(id);
  if (it == index_of.end() || std::size_t(it->second) >= list_len) return std::nullopt;
  return std::int64_t(it->second);
}

// Tree form: the state's map from child id to leaf; a dead leaf gives none.
template <class LeafMap, class Key>
std::optional<std::int64_t> list_child_index_in_tree(const ListStateTree& t, const LeafMap& leaf_of, const Key& id) {
  auto it = leaf_of.find(id);
  if (it == leaf_of.end() || !t.get_leaf(it->second)) return std::nullopt;
  return list_leaf_position(t, it->second);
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

// The element shown at a position of a movable list, counted over the
// slots holding an element (`by_visible`) or over every slot. None past
// the shown elements in either unit, for a slot without an element, or
// when the table lacks it.
template <class Table>
const typename Table::mapped_type* movable_list_elem_at(const MovableListTree& t, const Table& elements,
                                                         std::int64_t pos, bool by_visible) {
  if (pos < 0 || pos >= t.root_cache().user_len) return nullptr;
  auto f = movable_list_finder(pos, by_visible);
  auto r = t.query(f);
  if (!r) return nullptr;
  const MovableListItem* item = t.get_elem(r->leaf);
  if (!item) vael::fatal("internal error: entered unreachable code: movable-list slot is missing");
  if (!item->pointed_by || elements.empty()) return nullptr;
  auto it = elements.find(*item->pointed_by);
  return it == elements.end() ? nullptr : &it->second;
}

}  // namespace vael::crdt
