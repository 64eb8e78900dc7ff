/*
 * Joins, cuts and folds the elements of the rich-text delta rope. Merging from either side goes
 * through one helper that extends the left text chunk and adds the deletion counts, after a check
 * that both elements are of one kind. A mismatch is fatal there, so can_merge has to be asked
 * first. Splitting goes through the generic split_delta and supplies only the way to cut a value.
 */
#include "crdt/container/richtext/richtext_delta.hpp"

namespace vael::crdt {

namespace {
using Elem = RichtextDeltaKind::Elem;

bool chunks_continue(const RichDeltaValue& left, const RichDeltaValue& right) {
  return left.item.is_text() && right.item.is_text() && left.item.text()->can_merge(*right.item.text());
}

// Joins right's value and deletion onto left (both replaces).
void join(Elem::Replace& left, const Elem::Replace& right) {
  if (!chunks_continue(left.value, right.value)) vael::fatal("called `Result::unwrap()` on an `Err` value: MergeFailed");
  left.value.item.text()->merge(*right.value.item.text());
  left.del += right.del;
}

bool both_retains(const Elem& a, const Elem& b) {
  if (a.is_retain() != b.is_retain()) vael::fatal("internal error: entered unreachable code");
  return a.is_retain();
}
}  // namespace

bool RichtextDeltaKind::can_merge(const Elem& a, const Elem& b) {
  if (a.is_retain() != b.is_retain()) return false;
  if (a.is_retain()) return true;
  return chunks_continue(std::get<Elem::Replace>(a.v).value, std::get<Elem::Replace>(b.v).value);
}

void RichtextDeltaKind::merge(Elem& a, const Elem& b) {
  if (both_retains(a, b)) {
    std::get<Elem::Retain>(a.v).len += std::get<Elem::Retain>(b.v).len;
    return;
  }
  join(std::get<Elem::Replace>(a.v), std::get<Elem::Replace>(b.v));
}

void RichtextDeltaKind::merge_left(Elem& right, const Elem& left) {
  if (both_retains(right, left)) {
    std::get<Elem::Retain>(right.v).len += std::get<Elem::Retain>(left.v).len;
    return;
  }
  // join grows its left argument, so a copy of the left element is extended and then takes right's
  // place; the const left stays as it was.
  Elem::Replace joined = std::get<Elem::Replace>(left.v);
  join(joined, std::get<Elem::Replace>(right.v));
  std::get<Elem::Replace>(right.v) = std::move(joined);
}

// GCC 12 reads the inactive member of a moved variant or optional as uninitialised (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
RichtextDeltaKind::Elem RichtextDeltaKind::split(Elem& e, std::uint64_t offset) {
  return detail::split_delta(e, offset, [](RichDeltaValue& v, std::int64_t o) -> RichDeltaValue {
    if (o == 0) {
      RichDeltaValue right = v;
      v.item = RichtextRopeItem{TextChunk::empty()};
      return right;
    }
    // An anchor has length 1, so offset 0 and offsets from 1 up are both settled before
    // RichtextKind::split, which is fatal on anchors.
    if (o >= v.len()) return RichDeltaValue{RichtextRopeItem{TextChunk::empty()}};
    return RichDeltaValue{RichtextKind::split(v.item, std::uint64_t(o))};
  });
}
#pragma GCC diagnostic pop

std::optional<std::uint64_t> RichtextDeltaKind::absorb(Elem& at, std::uint64_t offset, const Elem& n) {
  if (at.is_retain() != n.is_retain()) return std::nullopt;
  if (at.is_retain()) {
    // Where inside the keep the new one lands makes no difference: 5 taking in 3 at offset 2
    // becomes 8, and the offset stays 2.
    std::get<Elem::Retain>(at.v).len += std::get<Elem::Retain>(n.v).len;
    return offset;
  }
  auto& x = std::get<Elem::Replace>(at.v);
  const auto& y = std::get<Elem::Replace>(n.v);
  if (!x.value.is_empty_text() || !y.value.is_empty_text()) return std::nullopt;
  x.del += y.del;
  return offset;
}

bool debug_fmt(Formatter& f, const RichDeltaValue& v) { return debug_fmt(f, v.item); }
bool debug_fmt_delta_attr(Formatter& f, const RichDeltaValue*, const AttrPtr&) { return debug_fmt_unit(f); }

}  // namespace vael::crdt
