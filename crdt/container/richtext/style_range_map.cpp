/*
 * Keeps run lengths in step with edits of the text and answers which styles hold at a position.
 * Until the first annotate, insert and delete_range return at once, since no style depends on the
 * lengths yet. From then on they must follow the rope's changes, or later positions would land in
 * the wrong runs.
 */
#include "crdt/container/richtext/style_range_map.hpp"

#include <algorithm>
#include <string>


namespace vael::crdt {

StyleRangeMap::StyleRangeMap() { tree_.push(StyleRangeElem{Styles{}, kInitialLen}); }

QueryResult StyleRangeMap::locate(std::uint64_t pos) const {
  auto f = style_range_finder(std::int64_t(pos));
  auto r = tree_.query(f);
  if (!r) vael::fatal("style range map without runs");
  if (pos > total_len())
    vael::fatal("style range position " + std::to_string(pos) + " beyond the map's " + std::to_string(total_len()));
  return *r;
}

Cursor StyleRangeMap::cursor_at(std::uint64_t pos) const {
  QueryResult r = locate(pos);
  return Cursor{r.leaf, r.offset};
}

// The length is changed in place, so the cached sums must be refreshed; total_len reads them from
// the root.
void StyleRangeMap::grow(LeafIndex l, std::int64_t by) {
  tree_.get_elem_mut(l)->len += by;
  tree_.refresh_leaf_cache(l);
}

const Styles& StyleRangeMap::insert(std::uint64_t pos, std::uint64_t len) {
  if (!has_style_) return empty_styles();
  auto n = std::int64_t(len);
  // With no left neighbour, no style can cover both sides, so a non-empty styled first run is not
  // extended but gets an unstyled run before it.
  if (pos == 0) {
    LeafIndex first = *tree_.first_leaf();
    const StyleRangeElem& e = *tree_.get_elem(first);
    if (e.styles.has_no_key() || e.len == 0) {
      grow(first, n);
    } else {
      tree_.insert_at(Cursor{first, 0}, StyleRangeElem{Styles{}, n});
    }
    return empty_styles();
  }
  if (pos == total_len()) {
    tree_.push(StyleRangeElem{Styles{}, n});
    return empty_styles();
  }
  // Looking up both neighbours tells inside from boundary: with runs of 3 and 4, pos 2 finds the
  // first run twice, pos 3 finds the second and the first.
  QueryResult at = locate(pos);
  QueryResult left = locate(pos - 1);
  if (at.leaf == left.leaf) {  // strictly inside one run
    grow(at.leaf, n);
    return tree_.get_elem(at.leaf)->styles;
  }
  const StyleRangeElem& l = *tree_.get_elem(left.leaf);
  const StyleRangeElem& r = *tree_.get_elem(at.leaf);
  // New positions take just the ops that cover both sides. Bold and link left of bold gives bold,
  // which equals the right run, so that run grows; bold left of bold and link gives bold too, but
  // needs its own run.
  Styles both = Styles::intersect(l.styles, r.styles);
  if (r.len == 0 || Styles::eq(both, r.styles)) {
    grow(at.leaf, n);
    return tree_.get_elem(at.leaf)->styles;
  }
  // A run of its own between the two; the left run is not extended even
  // when its styles equal the new ones.
  auto [cur, split] = tree_.insert_at(Cursor{at.leaf, 0}, StyleRangeElem{std::move(both), n});
  (void)split;
  return tree_.get_elem(cur.leaf)->styles;
}

void StyleRangeMap::annotate(std::uint64_t start, std::uint64_t end, const StyleOpRef& style, AnnotateSink* sink) {
  if (start > total_len() || end > total_len())
    vael::fatal("annotate range " + std::to_string(start) + ".." + std::to_string(end) + " beyond the map's " +
                std::to_string(total_len()));
  has_style_ = true;
  if (start >= end) return;
  // The end first, so that splitting there does not move the start.
  LeafBoundary eb = tree_.next_leaf(cursor_at(end));
  LeafBoundary sb = tree_.next_leaf(cursor_at(start));
  // Removal waits until the walk is over, as the step to the next leaf starts from the current
  // one.
  std::vector<LeafIndex> empty_runs;
  for (std::optional<LeafIndex> l = sb.next; l && l != eb.next; l = tree_.next_leaf(*l)) {
    StyleRangeElem& e = *tree_.get_elem_mut(*l);
    if (e.len == 0) {
      empty_runs.push_back(*l);
      continue;
    }
    e.styles.add(style);
    if (sink) {
      auto len = std::uint64_t(e.len);
      sink->records.push_back({e.styles.to_value_map(), sink->pos, sink->pos + len});
      sink->pos += len;
    }
  }
  for (LeafIndex l : empty_runs) tree_.remove_leaf(l);
}

void StyleRangeMap::delete_range(std::uint64_t start, std::uint64_t end) {
  if (!has_style_ || start >= end) return;
  QueryResult s = locate(start);
  const StyleRangeElem& e = *tree_.get_elem(s.leaf);
  // Within one run the length just shrinks: 3 positions from offset 4 of a 10-long run leave 7. If
  // the count equals the run's length, the offset must be 0 and the whole run goes.
  if (s.offset + (end - start) <= std::uint64_t(e.len)) {
    if (std::uint64_t(e.len) == end - start) {
      tree_.remove_leaf(s.leaf);
    } else {
      grow(s.leaf, -std::int64_t(end - start));
    }
    return;
  }
  Cursor ec = cursor_at(end);
  (void)tree_.drain(Cursor{s.leaf, s.offset}, ec);
}

StyleAttrMap StyleRangeMap::attrs_for_insert(std::uint64_t pos) const {
  if (!has_style_ || pos == 0 || pos > total_len()) return {};
  QueryResult left = locate(pos - 1);
  const StyleRangeElem& l = *tree_.get_elem(left.leaf);
  // True when pos lies in the same run as pos - 1: for a 5-long run, offset 2 gives 3 < 5, while
  // offset 4 gives 5 < 5 and the next run counts too.
  if (left.offset + 1 < std::uint64_t(l.len)) return l.styles.to_value_map();
  std::optional<LeafIndex> r = tree_.next_leaf(left.leaf);
  while (r && tree_.get_elem(*r)->len == 0) r = tree_.next_leaf(*r);
  if (!r) return {};
  return Styles::intersect(l.styles, tree_.get_elem(*r)->styles).to_value_map();
}

std::uint64_t StyleRangeMap::remove_style_leftward(std::uint64_t pos, const StyleOp& style) {
  std::uint64_t c = 0;
  std::optional<LeafIndex> l = locate(pos).leaf;
  while (l) {
    StyleRangeElem& e = *tree_.get_elem_mut(*l);
    if (!e.styles.remove(style)) break;
    c += std::uint64_t(e.len);
    l = tree_.prev_leaf(*l);
  }
  return c;
}

void StyleRemovalTracker::on_drained(const RichtextRopeItem& item) {
  const auto* anchor = std::get_if<StyleAnchor>(&item.v);
  if (!anchor || anchor->is_start()) {
    pos += item.entity_len();
    return;
  }
  end = std::max(end, pos);
  // With the End at pos 9 and runs of summed length 6 holding the style, from is 9 + 1 - 6 = 4.
  // Without a map, start keeps its maximum and touched() stays false.
  if (map) {
    std::uint64_t c = map->remove_style_leftward(pos, *anchor->style);
    // The runs that held the style end just after its End; clamped at 0
    // in case they reach before the text.
    std::uint64_t from = c > pos + 1 ? 0 : pos + 1 - c;
    start = std::min(start, from);
  }
  pos += 1;
}

std::optional<StyledRangeIter::Item> StyledRangeIter::next() {
  while (const StyleRangeElem* e = leaves_.next()) {
    Item it{offset_, offset_ + std::uint64_t(e->len), e};
    // Advancing before the style test makes unstyled runs count: 5 unstyled positions, then 3 bold
    // ones, yield 5..8.
    offset_ = it.end;
    if (!e->styles.has_no_key()) return it;
  }
  return std::nullopt;
}

}  // namespace vael::crdt
