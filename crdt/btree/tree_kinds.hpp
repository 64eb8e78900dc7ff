#pragma once

// The tree's instances: for each ordered sequence of the engine, its leaf
// element, the cache every child entry keeps, and how elements merge and
// split. The element types here carry what the tree needs of them; their
// owners (list and movable-list state, movable-tree children, rich text, the
// text tracker, deltas) build on them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/btree/btree.hpp"
#include "crdt/common/append_only_bytes.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/common/value.hpp"
#include "crdt/container/richtext/style_op.hpp"
#include "crdt/container/richtext/text_chunk.hpp"
#include "crdt/utils/string_slice.hpp"
#include "crdt/container/richtext/styles.hpp"

namespace vael::crdt {

// ---- shared cache shapes --------------------------------------------------------

struct Len {  // the three delta ropes
  std::int64_t data_len = 0;   // length contributed to the resulting sequence
  std::int64_t delta_len = 0;  // run length, deletions included
  friend bool operator==(const Len&, const Len&) = default;
};
struct DualLenCache {  // movable list
  std::int32_t include_dead_len = 0;
  std::int32_t user_len = 0;
  friend bool operator==(const DualLenCache&, const DualLenCache&) = default;
};
struct PosCache {  // rich text
  std::int32_t unicode_len = 0;
  std::int32_t bytes = 0;
  std::int32_t utf16_len = 0;
  std::int32_t entity_len = 0;
  friend bool operator==(const PosCache&, const PosCache&) = default;
};
struct SpanCache {  // the tracker's span rope
  std::int32_t len = 0;
  std::int32_t changed_num = 0;
  friend bool operator==(const SpanCache&, const SpanCache&) = default;
};
struct ChildrenCache {  // movable-tree children
  std::optional<std::pair<FractionalIndex, FractionalIndex>> range;  // first and last position below
  std::uint64_t len = 0;
  friend bool operator==(const ChildrenCache&, const ChildrenCache&) = default;
};

bool debug_fmt(Formatter& f, const Len& c);
bool debug_fmt(Formatter& f, const DualLenCache& c);
bool debug_fmt(Formatter& f, const PosCache& c);
bool debug_fmt(Formatter& f, const SpanCache& c);
bool debug_fmt(Formatter& f, const ChildrenCache& c);

// ---- elements ---------------------------------------------------------------------

// A list state's value with the id of the operation that inserted it.
struct ListStateElem {
  RuvoValue v;
  IdFull id;
};

// A slot of a movable list; pointed_by names the element placed in it.
struct MovableListItem {
  std::optional<CompactIdLp> pointed_by;
  IdFull id;
};

// One child of a movable-tree node, in position order.
struct NodePosition {
  FractionalIndex position;
  IdLp idlp;
};

// One run of the style ranges: `len` entity positions with equal styles.
struct StyleRangeElem {
  Styles styles;
  std::int64_t len = 0;
};

// What a tracker span holds, in two u32 words. The start word picks the
// kind: below 0xFFFFFFFC a range [start, end) of the inserting op's content;
// 0xFFFFFFFF Unknown(end) elements; 0xFFFFFFFE / 0xFFFFFFFD the start / end
// anchor of style `end`; 0xFFFFFFFC a move anchor. Held as i32 with the
// same bits. Operations are defined in crdt/container/richtext/fugue_span.cpp.
struct RichtextChunk {
  std::int32_t start = 0;
  std::int32_t end = 0;
  static constexpr std::int32_t kUnknown = -1, kStyleStart = -2, kStyleEnd = -3, kMoveAnchor = -4;
  static RichtextChunk text(std::uint32_t from, std::uint32_t to) { return {std::int32_t(from), std::int32_t(to)}; }
  static RichtextChunk unknown(std::uint32_t n) { return {kUnknown, std::int32_t(n)}; }
  static RichtextChunk style_anchor(std::uint32_t id, AnchorType t) {
    return {t == AnchorType::Start ? kStyleStart : kStyleEnd, std::int32_t(id)};
  }
  static RichtextChunk move_anchor() { return {kMoveAnchor, 0}; }
  bool is_text() const { return std::uint32_t(start) < 0xFFFFFFFCu; }
  bool is_unknown() const { return start == kUnknown; }
  std::uint32_t len() const {
    if (is_text()) return std::uint32_t(end) - std::uint32_t(start);
    if (is_unknown()) return std::uint32_t(end);
    return 1;
  }
  // The part [from, to). Text and Unknown slice freely inside their length;
  // an anchor only as a whole. Anything else is fatal.
  RichtextChunk slice(std::uint32_t from, std::uint32_t to) const;
  // Whether `next` (following this chunk) continues it.
  bool can_merge(const RichtextChunk& next) const;
  friend bool operator==(const RichtextChunk&, const RichtextChunk&) = default;
};

// A span's visibility: deletes currently applied, and whether the inserting
// op lies outside the tracker's current version.
struct SpanStatus {
  std::int16_t delete_times = 0;
  bool future = false;
  bool is_active() const { return !future && delete_times == 0; }
  friend bool operator==(const SpanStatus&, const SpanStatus&) = default;
};
using Status = SpanStatus;

// A run of consecutive elements of one peer in the tracker's rope.
struct FugueSpan {
  IdFull id;                            // first element; element k is counter + k, lamport + k
  std::optional<CompactId> real_id;     // the op-log id of the first element, if known
  SpanStatus status;                    // visibility at the tracker's version
  std::optional<SpanStatus> diff_status;  // status at the target of a recording checkout
  std::optional<CompactId> origin_left;   // left neighbour when inserted; none at the start
  std::optional<CompactId> origin_right;  // first element at or after the insertion point; none at the end
  RichtextChunk content;

  std::uint32_t content_len() const { return content.len(); }
  // Whether `right` continues this span (ids, statuses, origins, content).
  bool can_merge(const FugueSpan& right) const;
  // Appends `right`. REQUIRES: can_merge(right).
  void merge_right(const FugueSpan& right);
  // Prepends `left`. REQUIRES: left.can_merge(*this).
  void merge_left(const FugueSpan& left);
  // Keeps [0, k) and returns [k, len). REQUIRES: 0 < k < len (fatal otherwise).
  FugueSpan split(std::uint32_t k);
};

// A run of counters of one peer mapped to where they live in the tracker.
struct IdToCursorFragment {
  struct Insert {
    Index leaf;  // the rope leaf holding these counters
  };
  struct Delete {
    IdSpan target;
  };
  struct Move {
    Index to;  // the rope leaf of the move's anchor
    ID from;   // the element whose old place the move deleted
  };
  struct Other {};
  std::variant<Insert, Delete, Other, Move> payload;
  std::uint32_t len = 0;
};

// An item of a delta: keep `len` units, or put `value` in and delete `delete`.
template <class V>
struct DeltaItem {
  struct Retain {
    std::int64_t len = 0;
    std::shared_ptr<const ValueMap> attr;  // none for no attributes
  };
  struct Replace {
    V value;
    std::shared_ptr<const ValueMap> attr;
    std::int64_t del = 0;
  };
  std::variant<Retain, Replace> v;
  bool is_retain() const { return std::holds_alternative<Retain>(v); }
};

// Delta values: up to 8 list values; a text; a rich-text item.
struct ListDeltaValue {
  std::vector<RuvoValue> values;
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
struct RichDeltaValue {
  RichtextRopeItem item;
  std::int64_t len() const { return item.entity_len(); }
};

bool attrs_equal(const std::shared_ptr<const ValueMap>& a, const std::shared_ptr<const ValueMap>& b);

bool debug_fmt(Formatter& f, const ListStateElem& e);
bool debug_fmt(Formatter& f, const MovableListItem& e);
bool debug_fmt(Formatter& f, const NodePosition& e);
bool debug_fmt(Formatter& f, const StyleRangeElem& e);
bool debug_fmt(Formatter& f, const RichtextChunk& e);
bool debug_fmt(Formatter& f, const SpanStatus& e);
bool debug_fmt(Formatter& f, const FugueSpan& e);
bool debug_fmt(Formatter& f, const IdToCursorFragment& e);
bool debug_fmt(Formatter& f, const ListDeltaValue& v);
bool debug_fmt(Formatter& f, const TextDeltaValue& v);
bool debug_fmt(Formatter& f, const RichDeltaValue& v);
template <class V>
bool debug_fmt(Formatter& f, const DeltaItem<V>& e) {
  if (auto* r = std::get_if<typename DeltaItem<V>::Retain>(&e.v))
    return DebugStruct(f, "Retain").field("len", r->len).finish();
  auto& r = std::get<typename DeltaItem<V>::Replace>(e.v);
  return DebugStruct(f, "Replace").field("value", r.value).field("delete", r.del).finish();
}

// ---- kinds ------------------------------------------------------------------------

namespace detail {
template <class E>
struct NoMergeNoSplit {
  static bool can_merge(const E&, const E&) { return false; }
  static void merge(E&, const E&) { vael::fatal("MergeFailed"); }
  static E split(E&, std::uint64_t) { vael::fatal("this element kind never splits"); }
  static std::uint64_t rle_len(const E&) { return 1; }
};
}  // namespace detail

struct ListStateKind : detail::NoMergeNoSplit<ListStateElem> {
  using Elem = ListStateElem;
  using Cache = std::int64_t;
  static Cache zero() { return 0; }
  static Cache leaf_cache(const Elem&) { return 1; }
  static void accumulate(Cache& a, const Cache& c) { a = std::int64_t(std::uint64_t(a) + std::uint64_t(c)); }
  static Cache sub(const Cache& a, const Cache& b) { return std::int64_t(std::uint64_t(a) - std::uint64_t(b)); }
  static bool equal(const Cache& a, const Cache& b) { return a == b; }
};

struct MovableListKind : detail::NoMergeNoSplit<MovableListItem> {
  using Elem = MovableListItem;
  using Cache = DualLenCache;
  static Cache zero() { return {}; }
  static Cache leaf_cache(const Elem& e) { return {1, e.pointed_by ? 1 : 0}; }
  static void accumulate(Cache& a, const Cache& c) {
    a.include_dead_len = std::int32_t(std::uint32_t(a.include_dead_len) + std::uint32_t(c.include_dead_len));
    a.user_len = std::int32_t(std::uint32_t(a.user_len) + std::uint32_t(c.user_len));
  }
  static Cache sub(const Cache& a, const Cache& b) {
    return {std::int32_t(std::uint32_t(a.include_dead_len) - std::uint32_t(b.include_dead_len)),
            std::int32_t(std::uint32_t(a.user_len) - std::uint32_t(b.user_len))};
  }
  static bool equal(const Cache& a, const Cache& b) { return a == b; }
};

struct TreeChildrenKind : detail::NoMergeNoSplit<NodePosition> {
  using Elem = NodePosition;
  using Cache = ChildrenCache;
  static Cache zero() { return {}; }
  static Cache leaf_cache(const Elem& e) { return {std::pair(e.position, e.position), 1}; }
  static void accumulate(Cache& a, const Cache& c) {
    if (!c.range) vael::fatal("internal error: entered unreachable code: child cache without a position range");
    a.range = a.range ? std::pair(a.range->first, c.range->second) : c.range;
    a.len += c.len;
  }
  static bool equal(const Cache& a, const Cache& b) { return a == b; }
};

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

struct CrdtRopeKind {
  using Elem = FugueSpan;
  using Cache = SpanCache;
  static Cache zero() { return {}; }
  static Cache leaf_cache(const Elem& e) {
    return {e.status.is_active() ? std::int32_t(e.content_len()) : 0, e.diff_status ? 1 : 0};
  }
  static void accumulate(Cache& a, const Cache& c) {
    a.len = std::int32_t(std::uint32_t(a.len) + std::uint32_t(c.len));
    a.changed_num = std::int32_t(std::uint32_t(a.changed_num) + std::uint32_t(c.changed_num));
  }
  static Cache sub(const Cache& a, const Cache& b) {
    return {std::int32_t(std::uint32_t(a.len) - std::uint32_t(b.len)),
            std::int32_t(std::uint32_t(a.changed_num) - std::uint32_t(b.changed_num))};
  }
  static bool equal(const Cache& a, const Cache& b) { return a == b; }
  static std::uint64_t rle_len(const Elem& e) { return e.content_len(); }
  static bool can_merge(const Elem& a, const Elem& b) { return a.can_merge(b); }
  static void merge(Elem& a, const Elem& b) { a.merge_right(b); }
  static Elem split(Elem& e, std::uint64_t offset);
  // Joins a new span onto the span at the cursor: appended at its end,
  // prepended at its start, when the ids and origins continue.
  static std::optional<std::uint64_t> absorb(Elem& at, std::uint64_t offset, const Elem& n);
};

struct IdToCursorKind {
  using Elem = IdToCursorFragment;
  using Cache = std::int32_t;
  static Cache zero() { return 0; }
  static Cache leaf_cache(const Elem& e) { return std::int32_t(e.len); }
  static void accumulate(Cache& a, const Cache& c) { a = std::int32_t(std::uint32_t(a) + std::uint32_t(c)); }
  static Cache sub(const Cache& a, const Cache& b) { return std::int32_t(std::uint32_t(a) - std::uint32_t(b)); }
  static bool equal(const Cache& a, const Cache& b) { return a == b; }
  static std::uint64_t rle_len(const Elem& e) { return e.len; }
  static bool can_merge(const Elem&, const Elem&) { return false; }
  static void merge(Elem&, const Elem&) { vael::fatal("MergeFailed"); }
  static Elem split(Elem& e, std::uint64_t offset);
};

template <class V>
struct DeltaKindBase {
  using Elem = DeltaItem<V>;
  using Cache = Len;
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

struct ListDeltaKind : DeltaKindBase<ListDeltaValue> {
  // The list delta appends and inserts through its own operations.
  static bool can_merge(const Elem&, const Elem&) { return false; }
  static void merge(Elem&, const Elem&) { vael::fatal("MergeFailed"); }
  static Elem split(Elem& e, std::uint64_t offset);
};

struct TextDeltaKind : DeltaKindBase<TextDeltaValue> {
  static bool can_merge(const Elem& a, const Elem& b);
  static void merge(Elem& a, const Elem& b);
  static Elem split(Elem& e, std::uint64_t offset);
};

struct RichtextDeltaKind : DeltaKindBase<RichDeltaValue> {
  static bool can_merge(const Elem& a, const Elem& b);
  static void merge(Elem& a, const Elem& b);
  static Elem split(Elem& e, std::uint64_t offset);
  static std::optional<std::uint64_t> absorb(Elem& at, std::uint64_t offset, const Elem& n);
};

using ListStateTree = BTree<ListStateKind>;
using MovableListTree = BTree<MovableListKind>;
using NodeChildrenTree = BTree<TreeChildrenKind>;
using RichtextRope = BTree<RichtextKind>;
using StyleRangeTree = BTree<StyleRangesKind>;
using CrdtRopeTree = BTree<CrdtRopeKind>;
using IdToCursorTree = BTree<IdToCursorKind>;
using ListDeltaRope = BTree<ListDeltaKind>;
using TextDeltaRope = BTree<TextDeltaKind>;
using RichtextDeltaRope = BTree<RichtextDeltaKind>;

}  // namespace vael::crdt
