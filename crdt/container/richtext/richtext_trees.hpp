#pragma once

// The two trees of a rich-text state: the rope of text chunks and style
// anchors, and the style ranges over the rope's entity positions (anchors
// count one position each). Loading a stored state, reading its text, and
// stepping through its text with the styles in force.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/container/richtext/richtext_rope.hpp"
#include "crdt/container/richtext/richtext_state.hpp"
#include "crdt/container/richtext/style_range_tree.hpp"

namespace vael::crdt {

// Builds a state from its stored rope items and style ranges, in order.
RichtextState from_elems_with_styles(std::vector<RichtextRopeItem> items, const std::vector<StoredStyleRange>& ranges);

// A piece of text and the styles in force over all of it.
struct ChunkWithStyles {
  TextChunk chunk;       // a part of one rope chunk
  const Styles* styles;  // borrowed from the style ranges (or empty_styles())
};

// Steps the rope and the style ranges together: every text chunk comes out
// cut where a style range ends; anchors take their position and are not
// yielded. Borrows the trees; invalid after a change to them.
class ChunksWithStyles {
 public:
  explicit ChunksWithStyles(const RichtextState& t);
  std::optional<ChunkWithStyles> next();

 private:
  bool next_range();

  RichtextRope::LeafIter rope_;
  std::optional<StyleRangeTree::LeafIter> ranges_;  // none: one range over everything
  bool single_taken_ = false;
  std::int64_t range_left_ = 0;  // positions left in the current range
  const Styles* styles_ = &empty_styles();
  const RichtextRopeItem* item_ = nullptr;
  std::uint32_t item_off_ = 0;  // entity positions of item_ already stepped over
};

ChunksWithStyles iter_chunks_with_styles(const RichtextState& t);

// Passes the text of every chunk to `visit` in order (anchors are passed
// over); stops at and returns the visitor's first error.
template <class Visit>
auto try_for_each_leaf(const RichtextRope& rope, Visit&& visit) -> decltype(visit(std::string_view{})) {
  auto it = rope.iter();
  while (const RichtextRopeItem* e = it.next()) {
    if (const TextChunk* c = e->text()) {
      auto r = visit(c->text());  // the slice checks its bounds in its block
      if (!r) return r;
    }
  }
  return {};
}

// The rope's text.
std::string rope_to_string(const RichtextRope& rope);

}  // namespace vael::crdt
