#pragma once

// The state of one container, by kind: tags List 0, MovableList 1, Map 2,
// Richtext 3, Tree 4, Counter 5, Unknown 6. Dispatches the operations every
// kind offers: a local op of the open transaction, a raw diff with or
// without its event form, the whole content as one diff, the value, and
// emptiness. A diff of another kind than the state's is fatal, and so is
// anything reaching an Unknown state. Used under the document state's lock.

#include <expected>
#include <variant>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/diff/diff.hpp"
#include "crdt/diff/raw_diff.hpp"
#include "crdt/op/op.hpp"
#include "crdt/state/counter_state.hpp"
#include "crdt/state/list_state.hpp"
#include "crdt/state/map_state.hpp"
#include "crdt/state/movable_list_state.hpp"
#include "crdt/state/richtext_container_state.hpp"
#include "crdt/state/state_doc.hpp"
#include "crdt/state/tree_state.hpp"
#include "crdt/state/unknown_state.hpp"

namespace vael::crdt {

class ContainerState {
 public:
  using Variant = std::variant<ListState, MovableListState, MapState, RichtextContainerState, TreeState, CounterState,
                               UnknownState>;
  enum class Tag : std::uint8_t { List, MovableList, Map, Richtext, Tree, Counter, Unknown };

  // An empty state of the index's kind; an unknown kind gives Unknown.
  static ContainerState new_empty(ContainerIdx idx);
  static ContainerState new_counter(ContainerIdx idx, double value) { return ContainerState(idx, CounterState{idx, value}); }
  template <class S>
  static ContainerState from(ContainerIdx idx, S state) {
    return ContainerState(idx, std::move(state));
  }

  Tag tag() const { return Tag(v_.index()); }
  ContainerIdx idx() const { return idx_; }
  template <class S>
  S* as() {
    return std::get_if<S>(&v_);
  }
  template <class S>
  const S* as() const {
    return std::get_if<S>(&v_);
  }

  // Counter and Unknown states never count as empty.
  bool is_state_empty();
  // Applies a raw diff without an event.
  [[nodiscard]] std::expected<void, CrdtError> apply_diff(const RawDiff& diff, const StateDoc& doc, DiffMode mode);
  // Applies a raw diff and returns its event form.
  [[nodiscard]] std::expected<Diff, CrdtError> apply_diff_and_convert(const RawDiff& diff, const StateDoc& doc,
                                                                     DiffMode mode);
  // One op of the open transaction with its id; the child containers it
  // took out of the state.
  [[nodiscard]] std::expected<std::vector<ContainerID>, CrdtError> apply_local_op(const Op& op, IdFull id,
                                                                                const StateDoc& doc);
  Diff full_diff(const StateDoc& doc);
  RuvoValue get_value();

 private:
  template <class S>
  ContainerState(ContainerIdx idx, S s) : idx_(idx), v_(std::move(s)) {}
  ContainerIdx idx_;
  Variant v_;
};

}  // namespace vael::crdt
