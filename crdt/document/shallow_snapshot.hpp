#pragma once

// The snapshot writers that describe a document at a chosen version, each
// a body writer of a mode-3 blob (fast_snapshot_body.hpp):
//
//   shallow     changes from a root S (derived from the version) to the
//               latest; the state at S; the latest state as a difference
//               from S only when more than 256 ops follow S (else "E":
//               the importer replays them)
//   state-only  changes from S to the version; the state at the version
//               as a difference from S; the state at S
//   at version  the whole history up to the version and its state
//
// Each moves the document state away and back without delivering events.
// REQUIRES: the caller holds the document's transaction slot; the version
// is known to the op log and not before its shallow root.

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/document/doc_core.hpp"
#include "crdt/encoding/fast_snapshot/fast_snapshot_body.hpp"
#include "crdt/version/frontiers.hpp"

namespace vael::crdt {

// More ops than this after the root and the latest state is written out.
inline constexpr std::int64_t kShallowStateThreshold = 256;

// The shallow body and the root S it starts from.
[[nodiscard]] std::expected<std::pair<FastSnapshotBody, Frontiers>, ExportError> export_shallow_snapshot_inner(
    DocCore& doc, const Frontiers& f);

[[nodiscard]] std::expected<void, ExportError> export_shallow_snapshot(DocCore& doc, const Frontiers& f,
                                                                      std::vector<std::uint8_t>& out);
[[nodiscard]] std::expected<void, ExportError> export_state_only_snapshot(DocCore& doc, const Frontiers& f,
                                                                         std::vector<std::uint8_t>& out);
[[nodiscard]] std::expected<void, ExportError> encode_snapshot_at(DocCore& doc, const Frontiers& f,
                                                                 std::vector<std::uint8_t>& out);

}  // namespace vael::crdt
