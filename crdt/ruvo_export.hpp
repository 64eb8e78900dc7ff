#pragma once

// Export of a document as a blob (layout in encoding/blob_header.hpp):
// snapshots in mode 3, updates in mode 4. Export first commits the open
// transaction without renewal, holds the transaction slot for the whole
// export (so the checkouts some modes make find it held) and renews the
// auto-commit transaction afterwards, on failure too. A document is left at
// the version it showed, attached or detached as it was.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/ruvo.hpp"
#include "crdt/version/frontiers.hpp"
#include "crdt/version/version_vector.hpp"

namespace vael::crdt {

struct ExportMode {
  enum class Kind : std::uint8_t { Snapshot, Updates, UpdatesInRange, ShallowSnapshot, StateOnly, SnapshotAt };
  Kind kind = Kind::Snapshot;
  VersionVector from;                  // Updates: the changes beyond it
  std::vector<IdSpan> spans;           // UpdatesInRange
  std::optional<Frontiers> frontiers;  // the snapshot kinds' version; StateOnly: none = latest

  static ExportMode snapshot() { return {}; }
  static ExportMode updates(VersionVector from) { return {Kind::Updates, std::move(from), {}, {}}; }
  static ExportMode updates_in_range(std::vector<IdSpan> spans) { return {Kind::UpdatesInRange, {}, std::move(spans), {}}; }
  static ExportMode shallow_snapshot(Frontiers f) { return {Kind::ShallowSnapshot, {}, {}, std::move(f)}; }
  static ExportMode state_only(std::optional<Frontiers> f = std::nullopt) { return {Kind::StateOnly, {}, {}, std::move(f)}; }
  static ExportMode snapshot_at(Frontiers f) { return {Kind::SnapshotAt, {}, {}, std::move(f)}; }
};

// Snapshot, Updates { from: .. }, UpdatesInRange { spans: [..] },
// ShallowSnapshot(..), StateOnly(None / Some(..)), SnapshotAt { version: .. }.
bool debug_fmt(Formatter& f, const ExportMode& m);

// The blob of `mode`. The snapshot kinds of a given version fail with
// FrontiersNotFound when the version names an op the document lacks or lies
// before its shallow root; the shallow writers' UnknownContainer and
// converted checkout errors pass through.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ExportError> export_blob(DocCore& doc, const ExportMode& mode);

}  // namespace vael::crdt
