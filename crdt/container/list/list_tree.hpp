#pragma once

// The list state's sequence: one value a leaf with the id of the operation
// that inserted it, counted in items. The positions of leaves that the list
// state finds through its map from child ids to leaves come from here,
// without walking the sequence; the map is the state's own, and any map
// with `find` serves.

#include <cstdint>
#include <optional>

#include "crdt/btree/btree.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/value.hpp"

namespace vael::crdt {

// A list state's value with the id of the operation that inserted it.
struct ListStateElem {
  RuvoValue v;
  IdFull id;
};

bool debug_fmt(Formatter& f, const ListStateElem& e);

struct ListStateKind : detail::NoMergeNoSplit<ListStateElem> {
  using Elem = ListStateElem;
  using Cache = std::int64_t;
  static Cache zero() { return 0; }
  static Cache leaf_cache(const Elem&) { return 1; }
  static void accumulate(Cache& a, const Cache& c) { a = std::int64_t(std::uint64_t(a) + std::uint64_t(c)); }
  static Cache sub(const Cache& a, const Cache& b) { return std::int64_t(std::uint64_t(a) - std::uint64_t(b)); }
  static bool equal(const Cache& a, const Cache& b) { return a == b; }
};

using ListStateTree = BTree<ListStateKind>;

// List state by element index.
inline auto list_index_finder(std::int64_t p) {
  return make_lane_finder<ListStateTree::Child>(
      p, [](std::int64_t c) { return c; },
      [](const ListStateElem&, std::int64_t p, bool& in) { in = p == 0; return std::uint64_t(p); });
}

// A list item's index, counted in items.
inline std::int64_t list_leaf_position(const ListStateTree& t, LeafIndex l) {
  return t.leaf_position(l, [](std::int64_t c) { return c; });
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

}  // namespace vael::crdt
