#pragma once

// The tree of style ranges over the rich-text rope's entity positions: runs
// of positions with equal styles, counted by their length.

#include <cstdint>

#include "crdt/btree/btree.hpp"
#include "crdt/container/richtext/styles.hpp"

namespace vael::crdt {

// One run of the style ranges: `len` entity positions with equal styles.
struct StyleRangeElem {
  Styles styles;
  std::int64_t len = 0;
};

bool debug_fmt(Formatter& f, const StyleRangeElem& e);

struct StyleRangesKind {
  using Elem = StyleRangeElem;
  using Cache = std::int64_t;
  static Cache zero() { return 0; }
  static Cache leaf_cache(const Elem& e) { return e.len; }
  static void accumulate(Cache& a, const Cache& c) { a = std::int64_t(std::uint64_t(a) + std::uint64_t(c)); }
  static Cache sub(const Cache& a, const Cache& b) { return std::int64_t(std::uint64_t(a) - std::uint64_t(b)); }
  static bool equal(const Cache& a, const Cache& b) { return a == b; }
  static std::uint64_t rle_len(const Elem& e) { return std::uint64_t(e.len); }
  static bool can_merge(const Elem& a, const Elem& b);
  static void merge(Elem& a, const Elem& b) { a.len += b.len; }
  static Elem split(Elem& e, std::uint64_t offset);
};

using StyleRangeTree = BTree<StyleRangesKind>;

inline auto style_range_finder(std::int64_t p) {
  return make_lane_finder<StyleRangeTree::Child>(
      p, [](std::int64_t c) { return c; },
      [](const StyleRangeElem& e, std::int64_t p, bool& in) { in = p < e.len; return std::uint64_t(p); });
}

}  // namespace vael::crdt
