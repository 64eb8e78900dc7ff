#include "crdt/delta/delta_rope.hpp"

namespace vael::crdt {

bool debug_fmt(Formatter& f, const Len& c) {
  return DebugStruct(f, "Len").field("data_len", c.data_len).field("delta_len", c.delta_len).finish();
}

bool attrs_equal(const std::shared_ptr<const ValueMap>& a, const std::shared_ptr<const ValueMap>& b) {
  if (a == b) return true;
  bool ea = !a || a->empty(), eb = !b || b->empty();
  if (ea || eb) return ea && eb;
  return RuvoValue::from_map(*a) == RuvoValue::from_map(*b);
}

ListDeltaKind::Elem ListDeltaKind::split(Elem& e, std::uint64_t offset) {
  return detail::split_delta(e, offset, [](ListDeltaValue& v, std::int64_t o) {
    ListDeltaValue right{std::vector<RuvoValue>(v.values.begin() + o, v.values.end())};
    v.values.resize(std::size_t(o));
    return right;
  });
}

TextDeltaValue TextDeltaValue::from(std::string text) { return from_slice(StringSlice::owned(std::move(text))); }

TextDeltaValue TextDeltaValue::from_slice(StringSlice text) {
  auto n = std::int64_t(text.unicode_len());
  return TextDeltaValue{std::move(text), n};
}

bool TextDeltaKind::can_merge(const Elem& a, const Elem& b) {
  if (a.is_retain() != b.is_retain()) return false;
  if (a.is_retain()) return attrs_equal(std::get<Elem::Retain>(a.v).attr, std::get<Elem::Retain>(b.v).attr);
  return attrs_equal(std::get<Elem::Replace>(a.v).attr, std::get<Elem::Replace>(b.v).attr) &&
         std::get<Elem::Replace>(a.v).del == 0;
}

void TextDeltaKind::merge(Elem& a, const Elem& b) {
  if (a.is_retain()) {
    std::get<Elem::Retain>(a.v).len += std::get<Elem::Retain>(b.v).len;
    return;
  }
  auto& x = std::get<Elem::Replace>(a.v);
  const auto& y = std::get<Elem::Replace>(b.v);
  x.value.text.append(y.value.text);
  x.value.unicode_len += y.value.unicode_len;
  x.del += y.del;
}

TextDeltaKind::Elem TextDeltaKind::split(Elem& e, std::uint64_t offset) {
  return detail::split_delta(e, offset, [](TextDeltaValue& v, std::int64_t o) {
    // Past the text the right part is an empty string with room for inserts.
    if (o >= v.unicode_len) return TextDeltaValue{StringSlice::empty_with_room(), 0};
    TextDeltaValue right{v.text.split(std::uint64_t(o)), v.unicode_len - o};
    v.unicode_len = o;
    return right;
  });
}

bool debug_fmt(Formatter& f, const ListDeltaValue& v) { return debug_fmt(f, v.values); }
bool debug_fmt(Formatter& f, const TextDeltaValue& v) { return debug_fmt(f, v.text.as_str()); }

}  // namespace vael::crdt
