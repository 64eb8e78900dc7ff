#pragma once

// Position finders of the tree instances: each descends by one cache lane
// (see LaneFinder) and says where the target lies inside the leaf reached.

#include <cstdint>

#include "crdt/btree/tree_kinds.hpp"

namespace vael::crdt {

// List state by element index.
inline auto list_index_finder(std::int64_t p) {
  return make_lane_finder<ListStateTree::Child>(
      p, [](std::int64_t c) { return c; },
      [](const ListStateElem&, std::int64_t p, bool& in) { in = p == 0; return std::uint64_t(p); });
}

// Movable list by every slot, or by slots holding an element.
inline auto movable_list_finder(std::int64_t p, bool user_len) {
  return make_lane_finder<MovableListTree::Child>(
      p, [user_len](const DualLenCache& c) { return std::int64_t(user_len ? c.user_len : c.include_dead_len); },
      [](const MovableListItem&, std::int64_t p, bool& in) {
        in = p == 0;
        return std::uint64_t(p == 0 ? 0 : 1);
      });
}

// Movable-tree children by child index.
inline auto tree_children_finder(std::int64_t p) {
  return make_lane_finder<NodeChildrenTree::Child>(
      p, [](const ChildrenCache& c) { return std::int64_t(c.len); },
      [](const NodePosition&, std::int64_t p, bool& in) { in = p == 0; return std::uint64_t(p); });
}

// The rich-text cache field that counts a unit (Event counts as Unicode).
inline std::int64_t pos_cache_lane(const PosCache& c, PosType unit) {
  switch (unit) {
    case PosType::Bytes: return c.bytes;
    case PosType::Utf16: return c.utf16_len;
    case PosType::Entity: return c.entity_len;
    case PosType::Unicode:
    case PosType::Event: break;
  }
  return c.unicode_len;
}

// Rich text by one unit. Offsets in a text chunk come back in Unicode
// characters (entity offsets equal Unicode offsets inside a chunk; a byte
// inside a character, or a UTF-16 offset between the halves of a pair,
// rounds down to that character); a style anchor reached by a text unit
// gives offset 1.
inline auto richtext_finder(std::int64_t p, PosType unit) {
  return make_lane_finder<RichtextRope::Child>(
      p, [unit](const PosCache& c) { return pos_cache_lane(c, unit); },
      [unit](const RichtextRopeItem& e, std::int64_t p, bool& in) -> std::uint64_t {
        const TextChunk* t = e.text();
        if (unit == PosType::Entity) {
          in = t ? p <= t->unicode_len : p == 0;
          return std::uint64_t(p);
        }
        if (!t) {
          in = false;
          return 1;
        }
        switch (unit) {
          case PosType::Bytes: in = p <= std::int64_t(t->byte_len()); return t->utf8_to_unicode_index(std::uint32_t(p)).second;
          case PosType::Utf16: in = p <= t->utf16_len; return t->utf16_to_unicode_index(std::uint32_t(p)).second;
          default: in = p <= t->unicode_len; return std::uint64_t(p);
        }
      });
}

// Rich text by entity while adding up the Unicode length passed over: after
// the query, `unicode_pos` is the target's Unicode position.
struct EntityToUnicodeFinder {
  std::int64_t p;
  std::int64_t unicode_pos = 0;
  std::size_t find_child(std::span<const RichtextRope::Child> children, bool& inside) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      const PosCache& c = children[i].cache;
      if (p < c.entity_len) {
        inside = true;
        return i;
      }
      if (i + 1 == children.size()) break;
      p -= c.entity_len;
      unicode_pos += c.unicode_len;
    }
    inside = false;
    return children.size() - 1;
  }
  std::uint64_t confirm_leaf(const RichtextRopeItem& e, bool& inside) {
    if (const TextChunk* t = e.text()) {
      inside = p <= t->unicode_len;
      unicode_pos += std::min<std::int64_t>(p, t->unicode_len);
    } else {
      inside = p == 0;
    }
    return std::uint64_t(p);
  }
};

inline auto style_range_finder(std::int64_t p) {
  return make_lane_finder<StyleRangeTree::Child>(
      p, [](std::int64_t c) { return c; },
      [](const StyleRangeElem& e, std::int64_t p, bool& in) { in = p < e.len; return std::uint64_t(p); });
}

// Tracker spans by active length; left-biased keeps a boundary position in
// the span that ends there.
inline auto crdt_rope_finder(std::int64_t p, bool left_biased) {
  return make_lane_finder<CrdtRopeTree::Child>(
      p, [](const SpanCache& c) { return std::int64_t(c.len); },
      [left_biased](const FugueSpan& e, std::int64_t p, bool& in) -> std::uint64_t {
        if (!e.status.is_active()) {
          in = p == 0;
          return left_biased ? 0 : std::uint64_t(p);
        }
        in = p < std::int64_t(e.content_len());
        return std::uint64_t(p);
      },
      left_biased);
}

inline auto id_to_cursor_finder(std::int64_t p) {
  return make_lane_finder<IdToCursorTree::Child>(
      p, [](std::int32_t c) { return std::int64_t(c); },
      [](const IdToCursorFragment& e, std::int64_t p, bool& in) { in = p < std::int64_t(e.len); return std::uint64_t(p); });
}

// A delta rope by the length of the resulting sequence.
template <class Kind>
auto delta_finder(std::int64_t p) {
  return make_lane_finder<typename BTree<Kind>::Child>(
      p, [](const Len& c) { return c.data_len; },
      [](const typename Kind::Elem& e, std::int64_t p, bool& in) {
        in = p < Kind::leaf_cache(e).data_len;
        return std::uint64_t(p);
      });
}

}  // namespace vael::crdt

namespace vael::crdt {

// Byte-wise order of fractional indexes (a prefix sorts first).
inline int compare_positions(const FractionalIndex& a, const FractionalIndex& b) {
  auto x = a.bytes(), y = b.bytes();
  std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
}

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

}  // namespace vael::crdt
