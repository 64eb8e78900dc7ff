#pragma once

// From a tracker operation's id to its place in the rope. Per peer, the
// operations in counter order as fragments: an insertion names the rope
// leaves holding its elements (a short list, or a tree once it has been
// cut into many pieces), a deletion the element ids it deleted, a move the
// element it took away and the leaf of its anchor. The rope reports every
// leaf that received elements by a split, and the insertions are rewritten.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "crdt/common/ids.hpp"
#include "crdt/diff_calc/tracker/crdt_rope.hpp"
#include "crdt/diff_calc/tracker/id_index.hpp"

namespace vael::crdt {

class IdToCursor {
 public:
  // What push appends: an insertion (its entries in element order, each
  // an IdToCursorFragment with an Insert payload), a deletion, or a move.
  struct InsertSet {
    std::vector<IdToCursorFragment> entries;
  };
  struct MoveCursor {
    LeafIndex to;
    ID from;
  };
  using FragmentCursor = std::variant<InsertSet, IdSpan, MoveCursor>;
  static FragmentCursor insert_cursor(LeafIndex leaf, std::uint32_t len);

  // What iter_span yields, cut to the asked span.
  struct InsertPiece {
    IdSpan ids;
    LeafIndex leaf;
  };
  struct DeletePiece {
    IdSpan ids;  // the deleted element ids (backward for a backward delete)
  };
  struct MovePiece {
    ID from;
    LeafIndex to;
    ID op;  // the move's own id
  };
  using Piece = std::variant<InsertPiece, DeletePiece, MovePiece>;

  // Appends the fragment of ops counter .. counter + len of the peer,
  // merging into the last one where they continue each other. An insert
  // longer than 256 (one entry only) is cut into fragments of 256 unless
  // `cut` is false (the tracker's root content). REQUIRES: counters only
  // grow per peer.
  void push(PeerID peer, Counter counter, FragmentCursor cursor, bool cut = true);

  // The leaf holding the element inserted (or the anchor placed) by the
  // op; none when no fragment covers it. Fatal inside a deletion.
  std::optional<LeafIndex> leaf_of(PeerID peer, Counter counter) const;
  std::optional<LeafIndex> leaf_of(ID id) const { return leaf_of(id.peer, id.counter); }

  // The fragments overlapping a span (either direction), in counter order.
  // Borrows the index; invalid after a change.
  class SpanIter {
   public:
    std::optional<Piece> next();

   private:
    friend class IdToCursor;
    SpanIter(PeerID peer, const std::vector<PeerFragment>* frags, Counter start, Counter end);
    PeerID peer_;
    std::optional<SlicedSpanIter> inner_;
  };
  SpanIter iter_span(IdSpan span) const;

  // The elements of the span (forward) now all live in `leaf`. Every id
  // must lie in an insertion; anything else is fatal.
  void update_insert(IdSpan span, LeafIndex leaf);
  // For each leaf the rope reports, its span's elements live there now.
  void update_leaves(const CrdtRope& rope, std::span<const LeafIndex> leaves);

  // The peer's fragments (diagnostics and tests); null when none.
  const std::vector<PeerFragment>* fragments(PeerID peer) const;

 private:
  void update_insert_with(IdSpan span, LeafIndex leaf, const char* on_move);
  std::unordered_map<PeerID, std::vector<PeerFragment>> map_;
};

}  // namespace vael::crdt
