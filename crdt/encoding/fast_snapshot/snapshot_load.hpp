#pragma once

// Loading a fast snapshot (fast_snapshot_body.hpp) into a document that
// holds nothing: the op log from its change store, the state from the
// state sections, and the shallow-root record when the history is trimmed,
// without replaying an op. Container states stay encoded until used.

#include <expected>

#include "crdt/arena/shared_arena.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/encoding/fast_snapshot/fast_snapshot_body.hpp"
#include "crdt/oplog/oplog.hpp"
#include "crdt/state/doc_state/doc_state.hpp"

namespace vael::crdt {

struct SnapshotLoad {
  ArenaCheckpoint checkpoint;  // taken before anything was loaded
  // The snapshot carried no latest state: the state shows an older version
  // (the shallow root, or the empty version) and the document must check
  // out the latest one.
  bool needs_checkout = false;
};

// The load under the op-log and state locks, which the caller holds. A
// refused precondition changes nothing; any later failure empties both
// again (reset_after_failed_snapshot). With event recording on, the whole
// state is recorded as inserted, under `origin`.
[[nodiscard]] std::expected<SnapshotLoad, CrdtError> load_snapshot_locked(OpLog& oplog, DocState& state,
                                                                        FastSnapshotBody body,
                                                                        const InternalString& origin);

// Empties the state and the op log after a failed load and rolls the arena
// back to `checkpoint`.
void reset_after_failed_snapshot(OpLog& oplog, DocState& state, const ArenaCheckpoint& checkpoint);

// The op log's part of that: a newly created op log, the arena rolled back.
void decode_snapshot_rollback(OpLog& oplog, const ArenaCheckpoint& checkpoint);

CrdtError missing_shallow_root_frontiers_error();

}  // namespace vael::crdt
