#include "crdt/document/import_check.hpp"

#include <algorithm>

#include "crdt/oplog/change_store/change_store.hpp"

namespace vael::crdt {

namespace {

// Whether the atoms [counter, counter + n) of `peer` exist when the op at
// `at` of `change` runs: in its deps' version, or earlier in the change. A
// run may reach from the one into the other (a backspace over text typed
// both before and after the change's deps).
bool held(const Change& change, const VersionVector& deps_vv, Counter at, PeerID peer, std::int64_t counter,
          std::int64_t n) {
  if (counter < 0 || n < 0) return false;
  const std::int64_t end = counter + n;
  const std::int64_t known = deps_vv.get(peer);
  if (end <= known) return true;
  return peer == change.id.peer && std::max(counter, known) >= change.id.counter && end <= at;
}

bool tree_node_held(const Change& change, const VersionVector& deps_vv, Counter at, const TreeID& node) {
  return node == kDeletedTreeRoot || held(change, deps_vv, at, node.peer, node.counter, 1);
}

bool element_held(const OpLog& oplog, const Change& change, const VersionVector& deps_vv, Counter at, IdLp elem) {
  auto id = oplog.change_store().find_change_by_lamport(elem.peer, elem.lamport);
  if (!id) {
    // An element of this very change is not stored yet.
    if (elem.peer != change.id.peer || elem.lamport < change.lamport) return false;
    const std::int64_t counter = std::int64_t(change.id.counter) + (elem.lamport - change.lamport);
    return counter < at;
  }
  return held(change, deps_vv, at, id->peer, id->counter, 1);
}

bool op_is_sound(const OpLog& oplog, const Change& change, const VersionVector& deps_vv, const Op& op) {
  if (const ListOp* l = op.content.as_list()) {
    if (const auto* del = l->get_if<ListOp::Delete>())
      return held(change, deps_vv, op.counter, del->id_start.peer, del->id_start.counter,
                  std::int64_t(del->span.atom_len()));
    if (const auto* mv = l->get_if<ListOp::Move>()) return element_held(oplog, change, deps_vv, op.counter, mv->elem_id);
    if (const auto* set = l->get_if<ListOp::Set>())
      return element_held(oplog, change, deps_vv, op.counter, set->elem_id);
    return true;
  }
  if (const TreeOp* t = op.content.as_tree()) {
    if (t->kind != TreeOp::Kind::Create && !tree_node_held(change, deps_vv, op.counter, t->target)) return false;
    return !t->parent || tree_node_held(change, deps_vv, op.counter, *t->parent);
  }
  return true;
}

}  // namespace

std::optional<CrdtError> check_appended_changes(const OpLog& oplog, const VersionVector& before) {
  for (const IdSpan& span : oplog.vv().sub_spans(before)) {
    for (const auto& [block, i] : oplog.change_store().iter_changes_in_span(span)) {
      const Change& change = (*block->changes())[i];
      if (change.ctr_end() <= span.counter.start) continue;
      auto deps_vv = oplog.graph().frontiers_to_vv(change.deps);
      if (!deps_vv) return CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError);
      for (const Op& op : change.ops)
        if (!op_is_sound(oplog, change, *deps_vv, op)) return CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError);
    }
  }
  return std::nullopt;
}

}  // namespace vael::crdt
