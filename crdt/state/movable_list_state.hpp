#pragma once

// The materialised state of one movable-list container. Places and things
// are apart: the sequence holds places (list items, created by inserts and
// moves, each naming the element standing there, if any), and the element
// table holds things (value, the write that set it, the place it stands at).
// A move creates a new place and repoints the element; concurrent moves and
// sets are decided by id, (Lamport, peer), the greater winning.
//
// Two position spaces: op positions count every place, visible positions
// only places with an element. Local ops and raw diffs use op positions;
// values, events and the length use visible ones. Used under the document
// state's lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/container/movable_list/movable_list_tree.hpp"
#include "crdt/diff/diff.hpp"
#include "crdt/diff/raw_diff.hpp"
#include "crdt/op/op.hpp"
#include "crdt/state/state_doc.hpp"

namespace vael::crdt {

struct MovableListElement {
  RuvoValue value;
  std::optional<IdLp> value_id;  // the write that set the value
  std::optional<IdLp> pos;       // the place it stands at
};

class MovableListState {
 public:
  explicit MovableListState(ContainerIdx idx) : idx_(idx) {}
  MovableListState(MovableListState&&) noexcept = default;
  MovableListState& operator=(MovableListState&&) noexcept = default;

  // One insert, delete, move or set of the open transaction, with the op's
  // id. A delete or move reaching outside the places is OutOfBound with
  // nothing changed. Returns the child containers removed or replaced.
  [[nodiscard]] std::expected<std::vector<ContainerID>, CrdtError> apply_local_op(const Op& op, IdFull id,
                                                                                const StateDoc& doc);
  // Applies a raw movable-list diff in three passes (deletions, new places,
  // elements) and returns the event over visible positions. Only mode
  // Import compares ids; the others take the diff's winners.
  Diff apply_diff_and_convert(const RawDiff& diff, const StateDoc& doc, DiffMode mode);
  // Every visible value as one insert, 8 per item.
  Diff full_diff(const StateDoc& doc) const;
  // The visible values in order.
  std::vector<RuvoValue> get_values() const;
  RuvoValue to_value() const { return RuvoValue::from_list(get_values()); }
  // Appends one stored place, with its element when it is visible.
  struct DecodedElement {
    IdLp elem_id;
    RuvoValue value;
    std::optional<IdLp> value_id;
  };
  void push_decoded_item(IdFull item_id, std::optional<DecodedElement> elem);

  std::size_t len() const { return std::size_t(list_.root_cache().user_len); }
  std::size_t op_len() const { return std::size_t(list_.root_cache().include_dead_len); }
  bool is_state_empty() const { return list_.is_empty() && elements_.empty(); }
  const MovableListElement* element(IdLp id) const;
  std::size_t element_count() const { return elements_.size(); }
  // The element holding a child container (it may have been deleted since).
  std::optional<IdLp> child_element(const ContainerID& id) const;
  // The visible position of an element, none when it stands nowhere visible.
  std::optional<std::size_t> visible_index_of(IdLp elem) const;
  ContainerIdx container_idx() const { return idx_; }
  // Places in order: (place id, element) (tests and encoders).
  template <class F>
  void for_each_item(F&& f) const {
    list_.for_each([&](const MovableListItem& i) { f(i); });
  }

 private:
  struct PosUpdate {
    std::optional<LeafIndex> new_item;
    std::optional<LeafIndex> old_item;  // cleared, still in the sequence
    bool newly_visible = false;
  };
  std::optional<RuvoValue> apply_value(IdLp elem, RuvoValue value, std::optional<IdLp> value_id);
  PosUpdate update_pos(IdLp elem, IdLp place, bool remove_old);
  LeafIndex insert_place(std::size_t op_pos, IdFull id);
  std::size_t visible_of_op_pos(std::size_t op_pos) const;
  std::size_t visible_pos(LeafIndex l) const { return std::size_t(movable_list_leaf_position(list_, l)); }
  void set_pointed(LeafIndex l, std::optional<CompactIdLp> elem);
  std::optional<LeafIndex> item_leaf(IdLp place) const;

  ContainerIdx idx_;
  MovableListTree list_;
  std::unordered_map<CompactIdLp, LeafIndex, CompactIdLpHash> list_item_index_;  // place id -> leaf
  std::unordered_map<CompactIdLp, MovableListElement, CompactIdLpHash> elements_;
  std::unordered_map<ContainerID, CompactIdLp, ContainerIDHash> child_index_;
};

}  // namespace vael::crdt
