/*
 * Keeps, for each peer, the operations in counter order and answers which rope leaf an inserted
 * element now lives in. New operations are appended at the end of the peer's run and joined to the
 * last fragment where possible; single lookups and span walks find their fragment by binary
 * search, which relies on that order. When the rope has split spans, it reports the leaves
 * concerned, and the entries covering their elements are rewritten to name the new leaf. Only
 * insertions are rewritten; a rewrite that reaches a deletion, a move or an uncovered counter is
 * fatal.
 */
#include "crdt/diff_calc/tracker/id_to_cursor.hpp"

#include <algorithm>
#include <string>

#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

constexpr std::uint32_t kMaxPush = 256;   // a pushed fragment covers at most this many ops
constexpr std::uint32_t kMaxMerge = 255;  // merging stops below this
// Checked only when entries are about to be replaced, so a list can grow past this until its next
// rewrite. Once turned into a tree, it stays one.
constexpr std::size_t kListToTree = 32;   // an insertion list this long becomes a tree

Index leaf_of_entry(const IdToCursorFragment& e) {
  auto* i = std::get_if<IdToCursorFragment::Insert>(&e.payload);
  if (!i) vael::fatal("insertion entry without a leaf");
  return i->leaf;
}

// The delete span continuing `f` with `n`, when they continue each other.
std::optional<CounterSpan> merge_deletes(CounterSpan f, CounterSpan n) {
  std::uint32_t lf = f.content_len(), ln = n.content_len();
  if (lf == 0 || ln == 0) return std::nullopt;
  std::int64_t e = f.start;  // f's element when it has one
  // A single element has no direction of its own, so two singles decide it together: 5 then 6
  // gives 5..7, while 5 then 4 gives start 5, end 3, the end being exclusive downwards.
  if (lf == 1 && ln == 1) {
    if (n.start == e + 1) return CounterSpan{f.start, Counter(e + 2)};
    if (n.start == e - 1) return CounterSpan{f.start, Counter(e - 2)};
    return std::nullopt;
  }
  if (lf == 1) {
    // The longer span sets the direction. 5 followed by the backward span from 4 to exclusive end
    // 1 becomes 5 to 1, which covers 5, 4, 3, 2.
    if (n.is_reversed() ? e == std::int64_t(n.start) + 1 : e == std::int64_t(n.start) - 1) return CounterSpan{f.start, n.end};
    return std::nullopt;
  }
  // The exclusive end of f is the very element that must come next in its direction.
  if (f.end != n.start) return std::nullopt;
  // The end is rebuilt in f's direction, because n may be stored as a forward single: 8 down to 5
  // exclusive, then 5, becomes 8 down to 4.
  if (ln == 1) return CounterSpan{f.start, Counter(f.is_reversed() ? std::int64_t(f.end) - 1 : std::int64_t(f.end) + 1)};
  if (n.is_reversed() == f.is_reversed()) return CounterSpan{f.start, n.end};
  return std::nullopt;
}

// Appends an entry, joining it to the last one when they name one leaf.
void push_entry(std::vector<IdToCursorFragment>& out, Index leaf, std::uint32_t len) {
  if (len == 0) return;
  if (!out.empty() && leaf_of_entry(out.back()) == leaf) {
    out.back().len += len;
    return;
  }
  out.push_back({IdToCursorFragment::Insert{leaf}, len});
}

// Replaces the entries over offsets [from, to) by one entry naming `leaf`.
void replace_entries(InsertPieces& pieces, std::uint32_t from, std::uint32_t to, Index leaf) {
  if (auto* v = std::get_if<std::vector<IdToCursorFragment>>(&pieces); v && v->size() >= kListToTree)
    pieces = IdToCursorTree::from_elems(std::move(*v));
  if (auto* v = std::get_if<std::vector<IdToCursorFragment>>(&pieces)) {
    std::vector<IdToCursorFragment> out;
    // Replacing the middle of one entry leaves three, two more than before.
    out.reserve(v->size() + 2);
    std::uint32_t p = 0;
    bool placed = false;
    for (const auto& e : *v) {
      std::uint32_t s = p, t = p + e.len;
      p = t;
      // Each old entry gives up to two remainders, before from and after to, and the new entry
      // goes between them to keep element order. With A of 5 and B of 5, moving 3..7 to C yields A
      // 3, C 4, B 3.
      if (s < from) push_entry(out, leaf_of_entry(e), std::min(t, from) - s);
      if (!placed && t >= to) {
        push_entry(out, leaf, to - from);
        placed = true;
      }
      if (t > to) push_entry(out, leaf_of_entry(e), t - std::max(s, to));
    }
    if (!placed) vael::fatal("insertion entries end before offset " + std::to_string(to));
    *v = std::move(out);
    return;
  }
  auto& tree = std::get<IdToCursorTree>(pieces);
  auto at = [&](std::uint32_t pos) {
    auto f = id_to_cursor_finder(pos);
    auto r = tree.query(f);
    std::uint64_t n = tree.get_elem(r->leaf)->len;
    // A position at the very end of a fragment is held as an offset equal to its length, never
    // beyond it.
    return Cursor{r->leaf, std::min<std::uint64_t>(r->offset, n)};
  };
  // Removing the old range first keeps the total length equal to the fragment's once the new entry
  // is in.
  if (from < to) tree.drain(at(from), at(to));
  IdToCursorFragment e{IdToCursorFragment::Insert{leaf}, to - from};
  // The range may have covered the whole tree, and then there is no element left for a cursor to
  // point into.
  if (tree.is_empty()) {
    tree.push(e);
    return;
  }
  // The cursor is looked up again because the drain has changed the tree.
  tree.insert_at(at(from), e);
}

}  // namespace

IdToCursor::FragmentCursor IdToCursor::insert_cursor(LeafIndex leaf, std::uint32_t len) {
  return InsertSet{{IdToCursorFragment{IdToCursorFragment::Insert{leaf.index}, len}}};
}

const std::vector<PeerFragment>* IdToCursor::fragments(PeerID peer) const {
  auto it = map_.find(peer);
  return it == map_.end() ? nullptr : &it->second;
}

void IdToCursor::push(PeerID peer, Counter counter, FragmentCursor cursor, bool cut) {
  std::vector<PeerFragment>& v = map_[peer];
  std::uint32_t len = 0;
  if (auto* ins = std::get_if<InsertSet>(&cursor)) {
    for (const auto& e : ins->entries) len += e.len;
  } else if (auto* d = std::get_if<IdSpan>(&cursor)) {
    len = d->content_len();
  } else {
    len = 1;
  }
  // Every fragment must cover at least one counter, as the binary searches compare fragment starts
  // and ends.
  if (len == 0) vael::fatal("empty fragment for the id index");
  // Joining needs directly adjacent counters and a combined length of at most 255. A gap before
  // the new counter always starts a new fragment.
  if (!v.empty() && v.back().end() == counter && std::uint64_t(v.back().len) + len <= kMaxMerge) {
    PeerFragment& f = v.back();
    if (auto* ins = std::get_if<InsertSet>(&cursor)) {
      auto* fi = std::get_if<PeerFragment::Inserted>(&f.kind);
      auto* list = fi ? std::get_if<std::vector<IdToCursorFragment>>(&fi->pieces) : nullptr;
      // Only a one-operation insertion into the same leaf as the last entry joins, as in typing
      // one character at a time. Longer ones, or a fragment already held as a tree, get a new
      // fragment.
      if (list && !list->empty() && len == 1 && leaf_of_entry(list->back()) == leaf_of_entry(ins->entries.front())) {
        list->back().len += 1;
        f.len += 1;
        return;
      }
    } else if (auto* d = std::get_if<IdSpan>(&cursor)) {
      auto* fd = std::get_if<PeerFragment::Deleted>(&f.kind);
      if (fd && fd->target.peer == d->peer) {
        // The new ids are added after the old ones, so operation k still matches deleted element
        // k, which cutting a deletion to a range depends on.
        if (auto m = merge_deletes(fd->target.counter, d->counter)) {
          fd->target.counter = *m;
          f.len += len;
          return;
        }
      }
    }
  }
  // Gaps between fragments are allowed, but stepping back would break the counter order.
  if (v.empty() ? false : std::int64_t(counter) < v.back().end())
    vael::fatal("id index push at counter " + std::to_string(counter) + " below the peer's last fragment");
  if (auto* ins = std::get_if<InsertSet>(&cursor)) {
    if (cut && len > kMaxPush) {
      if (ins->entries.size() != 1) vael::fatal("a long insertion for the id index must name one leaf");
      Index leaf = leaf_of_entry(ins->entries[0]);
      // An insertion of 600 at counter 0 becomes fragments at 0, 256 and 512 with lengths 256, 256
      // and 88, all naming the same leaf.
      for (std::uint32_t off = 0; off < len; off += kMaxPush) {
        std::uint32_t n = std::min(kMaxPush, len - off);
        v.push_back({Counter(std::int64_t(counter) + off), n,
                     PeerFragment::Inserted{std::vector<IdToCursorFragment>{{IdToCursorFragment::Insert{leaf}, n}}}});
      }
      return;
    }
    v.push_back({counter, len, PeerFragment::Inserted{std::move(ins->entries)}});
  } else if (auto* d = std::get_if<IdSpan>(&cursor)) {
    v.push_back({counter, len, PeerFragment::Deleted{*d}});
  } else {
    auto& m = std::get<MoveCursor>(cursor);
    v.push_back({counter, 1, PeerFragment::Single{IdToCursorFragment{IdToCursorFragment::Move{m.to.index, m.from}, 1}}});
  }
}

std::optional<LeafIndex> IdToCursor::leaf_of(PeerID peer, Counter counter) const {
  const auto* v = fragments(peer);
  if (!v) return std::nullopt;
  // Finds the first fragment starting after the counter and steps back one. With fragments 0..5
  // and 8..10, counter 6 lands on the first, and the end check below then reports none.
  auto it = std::upper_bound(v->begin(), v->end(), counter, [](Counter c, const PeerFragment& f) { return c < f.counter; });
  if (it == v->begin()) return std::nullopt;
  --it;
  if (std::int64_t(counter) >= it->end()) return std::nullopt;
  auto off = std::uint32_t(std::int64_t(counter) - it->counter);
  if (auto* ins = std::get_if<PeerFragment::Inserted>(&it->kind)) {
    if (auto* list = std::get_if<std::vector<IdToCursorFragment>>(&ins->pieces)) {
      std::uint32_t sum = 0;
      for (const auto& e : *list) {
        sum += e.len;
        // Strictly less, so an offset on a boundary belongs to the following entry: with lengths 3
        // and 4, offset 3 is in the second.
        if (off < sum) return LeafIndex{leaf_of_entry(e)};
      }
      return std::nullopt;
    }
    const auto& tree = std::get<IdToCursorTree>(ins->pieces);
    auto f = id_to_cursor_finder(off);
    auto r = tree.query(f);
    if (!r || !r->found) return std::nullopt;
    return LeafIndex{leaf_of_entry(*tree.get_elem(r->leaf))};
  }
  // A deletion places no element in the rope, so it has no leaf to give.
  if (std::holds_alternative<PeerFragment::Deleted>(it->kind))
    vael::fatal("leaf_of " + ID{peer, counter}.to_string() + " names a deleting operation");
  const auto& one = std::get<PeerFragment::Single>(it->kind).elem;
  auto* m = std::get_if<IdToCursorFragment::Move>(&one.payload);
  if (!m) vael::fatal("leaf_of " + ID{peer, counter}.to_string() + " names an unknown fragment");
  if (off != 0) vael::fatal("leaf_of inside a move");
  return LeafIndex{m->to};
}

// ---- span walk -------------------------------------------------------------------

IdToCursor::SpanIter::SpanIter(PeerID peer, const std::vector<PeerFragment>* frags, Counter start, Counter end)
    : peer_(peer) {
  // A peer without fragments leaves inner_ empty, and next then yields nothing.
  if (frags) inner_.emplace(std::span<const PeerFragment>(*frags), start, end);
}

std::optional<IdToCursor::Piece> IdToCursor::SpanIter::next() {
  if (!inner_) return std::nullopt;
  auto p = inner_->sliced_span_iter_next();
  if (!p) return std::nullopt;
  if (auto* d = std::get_if<IdSpan>(&*p)) return Piece{DeletePiece{*d}};
  if (auto* ins = std::get_if<InsertedPiece>(&*p))
    return Piece{InsertPiece{IdSpan{peer_, {ins->start, ins->end}}, LeafIndex{leaf_of_entry(*ins->fragment)}}};
  const PeerFragment* f = std::get<const PeerFragment*>(*p);
  const auto& one = std::get<PeerFragment::Single>(f->kind).elem;
  auto* m = std::get_if<IdToCursorFragment::Move>(&one.payload);
  if (!m) vael::fatal("id index span walk met an unknown fragment");
  return Piece{MovePiece{m->from, LeafIndex{m->to}, ID{peer_, f->counter}}};
}

IdToCursor::SpanIter IdToCursor::iter_span(IdSpan span) const {
  CounterSpan c = span.counter;
  // Turns a backward span into the same ids forwards: start 7, end 3 covers 7, 6, 5, 4 and becomes
  // 4..8.
  if (c.is_reversed()) c = CounterSpan{Counter(c.end + 1), Counter(c.start + 1)};
  return SpanIter(span.peer, fragments(span.peer), c.start, c.end);
}

// ---- leaf updates ----------------------------------------------------------------

void IdToCursor::update_insert(IdSpan span, LeafIndex leaf) { update_insert_with(span, leaf, "update_insert on Move"); }

void IdToCursor::update_insert_with(IdSpan span, LeafIndex leaf, const char* on_move) {
  auto it = map_.find(span.peer);
  if (it == map_.end()) vael::fatal("update_insert for peer " + std::to_string(span.peer) + " without fragments");
  std::vector<PeerFragment>& v = it->second;
  CounterSpan c = span.counter;
  if (c.is_reversed()) c = CounterSpan{Counter(c.end + 1), Counter(c.start + 1)};
  // Picks the first fragment that ends after the span's start; the loop then requires each
  // following fragment to continue without a gap. With fragments 0..256 and 256..300, span
  // 250..260 rewrites offsets 250..256 of the first and 0..4 of the second.
  auto f = std::upper_bound(v.begin(), v.end(), std::int64_t(c.start),
                            [](std::int64_t x, const PeerFragment& p) { return x < p.end(); });
  std::int64_t cur = c.start;
  while (cur < c.end) {
    if (f == v.end() || f->counter > cur)
      vael::fatal("update_insert: " + to_debug(span) + " is not covered by the id index");
    auto from = std::uint32_t(cur - f->counter);
    auto to = std::uint32_t(std::min<std::int64_t>(c.end, f->end()) - f->counter);
    if (from > to || to > f->len) vael::fatal("update_insert: bad range " + std::to_string(from) + ".." + std::to_string(to));
    if (std::holds_alternative<PeerFragment::Single>(f->kind)) vael::fatal(on_move);
    auto* ins = std::get_if<PeerFragment::Inserted>(&f->kind);
    if (!ins) vael::fatal("update_insert on Delete");
    replace_entries(ins->pieces, from, to, leaf.index);
    cur = std::int64_t(f->counter) + to;
    ++f;
  }
}

// Ids and lengths are read from the rope as it is now, so the splits must be complete before this
// is called. An empty list of leaves changes nothing.
void IdToCursor::update_leaves(const CrdtRope& rope, std::span<const LeafIndex> leaves) {
  auto span_of = [&](LeafIndex l) {
    const FugueSpan& s = rope.span(l);
    return IdSpan{s.id.peer, {s.id.counter, Counter(std::int64_t(s.id.counter) + s.content_len())}};
  };
  if (leaves.size() == 1) {
    update_insert(span_of(leaves[0]), leaves[0]);
    return;
  }
  std::vector<std::pair<IdSpan, LeafIndex>> work;
  work.reserve(leaves.size());
  for (LeafIndex l : leaves) work.push_back({span_of(l), l});
  std::sort(work.begin(), work.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [s, l] : work) update_insert_with(s, l, "update_insert_many on Move");
}

}  // namespace vael::crdt
