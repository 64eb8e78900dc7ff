#pragma once

// The items of a rich-text rope: runs of text over the document's shared
// append-only text bytes, and the style anchors that open and close style
// ranges. A run carries the id of its first character; character k of it
// was inserted by {peer, lamport + k, counter + k}. Nothing here copies text:
// splitting, slicing and merging only move bounds over the shared bytes.
//
// Units (PosType) in which callers address text; a text run counts
//   Bytes   its UTF-8 bytes     Unicode, Event  its scalar values
//   Utf16   its UTF-16 units    Entity          its scalar values
// and a style anchor counts 0 in every unit but Entity, where it counts 1.
// Inside an item, offsets are scalar values (0 or 1 for an anchor).

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <variant>

#include "crdt/common/append_only_bytes.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/op/style_op.hpp"
#include "crdt/utils/pos_type.hpp"
#include "crdt/utils/utf16.hpp"
#include "platform/base/utf8.hpp"

namespace vael::crdt {

struct TextChunk {
  BytesSlice bytes;
  std::int32_t unicode_len = 0;
  std::int32_t utf16_len = 0;
  IdFull id;

  // Counts the lengths. Bytes that are not UTF-8 are fatal: callers with
  // outside bytes use try_from_bytes.
  static TextChunk from_slice(BytesSlice bytes, IdFull id);
  [[nodiscard]] static std::expected<TextChunk, Utf8Error> try_from_bytes(BytesSlice bytes, IdFull id);
  // An empty run over a new empty buffer, id {all ones, 0, 0}.
  static TextChunk empty();

  std::string_view text() const { return bytes.as_str(); }
  std::uint32_t byte_len() const { return bytes.len(); }
  bool is_ascii() const { return std::int64_t(bytes.len()) == unicode_len; }
  bool has_surrogates() const { return utf16_len != unicode_len; }

  // Whether `next` continues this run: the same buffer, touching bytes, the
  // same peer, counter and Lamport both continuing.
  bool can_merge(const TextChunk& next) const;
  // Appends next. REQUIRES: can_merge(next).
  void merge(const TextChunk& next);
  // Prepends prev, taking its id. Fatal unless the bytes touch in one buffer.
  void merge_left(const TextChunk& prev);
  // Keeps the first pos characters, returns the rest. pos beyond the run is
  // fatal (0 and the run's length give an empty part).
  TextChunk split(std::uint32_t pos);
  // The characters [start, end). REQUIRES: start < end <= unicode_len (fatal).
  TextChunk slice_by_unicode(std::uint32_t start, std::uint32_t end) const;

  // (inside a character, index in scalar values) of a byte / UTF-16 offset.
  std::pair<bool, std::uint32_t> utf8_to_unicode_index(std::uint32_t byte_offset) const;
  std::pair<bool, std::uint32_t> utf16_to_unicode_index(std::uint32_t utf16_offset) const;
  // Bytes / UTF-16 units of the first k characters. k beyond the run is fatal.
  std::uint32_t unicode_to_utf8(std::uint32_t k) const;
  std::uint32_t unicode_to_utf16(std::uint32_t k) const;
};

enum class AnchorType : std::uint8_t { Start = 0, End = 1 };

// A style mark: one of the two anchors of a style range. It has no text.
struct StyleAnchor {
  StyleOpRef style;
  AnchorType anchor_type = AnchorType::Start;
  bool is_start() const { return anchor_type == AnchorType::Start; }
};

// GCC 12 reads the inactive member of a moved variant or optional as uninitialised (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
struct RichtextRopeItem {
  std::variant<TextChunk, StyleAnchor> v;

  bool is_text() const { return std::holds_alternative<TextChunk>(v); }
  const TextChunk* text() const { return std::get_if<TextChunk>(&v); }
  TextChunk* text() { return std::get_if<TextChunk>(&v); }
  const StyleAnchor* anchor() const { return std::get_if<StyleAnchor>(&v); }
  // The item's length in offsets: scalar values of a run, 1 for an anchor.
  std::uint32_t entity_len() const { return is_text() ? std::uint32_t(text()->unicode_len) : 1; }
  // Its length in a unit.
  std::uint32_t len_in(PosType unit) const;

  // A run by scalar values; an anchor only as the whole 0..1 (else fatal).
  RichtextRopeItem slice(std::uint32_t start, std::uint32_t end) const;
  // (valid, offset in scalar values) of an offset counted in unit.
  std::pair<bool, std::uint32_t> to_unicode_offset(PosType unit, std::uint32_t offset) const;
};
#pragma GCC diagnostic pop

bool debug_fmt(Formatter& f, const TextChunk& e);  // text as the quoted text form
bool debug_fmt(Formatter& f, AnchorType t);
bool debug_fmt(Formatter& f, const RichtextRopeItem& e);

}  // namespace vael::crdt
