/*
 * Builds, cuts and joins spans, each a run of elements whose counters and lamports rise by one.
 * Split and merge mirror each other: the right half gets the last element of the left half as its
 * left origin, and can_merge asks for that same chain before joining. CrdtRopeKind hands both
 * operations to the tree, which thereby keeps runs in few leaves. The debug forms at the end also
 * supply the text of the fatal messages.
 */
#include "crdt/diff_calc/tracker/fugue_span.hpp"

#include <limits>
#include <string>

#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

std::string chunk_text(const RichtextChunk& c) { return to_debug(c); }

// counter + k as a counter; beyond i32 is fatal.
Counter add_counter(Counter c, std::uint32_t k) {
  // In 64 bits the sum of an i32 and a u32 cannot overflow, so the check sees the true value.
  std::int64_t r = std::int64_t(c) + k;
  if (r > std::numeric_limits<Counter>::max()) vael::fatal("counter overflow in a tracker span");
  return Counter(r);
}

}  // namespace

CompactId to_compact_id(ID id) { return to_compact_id(id.peer, id.counter); }

CompactId to_compact_id(PeerID peer, std::int64_t counter) {
  // The largest counter value is refused as well; negative counters in range pass.
  if (counter < std::numeric_limits<Counter>::min() || counter >= std::numeric_limits<Counter>::max())
    vael::fatal("an id with counter " + std::to_string(counter) + " cannot be a CompactId");
  return CompactId{peer, Counter(counter)};
}

// Uses `id` and not `real_id`, so origins name elements by the ids the rope orders them by. Offset
// 2 in a span starting at counter 10 gives 12.
CompactId span_elem_id(const FugueSpan& s, std::uint32_t offset) {
  if (offset >= s.content_len())
    vael::fatal("offset " + std::to_string(offset) + " is outside the span " + to_debug(s));
  return to_compact_id(s.id.peer, std::int64_t(s.id.counter) + offset);
}

FugueSpan new_fugue_span(IdFull id, RichtextChunk content) {
  FugueSpan s;
  s.id = id;
  // Content under kPeerIdMax has no op-log id of its own; its real id stays empty until a delete
  // supplies one.
  if (id.peer != kPeerIdMax) s.real_id = to_compact_id(id.id());
  s.content = content;
  return s;
}

// ---- chunks ----------------------------------------------------------------------

RichtextChunk RichtextChunk::slice(std::uint32_t from, std::uint32_t to) const {
  if (from <= to) {
    std::uint32_t n = to - from;
    // Text bounds are relative to the chunk: slicing 2..5 out of text 100..110 gives 102..105.
    if (is_text() && to <= len()) return text(std::uint32_t(start) + from, std::uint32_t(start) + to);
    if (is_unknown() && n <= len()) return unknown(n);
    // An anchor is one element and cannot be cut, so only a slice of length 1 is accepted.
    if (!is_text() && !is_unknown() && n == 1) return *this;
  }
  vael::fatal("cannot slice " + std::to_string(from) + ".." + std::to_string(to) + " of " + chunk_text(*this));
}

bool RichtextChunk::can_merge(const RichtextChunk& next) const {
  // Text joins only if the ranges touch in the text store. Unknown chunks hold just a length and
  // always join; anchors never do.
  if (is_text() && next.is_text()) return end == next.start;
  return is_unknown() && next.is_unknown();
}

// ---- spans -----------------------------------------------------------------------

bool FugueSpan::can_merge(const FugueSpan& r) const {
  // Held in 64 bits so that the sums below cannot wrap near the counter limit.
  std::int64_t n = content_len();
  if (id.peer != r.id.peer || status != r.status || diff_status != r.diff_status) return false;
  if (std::int64_t(id.counter) + n != r.id.counter) return false;
  if (std::int64_t(id.lamport) + n != std::int64_t(r.id.lamport)) return false;
  // The next span must hang from our last element. For counters 10 to 12 it starts at 13 with left
  // origin 12; an equal start with another left origin was a separate insert.
  if (!r.origin_left || r.origin_left->peer != id.peer || std::int64_t(r.origin_left->counter) != id.counter + n - 1)
    return false;
  // A span stores one right origin for all its elements, so both sides must agree on it.
  if (origin_right != r.origin_right || !content.can_merge(r.content)) return false;
  if (real_id.has_value() != r.real_id.has_value()) return false;
  // Real ids must continue too, because split derives those of the right half by adding the
  // offset.
  if (real_id) {
    if (real_id->peer != r.real_id->peer) return false;
    std::int64_t next = std::int64_t(real_id->counter) + n;
    if (next > std::numeric_limits<Counter>::max()) vael::fatal("counter overflow in a tracker span");
    if (next != r.real_id->counter) return false;
  }
  return true;
}

void FugueSpan::merge_right(const FugueSpan& r) {
  if (!can_merge(r)) vael::fatal("MergeFailed");
  // Only the content grows: id, real id and left origin describe the first element, which stays
  // the same. For unknown content `end` is the length.
  if (content.is_text()) content.end = r.content.end;
  else content.end = std::int32_t(content.len() + r.content.len());
}

void FugueSpan::merge_left(const FugueSpan& l) {
  if (!l.can_merge(*this)) vael::fatal("MergeFailed");
  // Here the first element changes, so the fields describing it come from the left span. The
  // statuses and the right origin are already equal by can_merge.
  RichtextChunk c = l.content;
  if (c.is_text()) c.end = content.end;
  else c.end = std::int32_t(c.len() + content.len());
  id = l.id;
  real_id = l.real_id;
  origin_left = l.origin_left;
  content = c;
}

FugueSpan FugueSpan::split(std::uint32_t k) {
  std::uint32_t n = content_len();
  // Either edge would leave an empty half.
  if (k == 0 || k >= n)
    vael::fatal("cannot split a span of length " + std::to_string(n) + " at " + std::to_string(k));
  FugueSpan right = *this;
  // Splitting counter 10, lamport 50 at 4 gives a right half with counter 14, lamport 54 and left
  // origin 13.
  right.id = IdFull{id.peer, id.lamport + k, add_counter(id.counter, k)};
  if (real_id) right.real_id = CompactId{real_id->peer, add_counter(real_id->counter, k)};
  right.origin_left = CompactId{id.peer, Counter(right.id.counter - 1)};
  // The right part must be taken first, since the next line shortens the content it is cut from.
  right.content = content.slice(k, n);
  content = content.slice(0, k);
  return right;
}

FugueSpan CrdtRopeKind::split(Elem& e, std::uint64_t offset) {
  // Checked before narrowing, so a huge offset cannot wrap into a valid one.
  if (offset > std::numeric_limits<std::uint32_t>::max()) vael::fatal("split offset beyond the span");
  return e.split(std::uint32_t(offset));
}

std::optional<std::uint64_t> CrdtRopeKind::absorb(Elem& at, std::uint64_t offset, const Elem& n) {
  // Joins only at the edges of the stored span. The result is the offset where the new elements
  // begin: the old length when appended, 0 when prepended.
  if (offset == at.content_len() && at.can_merge(n)) {
    at.merge_right(n);
    return offset;
  }
  if (offset == 0 && n.can_merge(at)) {
    at.merge_left(n);
    return 0;
  }
  return std::nullopt;
}

// ---- forms -----------------------------------------------------------------------

bool debug_fmt(Formatter& f, const SpanCache& c) {
  return DebugStruct(f, "Cache").field("len", c.len).field("changed_num", c.changed_num).finish();
}

bool debug_fmt(Formatter& f, const RichtextChunk& c) {
  const auto start = std::uint32_t(c.start), end = std::uint32_t(c.end);
  // `start` and `end` are a range only for text. For anchors `start` tells the kind and `end`
  // holds the style id; for unknown content `end` is the length.
  auto value = [&](Formatter& g) -> bool {
    if (c.is_text()) return DebugTuple(g, "Text").field(debug_range(start, end)).finish();
    if (c.is_unknown()) return DebugTuple(g, "Unknown").field(end).finish();
    if (c.start == RichtextChunk::kMoveAnchor) return g.write("MoveAnchor");
    return DebugStruct(g, "StyleAnchor")
        .field("id", end)
        .field("anchor_type", c.start == RichtextChunk::kStyleStart ? AnchorType::Start : AnchorType::End)
        .finish();
  };
  return DebugStruct(f, "RichtextChunk").field("value", value).finish();
}

bool debug_fmt(Formatter& f, const SpanStatus& s) {
  return DebugStruct(f, "Status").field("future", s.future).field("delete_times", s.delete_times).finish();
}

bool debug_fmt(Formatter& f, const FugueSpan& e) {
  return DebugStruct(f, "FugueSpan")
      .field("id", e.id)
      .field("real_id", e.real_id)
      .field("status", e.status)
      .field("diff_status", e.diff_status)
      .field("origin_left", e.origin_left)
      .field("origin_right", e.origin_right)
      .field("content", e.content)
      .finish();
}

}  // namespace vael::crdt
