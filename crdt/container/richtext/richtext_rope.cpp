/*
 * Computes the lengths the rope caches for its items, and cuts or joins items at a cursor. Lengths
 * are added and subtracted with the same wrapping arithmetic, so sub exactly undoes accumulate.
 * Only text chunks are cut or joined; anchors stay whole.
 */
#include "crdt/container/richtext/richtext_rope.hpp"

#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

std::int32_t add32(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) + std::uint32_t(b)); }

}  // namespace

bool debug_fmt(Formatter& f, const PosCache& c) {
  return DebugStruct(f, "PosCache")
      .field("unicode_len", c.unicode_len)
      .field("bytes", c.bytes)
      .field("utf16_len", c.utf16_len)
      .field("entity_len", c.entity_len)
      .finish();
}

PosCache RichtextKind::leaf_cache(const Elem& e) {
  if (auto* t = e.text()) return {t->unicode_len, std::int32_t(t->bytes.len()), t->utf16_len, t->unicode_len};
  // An anchor takes one entity and no text length, whereas a chunk holding just U+00E9 counts 1
  // character, 2 bytes, 1 UTF-16 unit and 1 entity.
  return {0, 0, 0, 1};
}

void RichtextKind::accumulate(Cache& a, const Cache& c) {
  a.unicode_len = add32(a.unicode_len, c.unicode_len);
  a.bytes = add32(a.bytes, c.bytes);
  a.utf16_len = add32(a.utf16_len, c.utf16_len);
  a.entity_len = add32(a.entity_len, c.entity_len);
}

PosCache RichtextKind::sub(const Cache& a, const Cache& b) {
  auto d = [](std::int32_t x, std::int32_t y) { return std::int32_t(std::uint32_t(x) - std::uint32_t(y)); };
  return {d(a.unicode_len, b.unicode_len), d(a.bytes, b.bytes), d(a.utf16_len, b.utf16_len), d(a.entity_len, b.entity_len)};
}

RichtextRopeItem RichtextKind::split(Elem& e, std::uint64_t offset) {
  if (!e.is_text()) vael::fatal("a style anchor cannot be split: " + to_debug(e));
  return RichtextRopeItem{e.text()->split(std::uint32_t(offset))};
}

std::optional<std::uint64_t> RichtextKind::absorb(Elem& at, std::uint64_t offset, const Elem& n) {
  if (!at.is_text() || !n.is_text()) return std::nullopt;
  TextChunk& a = *at.text();
  const TextChunk& b = *n.text();
  // The offset equals a's length before the merge, which is where the new text begins: 3
  // characters taking in 2 at offset 3 become 5, and the result is 3.
  if (offset == std::uint64_t(a.unicode_len) && a.can_merge(b)) {
    a.merge(b);
    return offset;
  }
  if (offset == 0 && b.can_merge(a)) {
    a.merge_left(b);
    return 0;
  }
  return std::nullopt;
}

}  // namespace vael::crdt
