/*
 * Keeps rich text in a rope and its styles in a separate tree of ranges, both measured in entity
 * positions. Building loads the rope first, then lays each style over the ranges, because a range
 * is clamped to the length the rope already has. Reading walks both trees in step and cuts text
 * wherever either an item or a range ends.
 */
#include "crdt/btree/richtext_trees.hpp"

#include <algorithm>
#include <limits>

#include "crdt/btree/len_finder.hpp"

namespace vael::crdt {
namespace {

// The cursor at an entity position of the style ranges.
Cursor style_cursor(const StyleRangeMap& m, std::uint64_t pos) {
  // Needs a non-empty map: with a zero total, insert_style_range clamps end to 0 and returns
  // before coming here.
  auto f = style_range_finder(std::int64_t(pos));
  auto r = m.query(f);
  return Cursor{r->leaf, r->offset};
}

// The part [from, to) of a chunk, in Unicode positions.
TextChunk sub_chunk(const TextChunk& c, std::uint32_t from, std::uint32_t to) {
  // Splits a copy, so the rope's chunk stays whole. For [3, 7) of 10 characters, the first split
  // leaves 3..10 in mid and the second trims it to 3..7.
  TextChunk head = c;
  TextChunk mid = head.split(from);
  mid.split(to - from);
  return mid;
}

}  // namespace

const std::shared_ptr<const Styles>& empty_styles() {
  // Never deleted, so the reference stays valid even during static destruction.
  static const auto* shared = new std::shared_ptr<const Styles>(std::make_shared<const Styles>());
  return *shared;
}

void insert_style_range(RichtextTrees& t, std::uint64_t start, std::uint64_t end, const StyleRef& style) {
  auto total = std::uint64_t(std::uint32_t(t.rope.root_cache().entity_len));
  if (!t.style_ranges) t.style_ranges.emplace();
  StyleRangeMap& m = *t.style_ranges;
  auto covered = std::uint64_t(m.root_cache());
  // Pads the ranges with an unstyled one up to the rope's entity length, so both trees cover the
  // same positions.
  if (covered < total) m.push(StyleRangeElem{empty_styles(), std::int64_t(total - covered)});
  end = std::min(end, std::uint64_t(m.root_cache()));
  if (start >= end || !style) return;
  // Boundaries at both ends, the end first so the start's leaf stays put.
  LeafBoundary eb = m.next_leaf(style_cursor(m, end));
  LeafBoundary sb = m.next_leaf(style_cursor(m, start));
  for (std::optional<LeafIndex> l = sb.next; l && l != eb.next; l = m.next_leaf(*l)) {
    StyleRangeElem* e = m.get_elem_mut(*l);
    // Builds a new map because the old one may be shared, as empty_styles() is; for a key already
    // present, the later style wins.
    auto styles = std::make_shared<Styles>(e->styles ? *e->styles : Styles{});
    (*styles)[style->first] = style->second;
    e->styles = std::move(styles);
  }
}

RichtextTrees from_elems_with_styles(std::vector<RichtextRopeItem> items, const std::vector<StoredStyleRange>& ranges) {
  RichtextTrees t{RichtextRope::from_elems(std::move(items)), std::nullopt};
  for (const auto& r : ranges) insert_style_range(t, r.start, r.end, r.style);
  return t;
}

ChunksWithStyles::ChunksWithStyles(const RichtextTrees& t) : rope_(t.rope.iter()) {
  if (t.style_ranges) ranges_.emplace(t.style_ranges->iter());
  next_range();
}

bool ChunksWithStyles::next_range() {
  if (!ranges_) {
    if (single_taken_) return false;
    single_taken_ = true;
    // Without a range tree, one unbounded unstyled range covers the whole rope.
    range_left_ = std::numeric_limits<std::int64_t>::max();
    styles_ = empty_styles();
    return true;
  }
  while (const StyleRangeElem* e = ranges_->next()) {
    if (e->len == 0) continue;
    range_left_ = e->len;
    styles_ = e->styles ? e->styles : empty_styles();
    return true;
  }
  // Positions past the last range carry no style.
  range_left_ = std::numeric_limits<std::int64_t>::max();
  styles_ = empty_styles();
  return false;
}

std::optional<ChunkWithStyles> ChunksWithStyles::next() {
  while (true) {
    if (!item_ || item_off_ >= item_->entity_len()) {
      item_ = rope_.next();
      item_off_ = 0;
      if (!item_) return std::nullopt;
      if (item_->entity_len() == 0) continue;
    }
    if (range_left_ == 0) next_range();
    // With ranges of 3 and 5, a 4-character chunk comes out as 3 characters and then 1, leaving 4
    // in the second range. A style anchor uses up range length too but yields nothing.
    auto n = std::uint32_t(std::min<std::int64_t>(range_left_, item_->entity_len() - item_off_));
    std::uint32_t from = item_off_;
    item_off_ += n;
    range_left_ -= n;
    if (const TextChunk* c = item_->text()) return ChunkWithStyles{sub_chunk(*c, from, from + n), styles_};
  }
}

ChunksWithStyles iter_chunks_with_styles(const RichtextTrees& t) { return ChunksWithStyles(t); }

std::string rope_to_string(const RichtextRope& rope) {
  std::string out;
  (void)try_for_each_leaf(rope, [&](std::string_view s) -> std::expected<void, int> {
    out.append(s);
    return {};
  });
  return out;
}

}  // namespace vael::crdt
