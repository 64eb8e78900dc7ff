#pragma once

// The state at the start of a trimmed history, kept by a document loaded
// from a shallow snapshot: the root's frontiers, the encoded state store as
// the snapshot carried it (its "fr" entry equal to those frontiers) and the
// container store decoded from it. Shared, never changed once installed:
// the document state and the op log hold the same record.

#include <memory>

#include "crdt/kv_store/shared_bytes.hpp"
#include "crdt/oplog/history_cache.hpp"
#include "crdt/state/container_store/container_store.hpp"
#include "crdt/version/frontiers.hpp"

namespace vael::crdt {

struct ShallowRootState {
  Frontiers frontiers;
  SharedBytes bytes;
  std::shared_ptr<ContainerStore> store;
  // The latest state came from the snapshot's state section, not from
  // replaying the ops after the root: an export must then write it out,
  // since replay need not give the same.
  bool latest_from_section = false;
};

using SharedShallowRootState = std::shared_ptr<const ShallowRootState>;

// The state of `idx` at the root, decoded on first use (a stored entry that
// does not decode is fatal); null when the root holds none of it. For the
// replays that need what the dropped ops held; the caller holds the op log.
ContainerState* root_container_state(const ShallowRootState& root, ContainerIdx idx);

// The map entries of the root's states, as the op log's history cache
// records them; a root without a store has none. The walk holds the record.
RootMapEntries root_map_entries(SharedShallowRootState root);

}  // namespace vael::crdt
