#pragma once

// Note-shaped documents (a "body" text and a "meta" map, as the note store
// keeps them) for the sync tests, and the invariant each of them checks
// where it exports: whatever a document exports, an empty document imports
// without error and reads the same value.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/document/export.hpp"
#include "crdt/document/import.hpp"
#include "crdt/document/map_handler.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/text_handler.hpp"

namespace vael::crdt::testing {

using Bytes = std::vector<std::uint8_t>;

// An auto-commit document under a fixed peer id.
inline RuvoDoc note_doc(PeerID peer) {
  RuvoDoc d;
  d.start_auto_commit();
  if (!d.set_peer_id(peer)) ADD_FAILURE() << "peer id " << peer << " refused";
  return d;
}

// A history trimmed at a shallow root: the document came as a shallow
// snapshot into an empty document, or was rebuilt from one.
inline bool is_shallow(const RuvoDoc& d) { return !doc_core(d).oplog->lock()->graph().shallow_start_vv().empty(); }

inline TextHandler body(const RuvoDoc& d) { return d.get_text("body"); }
inline MapHandler meta(const RuvoDoc& d) { return d.get_map("meta"); }

// What a note reads: both roots with their children, as one value.
inline RuvoValue note_value(const RuvoDoc& d) {
  return RuvoValue::from_map(
      ValueMap{{"body", get_deep_value(body(d).handler())}, {"meta", get_deep_value(meta(d).handler())}});
}

// The blob of `mode`; an export failure is a test failure and gives nothing.
inline Bytes exported(const RuvoDoc& d, const ExportMode& mode) {
  auto b = d.export_blob(mode);
  if (!b) {
    ADD_FAILURE() << "export " << to_debug(mode) << ": " << b.error().message();
    return {};
  }
  return std::move(*b);
}

inline Bytes updates_since(const RuvoDoc& from, const VersionVector& vv) {
  return exported(from, ExportMode::updates(vv));
}

// What a refused import must leave as it was: the value, both version
// vectors and frontiers, the waiting changes and what the document exports.
struct DocImage {
  RuvoValue value;
  VersionVector oplog_vv;
  Frontiers oplog_frontiers;
  Frontiers state_frontiers;
  std::size_t pending = 0;
  Bytes updates;
  Bytes snapshot;
  friend bool operator==(const DocImage&, const DocImage&) = default;
};

inline DocImage image_of(const RuvoDoc& d) {
  DocImage m;
  m.value = note_value(d);
  m.oplog_vv = d.oplog_vv();
  {
    auto log = doc_core(d).oplog->lock();
    m.oplog_frontiers = log->frontiers();
    m.pending = log->pending_changes().len();
  }
  m.state_frontiers = doc_core(d).state->lock()->frontiers();
  m.updates = exported(d, ExportMode::updates({}));
  m.snapshot = exported(d, ExportMode::snapshot());
  return m;
}

// The sync step: what `to` lacks of `from`, imported into `to`.
inline ::testing::AssertionResult pull(const RuvoDoc& to, const RuvoDoc& from) {
  const Bytes blob = updates_since(from, to.oplog_vv());
  auto r = to.import(blob);
  if (!r) return ::testing::AssertionFailure() << "update refused: " << r.error().message();
  return ::testing::AssertionSuccess();
}

// Where the character `after` sits now, however merges moved it: the
// position just past it; 0 for none; the end when it was deleted.
inline std::uint64_t position_after(const TextHandler& text, const std::optional<ID>& after) {
  if (!after) return 0;
  std::uint64_t pos = 0;
  std::optional<std::uint64_t> found;
  text.for_each_run([&](const ID& first, std::uint32_t len) {
    if (!found && first.peer == after->peer && first.counter <= after->counter &&
        after->counter < first.counter + Counter(len))
      found = pos + std::uint64_t(after->counter - first.counter) + 1;
    pos += len;
  });
  return found.value_or(pos);
}

// The character a cursor at `pos` follows; none at the start.
inline std::optional<ID> cursor_before(const TextHandler& text, std::uint64_t pos) {
  return pos == 0 ? std::nullopt : cursor_at(text, pos - 1);
}

// Every kind of export of the latest version, and the updates from the
// empty version, each imported into an empty document, read d's value. A
// trimmed history has no updates from the empty version, and a document
// loaded from a shallow snapshot (even one that trimmed nothing) makes no
// snapshot at a version.
inline ::testing::AssertionResult exports_reload(const RuvoDoc& d) {
  const RuvoValue want = note_value(d);
  const Frontiers latest = doc_core(d).oplog->lock()->frontiers();
  std::vector<ExportMode> modes = {ExportMode::snapshot(), ExportMode::state_only(),
                                   ExportMode::shallow_snapshot(latest)};
  if (!is_shallow(d)) modes.push_back(ExportMode::updates(VersionVector{}));
  if (!doc_core(d).state->lock()->shallow_root()) modes.push_back(ExportMode::snapshot_at(latest));
  for (const ExportMode& mode : modes) {
    auto blob = d.export_blob(mode);
    if (!blob) return ::testing::AssertionFailure() << to_debug(mode) << " export failed: " << blob.error().message();
    RuvoDoc fresh;
    auto r = fresh.import(*blob);
    if (!r) return ::testing::AssertionFailure() << to_debug(mode) << " refused: " << r.error().message();
    if (RuvoValue got = note_value(fresh); !(got == want))
      return ::testing::AssertionFailure() << to_debug(mode) << " reads " << to_debug(got).substr(0, 400)
                                           << "\nwant " << to_debug(want).substr(0, 400);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vael::crdt::testing
