#pragma once

// The current value of one text container: its characters and style anchors
// in document order, one rope item per leaf of the counted tree, beside the
// style ranges (from the first style on) and a one-leaf cursor cache.
//
// Every edit addresses entity positions (each character and each anchor is
// one); lookups take any unit. Positions are trusted: the text handlers check
// them against the lengths first, and a position past the end is fatal.
// Not thread-safe: the document state's lock covers every call.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "crdt/container/richtext/richtext_rope.hpp"
#include "crdt/container/richtext/style_range_map.hpp"
#include "crdt/container/richtext/text_chunk.hpp"
#include "crdt/delta/delta_rope.hpp"

namespace vael::crdt {

// One leaf and where it starts in each unit, filled in on demand. Valid while
// nothing before or inside the leaf changed other than through
// insert_at_entity_index, which keeps it; every other edit clears it.
struct CursorCache {
  std::optional<LeafIndex> leaf;
  std::array<std::optional<std::uint64_t>, kPosTypeCount> starts{};
  void clear() {
    leaf.reset();
    starts.fill(std::nullopt);
  }
};

// A piece of operation ids over an entity range: the first character's id,
// entity range [start, end), and its length in characters.
struct IdRangePiece {
  ID id;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t len = 0;
  friend bool operator==(const IdRangePiece&, const IdRangePiece&) = default;
};

// The pieces of one range conversion: two fit without allocating, which
// covers a range inside one run and one crossing a single boundary.
class IdRangePieces {
 public:
  void push_back(const IdRangePiece& p) {
    if (n_ < inline_.size()) {
      inline_[n_++] = p;
      return;
    }
    if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
    spill_.push_back(p);
    ++n_;
  }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const IdRangePiece* begin() const { return spill_.empty() ? inline_.data() : spill_.data(); }
  const IdRangePiece* end() const { return begin() + n_; }
  IdRangePiece& back() { return (spill_.empty() ? inline_.data() : spill_.data())[n_ - 1]; }
  const IdRangePiece& front() const { return *begin(); }
  std::vector<IdRangePiece> to_vec() const { return {begin(), end()}; }

 private:
  std::array<IdRangePiece, 2> inline_{};
  std::vector<IdRangePiece> spill_;  // all pieces once there are more than two
  std::size_t n_ = 0;
};

// Where text typed at a position goes.
struct EntityIndexForInsert {
  std::optional<Cursor> cursor;  // none for an empty text
  std::uint64_t entity_index = 0;
};

struct DrainResult {
  bool styles_changed = false;  // removed anchors changed the styles of remaining text
  std::uint64_t style_entity_start = 0, style_entity_end = 0;
  std::uint64_t style_event_start = 0, style_event_end = 0;
  std::uint64_t event_start = 0, event_end = 0;  // the removed range in Event units
};

// A stored style range: the entity positions [start, end) run from the
// style's Start anchor to just after its End anchor.
struct StoredStyleRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  StyleOpRef style;
};

// Items in document order from which a state is built in one pass, with
// their anchors paired into style ranges as they are pushed.
struct RichtextStateLoader {
  std::vector<RichtextRopeItem> items;
  std::vector<StoredStyleRange> style_ranges;
  std::map<ID, std::uint64_t> open_starts;  // style id -> its Start's position
  std::uint64_t pos = 0;                                     // entity length of items
};

class RichtextState {
 public:
  RichtextState() = default;
  RichtextState(RichtextState&&) noexcept = default;
  RichtextState& operator=(RichtextState&&) noexcept = default;
  // Built bottom-up in one pass, without styles (see insert_style_range).
  static RichtextState from_items(std::vector<RichtextRopeItem> items);
  // Built from a loader: its items, then its style ranges in list order.
  static RichtextState from_loader(RichtextStateLoader loader);
  // Appends item to the loader. An End anchor whose Start was not pushed
  // before is fatal ("Style start not found").
  static void push_item_pairing_styles(RichtextStateLoader& loader, RichtextRopeItem item);

  const RichtextRope& tree() const { return tree_; }
  const std::optional<StyleRangeMap>& style_ranges() const { return style_ranges_; }
  const CursorCache& cursor_cache() const { return cursor_cache_; }
  bool is_empty() const { return tree_.is_empty(); }
  // Total length in a unit (Event counts as Unicode).
  std::uint64_t len(PosType unit) const;

  // ---- positions ----
  // (index of the cursor in unit, the cursor's in-leaf offset in unit).
  std::pair<std::uint64_t, std::uint64_t> cursor_to_index(Cursor c, PosType unit) const;
  // pos in unit `from` -> Event units.
  std::uint64_t convert_pos(std::uint64_t pos, PosType from) const;
  // pos in Unicode -> unit `to`.
  std::uint64_t convert_pos_fixed(std::uint64_t unicode_pos, PosType to) const;
  // The id pieces covering [start, start + len) in unit; empty when out of range.
  IdRangePieces convert_range(std::uint64_t start, std::uint64_t len, PosType unit) const;
  std::optional<ID> id_at_pos(std::uint64_t pos, PosType unit) const;
  // The op id of the character at pos, counted in Unicode or Event (the
  // unit of a cursor); none past the end. Another unit is fatal.
  std::optional<ID> range_at(std::uint64_t pos, PosType unit) const;
  // The styles of the style-range run holding entity position pos (a
  // boundary belongs to the run that starts there); empty before the first
  // style. Valid until the next edit.
  const Styles& style_at(std::uint64_t pos) const;
  // The insertion point of text typed at pos (unit): inside a style exactly
  // when the style expands toward it.
  EntityIndexForInsert get_entity_index_for_text_insert(std::uint64_t pos, PosType unit);
  // The cursor at pos (unit) inside the cached leaf, or none.
  std::optional<Cursor> cursor_cache_lookup(std::uint64_t pos, PosType unit);
  // The cached leaf's start in unit, computed and kept when missing; none
  // without a cached leaf.
  std::optional<std::uint64_t> cursor_cache_start(PosType unit);

  // ---- edits, in entity positions ----
  // Inserts text (invalid UTF-8 is fatal); returns where the new text begins.
  Cursor insert_at_entity_index(std::uint64_t pos, BytesSlice bytes, IdFull id);
  // Inserts an item; returns the Event index of pos before the insert and
  // the styles in force over the new item.
  std::pair<std::uint64_t, Styles> insert_elem_at_entity_index(std::uint64_t pos, RichtextRopeItem item);
  // Brackets [start, end) with style: an End anchor at end, a Start anchor
  // at start, and the style over both in the style ranges.
  void mark(std::uint64_t start, std::uint64_t end, const StyleOpRef& style);
  StyleRangeMap& ensure_style_ranges();
  // Registers an already anchored style over [start, end); the sink, when
  // given, receives the visited runs (see StyleRangeMap::annotate).
  void insert_style_range(std::uint64_t start, std::uint64_t end, const StyleOpRef& style,
                          AnnotateSink* sink = nullptr);
  // Removes [pos, pos + len); each removed item goes to sink in order.
  DrainResult drain_by_entity_index(std::uint64_t pos, std::uint64_t len,
                                    const std::function<void(RichtextRopeItem)>& sink = nullptr);

  std::string to_string() const;
  // The text as runs with their style attributes (key -> winning value):
  // each text item takes the attributes of the style run holding its first
  // entity; neighbours with equal attributes are joined.
  TextDeltaRope collect_value_with_styles() const;

 private:
  // The cursor at an entity position and its Event index.
  std::pair<Cursor, std::uint64_t> entity_cursor(std::uint64_t pos) const;
  std::optional<Cursor> query(std::uint64_t pos, PosType unit) const;

  RichtextRope tree_;
  std::optional<StyleRangeMap> style_ranges_;
  CursorCache cursor_cache_;
};

}  // namespace vael::crdt
