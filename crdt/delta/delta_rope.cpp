/*
 * Gives the list and text delta ropes their item rules: when two neighbours may join, how they
 * join from either side, how an item takes another into its middle and how it is cut in two.
 * can_merge is the question to ask before merge or merge_left, which end in an error on items that
 * do not fit. absorb checks for itself and answers nullopt instead. Each of them must keep lengths
 * and content in step, because the rope's cache is computed from the stored lengths.
 */
#include "crdt/delta/delta_rope.hpp"

#include <map>
#include <string_view>

#include "crdt/common/debug_fmt.hpp"
#include "crdt/common/internal_error.hpp"

namespace vael::crdt {

bool debug_fmt(Formatter& f, const Len& c) {
  return DebugStruct(f, "Len").field("data_len", c.data_len).field("delta_len", c.delta_len).finish();
}

// A missing map and an empty map count as equal. The pointer test spares comparing contents when
// two items share one map.
bool attrs_equal(const std::shared_ptr<const ValueMap>& a, const std::shared_ptr<const ValueMap>& b) {
  if (a == b) return true;
  bool ea = !a || a->empty(), eb = !b || b->empty();
  if (ea || eb) return ea && eb;
  return RuvoValue::from_map(*a) == RuvoValue::from_map(*b);
}

namespace {
// Tells whether both items are keeps. A keep beside a replacement cannot be joined, so that pair
// is an internal error.
template <class Elem>
bool same_variant(const Elem& a, const Elem& b) {
  if (a.is_retain() != b.is_retain()) internal_error();
  return a.is_retain();
}
}  // namespace

// The cap applies to the values of both items together: 4 and 4 join, 4 and 5 stay apart. Deletion
// counts do not limit a join, but attributes must match even when an item only deletes.
bool ListDeltaKind::can_merge(const Elem& a, const Elem& b) {
  if (a.is_retain() != b.is_retain()) return false;
  if (a.is_retain()) return std::get<Elem::Retain>(a.v).attr == std::get<Elem::Retain>(b.v).attr;
  const auto& x = std::get<Elem::Replace>(a.v);
  const auto& y = std::get<Elem::Replace>(b.v);
  return x.attr == y.attr && x.value.values.size() + y.value.values.size() <= kListDeltaCap;
}

void ListDeltaKind::merge(Elem& a, const Elem& b) {
  if (same_variant(a, b)) {
    std::get<Elem::Retain>(a.v).len += std::get<Elem::Retain>(b.v).len;
    return;
  }
  auto& x = std::get<Elem::Replace>(a.v);
  const auto& y = std::get<Elem::Replace>(b.v);
  if (x.value.values.size() + y.value.values.size() > kListDeltaCap) vael::fatal("list delta item over 8 elements");
  x.value.values.insert(x.value.values.end(), y.value.values.begin(), y.value.values.end());
  // Adding the deletions keeps the meaning, since an item puts its values in ahead of what it
  // deletes: [1] deleting 2, then [3] deleting 1, equals [1,3] deleting 3.
  x.del += y.del;
}

void ListDeltaKind::merge_left(Elem& right, const Elem& left) {
  if (same_variant(right, left)) {
    std::get<Elem::Retain>(right.v).len += std::get<Elem::Retain>(left.v).len;
    return;
  }
  auto& x = std::get<Elem::Replace>(right.v);
  const auto& y = std::get<Elem::Replace>(left.v);
  if (x.value.values.size() + y.value.values.size() > kListDeltaCap) vael::fatal("list delta item over 8 elements");
  // Left's values go in at the front, as they come first in the sequence.
  x.value.values.insert(x.value.values.begin(), y.value.values.begin(), y.value.values.end());
  x.del += y.del;
}

// Folds n into `at`, `offset` units inside it, and returns the offset where n now starts. On
// nullopt `at` is unchanged and n has to become an item of its own.
std::optional<std::uint64_t> ListDeltaKind::absorb(Elem& at, std::uint64_t offset, const Elem& n) {
  if (at.is_retain() != n.is_retain()) return std::nullopt;
  if (at.is_retain()) {
    auto& r = std::get<Elem::Retain>(at.v);
    if (!(r.attr == std::get<Elem::Retain>(n.v).attr)) return std::nullopt;
    r.len += std::get<Elem::Retain>(n.v).len;
    return offset;
  }
  auto& x = std::get<Elem::Replace>(at.v);
  const auto& y = std::get<Elem::Replace>(n.v);
  // Two items that only delete add up whatever their attributes and whatever the offset.
  if (x.value.values.empty() && y.value.values.empty()) {
    x.del += y.del;
    return offset;
  }
  // An offset beyond the values lies within the deletion, where this item has no place for new
  // values.
  if (!(x.attr == y.attr) || x.value.values.size() + y.value.values.size() > kListDeltaCap ||
      offset > x.value.values.size())
    return std::nullopt;
  x.value.values.insert(x.value.values.begin() + std::ptrdiff_t(offset), y.value.values.begin(), y.value.values.end());
  x.del += y.del;
  return offset;
}

ListDeltaKind::Elem ListDeltaKind::split(Elem& e, std::uint64_t offset) {
  // split_delta passes the value length as `o` when the cut falls in the deletion: [1,2] deleting
  // 3, cut at 4, calls this with 2, and the right part gets no values.
  return detail::split_delta(e, offset, [](ListDeltaValue& v, std::int64_t o) {
    ListDeltaValue right{std::vector<HandlerOrValue>(v.values.begin() + o, v.values.end())};
    v.values.resize(std::size_t(o));
    return right;
  });
}

TextDeltaValue TextDeltaValue::from(std::string text) { return from_slice(StringSlice::owned(std::move(text))); }

TextDeltaValue TextDeltaValue::from_slice(StringSlice text) {
  // Counted first, because the next line moves the text away.
  auto n = std::int64_t(text.unicode_len());
  return TextDeltaValue{std::move(text), n};
}

bool TextDeltaKind::can_merge(const Elem& a, const Elem& b) {
  if (a.is_retain() != b.is_retain()) return false;
  if (a.is_retain()) return attrs_equal(std::get<Elem::Retain>(a.v).attr, std::get<Elem::Retain>(b.v).attr);
  const auto& x = std::get<Elem::Replace>(a.v);
  const auto& y = std::get<Elem::Replace>(b.v);
  // Equal attributes are not enough: the left text must also be able to take the right one in
  // place, or the two stay separate items.
  return attrs_equal(x.attr, y.attr) && x.value.text.can_append_in_place(y.value.text);
}

namespace {
using TextElem = TextDeltaKind::Elem;
// Joins right's value and deletion onto left (both replaces).
void join_text(TextElem::Replace& left, const TextElem::Replace& right) {
  if (!left.value.text.can_append_in_place(right.value.text))
    vael::fatal("called `Result::unwrap()` on an `Err` value: MergeFailed");
  left.value.text.append(right.value.text);
  left.value.unicode_len += right.value.unicode_len;
  left.del += right.del;
}
}  // namespace

void TextDeltaKind::merge(Elem& a, const Elem& b) {
  if (same_variant(a, b)) {
    std::get<Elem::Retain>(a.v).len += std::get<Elem::Retain>(b.v).len;
    return;
  }
  join_text(std::get<Elem::Replace>(a.v), std::get<Elem::Replace>(b.v));
}

void TextDeltaKind::merge_left(Elem& right, const Elem& left) {
  if (same_variant(right, left)) {
    std::get<Elem::Retain>(right.v).len += std::get<Elem::Retain>(left.v).len;
    return;
  }
  // Text is appended at the end, so the join is built on a copy of left, which then replaces
  // right.
  Elem::Replace joined = std::get<Elem::Replace>(left.v);
  join_text(joined, std::get<Elem::Replace>(right.v));
  std::get<Elem::Replace>(right.v) = std::move(joined);
}

std::optional<std::uint64_t> TextDeltaKind::absorb(Elem& at, std::uint64_t offset, const Elem& n) {
  if (at.is_retain() != n.is_retain()) return std::nullopt;
  if (at.is_retain()) {
    auto& r = std::get<Elem::Retain>(at.v);
    if (!attrs_equal(r.attr, std::get<Elem::Retain>(n.v).attr)) return std::nullopt;
    r.len += std::get<Elem::Retain>(n.v).len;
    return offset;
  }
  auto& x = std::get<Elem::Replace>(at.v);
  const auto& y = std::get<Elem::Replace>(n.v);
  if (x.value.unicode_len == 0 && y.value.unicode_len == 0) {
    x.del += y.del;
    return offset;
  }
  // Text held as a shared view is refused here, so an insert goes only into a string that is not
  // shared.
  if (!attrs_equal(x.attr, y.attr) || x.value.text.is_shared() || offset > std::uint64_t(x.value.unicode_len))
    return std::nullopt;
  StringSlice add = y.value.text;
  // The counts change only after the text has gone in, which keeps unicode_len equal to the text's
  // length.
  if (!x.value.text.try_insert_at(offset, add)) return std::nullopt;
  x.value.unicode_len += y.value.unicode_len;
  x.del += y.del;
  return offset;
}

void TextDeltaKind::apply_attr(AttrPtr& item, const AttrPtr& a) {
  if (!a || a->empty()) return;
  // The maps are const and can be shared by several items, so the merged result goes into a new
  // map. Laying italic=1 over bold=1 gives both keys.
  ValueMap m = item ? *item : ValueMap{};
  for (const auto& [k, v] : *a) m[k] = v;
  item = std::make_shared<const ValueMap>(std::move(m));
}

TextDeltaKind::Elem TextDeltaKind::split(Elem& e, std::uint64_t offset) {
  return detail::split_delta(e, offset, [](TextDeltaValue& v, std::int64_t o) {
    // Past the text the right part is an empty string with room for inserts.
    if (o >= v.unicode_len) return TextDeltaValue{StringSlice::empty_with_room(), 0};
    // The right length needs the old unicode_len, so that is lowered afterwards: 5 scalars cut at
    // 2 leave 3 on the right.
    TextDeltaValue right{v.text.split(std::uint64_t(o)), v.unicode_len - o};
    v.unicode_len = o;
    return right;
  });
}

bool debug_fmt(Formatter& f, const ListDeltaMeta& m) {
  return DebugStruct(f, "ListDeltaMeta").field("from_move", m.from_move).finish();
}
bool debug_fmt(Formatter& f, const ListDeltaValue& v) { return DebugStruct(f, "ArrayVec").field("vec", v.values).finish(); }
bool debug_fmt(Formatter& f, const TextDeltaValue& v) { return debug_fmt(f, v.text); }

bool debug_fmt_delta_attr(Formatter& f, const ListDeltaValue*, const ListDeltaMeta& a) { return debug_fmt(f, a); }

bool debug_fmt_delta_attr(Formatter& f, const TextDeltaValue*, const AttrPtr& a) {
  // Keys in text order so the form is stable.
  std::map<std::string_view, const RuvoValue*> sorted;
  // The views and pointers in `sorted` refer into *a and are used up before this function returns.
  if (a)
    for (const auto& [k, v] : *a) sorted.emplace(k, &v);
  auto meta = [&](Formatter& g) {
    auto m = debug_map(g);
    for (const auto& [k, v] : sorted) m.pair(k, *v);
    return m.finish();
  };
  return DebugTuple(f, "TextMeta").field(meta).finish();
}

}  // namespace vael::crdt
