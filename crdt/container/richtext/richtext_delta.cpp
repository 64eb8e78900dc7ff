#include "crdt/container/richtext/richtext_delta.hpp"

namespace vael::crdt {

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
  return detail::split_delta(e, offset, [](RichDeltaValue& v, std::int64_t o) -> RichDeltaValue {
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
  if (x_empty && y_empty) {
    x.del += y.del;
    return offset;
  }
  if (!x.value.item.is_text() || !y.value.item.is_text()) return std::nullopt;
  TextChunk& a = *x.value.item.text();
  const TextChunk& b = *y.value.item.text();
  if (offset == 0 && b.can_merge(a)) {
    TextChunk joined = b;
    joined.merge(a);
    a = joined;
    x.del += y.del;
    return 0;
  }
  if (offset == rle_len(at) && x.del == 0 && a.can_merge(b)) {
    a.merge(b);
    x.del += y.del;
    return offset;
  }
  return std::nullopt;
}

bool debug_fmt(Formatter& f, const RichDeltaValue& v) { return debug_fmt(f, v.item); }

}  // namespace vael::crdt
