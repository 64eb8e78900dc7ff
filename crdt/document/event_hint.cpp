/*
 * Measures, compares and joins event hints according to the kind each one holds. can_merge tests
 * adjacency and styles, whereas merge checks only the kinds, so merge relies on a true can_merge
 * for the same pair. Joining extends the earlier hint in place and leaves the later one unchanged.
 */
#include "crdt/document/event_hint.hpp"

#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

// With equal sizes, finding every key of a in b is enough; no second pass from b is needed.
bool same_styles(const StyleAttrMap& a, const StyleAttrMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, attr] : a) {
    auto it = b.find(key);
    if (it == b.end() || !(it->second.value == attr.value) || it->second.peer != attr.peer ||
        it->second.lamport != attr.lamport)
      return false;
  }
  return true;
}

}  // namespace

std::uint64_t EventHint::atom_len() const {
  if (const auto* t = std::get_if<InsertText>(&v_)) return t->unicode_len;
  if (const auto* t = std::get_if<DeleteText>(&v_)) return t->unicode_len;
  if (const auto* l = std::get_if<InsertList>(&v_)) return l->len;
  if (const auto* l = std::get_if<DeleteList>(&v_)) return l->span.atom_len();
  return 1;
}

bool EventHint::can_merge(const EventHint& next) const {
  if (v_.index() != next.v_.index()) return false;
  if (const auto* a = std::get_if<InsertText>(&v_)) {
    const auto& b = std::get<InsertText>(next.v_);
    // Positions advance by event_len, not unicode_len: a hint at 3 with event_len 2 continues at
    // 5. The sum is widened to 64 bits so that it cannot wrap.
    return std::uint64_t(a->pos) + a->event_len == b.pos && same_styles(a->styles, b.styles);
  }
  if (const auto* a = std::get_if<DeleteText>(&v_)) return a->span.can_merge(std::get<DeleteText>(next.v_).span);
  if (const auto* a = std::get_if<InsertList>(&v_)) return a->pos + a->len == std::get<InsertList>(next.v_).pos;
  if (const auto* a = std::get_if<DeleteList>(&v_)) return a->span.can_merge(std::get<DeleteList>(next.v_).span);
  // The remaining kinds never join, even when equal, which keeps merge away from its last fatal
  // branch.
  return false;
}

void EventHint::merge(const EventHint& next) {
  if (v_.index() != next.v_.index()) vael::fatal("EventHint::merge: hints of different kinds");
  if (auto* a = std::get_if<InsertText>(&v_)) {
    const auto& b = std::get<InsertText>(next.v_);
    // Both lengths grow, since can_merge reads one and atom_len the other; pos and styles stay
    // those of the first hint.
    a->event_len += b.event_len;
    a->unicode_len += b.unicode_len;
  } else if (auto* a = std::get_if<DeleteText>(&v_)) {
    const auto& b = std::get<DeleteText>(next.v_);
    a->unicode_len += b.unicode_len;
    a->span.merge(b.span);
  } else if (auto* a = std::get_if<InsertList>(&v_)) {
    a->len += std::get<InsertList>(next.v_).len;
  } else if (auto* a = std::get_if<DeleteList>(&v_)) {
    a->span.merge(std::get<DeleteList>(next.v_).span);
  } else {
    vael::fatal("EventHint::merge: this hint does not merge");
  }
}

}  // namespace vael::crdt
