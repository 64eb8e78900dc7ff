#pragma once

// The rich-text delta rope: keeps, and replacements whose value is one
// rope item (a text chunk or a style anchor). The kind has no attributes:
// keeps always fold together, and a keep of a later delta restyles nothing.

#include <cstdint>
#include <optional>
#include <utility>

#include "crdt/container/richtext/richtext_rope.hpp"
#include "crdt/delta/delta_rope_append.hpp"

namespace vael::crdt {

struct RichDeltaValue {
  RichtextRopeItem item;
  std::int64_t len() const { return item.entity_len(); }
  // An empty text chunk: the value of a pure deletion.
  bool is_empty_text() const { return item.is_text() && item.text()->unicode_len == 0; }
};

bool debug_fmt(Formatter& f, const RichDeltaValue& v);
// Rich-text items carry no attributes: "()".
bool debug_fmt_delta_attr(Formatter& f, const RichDeltaValue*, const AttrPtr&);

struct RichtextDeltaKind : DeltaKindBase<RichDeltaValue> {
  static constexpr bool kRetainsMergeIgnoringAttrs = true;
  // Keeps always; replaces when both values are text chunks that continue
  // each other (one buffer, touching bytes, one peer, continuing ids).
  static bool can_merge(const Elem& a, const Elem& b);
  // REQUIRES: can_merge(a, b) (fatal otherwise).
  static void merge(Elem& a, const Elem& b);
  // Puts `left`, which stands right before `right`, in front of it.
  // REQUIRES: can_merge(left, right) (fatal otherwise).
  static void merge_left(Elem& right, const Elem& left);
  static Elem split(Elem& e, std::uint64_t offset);
  // Keeps add; two pure deletions add their counts; nothing else goes
  // inside an item.
  static std::optional<std::uint64_t> absorb(Elem& at, std::uint64_t offset, const Elem& n);
  static Elem delete_only(std::int64_t n) { return Elem{Elem::Replace{RichDeltaValue{RichtextRopeItem{TextChunk::empty()}}, nullptr, n}}; }
  static bool is_default_attr(const AttrPtr&) { return true; }
  static void apply_attr(AttrPtr&, const AttrPtr&) {}
};

using RichtextDeltaRope = BTree<RichtextDeltaKind>;

// Inserts rich-text content; a chunk continuing the last one extends it.
inline void push_insert(RichtextDeltaRope& rope, RichtextRopeItem item) {
  using Elem = RichtextDeltaKind::Elem;
  if (item.is_text() && item.text()->unicode_len == 0) return;
  if (auto last = rope.last_leaf(); last && delta_item_is_empty<RichtextDeltaKind>(*rope.get_elem(*last)))
    rope.remove_leaf(*last);
  rope.push(Elem{Elem::Replace{RichDeltaValue{std::move(item)}, nullptr, 0}});
}

}  // namespace vael::crdt
