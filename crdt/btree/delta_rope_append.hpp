#pragma once

// Appends that keep a delta rope canonical at its end: a new item folds into
// the last item when the two are of one sort, and an empty last item gives
// way to the new one.

#include "crdt/btree/len_finder.hpp"
#include "crdt/btree/tree_kinds.hpp"

namespace vael::crdt {

template <class K>
bool delta_item_is_empty(const typename K::Elem& e) {
  Len c = K::leaf_cache(e);
  return c.delta_len == 0;
}

// Keeps n more units; folds into a last Retain with equal attributes.
template <class K>
void push_retain(BTree<K>& rope, std::int64_t n, std::shared_ptr<const ValueMap> attr = nullptr) {
  using Elem = typename K::Elem;
  if (n == 0) return;
  if (auto last = rope.last_leaf()) {
    Elem* l = rope.get_elem_mut(*last);
    if (auto* r = std::get_if<typename Elem::Retain>(&l->v)) {
      if constexpr (std::is_same_v<K, RichtextDeltaKind>) {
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

// Inserts text; folds into a last Replace with equal attributes.
// Shared text stays shared while it continues the last item's bytes.
inline void push_insert(TextDeltaRope& rope, StringSlice text, std::shared_ptr<const ValueMap> attr = nullptr) {
  using Elem = TextDeltaKind::Elem;
  if (text.byte_len() == 0) return;
  if (auto last = rope.last_leaf()) {
    Elem* l = rope.get_elem_mut(*last);
    if (auto* r = std::get_if<Elem::Replace>(&l->v); r && r->del == 0 && attrs_equal(r->attr, attr)) {
      TextDeltaValue add = TextDeltaValue::from_slice(std::move(text));
      r->value.text.append(add.text);
      r->value.unicode_len += add.unicode_len;
      rope.refresh_leaf_cache(*last);
      return;
    }
    if (delta_item_is_empty<TextDeltaKind>(*l)) rope.remove_leaf(*last);
  }
  rope.push(Elem{Elem::Replace{TextDeltaValue::from_slice(std::move(text)), std::move(attr), 0}});
}
inline void push_insert(TextDeltaRope& rope, std::string text, std::shared_ptr<const ValueMap> attr = nullptr) {
  push_insert(rope, StringSlice::owned(std::move(text)), std::move(attr));
}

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

// Removes trailing retains without attributes: they change nothing.
inline void drop_trailing_plain_retain(TextDeltaRope& rope) {
  using Elem = TextDeltaKind::Elem;
  while (auto last = rope.last_leaf()) {
    const auto* r = std::get_if<Elem::Retain>(&rope.get_elem(*last)->v);
    if (!r || (r->attr && !r->attr->empty())) return;
    rope.remove_leaf(*last);
  }
}

// A movable list's new slot (no element yet) before the slot at `pos`
// counted over every slot, or at the end.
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
