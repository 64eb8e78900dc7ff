#pragma once

// A text container's entry in the document state: its rich-text state,
// kept as the decoded item list until something needs the tree, and the
// three ways it changes: a computed diff applied with the event that
// describes it, the same without an event, and one local operation.
//
// A diff is checked against the state before anything changes: a retain or
// delete past the text, or a style End without its Start, is an error (the
// diff rests on peer data). Local
// operations come from the engine's own transactions, so an inconsistency
// in them is a broken invariant (fatal). Called under the document state's
// lock.

#include <cstdint>
#include <expected>
#include <variant>

#include "crdt/common/error.hpp"
#include "crdt/container/richtext/richtext_delta.hpp"
#include "crdt/container/richtext/richtext_state.hpp"
#include "crdt/delta/delta_rope.hpp"
#include "crdt/op/list_op.hpp"
#include "crdt/state/lazy_state.hpp"

namespace vael::crdt {

class RichtextContainerState {
 public:
  RichtextContainerState() : state_(LazyState<RichtextStateLoader, RichtextState>::built(RichtextState())) {}
  // A state decoded from a snapshot, built on first need.
  explicit RichtextContainerState(RichtextStateLoader loader) : state_(std::move(loader)) {}

  bool is_loaded() const { return state_.is_built(); }
  // The built state (materialised first).
  RichtextState& state();
  const RichtextStateLoader* loader() const { return state_.source(); }
  // Counts applied diffs, local ops and style ends; nothing reads it yet.
  std::uint64_t change_count() const { return changes_; }

  // Applies a rich-text diff (entity positions) and returns the text event
  // delta (Event positions, with the attributes of inserted and restyled
  // text). A retain or delete past the text gives DecodeError "Delta retain
  // exceeds source length" or "Delta delete exceeds source length", and an
  // End anchor whose Start is neither in the text nor earlier in the diff
  // gives DecodeError "Style start not found", each with the state unchanged.
  [[nodiscard]] std::expected<TextDeltaRope, CrdtError> apply_diff(const RichtextDeltaRope& diff);
  // The same without building an event.
  [[nodiscard]] std::expected<void, CrdtError> apply_text_delta(const RichtextDeltaRope& diff);
  // One local operation of the open transaction, with its id.
  void apply_local_op(const ListOp& op, IdFull id);

  TextDeltaRope collect_value_with_styles() { return state().collect_value_with_styles(); }

  // Whether apply_diff would accept `diff`; reads only.
  [[nodiscard]] std::expected<void, CrdtError> check_diff(const RichtextDeltaRope& diff) const;

 private:
  bool try_append_unloaded(const RichtextDeltaRope& diff);
  bool try_rebuild(const RichtextDeltaRope& diff);

  LazyState<RichtextStateLoader, RichtextState> state_;
  std::uint64_t changes_ = 0;
};

// Whether applying `edits` edits (deletes and inserts) that cover `covered`
// entities pays a rebuild of a rope of `nodes` nodes (internal and leaves)
// in one pass, rather than one descent per edit.
bool text_delta_rebuild_pays(std::uint64_t edits, std::uint64_t covered, std::uint64_t nodes);

// a followed by b (b applied to the result of a), in scalar values.
TextDeltaRope compose_text(const TextDeltaRope& a, const TextDeltaRope& b);

}  // namespace vael::crdt
