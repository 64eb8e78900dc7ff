#include "crdt/encoding/fast_snapshot/snapshot_load.hpp"

#include <utility>
#include <vector>

#include "crdt/state/container_store/kv_locked.hpp"

namespace vael::crdt {

namespace {

std::unexpected<CrdtError> refused(const char* text) { return std::unexpected(CrdtError::decode_error(text)); }

// Steps that may fail after the preconditions; the caller undoes them.
std::expected<bool, CrdtError> load_parts(OpLog& oplog, DocState& state, FastSnapshotBody body,
                                          const InternalString& origin) {
  if (auto ok = oplog.load_from_change_store(std::move(body.oplog_bytes)); !ok)
    return std::unexpected(std::move(ok.error()));
  const bool state_absent = !body.state_bytes.has_value();
  Frontiers frontiers = oplog.frontiers();

  if (!body.shallow_root_state_bytes.empty()) {
    auto root_store = std::make_shared<ContainerStore>(state.arena(), state.store().removable_roots());
    auto root_fr = root_store->decode_state_store(body.shallow_root_state_bytes);
    if (!root_fr) return std::unexpected(std::move(root_fr.error()));
    const Frontiers& root = oplog.graph().shallow_start_frontiers();
    SharedBytes root_bytes = body.shallow_root_state_bytes;
    if (!*root_fr || !(**root_fr == root)) {
      // The record's bytes must name the root the op log starts from.
      SharedKvStore copy = clone_locked(root_store->kv());
      set_frontiers_locked(copy, root.encode());
      root_bytes = export_locked(copy);
    }
    auto record = std::make_shared<ShallowRootState>(ShallowRootState{root, root_bytes, root_store, !state_absent});

    // The shallow root first and the latest state over it: the state
    // section is written as a difference from the root.
    std::vector<SharedBytes> parts{std::move(body.shallow_root_state_bytes)};
    if (body.state_bytes) parts.push_back(std::move(*body.state_bytes));
    if (auto ok = state.store().load_state_stores(parts); !ok) return std::unexpected(std::move(ok.error()));
    state.set_shallow_root(record);
    oplog.set_shallow_root_state(record, root_map_entries(record));

    if (state_absent) {
      if (!*root_fr) return std::unexpected(missing_shallow_root_frontiers_error());
      // A root store naming another version than the op log's root is
      // relabelled above; the state is that root's.
      frontiers = root;
    }
  } else if (body.state_bytes) {
    auto fr = state.store().decode_state_store(std::move(*body.state_bytes));
    if (!fr) return std::unexpected(std::move(fr.error()));
  } else {
    // Neither state nor root: the state is the empty version, and the
    // checkout to the latest rebuilds it from the history.
    frontiers = Frontiers();
  }

  state.start_event_batch(origin, BatchCause::Import);
  if (state.recording()) {
    state.store().load_all_from_kv();
    StateDiff diff{origin, frontiers, {}, BatchCause::Import};
    for (auto& [idx, whole] : state.store().full_state_diffs(state.state_doc())) {
      ContainerDiffEntry e;
      e.idx = idx;
      e.diff = DiffSlot::resolved(std::move(whole));
      diff.entries.push_back(std::move(e));
    }
    state.record_diff(std::move(diff));
  }
  state.set_frontiers(std::move(frontiers));
  return state_absent;
}

}  // namespace

CrdtError missing_shallow_root_frontiers_error() {
  return CrdtError::decode_error("decode_snapshot: shallow root frontiers are missing");
}

void decode_snapshot_rollback(OpLog& oplog, const ArenaCheckpoint& checkpoint) {
  SharedArena arena = oplog.arena();
  oplog.reset_to_empty();
  arena.rollback_to(checkpoint);
}

void reset_after_failed_snapshot(OpLog& oplog, DocState& state, const ArenaCheckpoint& checkpoint) {
  state.reset();
  decode_snapshot_rollback(oplog, checkpoint);
}

std::expected<SnapshotLoad, CrdtError> load_snapshot_locked(OpLog& oplog, DocState& state, FastSnapshotBody body,
                                                            const InternalString& origin) {
  if (!oplog.vv().empty() || !oplog.arena().is_empty())
    return refused("decode_snapshot: cannot import snapshot into a non-empty doc");
  if (state.in_txn()) return refused("State is in txn");
  if (!state.is_empty()) return refused("State is not empty, cannot import snapshot directly");
  if (!state.frontiers().is_empty()) return refused("decode_snapshot: app state frontiers must be empty before import");
  if (!oplog.frontiers().is_empty()) return refused("decode_snapshot: oplog frontiers must be empty before import");

  SnapshotLoad out{oplog.arena().checkpoint(), false};
  auto loaded = load_parts(oplog, state, std::move(body), origin);
  if (!loaded) {
    reset_after_failed_snapshot(oplog, state, out.checkpoint);
    return std::unexpected(std::move(loaded.error()));
  }
  out.needs_checkout = *loaded;
  return out;
}

}  // namespace vael::crdt
