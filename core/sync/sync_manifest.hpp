#pragma once

// Building this device's sync manifest and the sync union of two manifests:
// every note id whose highest note generation in either manifest is strictly
// above its highest tombstone generation, ascending by id bytes.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/protocol/manifest.hpp"
#include "core/sync/sync_context.hpp"

namespace vael::core {

// The notes as the manifest read them, ascending by id: each with the head
// kept for its stored bytes then (none where it had none).
using ListedHeads = std::vector<std::pair<NoteId, std::optional<NoteHead>>>;
// The head listed for `id`, or null when `id` is not listed.
inline std::optional<NoteHead>* listed_head(ListedHeads& listed, const NoteId& id) {
  const auto at = std::lower_bound(listed.begin(), listed.end(), id,
                                   [](const auto& entry, const NoteId& i) { return entry.first < i; });
  return at != listed.end() && at->first == id ? &at->second : nullptr;
}

// Every stored note with its generation (below 1 listed as 0) and every
// tombstone. A note deleted while this runs is skipped. `listed`, when
// given, receives the heads read on the way. Notes without a head are
// opened for their generation, and get one: kept here, or handed to `made`
// when given, for the caller to keep once its manifest is out
// (keep_made_heads), so that the manifest never waits on the write slot.
Result<SyncManifest> build_sync_manifest(const SyncContext& ctx, ListedHeads* listed = nullptr,
                                         std::vector<KeptHead>* made = nullptr);
// Keeps the heads a manifest made, unless another write runs.
void keep_made_heads(const SyncContext& ctx, std::vector<KeptHead>& made);

// The same for (a, b) and (b, a); repeated ids count with their highest generation.
std::vector<NoteId> union_manifests(const SyncManifest& a, const SyncManifest& b);

}  // namespace vael::core
