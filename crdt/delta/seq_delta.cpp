/*
 * Builds a flat delta by appending items and folding each into the tail where possible, then
 * prints it. Because push merges equal kinds and moves inserts ahead of a trailing deletion, a
 * deletion is never followed directly by an insert or another deletion.
 */
#include "crdt/delta/seq_delta.hpp"

#include "crdt/delta/delta_forms.hpp"

namespace vael::crdt {
namespace {

// Whether `right` continues `left`: adjoining ranges of one peer whose ids
// follow on.
bool continues(const SliceWithId& left, const SliceWithId& right) {
  const auto* l = std::get_if<SliceRange>(&left.values);
  const auto* r = std::get_if<SliceRange>(&right.values);
  if (!l || !r || left.id.peer != right.id.peer || l->end != r->start) return false;
  // Both the counter and the lamport must advance by the left length: 5..7 at counter 0 is
  // continued by 7..9 at counter 2.
  auto n = std::int64_t(l->atom_len());
  return std::int64_t(right.id.counter) == std::int64_t(left.id.counter) + n &&
         std::int64_t(right.id.lamport) == std::int64_t(left.id.lamport) + n;
}

}  // namespace

void SeqDelta::push(SeqDeltaItem item) {
  using Item = SeqDeltaItem;
  if (items_.empty()) {
    items_.push_back(std::move(item));
    return;
  }
  Item& last = items_.back();
  if (auto* d = std::get_if<Item::Delete>(&item.v)) {
    if (auto* ld = std::get_if<Item::Delete>(&last.v)) {
      ld->del += d->del;
      return;
    }
  } else if (auto* r = std::get_if<Item::Retain>(&item.v)) {
    if (auto* lr = std::get_if<Item::Retain>(&last.v)) {
      lr->retain += r->retain;
      return;
    }
  } else {
    auto& ins = std::get<Item::Insert>(item.v);
    if (std::holds_alternative<Item::Delete>(last.v)) {
      Item del = std::move(last);
      items_.pop_back();
      // With the deletion set aside, the insert can still join an insert that stood before it.
      // Deletions never stand side by side, so the recursion goes one level deep.
      push(std::move(item));
      items_.push_back(std::move(del));
      return;
    }
    if (auto* li = std::get_if<Item::Insert>(&last.v); li && continues(li->insert, ins.insert)) {
      // Only the end moves, so the joined insert keeps the id of its first unit.
      std::get<SliceRange>(li->insert.values).end = std::get<SliceRange>(ins.insert.values).end;
      return;
    }
  }
  items_.push_back(std::move(item));
}

bool debug_fmt(Formatter& f, const SliceWithId& v) {
  auto values = [&](Formatter& g) {
    if (auto* r = std::get_if<SliceRange>(&v.values)) return DebugTuple(g, "Left").field(*r).finish();
    return DebugTuple(g, "Right").field(std::get<RuvoValue>(v.values)).finish();
  };
  return DebugStruct(f, "SliceWithId").field("values", values).field("elem_id", v.elem_id).field("id", v.id).finish();
}

bool debug_fmt(Formatter& f, const SeqDeltaItem& v) {
  return debug_fmt_seq_item(f, v, [](const SeqDeltaItem::Insert& i) -> const SliceWithId& { return i.insert; });
}

bool debug_fmt(Formatter& f, const SeqDelta& d) { return debug_fmt_delta(f, d.items()); }

}  // namespace vael::crdt
