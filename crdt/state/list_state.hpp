#pragma once

// The materialised state of one list container: its values in order, each
// with the id of the op unit that inserted it, and an index from every
// child container held in the list to where it is.
//
// Up to 4 elements live in a small vector (child index: id -> position,
// rebuilt after each change); the fifth insertion moves them into the
// counted tree (child index: id -> leaf), and a deletion that leaves 4 or
// fewer moves them back. Used under the document state's lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/container/list/list_tree.hpp"
#include "crdt/diff/diff.hpp"
#include "crdt/diff/raw_diff.hpp"
#include "crdt/op/op.hpp"
#include "crdt/state/state_doc.hpp"

namespace vael::crdt {

class ListState {
 public:
  static constexpr std::size_t kSmallCap = 4;

  explicit ListState(ContainerIdx idx) : idx_(idx) {}
  ListState(ListState&&) noexcept = default;
  ListState& operator=(ListState&&) noexcept = default;

  // ---- primitives (positions inside the list; fatal otherwise) ----
  // Before the element at `pos` (appends at the length).
  void insert(std::size_t pos, RuvoValue v, IdFull id);
  // Value k at pos + k with id (peer, lamport + k, counter + k); `id` ends
  // advanced past the batch.
  void insert_batch(std::size_t pos, std::vector<RuvoValue> values, IdFull& id);
  RuvoValue delete_at(std::size_t pos);
  // Removes [start, end); removed child containers go to `removed` when given.
  void delete_range(std::size_t start, std::size_t end, std::vector<ContainerID>* removed);
  std::vector<RuvoValue> get_values() const;
  RuvoValue to_value() const { return RuvoValue::from_list(get_values()); }
  // The element at `pos`. REQUIRES: pos < len() (fatal otherwise).
  const ListStateElem& at(std::size_t pos) const;
  // Where a child container is.
  std::optional<std::size_t> child_index(const ContainerID& id) const;
  std::size_t child_index_len() const { return tree_form_ ? child_leaf_.size() : child_pos_.size(); }

  std::size_t len() const { return tree_form_ ? std::size_t(tree_.root_cache()) : small_.size(); }
  bool empty() const { return len() == 0; }
  bool is_tree_form() const { return tree_form_; }
  ContainerIdx container_idx() const { return idx_; }

  // ---- container state operations ----
  // Whether a raw list diff fits the current length (Unknown with a located
  // message otherwise). Reads only.
  [[nodiscard]] std::expected<void, CrdtError> check_diff(const RawDiff& diff) const;
  // Applies a checked list diff; values of ranges come from the arena.
  void apply_diff(const RawDiff& diff, const StateDoc& doc);
  // The same, returning the event delta (child containers as handles).
  Diff apply_diff_and_convert(const RawDiff& diff, const StateDoc& doc);
  // One insert or delete of the open transaction. A delete reaching outside
  // the list is OutOfBound with nothing changed. Returns the removed child
  // containers in list order.
  [[nodiscard]] std::expected<std::vector<ContainerID>, CrdtError> apply_local_op(const Op& op, IdFull id,
                                                                                const StateDoc& doc);
  // Every value as one insert, 8 per item.
  Diff full_diff(const StateDoc& doc) const;

 private:
  std::vector<RuvoValue> collect_insert(const SliceWithId& ins, const StateDoc& doc) const;
  void to_tree_form();
  void to_small_form_if_short();
  void rebuild_child_pos();
  LeafIndex leaf_at(std::size_t pos) const;

  ContainerIdx idx_;
  bool tree_form_ = false;
  std::vector<ListStateElem> small_;
  std::unordered_map<ContainerID, std::size_t, ContainerIDHash> child_pos_;  // small form
  ListStateTree tree_;
  std::unordered_map<ContainerID, LeafIndex, ContainerIDHash> child_leaf_;  // tree form
};

// The removal range of a local list delete: [pos, pos + n) forward, or
// [pos + n + 1, pos + 1) backward. OutOfBound when it reaches below 0 or
// past `len`.
[[nodiscard]] std::expected<std::pair<std::uint64_t, std::uint64_t>, CrdtError> local_delete_range(
    const DeleteSpan& span, std::uint64_t len);

}  // namespace vael::crdt
