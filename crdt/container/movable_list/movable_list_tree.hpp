#pragma once

// The movable list's slots: one slot a leaf, naming the element placed in
// it if any, counted over every slot and over the slots holding an element.
// The state's element tables are its own; any map from CompactIdLp to the
// element serves the lookups here.

#include <cstdint>
#include <optional>

#include "crdt/btree/btree.hpp"
#include "crdt/btree/filtered_walk.hpp"
#include "crdt/common/ids.hpp"

namespace vael::crdt {

struct DualLenCache {
  std::int32_t include_dead_len = 0;  // every slot
  std::int32_t user_len = 0;          // slots holding an element
  friend bool operator==(const DualLenCache&, const DualLenCache&) = default;
};

// A slot of a movable list; pointed_by names the element placed in it.
struct MovableListItem {
  std::optional<CompactIdLp> pointed_by;
  IdFull id;
};

bool debug_fmt(Formatter& f, const DualLenCache& c);
bool debug_fmt(Formatter& f, const MovableListItem& e);

struct MovableListKind : detail::NoMergeNoSplit<MovableListItem> {
  using Elem = MovableListItem;
  using Cache = DualLenCache;
  static Cache zero() { return {}; }
  static Cache leaf_cache(const Elem& e) { return {1, e.pointed_by ? 1 : 0}; }
  static void accumulate(Cache& a, const Cache& c) {
    a.include_dead_len = std::int32_t(std::uint32_t(a.include_dead_len) + std::uint32_t(c.include_dead_len));
    a.user_len = std::int32_t(std::uint32_t(a.user_len) + std::uint32_t(c.user_len));
  }
  static Cache sub(const Cache& a, const Cache& b) {
    return {std::int32_t(std::uint32_t(a.include_dead_len) - std::uint32_t(b.include_dead_len)),
            std::int32_t(std::uint32_t(a.user_len) - std::uint32_t(b.user_len))};
  }
  static bool equal(const Cache& a, const Cache& b) { return a == b; }
};

using MovableListTree = BTree<MovableListKind>;

// Movable list by every slot, or by slots holding an element.
inline auto movable_list_finder(std::int64_t p, bool user_len) {
  return make_lane_finder<MovableListTree::Child>(
      p, [user_len](const DualLenCache& c) { return std::int64_t(user_len ? c.user_len : c.include_dead_len); },
      [](const MovableListItem&, std::int64_t p, bool& in) {
        in = p == 0;
        return std::uint64_t(p == 0 ? 0 : 1);
      });
}

// A movable-list slot's user-visible index: slots without an element do not count.
inline std::int64_t movable_list_leaf_position(const MovableListTree& t, LeafIndex l) {
  return t.leaf_position(l, [](const DualLenCache& c) { return std::int64_t(c.user_len); });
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

// The movable list's step: the next element shown by a slot, looked up in
// the state's element table. Subtrees without a shown element are never
// entered; slots whose element the table lacks are passed over.
template <class Table>
const typename Table::mapped_type* movable_list_walk_next(FilteredWalk<MovableListKind>& walk, const Table& elements) {
  while (auto e = walk.next_leaf([](const DualLenCache& c) { return c.user_len >= 1; })) {
    const MovableListItem* item = walk.tree().get_elem(LeafIndex{e->node.index});
    if (!item->pointed_by) continue;
    auto it = elements.find(*item->pointed_by);
    if (it != elements.end()) return &it->second;
  }
  return nullptr;
}

// A new slot (no element yet) before the slot at `pos` counted over every
// slot, or at the end.
inline void insert_item(MovableListTree& t, std::int64_t pos, IdFull id) {
  MovableListItem item{std::nullopt, id};
  auto last = t.last_leaf();
  if (!last) {
    t.push(item);
    return;
  }
  auto f = movable_list_finder(pos, false);
  auto r = t.query(f);
  t.insert_at(Cursor{r->leaf, r->offset}, item);
}

}  // namespace vael::crdt
