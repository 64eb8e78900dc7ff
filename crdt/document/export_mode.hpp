#pragma once

// What an export is asked for; the blob each mode writes is described in
// export.hpp.

#include <cstdint>
#include <optional>
#include <vector>

#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/common/ids.hpp"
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

}  // namespace vael::crdt
