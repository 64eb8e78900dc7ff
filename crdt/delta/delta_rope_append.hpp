#pragma once

// Appends that keep a delta rope canonical at its end: a new item folds into
// the last item when the two are of one sort, and an empty last item gives
// way to the new one.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "crdt/delta/delta_rope.hpp"

namespace vael::crdt {

template <class K>
bool delta_item_is_empty(const typename K::Elem& e) {
  Len c = K::leaf_cache(e);
  return c.delta_len == 0;
}

// Keeps n more units; folds into a last Retain with equal attributes (any
// attributes, for kinds whose keeps carry none that matter).
template <class K>
void push_retain(BTree<K>& rope, std::int64_t n, std::shared_ptr<const ValueMap> attr = nullptr) {
  using Elem = typename K::Elem;
  if (n == 0) return;
  if (auto last = rope.last_leaf()) {
    Elem* l = rope.get_elem_mut(*last);
    if (auto* r = std::get_if<typename Elem::Retain>(&l->v)) {
      if constexpr (K::kRetainsMergeIgnoringAttrs) {
        r->len += n;
        rope.refresh_leaf_cache(*last);
        return;
      } else if (attrs_equal(r->attr, attr)) {
        r->len += n;
        rope.refresh_leaf_cache(*last);
        return;
      }
    }
    if (delta_item_is_empty<K>(*l)) rope.remove_leaf(*last);
  }
  rope.push(Elem{typename Elem::Retain{n, std::move(attr)}});
}

// Inserts text; folds into a last Replace with equal attributes only where
// the two values join without growing: touching views of one buffer, or an
// owned string whose room already holds both. Otherwise a new item.
inline void push_insert(TextDeltaRope& rope, StringSlice text, std::shared_ptr<const ValueMap> attr = nullptr) {
  using Elem = TextDeltaKind::Elem;
  if (text.byte_len() == 0) return;
  if (auto last = rope.last_leaf(); last && delta_item_is_empty<TextDeltaKind>(*rope.get_elem(*last)))
    rope.remove_leaf(*last);
  rope.push(Elem{Elem::Replace{TextDeltaValue::from_slice(std::move(text)), std::move(attr), 0}});
}
inline void push_insert(TextDeltaRope& rope, std::string text, std::shared_ptr<const ValueMap> attr = nullptr) {
  push_insert(rope, StringSlice::owned(std::move(text)), std::move(attr));
}

// Removes trailing retains without attributes: they change nothing.
inline void drop_trailing_plain_retain(TextDeltaRope& rope) {
  using Elem = TextDeltaKind::Elem;
  while (auto last = rope.last_leaf()) {
    const auto* r = std::get_if<Elem::Retain>(&rope.get_elem(*last)->v);
    if (!r || (r->attr && !r->attr->empty())) return;
    rope.remove_leaf(*last);
  }
}

}  // namespace vael::crdt
