/*
 * Hands out a delta's items front to back, whole or cut to a limit, by keeping them reversed and
 * working on the vector's last element. A cut shortens the stored item in place and returns its
 * front part, so successive takes cover the same units in order.
 */
#include "crdt/delta/delta_item_stack.hpp"

#include <algorithm>
#include <limits>

#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

// An insert of a single value counts as one unit, so a limit of 1 or more takes it whole.
std::uint64_t item_len(const SeqDeltaItem& item) {
  if (const auto* r = std::get_if<SeqDeltaItem::Retain>(&item.v)) return r->retain;
  if (const auto* d = std::get_if<SeqDeltaItem::Delete>(&item.v)) return d->del;
  const auto& values = std::get<SeqDeltaItem::Insert>(item.v).insert.values;
  if (const auto* s = std::get_if<SliceRange>(&values)) return s->atom_len();
  return 1;
}

}  // namespace

DeltaItemStack::DeltaItemStack(std::vector<SeqDeltaItem> items) : items_(std::move(items)) {
  std::reverse(items_.begin(), items_.end());
}

SeqDeltaItem DeltaItemStack::take(std::optional<std::uint64_t> limit) {
  if (items_.empty()) return SeqDeltaItem{SeqDeltaItem::Retain{std::numeric_limits<std::uint64_t>::max()}};
  SeqDeltaItem& last = items_.back();
  const std::uint64_t len = item_len(last);
  // A limit equal to the length also pops the item, so no zero-length rest stays behind.
  if (!limit || *limit >= len) {
    SeqDeltaItem out = std::move(last);
    items_.pop_back();
    return out;
  }
  const std::uint64_t n = *limit;
  if (auto* r = std::get_if<SeqDeltaItem::Retain>(&last.v)) {
    r->retain -= n;
    return SeqDeltaItem{SeqDeltaItem::Retain{n}};
  }
  if (auto* d = std::get_if<SeqDeltaItem::Delete>(&last.v)) {
    d->del -= n;
    return SeqDeltaItem{SeqDeltaItem::Delete{n}};
  }
  SliceWithId& rest = std::get<SeqDeltaItem::Insert>(last.v).insert;
  auto* range = std::get_if<SliceRange>(&rest.values);
  if (!range) vael::fatal("not implemented");
  // The head copies the ids before the rest moves on: cutting 2 from range 5..9 at counter 10
  // gives 5..7 at 10 and leaves 7..9 at 12.
  SliceWithId head = rest;
  const auto k = std::uint32_t(n);
  if (range->is_unknown()) {
    // An unknown range names no arena content: only its length splits.
    head.values = SliceRange::unknown(k);
    *range = SliceRange::unknown(std::uint32_t(len - n));
  } else {
    head.values = SliceRange{range->start, range->start + k};
    range->start += k;
  }
  rest.id.counter += Counter(k);
  rest.id.lamport += k;
  if (rest.elem_id) rest.elem_id->counter += Counter(k);
  return SeqDeltaItem{SeqDeltaItem::Insert{std::move(head)}};
}

}  // namespace vael::crdt
