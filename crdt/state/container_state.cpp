/*
 * Routes each operation on a container's state to the concrete state held in the variant. Each
 * method switches on tag(), which is the variant's index, so the pointer as<S>() returns in the
 * matching case is not null. List, movable list, map, text and tree diffs are checked for their
 * kind before they are passed on. The methods also level out differences between the states: those
 * that report no error or no removed children get a success or an empty list here.
 */
#include "crdt/state/container_state.hpp"

#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

// Does not return, so the code after a failed kind check can rely on the diff or op having the
// right form.
[[noreturn]] void wrong_kind() { vael::fatal("a container state received a diff or op of another kind"); }

}  // namespace

// The unknown check comes before the switch on the type, and the Unknown case leaves the switch
// for the same fallback. Both ways yield an UnknownState that keeps the index, and a counter
// starts at 0.0.
ContainerState ContainerState::new_empty(ContainerIdx idx) {
  if (idx.is_unknown()) return ContainerState(idx, UnknownState{idx});
  switch (idx.get_type().kind()) {
    case ContainerType::Kind::Map: return ContainerState(idx, MapState(idx));
    case ContainerType::Kind::List: return ContainerState(idx, ListState(idx));
    case ContainerType::Kind::Text: return ContainerState(idx, RichtextContainerState());
    case ContainerType::Kind::Tree: return ContainerState(idx, TreeState(idx));
    case ContainerType::Kind::MovableList: return ContainerState(idx, MovableListState(idx));
    case ContainerType::Kind::Counter: return ContainerState(idx, CounterState{idx, 0.0});
    case ContainerType::Kind::Unknown: break;
  }
  return ContainerState(idx, UnknownState{idx});
}

// A counter reports false even at 0.0. An unknown state can be asked too: it answers false here
// instead of refusing.
bool ContainerState::is_state_empty() {
  switch (tag()) {
    case Tag::List: return as<ListState>()->empty();
    case Tag::MovableList: return as<MovableListState>()->is_state_empty();
    case Tag::Map: return as<MapState>()->empty();
    case Tag::Richtext: return as<RichtextContainerState>()->state().is_empty();
    case Tag::Tree: return as<TreeState>()->is_state_empty();
    case Tag::Counter:
    case Tag::Unknown: return false;
  }
  return false;
}

// Only the richtext and tree states can hand an error back from here; the other branches that
// return report success once the state has taken the diff.
std::expected<void, CrdtError> ContainerState::apply_diff(const RawDiff& diff, const StateDoc& doc, DiffMode mode) {
  switch (tag()) {
    case Tag::List:
      if (diff.kind() != RawDiff::Kind::ListRaw) wrong_kind();
      as<ListState>()->apply_diff(diff, doc);
      return {};
    case Tag::MovableList:
      if (diff.kind() != RawDiff::Kind::MovableList) wrong_kind();
      // The event form this call builds is dropped, as the caller asked for none; the map branch
      // does the same.
      as<MovableListState>()->apply_diff_and_convert(diff, doc, mode);
      return {};
    case Tag::Map:
      if (diff.kind() != RawDiff::Kind::Map) wrong_kind();
      as<MapState>()->apply_diff_and_convert(diff, doc, mode);
      return {};
    case Tag::Richtext:
      // as_richtext() serves as both the kind check and the access: it gives null for a diff of
      // another kind, which must be caught before the dereference below.
      if (!diff.as_richtext()) wrong_kind();
      return as<RichtextContainerState>()->apply_text_delta(*diff.as_richtext());
    case Tag::Tree:
      if (diff.kind() != RawDiff::Kind::Tree) wrong_kind();
      return as<TreeState>()->apply_diff(diff, mode);
    case Tag::Counter:
      as<CounterState>()->apply_diff(diff);
      return {};
    case Tag::Unknown: UnknownState::refuse("a diff");
  }
  // Every tag has its own case above, so this return only gives the function a value on the path
  // after the switch.
  return {};
}

std::expected<Diff, CrdtError> ContainerState::apply_diff_and_convert(const RawDiff& diff, const StateDoc& doc,
                                                                      DiffMode mode) {
  switch (tag()) {
    case Tag::List:
      if (diff.kind() != RawDiff::Kind::ListRaw) wrong_kind();
      return as<ListState>()->apply_diff_and_convert(diff, doc);
    case Tag::MovableList:
      if (diff.kind() != RawDiff::Kind::MovableList) wrong_kind();
      return as<MovableListState>()->apply_diff_and_convert(diff, doc, mode);
    case Tag::Map:
      if (diff.kind() != RawDiff::Kind::Map) wrong_kind();
      return as<MapState>()->apply_diff_and_convert(diff, doc, mode);
    case Tag::Richtext: {
      if (!diff.as_richtext()) wrong_kind();
      // Uses apply_diff, whose result is the text delta for the event, where the variant without
      // an event calls apply_text_delta. An error is passed on before the result is wrapped.
      auto r = as<RichtextContainerState>()->apply_diff(*diff.as_richtext());
      if (!r) return std::unexpected(r.error());
      return Diff::text(std::move(*r));
    }
    case Tag::Tree:
      if (diff.kind() != RawDiff::Kind::Tree) wrong_kind();
      return as<TreeState>()->apply_diff_and_convert(diff, mode);
    case Tag::Counter:
      as<CounterState>()->apply_diff(diff);
      // The event carries the amount from the raw diff, not the counter's new total.
      return Diff::counter(*diff.as_counter());
    case Tag::Unknown: UnknownState::refuse("a diff");
  }
  return Diff::unknown();
}

// The list, movable list, map and tree states report the child containers the op removed. Text and
// counter ops remove none, so their branches return an empty list.
std::expected<std::vector<ContainerID>, CrdtError> ContainerState::apply_local_op(const Op& op, IdFull id,
                                                                                  const StateDoc& doc) {
  switch (tag()) {
    case Tag::List: return as<ListState>()->apply_local_op(op, id, doc);
    case Tag::MovableList: return as<MovableListState>()->apply_local_op(op, id, doc);
    case Tag::Map: return as<MapState>()->apply_local_op(op, id);
    case Tag::Richtext: {
      // Text ops travel as list ops, so content that is not a ListOp means the op was meant for
      // another kind of container.
      const ListOp* l = op.content.as_list();
      if (!l) wrong_kind();
      as<RichtextContainerState>()->apply_local_op(*l, id);
      return std::vector<ContainerID>{};
    }
    case Tag::Tree: return as<TreeState>()->apply_local_op(op, id);
    case Tag::Counter:
      as<CounterState>()->apply_local_op(op);
      return std::vector<ContainerID>{};
    case Tag::Unknown: UnknownState::refuse("a local op");
  }
  return std::vector<ContainerID>{};
}

Diff ContainerState::full_diff(const StateDoc& doc) {
  switch (tag()) {
    case Tag::List: return as<ListState>()->full_diff(doc);
    case Tag::MovableList: return as<MovableListState>()->full_diff(doc);
    case Tag::Map: return as<MapState>()->full_diff(doc);
    // Collects the text together with its styles, whereas get_value returns the bare string; going
    // through get_value here would lose the formatting.
    case Tag::Richtext: return Diff::text(as<RichtextContainerState>()->collect_value_with_styles());
    case Tag::Tree: return as<TreeState>()->full_diff();
    case Tag::Counter: return as<CounterState>()->full_diff();
    case Tag::Unknown: UnknownState::refuse("a full diff");
  }
  return Diff::unknown();
}

RuvoValue ContainerState::get_value() {
  switch (tag()) {
    case Tag::List: return as<ListState>()->to_value();
    case Tag::MovableList: return as<MovableListState>()->to_value();
    case Tag::Map: return as<MapState>()->to_value();
    case Tag::Richtext: return RuvoValue::from_string(as<RichtextContainerState>()->state().to_string());
    case Tag::Tree: return as<TreeState>()->get_value();
    case Tag::Counter: return as<CounterState>()->get_value();
    // Reading an unknown container gives null, so a value can still be built around it, while
    // applying a diff or op to it, or asking for its full diff, is refused.
    case Tag::Unknown: return RuvoValue::null();
  }
  return RuvoValue::null();
}

}  // namespace vael::crdt
