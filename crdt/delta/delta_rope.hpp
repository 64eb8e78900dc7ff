#pragma once

// The delta ropes: a sequence of keeps and replacements, each with its
// attributes, counted by the length of the resulting sequence and by the
// run length (deletions included). The item shape and its cache are shared
// by every delta; the list and text deltas live here, the rich-text delta
// beside the rich-text container.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crdt/btree/btree.hpp"
#include "crdt/common/value.hpp"
#include "crdt/delta/handler_or_value.hpp"
#include "crdt/utils/string_slice.hpp"

namespace vael::crdt {

struct Len {
  std::int64_t data_len = 0;   // length contributed to the resulting sequence
  std::int64_t delta_len = 0;  // run length, deletions included
  friend bool operator==(const Len&, const Len&) = default;
};

bool debug_fmt(Formatter& f, const Len& c);

using AttrPtr = std::shared_ptr<const ValueMap>;  // none for no attributes

// The attribute of list delta items: elements put in by a move.
struct ListDeltaMeta {
  bool from_move = false;
  friend bool operator==(const ListDeltaMeta&, const ListDeltaMeta&) = default;
};

// An item of a delta: keep `len` units, or put `value` in and delete `delete`.
template <class V, class A = AttrPtr>
struct DeltaItem {
  using Attr = A;
  struct Retain {
    std::int64_t len = 0;
    A attr{};
  };
  struct Replace {
    V value;
    A attr{};
    std::int64_t del = 0;
  };
  std::variant<Retain, Replace> v;
  bool is_retain() const { return std::holds_alternative<Retain>(v); }
};

// Delta values: up to 8 list values; a text.
inline constexpr std::size_t kListDeltaCap = 8;
struct ListDeltaValue {
  std::vector<HandlerOrValue> values;
  std::int64_t len() const { return std::int64_t(values.size()); }
};
// Text with its length in scalar values kept beside it.
struct TextDeltaValue {
  StringSlice text;
  std::int64_t unicode_len = 0;
  static TextDeltaValue from(std::string text);
  static TextDeltaValue from_slice(StringSlice text);
  std::int64_t len() const { return unicode_len; }
};

bool attrs_equal(const std::shared_ptr<const ValueMap>& a, const std::shared_ptr<const ValueMap>& b);

bool debug_fmt(Formatter& f, const ListDeltaMeta& m);   // ListDeltaMeta { from_move: .. }
bool debug_fmt(Formatter& f, const ListDeltaValue& v);  // ArrayVec { vec: [..] }
bool debug_fmt(Formatter& f, const TextDeltaValue& v);  // StringSlice { bytes: ".." }
// The attributes of an item print by the delta's value kind: list items
// their meta, text its TextMeta (none prints TextMeta({})).
bool debug_fmt_delta_attr(Formatter& f, const ListDeltaValue*, const ListDeltaMeta& a);
bool debug_fmt_delta_attr(Formatter& f, const TextDeltaValue*, const AttrPtr& a);
template <class V, class A>
bool debug_fmt(Formatter& f, const DeltaItem<V, A>& e) {
  auto attr = [](const A& a) {
    return [&a](Formatter& g) { return debug_fmt_delta_attr(g, static_cast<const V*>(nullptr), a); };
  };
  if (auto* r = std::get_if<typename DeltaItem<V, A>::Retain>(&e.v))
    return debug_fmt_struct(f, "Retain", {{"len", std::uint64_t(r->len)}, {"attr", attr(r->attr)}});
  auto& r = std::get<typename DeltaItem<V, A>::Replace>(e.v);
  return debug_fmt_struct(f, "Replace",
                          {{"value", r.value}, {"attr", attr(r.attr)}, {"delete", std::uint64_t(r.del)}});
}

template <class V, class A = AttrPtr>
struct DeltaKindBase {
  using Elem = DeltaItem<V, A>;
  using Cache = Len;
  // Whether a keep folds into the keep before it whatever their attributes.
  static constexpr bool kRetainsMergeIgnoringAttrs = false;
  static Cache zero() { return {}; }
  static Cache leaf_cache(const Elem& e) {
    if (auto* r = std::get_if<typename Elem::Retain>(&e.v)) return {r->len, r->len};
    auto& r = std::get<typename Elem::Replace>(e.v);
    return {r.value.len(), r.value.len() + r.del};
  }
  static void accumulate(Cache& a, const Cache& c) {
    a.data_len = std::int64_t(std::uint64_t(a.data_len) + std::uint64_t(c.data_len));
    a.delta_len = std::int64_t(std::uint64_t(a.delta_len) + std::uint64_t(c.delta_len));
  }
  static Cache sub(const Cache& a, const Cache& b) {
    return {std::int64_t(std::uint64_t(a.data_len) - std::uint64_t(b.data_len)),
            std::int64_t(std::uint64_t(a.delta_len) - std::uint64_t(b.delta_len))};
  }
  static bool equal(const Cache& a, const Cache& b) { return a == b; }
  static std::uint64_t rle_len(const Elem& e) { return std::uint64_t(leaf_cache(e).delta_len); }
};

namespace detail {
// Splits a Replace whose value part is `n` long: the left keeps
// offsets [0, offset), first of the value and then of the deletion.
template <class V, class A, class SplitValue>
DeltaItem<V, A> split_delta(DeltaItem<V, A>& e, std::uint64_t offset, SplitValue split_value) {
  using Item = DeltaItem<V, A>;
  if (auto* r = std::get_if<typename Item::Retain>(&e.v)) {
    typename Item::Retain right{r->len - std::int64_t(offset), r->attr};
    r->len = std::int64_t(offset);
    return Item{right};
  }
  auto& r = std::get<typename Item::Replace>(e.v);
  auto o = std::int64_t(offset);
  std::int64_t n = r.value.len();
  typename Item::Replace right;
  right.attr = r.attr;
  if (o < n) {
    right.value = split_value(r.value, o);
    right.del = r.del;
    r.del = 0;
  } else {
    right.value = split_value(r.value, n);
    right.del = r.del - (o - n);
    right.attr = A{};  // the delete-only rest carries the default attribute
    r.del = o - n;
  }
  return Item{right};
}
}  // namespace detail

// Every delta kind gives: can_merge/merge (right into left), merge_left
// (left into right), split, absorb (an insert inside an item's value),
// delete_only(n), is_default_attr and apply_attr (a keep's attribute laid
// over an item's).
struct ListDeltaKind : DeltaKindBase<ListDeltaValue, ListDeltaMeta> {
  static bool can_merge(const Elem& a, const Elem& b);
  static void merge(Elem& a, const Elem& b);
  static void merge_left(Elem& right, const Elem& left);
  static Elem split(Elem& e, std::uint64_t offset);
  static std::optional<std::uint64_t> absorb(Elem& at, std::uint64_t offset, const Elem& n);
  static Elem delete_only(std::int64_t n) { return Elem{Elem::Replace{{}, {}, n}}; }
  static bool is_default_attr(const ListDeltaMeta& a) { return !a.from_move; }
  static void apply_attr(ListDeltaMeta& item, const ListDeltaMeta& a) { item.from_move = item.from_move || a.from_move; }
};

struct TextDeltaKind : DeltaKindBase<TextDeltaValue> {
  static bool can_merge(const Elem& a, const Elem& b);
  static void merge(Elem& a, const Elem& b);
  static void merge_left(Elem& right, const Elem& left);
  static Elem split(Elem& e, std::uint64_t offset);
  static std::optional<std::uint64_t> absorb(Elem& at, std::uint64_t offset, const Elem& n);
  static Elem delete_only(std::int64_t n) {
    return Elem{Elem::Replace{TextDeltaValue{StringSlice::empty_with_room(), 0}, nullptr, n}};
  }
  static bool is_default_attr(const AttrPtr& a) { return !a || a->empty(); }
  // Every key of the keep's map overrides the item's; a null value is a value.
  static void apply_attr(AttrPtr& item, const AttrPtr& a);
};

using ListDeltaRope = BTree<ListDeltaKind>;
using TextDeltaRope = BTree<TextDeltaKind>;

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
