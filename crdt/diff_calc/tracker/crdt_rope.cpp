/*
 * Replays inserts and deletes into a tree of spans and reads back the difference between two sets
 * of statuses. Insert and delete turn a position among active elements into a leaf and offset,
 * then place a span by comparing origins, or cut the range out and mark it deleted. Status updates
 * address spans by id instead, and change either the status in force or a diff status recorded
 * beside it. The diff iterator visits leaves with such a record and reports changes at the
 * positions of the old statuses. Tree counts drive these searches, so code that edits a leaf in
 * place must refresh its caches before the next lookup.
 */
#include "crdt/diff_calc/tracker/crdt_rope.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

// Two absent origins compare equal, so two spans that both begin at the start of the document
// count as siblings.
bool same_origin(const std::optional<CompactId>& a, const std::optional<CompactId>& b) { return a == b; }

// A visited run of one peer's counters [start, end).
struct VisitedRange {
  PeerID peer;
  std::int64_t start, end;
};

// An absent id is in no run: a span without a left origin hangs from the document start, not from
// a visited candidate.
bool in_visited(const std::vector<VisitedRange>& visited, const std::optional<CompactId>& id) {
  if (!id) return false;
  for (const auto& r : visited)
    if (r.peer == id->peer && r.start <= id->counter && id->counter < r.end) return true;
  return false;
}

// A run continuing the last one joins it, which keeps a long nested chain
// of single elements from making the membership test quadratic.
void add_visited(std::vector<VisitedRange>& visited, const FugueSpan& s) {
  std::int64_t start = s.id.counter, end = start + s.content_len();
  // Only the last run is tried. With [3, 5) last, a span of the same peer starting at 5 with
  // length 2 makes it [3, 7), while one starting at 6 opens a new run.
  if (!visited.empty() && visited.back().peer == s.id.peer && visited.back().end == start) {
    visited.back().end = end;
    return;
  }
  visited.push_back({s.id.peer, start, end});
}

}  // namespace

bool debug_fmt(Formatter& f, const CrdtRopeDiffItem& item) {
  if (auto* r = std::get_if<CrdtRopeDiffItem::Retain>(&item.v)) return DebugTuple(f, "Retain").field(r->len).finish();
  if (auto* d = std::get_if<CrdtRopeDiffItem::Delete>(&item.v)) return DebugTuple(f, "Delete").field(d->len).finish();
  const auto& i = std::get<CrdtRopeDiffItem::Insert>(item.v);
  return DebugStruct(f, "Insert").field("content", i.content).field("id", i.id).field("lamport", i.lamport).finish();
}

// The reference points at the element in the tree, so take what you need from it before changing
// the tree.
const FugueSpan& CrdtRope::span(LeafIndex l) const {
  const FugueSpan* s = tree_.get_elem(l);
  if (!s) vael::fatal("unknown or stale tracker leaf " + to_debug(l));
  return *s;
}

// Turns the search into a count: if 7 in-version elements precede `from`, then element number 7,
// counting from 0, is the first one at or after it. Deleted elements count here, unlike in len();
// future ones do not.
std::optional<LeafIndex> CrdtRope::first_in_version(LeafIndex from) const {
  if (!span(from).status.future) return from;
  auto lane = [](const SpanCache& c) { return std::int64_t(c.in_version); };
  // `from` counts nothing, so the elements before it number the one wanted.
  std::int64_t k = tree_.leaf_position(from, lane);
  // k equal to the total means that nothing in the version is left at or after `from`.
  if (k >= tree_.root_cache().in_version) return std::nullopt;
  auto finder = make_lane_finder<CrdtRopeTree::Child>(k, lane, [](const FugueSpan& e, std::int64_t p, bool& in) {
    in = !e.status.future && p < std::int64_t(e.content_len());
    return std::uint64_t(p);
  });
  auto q = tree_.query(finder);
  // k counts the elements of whole leaves, so the element found must begin its leaf. Another
  // offset means the caches disagree with the spans.
  if (!q || !q->found || q->offset != 0) vael::fatal("tracker rope lost count of the elements in its version");
  return q->leaf;
}

// FugueSpan::split copies the diff status into the right half, so one more leaf carries a record.
// The walks prune by changed_num, which has to include it.
void CrdtRope::after_split(LeafIndex l) {
  if (span(l).diff_status) tree_.refresh_leaf_cache(l);
}

// The tree may join the span to a neighbour through CrdtRopeKind::absorb, so the leaf returned can
// be an older one that also holds other elements.
LeafIndex CrdtRope::insert_at(Cursor at, FugueSpan s, std::vector<LeafIndex>& split) {
  auto [c, sp] = tree_.insert_at(at, std::move(s));
  if (sp) {
    split.push_back(*sp);
    after_split(*sp);
  }
  return c.leaf;
}

std::optional<LeafIndex> CrdtRope::cut(Cursor at, std::vector<LeafIndex>& split) {
  LeafSplit s = tree_.split_leaf_at_cursor(at);
  if (s.split_off) {
    split.push_back(*s.split_off);
    after_split(*s.split_off);
  }
  return s.boundary;
}

// ---- insertion -------------------------------------------------------------------

CrdtRope::InsertResult CrdtRope::insert(std::uint32_t pos, RichtextChunk content, IdFull id, const LeafOf& leaf_of) {
  // Starts without origins. The steps below set the left origin, then the right one, and then scan
  // the spans between them for the final place.
  FugueSpan n = new_fugue_span(id, content);
  if (content.len() == 0) vael::fatal("insert of an empty span into the tracker rope");
  // With no neighbours both origins stay absent and there is nothing to scan.
  if (tree_.is_empty()) {
    if (pos != 0) vael::fatal("insert at position " + std::to_string(pos) + " of an empty tracker rope");
    return {tree_.push(std::move(n)).leaf, {}};
  }
  if (pos > len())
    vael::fatal("insert at position " + std::to_string(pos) + " beyond the rope length " + std::to_string(len()));

  // The leftmost place of pos: position 0 is the very first leaf.
  auto finder = crdt_rope_finder(pos, true);
  auto q = tree_.query(finder);
  Cursor cursor{q->leaf, q->offset};
  const FugueSpan& at = span(cursor.leaf);
  // The elements of an inactive span take no positions, so an offset into it means nothing; the
  // cursor goes in front of it.
  if (!at.status.is_active()) cursor.offset = 0;
  std::uint32_t at_len = at.content_len();
  if (cursor.offset > at_len) vael::fatal("insert cursor beyond its span " + to_debug(at));

  // The left origin is the element directly before the cursor. At the start of the rope there is
  // none and it stays absent.
  if (cursor.offset == 0) {
    if (auto prev = tree_.prev_leaf(cursor.leaf)) {
      const FugueSpan& p = span(*prev);
      // With length 0 the subtraction below would wrap.
      if (p.content_len() == 0) vael::fatal("tracker span of length 0 " + to_debug(p));
      n.origin_left = span_elem_id(p, p.content_len() - 1);
    }
  } else {
    // With the cursor at offset 3 of a span whose counters start at 10, the left origin is counter
    // 12.
    n.origin_left = span_elem_id(at, std::uint32_t(cursor.offset - 1));
  }

  // Future spans right of the cursor are the concurrent candidates; the
  // first span that is not future gives the right origin. The candidates
  // are visited lazily: the scan usually stops at the first.
  std::optional<LeafIndex> first = cursor.offset == at_len ? tree_.next_leaf(cursor.leaf) : cursor.leaf;
  std::optional<LeafIndex> scan_end = first ? first_in_version(*first) : std::nullopt;
  // If the scan ends at the cursor's own leaf, the right origin is the element at the offset and
  // the loop below has no candidates. In a later leaf it is the first element.
  if (scan_end) n.origin_right = span_elem_id(span(*scan_end), *scan_end == cursor.leaf ? std::uint32_t(cursor.offset) : 0);
  std::optional<LeafIndex> b;
  // The right origin takes part in the ordering only if it shares our left origin. Otherwise b
  // stays absent, which cmp_leaf_pos sorts after every leaf.
  if (scan_end && same_origin(span(*scan_end).origin_left, n.origin_left)) b = scan_end;

  Cursor ins = cursor;
  // While set, a candidate has been passed whose side is still undecided, and `ins` stays in front
  // of it.
  bool scanning = false;
  std::vector<VisitedRange> visited;
  visited.reserve(4);
  auto after = [&](LeafIndex c) { return Cursor{c, span(c).content_len()}; };
  for (std::optional<LeafIndex> cl = first; cl && cl != scan_end; cl = tree_.next_leaf(*cl)) {
    LeafIndex c = *cl;
    const FugueSpan& s = span(c);
    bool same_left = same_origin(s.origin_left, n.origin_left);
    // A span that hangs neither from our left origin nor from a visited span ends the group of
    // candidates.
    if (!same_left && !in_visited(visited, s.origin_left)) break;
    // Recorded before any decision, so that spans nested under this one are recognized later even
    // if `ins` does not move.
    add_visited(visited, s);
    if (!same_left) {
      // Nested under a visited candidate: it goes where its parent goes.
      if (!scanning) ins = after(c);
      continue;
    }
    std::strong_ordering order = std::strong_ordering::equal;
    // Equal right origins need no leaf lookup; the order stays equal and the peers decide.
    if (!same_origin(s.origin_right, n.origin_right)) {
      std::optional<LeafIndex> a;
      if (s.origin_right) {
        ID rid{s.origin_right->peer, s.origin_right->counter};
        std::optional<LeafIndex> rl = leaf_of(rid);
        if (!rl) vael::fatal("right origin " + rid.to_string() + " is not in the rope");
        const FugueSpan& rs = span(*rl);
        // origin_left of a span describes its first element only; an element further in has its
        // predecessor as left origin. The comparison below is therefore valid only if the right
        // origin begins its leaf.
        if (rs.id.peer != rid.peer || rs.id.counter != rid.counter)
          vael::fatal("the leaf of right origin " + rid.to_string() + " does not start at it: " + to_debug(rs));
        if (same_origin(rs.origin_left, n.origin_left)) a = rl;
      }
      order = cmp_leaf_pos(a, b);
    }
    // The candidate's right side ends before ours, so later candidates decide. One that moves
    // `ins` carries it past this span too; if none does, the new span lands before it.
    if (order == std::strong_ordering::less) {
      scanning = true;
      continue;
    }
    // Ties go by peer, whatever the order of arrival. With equal origins, peer 7 finds 3 and goes
    // after it, while peer 3 finds 7 and stops in front of it.
    if (order == std::strong_ordering::equal && s.id.peer > n.id.peer) break;
    ins = after(c);
    scanning = false;
  }

  InsertResult out;
  out.leaf = insert_at(ins, std::move(n), out.split);
  return out;
}

std::strong_ordering CrdtRope::cmp_leaf_pos(std::optional<LeafIndex> a, std::optional<LeafIndex> b) const {
  if (a == b) return std::strong_ordering::equal;
  if (!a) return std::strong_ordering::greater;
  if (!b) return std::strong_ordering::less;
  // Called for the check alone: a stale leaf is fatal before its path is taken.
  span(*a);
  span(*b);
  Path pa = tree_.path_to_leaf(a->node()), pb = tree_.path_to_leaf(b->node());
  // Both paths share the root at index 0, so the comparison starts below it and the first
  // differing step decides. Steps 2, 0 come before steps 2, 3.
  for (std::size_t i = 1; i < std::min(pa.size(), pb.size()); ++i)
    if (pa[i].arr != pb[i].arr) return pa[i].arr <=> pb[i].arr;
  return std::strong_ordering::equal;
}

// ---- deletion --------------------------------------------------------------------

std::vector<LeafIndex> CrdtRope::delete_range(ID target_start, std::uint32_t pos, std::uint32_t len, bool reversed,
                                              const OnDelete& on_delete) {
  if (len == 0) return {};
  if (!reversed || len == 1) return delete_forward(target_start, pos, len, on_delete);
  std::vector<LeafIndex> split;
  // Going down keeps the remaining positions valid, since a delete shifts only what follows it.
  // For counter 20, pos 5 and len 3 the calls are 22 at 7, 21 at 6 and 20 at 5.
  for (std::uint32_t i = len; i-- > 0;) {
    std::int64_t c = std::int64_t(target_start.counter) + i;
    if (c > std::numeric_limits<Counter>::max()) vael::fatal("counter overflow in a reversed delete");
    auto s = delete_forward(ID{target_start.peer, Counter(c)}, pos + i, 1, on_delete);
    split.insert(split.end(), s.begin(), s.end());
  }
  return split;
}

std::vector<LeafIndex> CrdtRope::delete_forward(ID target, std::uint32_t pos, std::uint32_t n, const OnDelete& on_delete) {
  // Added in 64 bits, so a large pos plus n cannot wrap below the length.
  if (std::uint64_t(pos) + n > len())
    vael::fatal("delete of " + std::to_string(n) + " at " + std::to_string(pos) + " beyond the rope length " +
                std::to_string(len()));
  std::vector<LeafIndex> split;
  auto fs = crdt_rope_finder(pos, false);
  auto qs = tree_.query(fs);
  // The start is cut first, and the walk for the end begins at the resulting leaf. Deleting 4 at
  // offset 3 of a 10-element span leaves 3 and 7, then cuts the 7 at 4.
  std::optional<LeafIndex> first = cut({qs->leaf, qs->offset}, split);
  if (!first) vael::fatal("delete start beyond the rope");
  // The end is found by walking from the start until n active elements are
  // covered: a finder would skip the deleted elements after them, which
  // makes repeated backspacing quadratic.
  std::optional<LeafIndex> end;
  {
    std::uint64_t seen = 0;
    for (std::optional<LeafIndex> l = first; l; l = tree_.next_leaf(*l)) {
      const FugueSpan& s = span(*l);
      if (!s.status.is_active()) continue;
      std::uint64_t k = s.content_len();
      if (seen + k >= n) {
        // If the range reaches the end of the rope, `end` stays absent and the marking loop runs
        // through the last leaf.
        end = cut({*l, n - seen}, split);
        break;
      }
      seen += k;
    }
  }

  std::int64_t counter = target.counter;
  std::uint64_t deleted = 0;
  std::vector<LeafIndex> changed;
  for (std::optional<LeafIndex> l = first; l && l != end; l = tree_.next_leaf(*l)) {
    FugueSpan* s = tree_.get_elem_mut(*l);
    if (!s->status.is_active()) continue;
    on_delete(*s);
    s->status.delete_times = 1;
    // A span without a real id takes the id of the element being deleted. The counter also
    // advances over spans that have one: with target 40 and spans of 2 and 3 elements, the second
    // is matched to 42.
    if (!s->real_id) s->real_id = to_compact_id(target.peer, counter);
    counter += s->content_len();
    deleted += s->content_len();
    changed.push_back(*l);
  }
  if (deleted != n) vael::fatal("delete reached " + std::to_string(deleted) + " active elements of " + std::to_string(n));
  // The loop edited the spans in place; the counts above them are brought up to date here in one
  // pass.
  tree_.update_leaves_and_caches(changed);
  return split;
}

// ---- status updates --------------------------------------------------------------

std::vector<LeafIndex> CrdtRope::apply_status_updates(std::vector<StatusUpdate> updates, bool record_diff) {
  auto key = [](const StatusUpdate& u) { return std::pair(u.leaf.index.slot, u.leaf.index.generation); };
  // Groups the updates by leaf. The sort is stable, so of several `future` values for the same
  // elements the last one given wins.
  std::stable_sort(updates.begin(), updates.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  std::vector<LeafIndex> created;
  std::vector<std::uint32_t> cuts;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (std::size_t i = 0; i < updates.size();) {
    std::size_t j = i;
    while (j < updates.size() && updates[j].leaf == updates[i].leaf) ++j;
    LeafIndex leaf = updates[i].leaf;
    // A copy, because ids and offsets below refer to the span as it was while the leaf itself is
    // overwritten.
    FugueSpan whole = span(leaf);
    std::uint32_t n = whole.content_len();
    cuts.assign({0, n});
    ranges.clear();
    for (std::size_t k = i; k < j; ++k) {
      const IdSpan& s = updates[k].id_span;
      std::int64_t a = std::min(s.counter.start, s.counter.end), b = std::max(s.counter.start, s.counter.end);
      // A reversed span includes its start and excludes its end: 7 down to 4 covers 7, 6 and 5, so
      // the bounds 4 and 7 become [5, 8).
      if (s.counter.is_reversed()) ++a, ++b;
      a -= whole.id.counter;
      b -= whole.id.counter;
      if (s.peer != whole.id.peer || a < 0 || b > n)
        vael::fatal("status update " + to_debug(s) + " outside its span " + to_debug(whole));
      ranges.push_back({std::uint32_t(a), std::uint32_t(b)});
      cuts.push_back(std::uint32_t(a));
      cuts.push_back(std::uint32_t(b));
    }
    // Shared bounds collapse: ranges [2, 5) and [5, 8) in a span of 10 give cuts 0, 2, 5, 8, 10
    // and so four pieces.
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    std::vector<FugueSpan> pieces;
    FugueSpan rest = whole;
    // The outer cuts 0 and n are left out, as FugueSpan::split refuses them. `rest` begins at the
    // previous cut, hence the difference.
    for (std::size_t c = 1; c + 1 < cuts.size(); ++c) {
      FugueSpan right = rest.split(cuts[c] - cuts[c - 1]);
      pieces.push_back(std::move(rest));
      rest = std::move(right);
    }
    pieces.push_back(std::move(rest));
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      for (std::size_t k = i; k < j; ++k) {
        auto [a, b] = ranges[k - i];
        // Every range bound is a cut, so a piece lies wholly inside a range or wholly outside it.
        if (a > cuts[p] || b < cuts[p + 1] || a == b) continue;
        FugueSpan& piece = pieces[p];
        SpanStatus* target = &piece.status;
        if (record_diff) {
          // Seeded on the first touch only, so later updates add to the record while `status`
          // keeps defining the positions.
          if (!piece.diff_status) piece.diff_status = piece.status;
          target = &*piece.diff_status;
        }
        target->delete_times = std::int16_t(target->delete_times + updates[k].delete_times_delta);
        if (updates[k].future) target->future = *updates[k].future;
      }
    }
    // Pieces that end up with equal statuses are joined again, so updates that cancel out create
    // no leaves.
    std::vector<FugueSpan> merged;
    for (auto& p : pieces) {
      if (!merged.empty() && merged.back().can_merge(p)) merged.back().merge_right(p);
      else merged.push_back(std::move(p));
    }
    *tree_.get_elem_mut(leaf) = merged[0];
    // The old leaf keeps the first piece, so ids before the first remaining cut are still found
    // there.
    tree_.refresh_leaf_cache(leaf);
    LeafIndex prev = leaf;
    std::vector<LeafIndex> unused;
    for (std::size_t p = 1; p < merged.size(); ++p) {
      // Each piece goes right behind the one before, which keeps the order. Neighbours in `merged`
      // were just found unable to merge, so landing in `prev` is fatal.
      LeafIndex nl = insert_at(Cursor{prev, span(prev).content_len()}, std::move(merged[p]), unused);
      if (nl == prev) vael::fatal("a merged piece merged again");
      created.push_back(nl);
      prev = nl;
    }
    i = j;
  }
  return created;
}

namespace {
// Lets a walk skip whole subtrees without a recorded diff status.
bool has_changes(const SpanCache& c) { return c.changed_num > 0; }
// Added up by the walk, this gives a leaf's start position under the old statuses.
std::uint32_t active_len(const SpanCache& c) { return std::uint32_t(c.len); }
}  // namespace

void CrdtRope::clear_diff_status() {
  // Collected first, so that the walk is over before the statuses it filters by are removed.
  std::vector<LeafIndex> changed;
  FilteredWalk<CrdtRopeKind> walk(tree_);
  while (auto e = walk.next_leaf(has_changes)) changed.push_back(LeafIndex{e->node.index});
  for (LeafIndex l : changed) tree_.get_elem_mut(l)->diff_status.reset();
  if (!changed.empty()) tree_.update_leaves_and_caches(changed);
}

// ---- diff iteration --------------------------------------------------------------

CrdtRope::DiffIter::DiffIter(const CrdtRope& rope) : t_(&rope.tree_), walk_(rope.tree_) {}

std::optional<CrdtRopeDiffItem> CrdtRope::DiffIter::next() {
  // A change behind a gap yields two items: the retain goes out first and the change waits here
  // for the next call.
  if (held_) {
    auto item = std::move(*held_);
    held_.reset();
    return item;
  }
  while (auto e = walk_.next_leaf(has_changes, active_len)) {
    std::uint32_t pos = e->value;
    LeafIndex leaf{e->node.index};
    const FugueSpan* s = t_->get_elem(leaf);
    if (!s) vael::fatal("unknown or stale tracker leaf " + to_debug(leaf));
    if (!s->diff_status) continue;
    bool was = s->status.is_active(), will = s->diff_status->is_active();
    std::optional<CrdtRopeDiffItem> item;
    // An inserted span had no length in the old positions, so `end` stays at pos; a delete moves
    // it past the span. Deleting 2 at 3 gives Retain 3 and Delete 2, and an insert at 5 then needs
    // no retain.
    std::uint32_t end = pos;
    if (!was && will) {
      // Unknown content has no real id until a delete names it. Even then its peer stays
      // kPeerIdMax, and the item carries no lamport.
      if (!s->real_id) vael::fatal("inserted tracker span without a real id " + to_debug(*s));
      std::optional<Lamport> lamport;
      if (s->id.peer != kPeerIdMax) lamport = s->id.lamport;
      item = CrdtRopeDiffItem{CrdtRopeDiffItem::Insert{s->content, ID{s->real_id->peer, s->real_id->counter}, lamport}};
    } else if (was && !will) {
      item = CrdtRopeDiffItem{CrdtRopeDiffItem::Delete{s->content_len()}};
      end = pos + s->content_len();
    } else {
      // The record may change the counts but not the visibility, as with a second delete of a
      // deleted span. If the span is active, its length falls into the next retain.
      continue;
    }
    if (pos > last_end_) {
      CrdtRopeDiffItem retain{CrdtRopeDiffItem::Retain{pos - last_end_}};
      held_ = std::move(*item);
      last_end_ = end;
      return retain;
    }
    last_end_ = end;
    return *item;
  }
  return std::nullopt;
}

}  // namespace vael::crdt
