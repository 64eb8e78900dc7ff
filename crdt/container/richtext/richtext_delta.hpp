#pragma once

// The rich-text delta rope: keeps, and replacements whose value is one
// rope item (a text chunk or a style anchor).

#include <cstdint>
#include <optional>
#include <utility>

#include "crdt/container/richtext/richtext_rope.hpp"
#include "crdt/delta/delta_rope_append.hpp"

namespace vael::crdt {

struct RichDeltaValue {
  RichtextRopeItem item;
  std::int64_t len() const { return item.entity_len(); }
};

bool debug_fmt(Formatter& f, const RichDeltaValue& v);

struct RichtextDeltaKind : DeltaKindBase<RichDeltaValue> {
  // Rich-text keeps fold together whatever attributes they carry.
  static constexpr bool kRetainsMergeIgnoringAttrs = true;
  static bool can_merge(const Elem& a, const Elem& b);
  static void merge(Elem& a, const Elem& b);
  static Elem split(Elem& e, std::uint64_t offset);
  static std::optional<std::uint64_t> absorb(Elem& at, std::uint64_t offset, const Elem& n);
};

using RichtextDeltaRope = BTree<RichtextDeltaKind>;

// Inserts rich-text content; a chunk continuing the last one extends it.
inline void push_insert(RichtextDeltaRope& rope, RichtextRopeItem item) {
  using Elem = RichtextDeltaKind::Elem;
  if (item.is_text() && item.text()->unicode_len == 0) return;
  if (auto last = rope.last_leaf()) {
    Elem* l = rope.get_elem_mut(*last);
    if (auto* r = std::get_if<Elem::Replace>(&l->v)) {
      if (r->value.item.is_text() && item.is_text() && r->value.item.text()->can_merge(*item.text())) {
        r->value.item.text()->merge(*item.text());
        rope.refresh_leaf_cache(*last);
        return;
      }
    }
    if (delta_item_is_empty<RichtextDeltaKind>(*l)) rope.remove_leaf(*last);
  }
  rope.push(Elem{Elem::Replace{RichDeltaValue{std::move(item)}, nullptr, 0}});
}

}  // namespace vael::crdt
