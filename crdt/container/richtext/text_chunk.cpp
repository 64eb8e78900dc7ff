/*
 * Implements text chunks, which keep a byte slice together with its character count, UTF-16 length
 * and id, and the rope item that holds either a chunk or a style anchor. UTF-8 is checked once,
 * when a chunk is made from bytes, and the later walks over the text rely on it. Cutting and
 * joining adjust the stored counts and don't count the text again. Offsets are in characters, and
 * conversions take a shortcut when the text is ASCII or has no surrogate pairs.
 */
#include "crdt/container/richtext/text_chunk.hpp"

#include <string>

#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

TextChunk TextChunk::from_slice(BytesSlice bytes, IdFull id) {
  auto c = try_from_bytes(std::move(bytes), id);
  if (!c) {
    vael::fatal("a text chunk over bytes that are not UTF-8: Utf8Error { valid_up_to: " +
                std::to_string(c.error().valid_up_to) + " }");
  }
  return std::move(*c);
}

// The counts are taken only after the check has passed, and before the slice is moved into the
// chunk.
std::expected<TextChunk, Utf8Error> TextChunk::try_from_bytes(BytesSlice bytes, IdFull id) {
  if (auto e = check_utf8(bytes.as_str())) return std::unexpected(*e);
  TextLens n = count_unicode_and_utf16(bytes.as_str());
  return TextChunk{std::move(bytes), n.unicode, n.utf16, id};
}

TextChunk TextChunk::empty() {
  AppendOnlyBytes fresh;
  return TextChunk{fresh.slice(0, 0), 0, 0, IdFull{kPeerIdMax, 0, 0}};
}

// The bytes must touch and the ids must run on: a chunk of 2 characters at {1, 5, 5} accepts only
// {1, 7, 7}. The sums use 64 bits so that they can't wrap in a narrower type.
bool TextChunk::can_merge(const TextChunk& next) const {
  return bytes.can_merge(next.bytes) && id.peer == next.id.peer &&
         std::int64_t(id.lamport) + unicode_len == std::int64_t(next.id.lamport) &&
         std::int64_t(id.counter) + unicode_len == std::int64_t(next.id.counter);
}

// The ids are not looked at here, so ask can_merge first. The chunk keeps its own id, which is the
// one of the left part.
void TextChunk::merge(const TextChunk& next) {
  bytes.merge(next.bytes);
  unicode_len += next.unicode_len;
  utf16_len += next.utf16_len;
}

void TextChunk::merge_left(const TextChunk& prev) {
  if (!prev.bytes.can_merge(bytes)) vael::fatal("MergeFailed: merge_left of slices that do not touch");
  // A slice grows at its right end, so the join starts from a copy of the left part; `prev` itself
  // is const and stays as it is.
  BytesSlice joined = prev.bytes;
  joined.merge(bytes);
  bytes = std::move(joined);
  unicode_len += prev.unicode_len;
  utf16_len += prev.utf16_len;
  id = prev.id;
}

std::uint32_t TextChunk::unicode_to_utf8(std::uint32_t k) const {
  // k may equal the character count, which gives the end of the chunk. The check also makes the
  // dereference below valid, since such an offset exists.
  if (k > std::uint32_t(unicode_len))
    vael::fatal("offset " + std::to_string(k) + " beyond the chunk's " + std::to_string(unicode_len) + " characters");
  if (is_ascii()) return k;
  return std::uint32_t(*unicode_to_utf8_offset(text(), k));
}

std::uint32_t TextChunk::unicode_to_utf16(std::uint32_t k) const {
  if (k > std::uint32_t(unicode_len))
    vael::fatal("offset " + std::to_string(k) + " beyond the chunk's " + std::to_string(unicode_len) + " characters");
  if (!has_surrogates()) return k;
  return utf16_units_before(text(), k);
}

TextChunk TextChunk::split(std::uint32_t pos) {
  // Both offsets and the right part are worked out from the full chunk, so they must come before
  // the lines that shorten it. For "a", e-acute, "cde" cut at 2, b is 3 and u16 is 2, which leaves
  // the right part 3 characters.
  std::uint32_t b = unicode_to_utf8(pos);
  std::uint32_t u16 = unicode_to_utf16(pos);
  TextChunk right{bytes.slice(b, bytes.len()), unicode_len - std::int32_t(pos), utf16_len - std::int32_t(u16),
                  IdFull{id.peer, id.lamport + pos, id.counter + std::int32_t(pos)}};
  bytes = bytes.slice(0, b);
  unicode_len = std::int32_t(pos);
  utf16_len = std::int32_t(u16);
  return right;
}

TextChunk TextChunk::slice_by_unicode(std::uint32_t start, std::uint32_t end) const {
  if (start >= end || end > std::uint32_t(unicode_len))
    vael::fatal("slice " + std::to_string(start) + ".." + std::to_string(end) + " of a chunk of " +
                std::to_string(unicode_len) + " characters");
  // The whole chunk is copied as it is, which saves four offset conversions.
  if (start == 0 && end == std::uint32_t(unicode_len)) return *this;
  std::uint32_t bs = unicode_to_utf8(start), be = unicode_to_utf8(end);
  std::uint32_t us = unicode_to_utf16(start), ue = unicode_to_utf16(end);
  return TextChunk{bytes.slice(bs, be), std::int32_t(end - start), std::int32_t(ue - us),
                   IdFull{id.peer, id.lamport + start, id.counter + std::int32_t(start)}};
}

// Returns whether b misses a character boundary, and the index of the character there. For ASCII
// the offset comes back unchecked, even past the end.
std::pair<bool, std::uint32_t> TextChunk::utf8_to_unicode_index(std::uint32_t b) const {
  if (is_ascii()) return {false, b};
  if (b == 0) return {false, 0};
  if (unicode_len == 0) return {true, 0};
  std::string_view s = text();
  std::uint32_t sum = 0, i = 0;
  for (std::size_t at = 0; at < s.size(); ++i) {
    // `sum` is the byte where character i starts. For "a", e-acute and b = 2, it goes from 0 to 1
    // and then to 3, and 2 < 3 puts b inside character 1.
    if (b == sum) return {false, i};
    std::uint32_t l = utf8_seq_len(std::uint8_t(s[at]));
    sum += l;
    at += l;
    if (b < sum) return {true, i};
  }
  // Reached when b is at or past the end: at the end it is a boundary, beyond it the flag is true.
  return {b != sum, std::uint32_t(unicode_len)};
}

std::pair<bool, std::uint32_t> TextChunk::utf16_to_unicode_index(std::uint32_t u) const {
  if (!has_surrogates()) return {false, u};
  if (u == 0) return {false, 0};
  if (unicode_len == 0) return {true, 0};
  std::string_view s = text();
  std::uint32_t sum = 0, i = 0;
  for (std::size_t at = 0; at < s.size(); ++i) {
    std::uint32_t l = utf8_seq_len(std::uint8_t(s[at]));
    // A four-byte sequence encodes a character above U+FFFF, which UTF-16 writes as a surrogate
    // pair.
    sum += l == 4 ? 2 : 1;
    at += l;
    // `sum` already includes character i, so a match is the boundary after it, hence i + 1.
    if (sum == u) return {false, i + 1};
    if (u < sum) return {true, i};
  }
  // u lies past the last unit, and i has reached the character count.
  return {true, i};
}

std::uint32_t RichtextRopeItem::len_in(PosType unit) const {
  const TextChunk* t = text();
  if (!t) return unit == PosType::Entity ? 1 : 0;
  switch (unit) {
    case PosType::Bytes: return t->byte_len();
    case PosType::Utf16: return std::uint32_t(t->utf16_len);
    // Covers Unicode, Event and Entity, since a character of text is one entity.
    default: return std::uint32_t(t->unicode_len);
  }
}

RichtextRopeItem RichtextRopeItem::slice(std::uint32_t start, std::uint32_t end) const {
  if (const TextChunk* t = text()) return RichtextRopeItem{t->slice_by_unicode(start, end)};
  if (start != 0 || end != 1)
    vael::fatal("a style anchor sliced as " + std::to_string(start) + ".." + std::to_string(end));
  return *this;
}

// The flag is true for a usable offset, so the chunk's answers are negated. Event must stay below
// the length, Entity may also equal it, and Unicode is passed through without a check, which
// leaves the range to the caller.
std::pair<bool, std::uint32_t> RichtextRopeItem::to_unicode_offset(PosType unit, std::uint32_t o) const {
  const TextChunk* t = text();
  if (!t) {
    if (unit == PosType::Unicode) return {true, o};
    if (unit == PosType::Entity) return {o <= 1, o};
    // An anchor has no length in bytes, UTF-16 units or events, so 0 is the one offset that fits.
    return {o == 0, 0};
  }
  switch (unit) {
    case PosType::Bytes: {
      auto [inside, i] = t->utf8_to_unicode_index(o);
      return {!inside, i};
    }
    case PosType::Utf16: {
      auto [inside, i] = t->utf16_to_unicode_index(o);
      return {!inside, i};
    }
    case PosType::Unicode: return {true, o};
    case PosType::Event: return {o < std::uint32_t(t->unicode_len), o};
    case PosType::Entity: return {o <= std::uint32_t(t->unicode_len), o};
  }
  return {false, 0};
}

bool debug_fmt(Formatter& f, const TextChunk& e) {
  return DebugStruct(f, "TextChunk")
      .field("text", e.text())
      .field("unicode_len", e.unicode_len)
      .field("utf16_len", e.utf16_len)
      .field("id", e.id)
      .finish();
}

bool debug_fmt(Formatter& f, const RichtextRopeItem& e) {
  if (auto* t = e.text()) return DebugTuple(f, "Text").field(*t).finish();
  const auto& s = std::get<StyleAnchor>(e.v);
  // An anchor may hold a null style, which prints as None.
  return DebugStruct(f, "Style")
      .field("style", [&](Formatter& g) { return s.style ? debug_fmt(g, *s.style) : g.write("None"); })
      .field("anchor_type", s.anchor_type)
      .finish();
}

bool debug_fmt(Formatter& f, AnchorType t) { return f.write(t == AnchorType::Start ? "Start" : "End"); }

}  // namespace vael::crdt
