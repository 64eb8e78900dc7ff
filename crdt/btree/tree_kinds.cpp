/*
 * Implements how the tree's leaf elements are measured, cut and joined, plus the debug forms of
 * caches and elements. A split shortens its argument to the left part and returns the right part.
 * A merge trusts that can_merge has already accepted the pair and does not check again. An absorb
 * grows the element at the cursor in place and returns the offset where the new content begins, or
 * nothing when the two cannot join. The delta kinds share one split routine and supply only the
 * cut of their own value type.
 */
#include "crdt/btree/tree_kinds.hpp"

namespace vael::crdt {
namespace {

// Adds through unsigned values because signed overflow is undefined in C++; the sum wraps instead.
std::int32_t add32(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) + std::uint32_t(b)); }

}  // namespace

// ---- caches' forms -----------------------------------------------------------

bool debug_fmt(Formatter& f, const Len& c) {
  return DebugStruct(f, "Len").field("data_len", c.data_len).field("delta_len", c.delta_len).finish();
}
bool debug_fmt(Formatter& f, const DualLenCache& c) {
  return DebugStruct(f, "Cache").field("include_dead_len", c.include_dead_len).field("user_len", c.user_len).finish();
}
bool debug_fmt(Formatter& f, const PosCache& c) {
  return DebugStruct(f, "PosCache")
      .field("unicode_len", c.unicode_len)
      .field("bytes", c.bytes)
      .field("utf16_len", c.utf16_len)
      .field("entity_len", c.entity_len)
      .finish();
}
bool debug_fmt(Formatter& f, const SpanCache& c) {
  return DebugStruct(f, "Cache").field("len", c.len).field("changed_num", c.changed_num).finish();
}
bool debug_fmt(Formatter& f, const ChildrenCache& c) {
  return DebugStruct(f, "Cache")
      .field("range",
             [&](Formatter& g) {
               // A cache with nothing below it has no range and prints None; otherwise the first
               // and last positions print as one range inside Some.
               if (!c.range) return g.write("None");
               return DebugTuple(g, "Some")
                   .field([&](Formatter& h) {
                     return debug_fmt(h, c.range->first) && h.write("..") && debug_fmt(h, c.range->second);
                   })
                   .finish();
             })
      .field("len", c.len)
      .finish();
}

// ---- rich text ---------------------------------------------------------------------

PosCache RichtextKind::leaf_cache(const Elem& e) {
  if (auto* t = e.text()) return {t->unicode_len, std::int32_t(t->bytes.len()), t->utf16_len, t->unicode_len};
  // A style anchor takes up one entity position but adds nothing to the text lengths, so
  // entity_len can exceed unicode_len.
  return {0, 0, 0, 1};
}

void RichtextKind::accumulate(Cache& a, const Cache& c) {
  a.unicode_len = add32(a.unicode_len, c.unicode_len);
  a.bytes = add32(a.bytes, c.bytes);
  a.utf16_len = add32(a.utf16_len, c.utf16_len);
  a.entity_len = add32(a.entity_len, c.entity_len);
}

// Undoes accumulate field by field, wrapping the same way, so taking out what was added restores
// the old cache.
PosCache RichtextKind::sub(const Cache& a, const Cache& b) {
  auto d = [](std::int32_t x, std::int32_t y) { return std::int32_t(std::uint32_t(x) - std::uint32_t(y)); };
  return {d(a.unicode_len, b.unicode_len), d(a.bytes, b.bytes), d(a.utf16_len, b.utf16_len), d(a.entity_len, b.entity_len)};
}

RichtextRopeItem RichtextKind::split(Elem& e, std::uint64_t offset) {
  if (!e.is_text()) vael::fatal("a style anchor cannot be split: " + to_debug(e));
  return RichtextRopeItem{e.text()->split(std::uint32_t(offset))};
}

// The end is tried before the start, so an empty chunk at offset 0 first tries to take the new
// text as an append. A refusal leaves the target unchanged.
std::optional<std::uint64_t> RichtextKind::absorb(Elem& at, std::uint64_t offset, const Elem& n) {
  if (!at.is_text() || !n.is_text()) return std::nullopt;
  TextChunk& a = *at.text();
  const TextChunk& b = *n.text();
  if (offset == std::uint64_t(a.unicode_len) && a.can_merge(b)) {
    a.merge(b);
    return offset;
  }
  if (offset == 0 && b.can_merge(a)) {
    a.merge_left(b);
    return 0;
  }
  return std::nullopt;
}

// ---- style ranges ---------------------------------------------------------------------

bool StyleRangesKind::can_merge(const Elem& a, const Elem& b) { return b.len == 0 || Styles::eq(a.styles, b.styles); }

StyleRangeElem StyleRangesKind::split(Elem& e, std::uint64_t offset) {
  StyleRangeElem right{e.styles, e.len - std::int64_t(offset)};
  e.len = std::int64_t(offset);
  return right;
}

// ---- tracker spans and id index ---------------------------------------------------------

IdToCursorFragment IdToCursorKind::split(Elem& e, std::uint64_t offset) {
  IdToCursorFragment right = e;
  right.len = e.len - std::uint32_t(offset);
  e.len = std::uint32_t(offset);
  if (auto* d = std::get_if<IdToCursorFragment::Delete>(&right.payload)) {
    auto& left = std::get<IdToCursorFragment::Delete>(e.payload);
    // The right slice must be taken first, because the next statement narrows the counter span it
    // is read from.
    d->target.counter = left.target.counter.slice(std::uint32_t(offset), left.target.counter.content_len());
    left.target.counter = left.target.counter.slice(0, std::uint32_t(offset));
  }
  return right;
}

// ---- deltas -------------------------------------------------------------------------------

bool attrs_equal(const std::shared_ptr<const ValueMap>& a, const std::shared_ptr<const ValueMap>& b) {
  if (a == b) return true;
  bool ea = !a || a->empty(), eb = !b || b->empty();
  // A null map and an empty one count as equal. Past this line both pointers are set, so the
  // dereferences below are valid.
  if (ea || eb) return ea && eb;
  return RuvoValue::from_map(*a) == RuvoValue::from_map(*b);
}

namespace {
// Splits a Replace whose value part is `n` long: the left keeps
// offsets [0, offset), first of the value and then of the deletion.
template <class V, class SplitValue>
DeltaItem<V> split_delta(DeltaItem<V>& e, std::uint64_t offset, SplitValue split_value) {
  using Item = DeltaItem<V>;
  if (auto* r = std::get_if<typename Item::Retain>(&e.v)) {
    typename Item::Retain right{r->len - std::int64_t(offset), r->attr};
    r->len = std::int64_t(offset);
    return Item{right};
  }
  auto& r = std::get<typename Item::Replace>(e.v);
  auto o = std::int64_t(offset);
  // Taken before split_value shortens the value. With a value of 3 and a deletion of 4, a cut at 2
  // leaves value 2 with no deletion, and value 1 with deletion 4. A cut at 5 leaves value 3 with
  // deletion 2, and an empty value with deletion 2.
  std::int64_t n = r.value.len();
  typename Item::Replace right;
  right.attr = r.attr;
  if (o <= n) {
    right.value = split_value(r.value, o);
    right.del = r.del;
    r.del = 0;
  } else {
    right.value = split_value(r.value, n);
    right.del = r.del - (o - n);
    r.del = o - n;
  }
  return Item{right};
}
}  // namespace

ListDeltaKind::Elem ListDeltaKind::split(Elem& e, std::uint64_t offset) {
  return split_delta(e, offset, [](ListDeltaValue& v, std::int64_t o) {
    ListDeltaValue right{std::vector<RuvoValue>(v.values.begin() + o, v.values.end())};
    v.values.resize(std::size_t(o));
    return right;
  });
}

TextDeltaValue TextDeltaValue::from(std::string text) { return from_slice(StringSlice::owned(std::move(text))); }

TextDeltaValue TextDeltaValue::from_slice(StringSlice text) {
  // Counted before the text is moved away.
  auto n = std::int64_t(text.unicode_len());
  return TextDeltaValue{std::move(text), n};
}

bool TextDeltaKind::can_merge(const Elem& a, const Elem& b) {
  if (a.is_retain() != b.is_retain()) return false;
  if (a.is_retain()) return attrs_equal(std::get<Elem::Retain>(a.v).attr, std::get<Elem::Retain>(b.v).attr);
  return attrs_equal(std::get<Elem::Replace>(a.v).attr, std::get<Elem::Replace>(b.v).attr) &&
         std::get<Elem::Replace>(a.v).del == 0;
}

void TextDeltaKind::merge(Elem& a, const Elem& b) {
  if (a.is_retain()) {
    std::get<Elem::Retain>(a.v).len += std::get<Elem::Retain>(b.v).len;
    return;
  }
  auto& x = std::get<Elem::Replace>(a.v);
  const auto& y = std::get<Elem::Replace>(b.v);
  x.value.text.append(y.value.text);
  x.value.unicode_len += y.value.unicode_len;
  x.del += y.del;
}

TextDeltaKind::Elem TextDeltaKind::split(Elem& e, std::uint64_t offset) {
  return split_delta(e, offset, [](TextDeltaValue& v, std::int64_t o) {
    // Past the text the right part is an empty string with room for inserts.
    if (o >= v.unicode_len) return TextDeltaValue{StringSlice::empty_with_room(), 0};
    // The right length is computed from the old unicode_len, so it must come before the update
    // below.
    TextDeltaValue right{v.text.split(std::uint64_t(o)), v.unicode_len - o};
    v.unicode_len = o;
    return right;
  });
}

bool RichtextDeltaKind::can_merge(const Elem& a, const Elem& b) {
  if (a.is_retain() && b.is_retain()) return true;
  if (a.is_retain() || b.is_retain()) return false;
  const auto& x = std::get<Elem::Replace>(a.v);
  const auto& y = std::get<Elem::Replace>(b.v);
  return x.del == 0 && x.value.item.is_text() && y.value.item.is_text() &&
         x.value.item.text()->can_merge(*y.value.item.text());
}

void RichtextDeltaKind::merge(Elem& a, const Elem& b) {
  if (a.is_retain()) {
    std::get<Elem::Retain>(a.v).len += std::get<Elem::Retain>(b.v).len;
    return;
  }
  auto& x = std::get<Elem::Replace>(a.v);
  const auto& y = std::get<Elem::Replace>(b.v);
  x.value.item.text()->merge(*y.value.item.text());
  x.del += y.del;
}

RichtextDeltaKind::Elem RichtextDeltaKind::split(Elem& e, std::uint64_t offset) {
  return split_delta(e, offset, [](RichDeltaValue& v, std::int64_t o) -> RichDeltaValue {
    // The whole item moves right without going through RichtextKind::split, which is fatal for a
    // style anchor. An anchor has length 1, so the cuts at 0 and at or past the end cover it and
    // only text reaches the last return.
    if (o == 0) {
      RichDeltaValue right = v;
      v.item = RichtextRopeItem{TextChunk::empty()};
      return right;
    }
    if (o >= v.len()) return RichDeltaValue{RichtextRopeItem{TextChunk::empty()}};
    return RichDeltaValue{RichtextKind::split(v.item, std::uint64_t(o))};
  });
}

std::optional<std::uint64_t> RichtextDeltaKind::absorb(Elem& at, std::uint64_t offset, const Elem& n) {
  if (at.is_retain() && n.is_retain()) {
    std::get<Elem::Retain>(at.v).len += std::get<Elem::Retain>(n.v).len;
    return offset;
  }
  if (at.is_retain() || n.is_retain()) return std::nullopt;
  auto& x = std::get<Elem::Replace>(at.v);
  const auto& y = std::get<Elem::Replace>(n.v);
  bool x_empty = x.value.item.is_text() && x.value.item.text()->unicode_len == 0;
  bool y_empty = y.value.item.is_text() && y.value.item.text()->unicode_len == 0;
  // Two items with empty text are pure deletions, so their counts add up and the cursor offset
  // stays as it was.
  if (x_empty && y_empty) {
    x.del += y.del;
    return offset;
  }
  if (!x.value.item.is_text() || !y.value.item.is_text()) return std::nullopt;
  TextChunk& a = *x.value.item.text();
  const TextChunk& b = *y.value.item.text();
  if (offset == 0 && b.can_merge(a)) {
    // The new chunk is the const operand, so it is copied, extended with the old text and written
    // back over the target.
    TextChunk joined = b;
    joined.merge(a);
    a = joined;
    x.del += y.del;
    return 0;
  }
  // rle_len counts the deletion too, so with del at 0 this offset is exactly the end of the text.
  // Text of 3 with a deletion of 2 has length 5 and takes no append.
  if (offset == rle_len(at) && x.del == 0 && a.can_merge(b)) {
    a.merge(b);
    x.del += y.del;
    return offset;
  }
  return std::nullopt;
}

// ---- element forms ---------------------------------------------------------------------------

bool debug_fmt(Formatter& f, const ListStateElem& e) {
  return DebugStruct(f, "Elem").field("v", e.v).field("id", e.id).finish();
}
bool debug_fmt(Formatter& f, const MovableListItem& e) {
  return DebugStruct(f, "ListItem").field("pointed_by", e.pointed_by).field("id", e.id).finish();
}
bool debug_fmt(Formatter& f, const NodePosition& e) {
  return DebugStruct(f, "NodePosition").field("position", e.position).field("idlp", e.idlp).finish();
}
// Only the length is given as a field; the styles are left out.
bool debug_fmt(Formatter& f, const StyleRangeElem& e) {
  return DebugStruct(f, "Elem").field("len", e.len).finish_non_exhaustive();
}
bool debug_fmt(Formatter& f, const IdToCursorFragment& e) {
  return DebugStruct(f, "Fragment").field("len", e.len).finish();
}
// Delta values print as their bare content with no struct name, and the text's stored length is
// not shown.
bool debug_fmt(Formatter& f, const ListDeltaValue& v) { return debug_fmt(f, v.values); }
bool debug_fmt(Formatter& f, const TextDeltaValue& v) { return debug_fmt(f, v.text.as_str()); }
bool debug_fmt(Formatter& f, const RichDeltaValue& v) { return debug_fmt(f, v.item); }

}  // namespace vael::crdt
