#pragma once

// The tracker's spans: runs of consecutive inserted elements of one peer,
// with the ids of their neighbours at insertion (the Fugue origins) and
// their visibility, and the span rope that holds them in document order.

#include <cstdint>
#include <optional>

#include "crdt/btree/btree.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/container/richtext/text_chunk.hpp"

namespace vael::crdt {

struct SpanCache {
  std::int32_t len = 0;          // active length below
  std::int32_t changed_num = 0;  // spans below with a recorded diff status
  std::int32_t in_version = 0;   // elements below inside the current version, deleted or not
  friend bool operator==(const SpanCache&, const SpanCache&) = default;
};

bool debug_fmt(Formatter& f, const SpanCache& c);

// What a tracker span holds, in two u32 words. The start word picks the
// kind: below 0xFFFFFFFC a range [start, end) of the inserting op's content;
// 0xFFFFFFFF Unknown(end) elements; 0xFFFFFFFE / 0xFFFFFFFD the start / end
// anchor of style `end`; 0xFFFFFFFC a move anchor. Held as i32 with the
// same bits.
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

bool debug_fmt(Formatter& f, const RichtextChunk& e);
bool debug_fmt(Formatter& f, const SpanStatus& e);
bool debug_fmt(Formatter& f, const FugueSpan& e);

struct CrdtRopeKind {
  using Elem = FugueSpan;
  using Cache = SpanCache;
  static Cache zero() { return {}; }
  static Cache leaf_cache(const Elem& e) {
    return {e.status.is_active() ? std::int32_t(e.content_len()) : 0, e.diff_status ? 1 : 0,
            e.status.future ? 0 : std::int32_t(e.content_len())};
  }
  static void accumulate(Cache& a, const Cache& c) {
    a.len = std::int32_t(std::uint32_t(a.len) + std::uint32_t(c.len));
    a.changed_num = std::int32_t(std::uint32_t(a.changed_num) + std::uint32_t(c.changed_num));
    a.in_version = std::int32_t(std::uint32_t(a.in_version) + std::uint32_t(c.in_version));
  }
  static Cache sub(const Cache& a, const Cache& b) {
    return {std::int32_t(std::uint32_t(a.len) - std::uint32_t(b.len)),
            std::int32_t(std::uint32_t(a.changed_num) - std::uint32_t(b.changed_num)),
            std::int32_t(std::uint32_t(a.in_version) - std::uint32_t(b.in_version))};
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

using CrdtRopeTree = BTree<CrdtRopeKind>;

// Tracker spans by active length; left-biased keeps a boundary position in
// the span that ends there.
inline auto crdt_rope_finder(std::int64_t p, bool left_biased) {
  return make_lane_finder<CrdtRopeTree::Child>(
      p, [](const SpanCache& c) { return std::int64_t(c.len); },
      [left_biased](const FugueSpan& e, std::int64_t p, bool& in) -> std::uint64_t {
        if (!e.status.is_active()) {
          in = p == 0;
          return left_biased ? 0 : std::uint64_t(p);
        }
        in = p < std::int64_t(e.content_len());
        return std::uint64_t(p);
      },
      left_biased);
}

// The id as a CompactId. A counter of i32::MAX cannot be held: fatal.
CompactId to_compact_id(ID id);
CompactId to_compact_id(PeerID peer, std::int64_t counter);

// The element of a span at an offset, as a CompactId (fatal past the span).
CompactId span_elem_id(const FugueSpan& s, std::uint32_t offset);

// A new span for an insertion: real id = its own id (none for the unknown
// root content of peer u64::MAX), active, no origins yet.
FugueSpan new_fugue_span(IdFull id, RichtextChunk content);

}  // namespace vael::crdt
