#pragma once

// Walks of the text tracker's index from operation ids to rope positions.
// For one peer the index is a sorted run of fragments, each covering the
// counters [counter, counter + len): an insertion (whose pieces name the
// span-rope leaves holding those counters, a short vector or an IdToCursorTree
// tree once larger), a deletion (the ids it deleted), or a one-element
// fragment (a move). The walks yield what a counter range of the peer
// touches, piece by piece.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/btree/btree.hpp"
#include "crdt/common/ids.hpp"

namespace vael::crdt {

// A run of counters of one peer mapped to where they live in the tracker.
struct IdToCursorFragment {
  struct Insert {
    Index leaf;  // the rope leaf holding these counters
  };
  struct Delete {
    IdSpan target;
  };
  struct Move {
    Index to;  // the rope leaf of the move's anchor
    ID from;   // the element whose old place the move deleted
  };
  struct Other {};
  std::variant<Insert, Delete, Other, Move> payload;
  std::uint32_t len = 0;
};

bool debug_fmt(Formatter& f, const IdToCursorFragment& e);

struct IdToCursorKind {
  using Elem = IdToCursorFragment;
  using Cache = std::int32_t;
  static Cache zero() { return 0; }
  static Cache leaf_cache(const Elem& e) { return std::int32_t(e.len); }
  static void accumulate(Cache& a, const Cache& c) { a = std::int32_t(std::uint32_t(a) + std::uint32_t(c)); }
  static Cache sub(const Cache& a, const Cache& b) { return std::int32_t(std::uint32_t(a) - std::uint32_t(b)); }
  static bool equal(const Cache& a, const Cache& b) { return a == b; }
  static std::uint64_t rle_len(const Elem& e) { return e.len; }
  static bool can_merge(const Elem&, const Elem&) { return false; }
  static void merge(Elem&, const Elem&) { vael::fatal("MergeFailed"); }
  static Elem split(Elem& e, std::uint64_t offset);
};

using IdToCursorTree = BTree<IdToCursorKind>;

inline auto id_to_cursor_finder(std::int64_t p) {
  return make_lane_finder<IdToCursorTree::Child>(
      p, [](std::int32_t c) { return std::int64_t(c); },
      [](const IdToCursorFragment& e, std::int64_t p, bool& in) { in = p < std::int64_t(e.len); return std::uint64_t(p); });
}

// Counter-range walk over an IdToCursorTree tree, whose positions count
// counters from the tree's first fragment: every fragment overlapping
// [from, to), with the overlap. Borrows the tree; invalid after a change.
class CounterRangeWalk {
 public:
  struct Item {
    std::uint32_t value;      // carried from the query
    std::int64_t start, end;  // the overlap, in the tree's positions
    LeafIndex leaf;           // the fragment's leaf in the IdToCursorTree tree
    const IdToCursorFragment* fragment;
  };

  CounterRangeWalk(const IdToCursorTree& t, std::int64_t from, std::int64_t to, std::uint32_t value);
  std::optional<Item> next();
  // (lower bound, upper bound if known): (0, 0) once the walk has ended.
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const;

 private:
  std::optional<IdToCursorTree::SliceIter> slices_;
  std::int64_t from_ = 0, to_ = 0, pos_ = 0;
  std::uint32_t value_ = 0;
  bool ended_ = false;
};

// The pieces of an insertion fragment.
using InsertPieces = std::variant<std::vector<IdToCursorFragment>, IdToCursorTree>;

// One piece of an insertion inside a counter range: the counters
// [start, end) of the peer and the fragment (naming a span-rope leaf).
struct InsertedPiece {
  Counter start = 0, end = 0;
  const IdToCursorFragment* fragment = nullptr;
};

// The pieces of an insertion that starts at `fragment_start` lying inside
// the counters [start, end).
class InsertRangeIter {
 public:
  InsertRangeIter(const InsertPieces& pieces, Counter fragment_start, Counter start, Counter end);
  std::optional<InsertedPiece> next();

 private:
  const std::vector<IdToCursorFragment>* vec_ = nullptr;
  std::size_t at_ = 0;
  std::int64_t pos_ = 0;  // counter where vec_[at_] begins
  std::optional<CounterRangeWalk> walk_;
  Counter base_ = 0, start_ = 0, end_ = 0;
};

struct PeerFragment {
  struct Inserted {
    InsertPieces pieces;  // their lengths add up to the fragment's
  };
  struct Deleted {
    IdSpan target;  // the ids deleted; may run backwards
  };
  struct Single {
    IdToCursorFragment elem;  // a one-element fragment, yielded whole
  };
  Counter counter = 0;
  std::uint32_t len = 0;
  std::variant<Inserted, Deleted, Single> kind;
  std::int64_t end() const { return std::int64_t(counter) + len; }
};

// What the span walk yields: a slice of deleted ids, a one-element fragment
// whole, or a piece of an insertion.
using SpanPiece = std::variant<IdSpan, const PeerFragment*, InsertedPiece>;

// Walks the fragments of one peer (sorted by counter, not overlapping) over
// the counters [range_start, range_end).
class SlicedSpanIter {
 public:
  SlicedSpanIter(std::span<const PeerFragment> fragments, Counter range_start, Counter range_end);
  std::optional<SpanPiece> next() { return sliced_span_iter_next(); }
  std::optional<SpanPiece> sliced_span_iter_next();

 private:
  std::span<const PeerFragment> frags_;
  std::size_t at_ = 0;
  Counter start_, end_;
  std::optional<InsertRangeIter> inner_;
};

}  // namespace vael::crdt
