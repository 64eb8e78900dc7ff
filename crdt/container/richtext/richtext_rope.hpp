#pragma once

// The rich-text rope: text chunks and style anchors in document order, each
// child entry caching the lengths below it in every unit, so a position in
// any unit is found by descending.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "crdt/btree/btree.hpp"
#include "crdt/container/richtext/text_chunk.hpp"

namespace vael::crdt {

struct PosCache {
  std::int32_t unicode_len = 0;
  std::int32_t bytes = 0;
  std::int32_t utf16_len = 0;
  std::int32_t entity_len = 0;
  friend bool operator==(const PosCache&, const PosCache&) = default;
};

bool debug_fmt(Formatter& f, const PosCache& c);

struct RichtextKind {
  using Elem = RichtextRopeItem;
  using Cache = PosCache;
  static Cache zero() { return {}; }
  static Cache leaf_cache(const Elem& e);
  static void accumulate(Cache& a, const Cache& c);
  static Cache sub(const Cache& a, const Cache& b);
  static bool equal(const Cache& a, const Cache& b) { return a == b; }
  static std::uint64_t rle_len(const Elem& e) { return e.entity_len(); }
  static bool can_merge(const Elem& a, const Elem& b) { return a.is_text() && b.is_text() && a.text()->can_merge(*b.text()); }
  static void merge(Elem& a, const Elem& b) { a.text()->merge(*b.text()); }
  static Elem split(Elem& e, std::uint64_t offset);
  // Joins a new chunk onto the chunk at the cursor: at its end when the
  // target continues into it, at its start when it continues into the target.
  static std::optional<std::uint64_t> absorb(Elem& at, std::uint64_t offset, const Elem& n);
};

using RichtextRope = BTree<RichtextKind>;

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

}  // namespace vael::crdt
