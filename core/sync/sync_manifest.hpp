#pragma once

// Building this device's sync manifest and the sync union of two manifests:
// every note id whose highest note generation in either manifest is strictly
// above its highest tombstone generation, ascending by id bytes.

#include <vector>

#include "core/protocol/manifest.hpp"
#include "core/sync/sync_context.hpp"

namespace vael::core {

// Every stored note with its generation (below 1 listed as 0) and every
// tombstone. A note deleted while this runs is skipped.
Result<SyncManifest> build_sync_manifest(const SyncContext& ctx);

// The same for (a, b) and (b, a); repeated ids count with their highest generation.
std::vector<NoteId> union_manifests(const SyncManifest& a, const SyncManifest& b);

}  // namespace vael::core
