/*
 * Turns a counter range of one peer into the pieces it touches, reading a sorted run of fragments
 * from left to right. The outer walk finds its first fragment by binary search, cuts deletions to
 * the range itself and hands each insertion to an inner iterator, which scans a short list or
 * walks a tree. The walks keep pointers into the index, so the index must stay unchanged until
 * they are done.
 */
#include "crdt/diff_calc/tracker/id_index.hpp"

#include "crdt/common/debug_fmt.hpp"

#include <algorithm>

namespace vael::crdt {

IdToCursorFragment IdToCursorKind::split(Elem& e, std::uint64_t offset) {
  IdToCursorFragment right = e;
  right.len = e.len - std::uint32_t(offset);
  e.len = std::uint32_t(offset);
  if (auto* d = std::get_if<IdToCursorFragment::Delete>(&right.payload)) {
    auto& left = std::get<IdToCursorFragment::Delete>(e.payload);
    // The right half is sliced first because the next line shortens the counters it reads. A
    // deletion of 10..15 split at offset 2 leaves 10..12 here and gives 12..15 to the right.
    d->target.counter = left.target.counter.slice(std::uint32_t(offset), left.target.counter.content_len());
    left.target.counter = left.target.counter.slice(0, std::uint32_t(offset));
  }
  return right;
}

bool debug_fmt(Formatter& f, const IdToCursorFragment& e) {
  using F = IdToCursorFragment;
  if (auto* i = std::get_if<F::Insert>(&e.payload))
    return DebugStruct(f, "Insert").field("leaf", LeafIndex{i->leaf}).field("len", e.len).finish();
  if (auto* d = std::get_if<F::Delete>(&e.payload))
    return DebugStruct(f, "Delete").field("target", d->target).field("len", e.len).finish();
  if (auto* m = std::get_if<F::Move>(&e.payload))
    return DebugStruct(f, "Move").field("to", LeafIndex{m->to}).field("from", m->from).field("len", e.len).finish();
  return DebugStruct(f, "Other").field("len", e.len).finish();
}

CounterRangeWalk::CounterRangeWalk(const IdToCursorTree& t, std::int64_t from, std::int64_t to, std::uint32_t value)
    : from_(from), to_(to), value_(value) {
  auto f = id_to_cursor_finder(from);
  auto r = t.query(f);
  if (!r) {
    ended_ = true;
    return;
  }
  // The query may land inside a fragment, while pos_ must be where that fragment begins: from = 7
  // found at offset 2 gives 5.
  pos_ = from - std::int64_t(r->offset);
  slices_.emplace(t, Cursor{r->leaf, r->offset}, *t.last_cursor(), true);
}

std::optional<CounterRangeWalk::Item> CounterRangeWalk::next() {
  if (ended_) return std::nullopt;
  auto s = slices_->next();
  if (!s) {
    ended_ = true;
    return std::nullopt;
  }
  std::int64_t p = pos_;
  std::int64_t len = s->elem->len;
  pos_ = p + len;
  std::int64_t start = std::max(p, from_);
  // The end is clipped on both sides, so a fragment without overlap gives start >= end and ends
  // the walk. With from = 7 and to = 9, a fragment at 5..10 yields 7..9, and the next one at 10
  // stops.
  std::int64_t end = std::min(std::max(p + len, from_), to_);
  if (start >= end) {
    ended_ = true;
    return std::nullopt;
  }
  return Item{value_, start, end, s->leaf, s->elem};
}

std::pair<std::size_t, std::optional<std::size_t>> CounterRangeWalk::size_hint() const {
  if (ended_) return {0, 0};
  return {0, std::nullopt};
}

InsertRangeIter::InsertRangeIter(const InsertPieces& pieces, Counter fragment_start, Counter start, Counter end)
    : base_(fragment_start), start_(start), end_(end) {
  if (auto* v = std::get_if<std::vector<IdToCursorFragment>>(&pieces)) {
    vec_ = v;
    pos_ = fragment_start;
    return;
  }
  const auto& tree = std::get<IdToCursorTree>(pieces);
  // Tree positions count from 0 at the fragment's first counter. For a fragment at 100, counters
  // 103..108 are looked up as 3..8, and next adds the base back.
  walk_.emplace(tree, std::int64_t(start) - fragment_start, std::int64_t(end) - fragment_start, 0);
}

std::optional<InsertedPiece> InsertRangeIter::next() {
  if (walk_) {
    auto it = walk_->next();
    if (!it) return std::nullopt;
    return InsertedPiece{Counter(base_ + it->start), Counter(base_ + it->end), it->fragment};
  }
  while (at_ < vec_->size()) {
    const IdToCursorFragment& f = (*vec_)[at_++];
    std::int64_t p = pos_;
    pos_ += f.len;
    // Entries wholly before the range fail the s < e test and are skipped; the first one at or
    // past its end stops the scan.
    if (p >= end_) break;
    std::int64_t s = std::max<std::int64_t>(p, start_), e = std::min<std::int64_t>(pos_, end_);
    if (s < e) return InsertedPiece{Counter(s), Counter(e), &f};
  }
  at_ = vec_->size();
  return std::nullopt;
}

SlicedSpanIter::SlicedSpanIter(std::span<const PeerFragment> fragments, Counter range_start, Counter range_end)
    : frags_(fragments), start_(range_start), end_(range_end) {
  // The first fragment that ends after the range's start.
  auto it = std::upper_bound(frags_.begin(), frags_.end(), std::int64_t(range_start),
                             [](std::int64_t c, const PeerFragment& f) { return c < f.end(); });
  at_ = std::size_t(it - frags_.begin());
}

std::optional<SpanPiece> SlicedSpanIter::sliced_span_iter_next() {
  while (true) {
    if (inner_) {
      if (auto p = inner_->next()) return SpanPiece{*p};
      inner_.reset();
    }
    if (at_ >= frags_.size()) return std::nullopt;
    const PeerFragment& f = frags_[at_];
    // Fragments are sorted, so nothing after this one can overlap the range either.
    if (f.counter >= end_) {
      at_ = frags_.size();
      return std::nullopt;
    }
    ++at_;
    if (f.end() <= start_) continue;
    if (auto* d = std::get_if<PeerFragment::Deleted>(&f.kind)) {
      std::int64_t n = d->target.content_len();
      // Operation k of a deletion removed element k of its target, so counter offsets also index
      // the target. A fragment at 20 with 5 ids, asked for 22..30, gives offsets 2..5.
      auto from = std::uint32_t(std::clamp<std::int64_t>(std::int64_t(start_) - f.counter, 0, n));
      auto to = std::uint32_t(std::clamp<std::int64_t>(std::int64_t(end_) - f.counter, 0, n));
      if (from == to) continue;
      return SpanPiece{IdSpan{d->target.peer, d->target.counter.slice(from, to)}};
    }
    if (std::holds_alternative<PeerFragment::Single>(f.kind)) return SpanPiece{&f};
    const auto& ins = std::get<PeerFragment::Inserted>(f.kind);
    // at_ has already moved past this fragment, so once the inner iterator runs dry the loop
    // continues with the next one.
    inner_.emplace(ins.pieces, f.counter, std::max(start_, f.counter),
                   Counter(std::min<std::int64_t>(end_, f.end())));
  }
}

}  // namespace vael::crdt
