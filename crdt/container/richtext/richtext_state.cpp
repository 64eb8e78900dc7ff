/*
 * Keeps a text's rope of chunks and anchors in step with its style ranges while it is edited, and
 * translates positions between units. Lookups descend the rope to a cursor, then cursor_to_index
 * turns the cursor into an index in the wanted unit. Typing first asks
 * get_entity_index_for_text_insert for an entity position, which insert_at_entity_index then
 * takes. Edits have to change the rope and the style ranges by the same entity length, or the
 * ranges would drift off their anchors. The one-leaf cursor cache survives only text insertion;
 * the other edits clear it.
 */
#include "crdt/container/richtext/richtext_state.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "crdt/container/richtext/richtext_delta.hpp"
#include "crdt/container/richtext/richtext_trees.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {
namespace {

constexpr const char* kTarget = "ruvo_internal::container::richtext::richtext_state";

// Descends by one unit to the unit at position p (a character, or for
// Entity possibly an anchor) and gives the point right after it, counting
// the entities of everything skipped.
struct PointAfterFinder {
  // What remains of the position as the descent skips children: with children of 3 and 4
  // characters, p = 4 skips the first, becomes 1 and goes on in the second.
  std::int64_t p;
  PosType unit;
  std::uint64_t entity_before = 0;

  std::size_t find_child(std::span<const RichtextRope::Child> children, bool& inside) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      std::int64_t v = pos_cache_lane(children[i].cache, unit);
      if (p < v) {
        inside = true;
        return i;
      }
      // The last child is not subtracted, so a position past the end still descends into it, and
      // confirm_leaf clamps the result to that leaf's end.
      if (i + 1 == children.size()) break;
      p -= v;
      entity_before += std::uint64_t(children[i].cache.entity_len);
    }
    inside = false;
    return children.size() - 1;
  }
  std::uint64_t confirm_leaf(const RichtextRopeItem& e, bool& inside) {
    std::uint64_t n = e.entity_len();
    const TextChunk* t = e.text();
    std::uint64_t holder;  // index of the character (or anchor) holding p
    if (unit == PosType::Entity || !t) {
      holder = std::uint64_t(p);
    } else if (unit == PosType::Bytes) {
      holder = t->utf8_to_unicode_index(std::uint32_t(p)).second;
    } else if (unit == PosType::Utf16) {
      holder = t->utf16_to_unicode_index(std::uint32_t(p)).second;
    } else {
      holder = std::uint64_t(p);
    }
    // The point lies after the holder: in a chunk of 5 characters, p = 1 gives offset 2, and p = 4
    // gives 5, the chunk's end.
    inside = holder < n;
    return std::min(holder + 1, n);
  }
};

// An anchor that text typed in front of it must not pass.
bool stops_typing(const StyleAnchor& a) {
  const StyleOp& s = *a.style;
  // Text in front of an End anchor is inside the style, so a style that expands after itself must
  // keep the typed text there.
  if (!a.is_start()) return s.info.expand_after();
  // Passing a Start anchor puts the text inside the style, which is wanted only if the style
  // expands backwards and does not clear its key.
  return !s.info.expand_before() || s.clears_key();
}

}  // namespace

RichtextState RichtextState::from_items(std::vector<RichtextRopeItem> items) {
  RichtextState s;
  s.tree_ = RichtextRope::from_elems(std::move(items));
  return s;
}

RichtextState RichtextState::from_loader(RichtextStateLoader loader) {
  // Only the items are moved out here; the loader's style ranges are still needed by the loop
  // below.
  RichtextState s = from_items(std::move(loader.items));
  for (const auto& r : loader.style_ranges) s.insert_style_range(r.start, r.end, r.style);
  return s;
}

void RichtextState::push_item_pairing_styles(RichtextStateLoader& loader, RichtextRopeItem item) {
  if (const StyleAnchor* a = item.anchor()) {
    ID id = a->style->id();
    if (a->is_start()) {
      loader.open_starts[id] = loader.pos;
    } else {
      auto it = loader.open_starts.find(id);
      if (it == loader.open_starts.end()) vael::fatal("Style start not found");
      // The end is exclusive and takes in the End anchor itself: a Start at 2, three characters
      // and an End at 6 give the range [2, 7).
      loader.style_ranges.push_back({it->second, loader.pos + 1, a->style});
      loader.open_starts.erase(it);
    }
  }
  // Advanced only after the pairing above, which needs the position of the item itself.
  loader.pos += item.entity_len();
  loader.items.push_back(std::move(item));
}

// The cached lengths are signed 32-bit and wrap; going through uint32 reads a total that wrapped
// below zero as its unsigned value.
std::uint64_t RichtextState::len(PosType unit) const { return std::uint64_t(std::uint32_t(pos_cache_lane(tree_.root_cache(), unit))); }

// Adds the lengths of all leaves before the cursor's leaf to the offset inside it. The cursor must
// name a live leaf. An offset within an anchor counts in Entity only, because anchors have no
// length in the text units.
std::pair<std::uint64_t, std::uint64_t> RichtextState::cursor_to_index(Cursor c, PosType unit) const {
  auto before = std::uint64_t(tree_.leaf_position(c.leaf, [unit](const PosCache& pc) { return pos_cache_lane(pc, unit); }));
  const RichtextRopeItem* e = tree_.get_elem(c.leaf);
  if (c.offset > e->entity_len())
    vael::fatal("cursor offset " + std::to_string(c.offset) + " beyond its item " + to_debug(*e));
  std::uint64_t in = 0;
  if (const TextChunk* t = e->text()) {
    auto k = std::uint32_t(c.offset);
    switch (unit) {
      case PosType::Bytes: in = t->unicode_to_utf8(k); break;
      case PosType::Utf16: in = t->unicode_to_utf16(k); break;
      default: in = k;
    }
  } else if (unit == PosType::Entity) {
    in = c.offset;
  }
  return {before + in, in};
}

// None only when the tree gives no result, as for an empty text; callers that dereference the
// result check for emptiness first. The offset returned is in characters, whatever the unit asked
// for.
std::optional<Cursor> RichtextState::query(std::uint64_t pos, PosType unit) const {
  auto f = richtext_finder(std::int64_t(pos), unit);
  auto r = tree_.query(f);
  if (!r) return std::nullopt;
  return Cursor{r->leaf, r->offset};
}

std::pair<Cursor, std::uint64_t> RichtextState::entity_cursor(std::uint64_t pos) const {
  EntityToUnicodeFinder f{std::int64_t(pos)};
  auto r = tree_.query(f);
  if (!r) vael::fatal("entity position " + std::to_string(pos) + " in an empty text");
  // The finder adds up unicode_pos during the descent, so it can be read only after the query has
  // run.
  return {Cursor{r->leaf, r->offset}, std::uint64_t(f.unicode_pos)};
}

std::uint64_t RichtextState::convert_pos(std::uint64_t pos, PosType from) const {
  if (tree_.is_empty()) return 0;
  switch (from) {
    case PosType::Event:
    case PosType::Unicode: return pos;
    // The entity descent already counts the characters passed, so no second walk from the cursor
    // is needed.
    case PosType::Entity: return entity_cursor(pos).second;
    default: return cursor_to_index(*query(pos, from), PosType::Event).first;
  }
}

std::uint64_t RichtextState::convert_pos_fixed(std::uint64_t unicode_pos, PosType to) const {
  if (tree_.is_empty()) return 0;
  return cursor_to_index(*query(unicode_pos, PosType::Unicode), to).first;
}

IdRangePieces RichtextState::convert_range(std::uint64_t start, std::uint64_t len, PosType unit) const {
  IdRangePieces out;
  if (tree_.is_empty() || len == 0 || start + len > this->len(unit)) return out;
  Cursor s = *query(start, unit), e = *query(start + len, unit);
  // The query rounds a position inside a code point down to its character;
  // an end there still covers that character, or the character at the first
  // half of a surrogate pair (or the lead byte of a sequence) would have no id.
  if (unit == PosType::Bytes || unit == PosType::Utf16) {
    const TextChunk* t = tree_.get_elem(e.leaf)->text();
    bool multi_unit = t && (unit == PosType::Bytes ? !t->is_ascii() : t->has_surrogates());
    // For U+1F600 between two ASCII letters, UTF-16 start 1 and length 1 end at 2, inside the
    // pair. The query rounds that down to character 1, whose index 1 is below 2, so the end moves
    // to character 2 and the pair is covered.
    if (multi_unit && e.offset < std::uint64_t(t->unicode_len) && cursor_to_index(e, unit).first < start + len)
      e.offset += 1;
  }
  // i follows the entity position of the walk. Anchors advance it without yielding a piece, so
  // text on the two sides of an anchor stays in separate pieces even when its ids continue.
  std::uint64_t i = cursor_to_index(s, PosType::Entity).first;
  auto it = tree_.range_slices(s, e, true);
  while (auto sl = it.next()) {
    const RichtextRopeItem& item = *sl.value().elem;
    std::uint64_t f = sl->start.value_or(0);
    std::uint64_t g = sl->end.value_or(item.entity_len());
    const TextChunk* t = item.text();
    if (!t) {
      // The range ends in front of this anchor, so the anchor is not counted.
      if (sl->end && *sl->end == 0) break;
      i += 1;
      continue;
    }
    if (g == 0) break;
    // A range starting at a chunk's end yields an empty slice of that chunk, which must not become
    // a piece of length 0.
    if (g <= f) continue;
    // Ids within a chunk are consecutive, so the slice's first id is the chunk's id plus the
    // offset; the sum is taken in 64 bits so that it cannot overflow.
    std::int64_t c = std::int64_t(t->id.counter) + std::int64_t(f);
    auto counter = Counter(std::clamp<std::int64_t>(c, std::numeric_limits<Counter>::min(), std::numeric_limits<Counter>::max()));
    auto n = std::uint32_t(g - f);
    if (!out.empty()) {
      IdRangePiece& last = out.back();
      // Pieces join only if both entities and ids continue: counter 5 with length 3 over [0, 3)
      // takes in a slice at entity 3 whose counter is 8.
      if (last.end == i && last.id.peer == t->id.peer && std::int64_t(last.id.counter) + last.len == counter) {
        last.end += n;
        last.len += n;
        i += n;
        continue;
      }
    }
    out.push_back({ID{t->id.peer, counter}, i, i + n, n});
    i += n;
  }
  return out;
}

std::optional<ID> RichtextState::id_at_pos(std::uint64_t pos, PosType unit) const {
  auto r = convert_range(pos, 1, unit);
  if (r.empty()) return std::nullopt;
  return r.front().id;
}

std::optional<ID> RichtextState::range_at(std::uint64_t pos, PosType unit) const {
  if (unit != PosType::Unicode && unit != PosType::Event)
    vael::fatal("range_at counts in Unicode or Event, not unit " + std::to_string(int(unit)));
  return id_at_pos(pos, unit);
}

const Styles& RichtextState::style_at(std::uint64_t pos) const {
  // Without any style there are no runs to locate, so the shared empty value is returned.
  if (!style_ranges_ || !style_ranges_->has_style()) return empty_styles();
  QueryResult r = style_ranges_->locate(pos);
  return style_ranges_->tree().get_elem(r.leaf)->styles;
}

std::optional<std::uint64_t> RichtextState::cursor_cache_start(PosType unit) {
  if (!cursor_cache_.leaf) return std::nullopt;
  // Each unit has its own slot, filled at the first request. Later requests return the stored
  // start without touching the tree, which is why edits that could move the leaf must clear the
  // cache.
  auto& slot = cursor_cache_.starts[std::size_t(unit)];
  if (!slot) {
    if (!tree_.get_elem(*cursor_cache_.leaf)) vael::fatal("cursor cache points at a removed leaf");
    slot = cursor_to_index(Cursor{*cursor_cache_.leaf, 0}, unit).first;
  }
  return slot;
}

// Answers from the cached leaf alone, its two ends included: a leaf starting at 10 with 5
// characters serves positions 10 to 15. Anything outside, or an offset the item reports as
// invalid, gives none, and the caller has to descend the tree.
std::optional<Cursor> RichtextState::cursor_cache_lookup(std::uint64_t pos, PosType unit) {
  auto start = cursor_cache_start(unit);
  if (!start || *start > pos) return std::nullopt;
  LeafIndex leaf = *cursor_cache_.leaf;
  if (pos == *start) return Cursor{leaf, 0};
  const RichtextRopeItem& item = *tree_.get_elem(leaf);
  // Event has a start slot of its own, but its lengths are counted as Unicode.
  std::uint64_t n = item.len_in(unit == PosType::Event ? PosType::Unicode : unit);
  if (pos == *start + n) return Cursor{leaf, item.entity_len()};
  if (pos > *start + n) return std::nullopt;
  auto [valid, off] = item.to_unicode_offset(unit, std::uint32_t(pos - *start));
  if (!valid) return std::nullopt;
  return Cursor{leaf, off};
}

EntityIndexForInsert RichtextState::get_entity_index_for_text_insert(std::uint64_t pos, PosType unit) {
  if (tree_.is_empty()) return {};
  Cursor cand;
  std::uint64_t entity = 0;
  std::optional<LeafIndex> walk_from;
  // The cache only shortens the descent: a hit at the cached item's end
  // still walks the anchors after it, and one at its start falls back to
  // the descent, which looks at what precedes the item.
  std::optional<Cursor> hit = pos > 0 ? cursor_cache_lookup(pos, unit) : std::nullopt;
  if (hit && hit->offset > 0) {
    cand = *hit;
    // Offsets inside a chunk are in characters, which equal entities there, so they add directly
    // to the entity start.
    entity = *cursor_cache_start(PosType::Entity) + hit->offset;
    walk_from = tree_.next_leaf(cand.leaf);
  } else if (pos == 0) {
    cand = Cursor{*tree_.first_leaf(), 0};
    // The first leaf may itself be an anchor, so the walk starts at it and not after it.
    walk_from = cand.leaf;
  } else {
    // Searching for the unit before pos lands in front of any anchors between the two characters.
    // With "ab", a Start anchor and "c", position 2 finds "b" and gives entity 2; the walk below
    // then moves to 3 if the anchor lets text through.
    PointAfterFinder f{std::int64_t(pos - 1), unit == PosType::Event ? PosType::Unicode : unit};
    auto r = tree_.query(f);
    cand = Cursor{r->leaf, r->offset};
    entity = f.entity_before + r->offset;
    walk_from = tree_.next_leaf(cand.leaf);
  }
  const RichtextRopeItem& at = *tree_.get_elem(cand.leaf);
  // Strictly inside a chunk no anchor can lie at the position, so there is nothing to pass.
  if (at.is_text() && cand.offset < at.entity_len()) return {cand, entity};
  // At an item's end: pass the anchors that let typed text through.
  for (std::optional<LeafIndex> l = walk_from; l; l = tree_.next_leaf(*l)) {
    const RichtextRopeItem& item = *tree_.get_elem(*l);
    if (const TextChunk* t = item.text()) {
      // Text with characters ends the walk; an empty chunk is skipped without moving the
      // candidate, since more anchors may follow at the same position.
      if (t->unicode_len > 0) break;
      continue;
    }
    if (stops_typing(*item.anchor())) break;
    cand = Cursor{*l, 1};
    entity += 1;
  }
  return {cand, entity};
}

Cursor RichtextState::insert_at_entity_index(std::uint64_t pos, BytesSlice bytes, IdFull id) {
  auto chunk = TextChunk::try_from_bytes(std::move(bytes), id);
  if (!chunk) vael::fatal("inserted text is not UTF-8: valid up to byte " + std::to_string(chunk.error().valid_up_to));
  // The length has to be read before the chunk is moved into the rope.
  if (style_ranges_) style_ranges_->insert(pos, std::uint64_t(chunk->unicode_len));
  Cursor result;
  if (tree_.is_empty()) {
    result = tree_.push(RichtextRopeItem{std::move(*chunk)});
  } else {
    std::optional<Cursor> at = cursor_cache_lookup(pos, PosType::Entity);
    if (!at) at = entity_cursor(pos).first;
    if (at->offset == 0) {
      // Text typed after a run appends to it.
      if (auto prev = tree_.prev_leaf(at->leaf)) at = Cursor{*prev, tree_.get_elem(*prev)->entity_len()};
    }
    result = tree_.insert_at(*at, RichtextRopeItem{std::move(*chunk)}).first;
  }
  // If the text went into the cached leaf, its start has not moved and the slots of the other
  // units stay good; for another leaf they would be wrong.
  if (cursor_cache_.leaf != result.leaf) {
    cursor_cache_.clear();
    cursor_cache_.leaf = result.leaf;
  }
  // The result points at the new text's beginning: pos 12 at offset 4 means that the leaf starts
  // at 8.
  cursor_cache_.starts[std::size_t(PosType::Entity)] = pos - result.offset;
  return result;
}

std::pair<std::uint64_t, Styles> RichtextState::insert_elem_at_entity_index(std::uint64_t pos, RichtextRopeItem item) {
  cursor_cache_.clear();
  std::uint64_t event = 0;
  std::optional<Cursor> at;
  // Both the cursor and the Event index are taken before anything is inserted, as the returned
  // index must describe the old text.
  if (!tree_.is_empty()) std::tie(at, event) = entity_cursor(pos);
  else if (pos != 0) vael::fatal("entity position " + std::to_string(pos) + " in an empty text");
  Styles styles = style_ranges_ ? style_ranges_->insert(pos, item.entity_len()) : Styles{};
  if (at) {
    tree_.insert_at(*at, std::move(item));
  } else {
    tree_.push(std::move(item));
  }
  return {event, std::move(styles)};
}

void RichtextState::mark(std::uint64_t start, std::uint64_t end, const StyleOpRef& style) {
  cursor_cache_.clear();
  if (tree_.is_empty()) vael::fatal("Cannot mark an empty tree");
  // The end first, so that start still names the same place.
  insert_elem_at_entity_index(end, RichtextRopeItem{StyleAnchor{style, AnchorType::End}});
  insert_elem_at_entity_index(start, RichtextRopeItem{StyleAnchor{style, AnchorType::Start}});
  // Two anchors were added, so marking [1, 3) leaves the Start at 1 and the End at 4, and the
  // range [1, 5) covers both.
  ensure_style_ranges().annotate(start, end + 2, style);
}

StyleRangeMap& RichtextState::ensure_style_ranges() {
  if (!style_ranges_) style_ranges_.emplace();
  return *style_ranges_;
}

void RichtextState::insert_style_range(std::uint64_t start, std::uint64_t end, const StyleOpRef& style,
                                       AnnotateSink* sink) {
  cursor_cache_.clear();
  ensure_style_ranges().annotate(start, end, style, sink);
}

DrainResult RichtextState::drain_by_entity_index(std::uint64_t pos, std::uint64_t len,
                                                 const std::function<void(RichtextRopeItem)>& sink) {
  VAEL_TRACE(kTarget, "drain_by_entity_index", {"pos", pos}, {"len", len});
  std::uint64_t total = this->len(PosType::Entity);
  if (pos + len > total)
    vael::fatal("drain_by_entity_index: pos=" + std::to_string(pos) + " len=" + std::to_string(len) +
                " beyond the length " + std::to_string(total));
  cursor_cache_.clear();
  DrainResult r;
  StyleRemovalTracker tracker{style_ranges_ ? &*style_ranges_ : nullptr, pos};
  if (len > 0) {
    // Both ends are located before the drain starts, while entity positions still refer to the
    // full text.
    auto [s, event_start] = entity_cursor(pos);
    Cursor e = entity_cursor(pos + len).first;
    r.event_start = event_start;
    std::uint64_t removed_chars = 0;
    auto d = tree_.drain_range(s, e);
    while (auto item = d.next()) {
      // Anchors have no Event length: draining 4 entities with one anchor among them from Event
      // position 5 gives the end 8.
      if (const TextChunk* t = item->text()) removed_chars += std::uint64_t(t->unicode_len);
      // The tracker must see the item before the sink, which moves it away. It also runs before
      // delete_range below, while the style ranges still hold the removed stretch.
      tracker.on_drained(*item);
      if (sink) sink(std::move(*item));
    }
    d.finish();
    r.event_end = r.event_start + removed_chars;
  } else if (!tree_.is_empty()) {
    // An empty removal still reports where it stands; in an empty text both ends stay 0.
    r.event_start = r.event_end = entity_cursor(pos).second;
  }
  if (style_ranges_) style_ranges_->delete_range(pos, pos + len);
  if (tracker.touched()) {
    r.style_entity_start = std::min(tracker.start, pos);
    r.style_entity_end = std::min(tracker.end, pos);
    r.styles_changed = r.style_entity_start != r.style_entity_end;
    if (r.styles_changed) {
      // Converted after the drain, so the Event positions count the remaining text.
      r.style_event_start = entity_cursor(r.style_entity_start).second;
      r.style_event_end = entity_cursor(r.style_entity_end).second;
    }
  }
  return r;
}

std::string RichtextState::to_string() const { return rope_to_string(tree_); }

// Walks the rope and the style runs side by side, both in entity order, so each run is visited
// once. Anchors produce no output but advance the position, since the runs count them too.
TextDeltaRope RichtextState::collect_value_with_styles() const {
  TextDeltaRope out;
  // The styled runs, in order, each with its attributes computed once.
  struct Run {
    std::uint64_t start = 0, end = 0;
    std::shared_ptr<const ValueMap> attrs;
  };
  std::optional<StyledRangeIter> runs;
  if (style_ranges_) runs.emplace(*style_ranges_);
  auto next_run = [&]() -> std::optional<Run> {
    std::optional<StyledRangeIter::Item> r = runs ? runs->next() : std::nullopt;
    if (!r) return std::nullopt;
    ValueMap m;
    for (auto& [k, a] : Styles::from_style_map(r->elem->styles.styles).into_value_map())
      m.emplace(std::string(k.as_str()), std::move(a.value));
    // The map is shared by pointer, so the text items under one run reuse it without copying.
    return Run{r->start, r->end, std::make_shared<const ValueMap>(std::move(m))};
  };
  std::optional<Run> cur = next_run();
  std::uint64_t p = 0;
  auto it = tree_.iter();
  while (const RichtextRopeItem* e = it.next()) {
    const TextChunk* t = e->text();
    if (!t) {
      p += 1;
      continue;
    }
    while (cur && cur->end <= p) cur = next_run();
    // A run that begins after p does not cover this item, which then gets no attributes; the run
    // is kept for later items.
    std::shared_ptr<const ValueMap> attrs = cur && cur->start <= p ? cur->attrs : nullptr;
    push_insert(out, StringSlice::shared(t->bytes), std::move(attrs));
    p += std::uint64_t(t->unicode_len);
  }
  return out;
}

}  // namespace vael::crdt
