/*
 * Builds a rich-text state from stored items and reads its text back, plain or cut into pieces of
 * uniform style. The piecewise walk moves two cursors, one over rope items and one over style
 * ranges, both counting entity positions; a step covers the shorter of what is left in the item
 * and in the range. Anchors use up positions on both sides, which keeps the cursors aligned.
 */
#include "crdt/container/richtext/richtext_trees.hpp"

#include <algorithm>
#include <limits>


namespace vael::crdt {
namespace {

// The part [from, to) of a chunk, in Unicode positions.
TextChunk sub_chunk(const TextChunk& c, std::uint32_t from, std::uint32_t to) {
  // For [2, 5) of a 9-long chunk, mid is first 7 long, then cut to 3; splitting a copy leaves the
  // rope's chunk whole.
  TextChunk head = c;
  TextChunk mid = head.split(from);
  mid.split(to - from);
  return mid;
}

}  // namespace

RichtextState from_elems_with_styles(std::vector<RichtextRopeItem> items, const std::vector<StoredStyleRange>& ranges) {
  RichtextState t = RichtextState::from_items(std::move(items));
  for (const auto& r : ranges) t.insert_style_range(r.start, r.end, r.style);
  return t;
}

ChunksWithStyles::ChunksWithStyles(const RichtextState& t) : rope_(t.tree().iter()) {
  if (t.style_ranges()) ranges_.emplace(t.style_ranges()->tree().iter());
  next_range();
}

bool ChunksWithStyles::next_range() {
  if (!ranges_) {
    if (single_taken_) return false;
    single_taken_ = true;
    range_left_ = std::numeric_limits<std::int64_t>::max();
    styles_ = &empty_styles();
    return true;
  }
  while (const StyleRangeElem* e = ranges_->next()) {
    if (e->len == 0) continue;
    range_left_ = e->len;
    styles_ = &e->styles;
    return true;
  }
  // Positions past the last range carry no style.
  range_left_ = std::numeric_limits<std::int64_t>::max();
  styles_ = &empty_styles();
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
    // A used-up range must be replaced first, or n would be 0 and the walk would stand still. A
    // 5-long text over ranges of 2 and 10 comes out as 2, then min(10, 3) = 3.
    if (range_left_ == 0) next_range();
    auto n = std::uint32_t(std::min<std::int64_t>(range_left_, item_->entity_len() - item_off_));
    std::uint32_t from = item_off_;
    item_off_ += n;
    range_left_ -= n;
    if (const TextChunk* c = item_->text()) return ChunkWithStyles{sub_chunk(*c, from, from + n), styles_};
  }
}

ChunksWithStyles iter_chunks_with_styles(const RichtextState& t) { return ChunksWithStyles(t); }

std::string rope_to_string(const RichtextRope& rope) {
  std::string out;
  (void)try_for_each_leaf(rope, [&](std::string_view s) -> std::expected<void, int> {
    out.append(s);
    return {};
  });
  return out;
}

}  // namespace vael::crdt
