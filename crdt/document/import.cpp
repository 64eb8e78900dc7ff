/*
 * Takes a document blob from its header to merged changes and delivered events. The mode, and for
 * snapshots whether the document is still empty, picks the route: loading a snapshot whole,
 * merging changes through the op log, or refusing an older encoding. The merge route keeps the
 * op-log lock from decoding to the end and takes the state lock inside it; that order holds
 * wherever both are needed. An arena checkpoint and the op log's import record let a failing step
 * undo what came before it. Events go out only after the chosen route has returned and dropped its
 * locks.
 */
#include "crdt/document/import.hpp"

#include <utility>
#include <vector>

#include "crdt/diff_calc/diff_calculator.hpp"
#include "crdt/document/checkout.hpp"
#include "crdt/document/import_check.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/encoding/blob_changes.hpp"
#include "crdt/encoding/blob_header.hpp"
#include "crdt/encoding/fast_snapshot/fast_snapshot_body.hpp"
#include "crdt/encoding/fast_snapshot/snapshot_load.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {

namespace {

constexpr const char* kTarget = "ruvo_internal::document";

std::unexpected<CrdtError> outdated() {
  return std::unexpected(CrdtError::of(CrdtError::Kind::ImportUpdatesThatDependsOnOutdatedVersion));
}

// A change of the blob broke its peer's chain: nothing of the import stays.
std::unexpected<CrdtError> refuse_broken(OpLog& log) {
  log.rollback_import();
  return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError));
}

// Nothing in the document yet: the snapshot route may load it whole.
bool counts_as_empty(DocCore& doc) {
  auto log = doc.oplog->lock();
  // A container registered in the arena is enough to make the document count as non-empty, even
  // with no ops in the log.
  if (doc.is_detached() || !log->vv().empty() || !log->arena().is_empty()) return false;
  return doc.state->lock()->is_empty();
}

// The older encodings have no decoder: set up as an undoable import, the
// decoder refuses them and the import rolls back.
std::expected<ImportStatus, CrdtError> import_legacy(DocCore& doc, const ParsedBlob& blob) {
  auto log = doc.oplog->lock();
  log->begin_import_record(log->arena().checkpoint());
  auto changes = decode_blob_changes(*log, blob);
  // Runs whether or not decoding failed, so the record opened above never stays open.
  log->rollback_import();
  if (!changes) return std::unexpected(std::move(changes.error()));
  vael::fatal("import: an older encoding decoded");
}

std::expected<ImportStatus, CrdtError> import_snapshot(DocCore& doc, const ParsedBlob& blob,
                                                       const InternalString& origin) {
  auto body = split_fast_snapshot_body(blob.body);
  if (!body) return std::unexpected(std::move(body.error()));
  SnapshotLoad load;
  {
    // Both locks end with this block, so the checkout below runs without them; the failure path
    // takes them again.
    auto log = doc.oplog->lock();
    auto st = doc.state->lock();
    auto loaded = load_snapshot_locked(*log, *st, std::move(*body), origin);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    load = *loaded;
  }
  if (load.needs_checkout) {
    doc.detached.store(true, std::memory_order_release);
    if (auto ok = checkout_to_latest(doc, origin); !ok) {
      // Restores the value from before the call, as counts_as_empty admits attached documents
      // only.
      doc.detached.store(false, std::memory_order_release);
      auto log = doc.oplog->lock();
      auto st = doc.state->lock();
      reset_after_failed_snapshot(*log, *st, load.checkpoint);
      return std::unexpected(std::move(ok.error()));
    }
  }
  ImportStatus status;
  auto log = doc.oplog->lock();
  // The document was empty, so whatever the log now holds came from this blob. A peer at counter 5
  // is reported as applied from 0 to 5; a peer at 0 would add an empty range and is left out.
  for (const auto& [peer, counter] : log->vv())
    if (counter > 0) merge_range(status.applied, peer, 0, counter);
  return status;
}

// Has three outcomes after decoding: a detached document changes only its op log, an attached one
// with nothing applicable files the changes and leaves its version alone, and otherwise the state
// follows the log by a diff. Snapshots for a non-empty document come here too.
std::expected<ImportStatus, CrdtError> import_updates(DocCore& doc, const ParsedBlob& blob,
                                                      const InternalString& origin) {
  auto log = doc.oplog->lock();
  SharedArena arena = log->arena();
  // Taken before decoding, because decoding can add arena entries that a refusal must remove.
  const ArenaCheckpoint checkpoint = arena.checkpoint();
  auto decoded = decode_blob_changes(*log, blob);
  if (!decoded) {
    arena.rollback_to(checkpoint);
    return std::unexpected(std::move(decoded.error()));
  }
  std::vector<Change> changes = std::move(*decoded);
  const ImportPrecheck pre = log->import_precheck(changes);
  const bool detached = doc.is_detached();
  // Nothing has reached the op log yet, so undoing the arena is enough here.
  if (pre.depends_outdated && (detached || !pre.applicable)) {
    arena.rollback_to(checkpoint);
    return outdated();
  }

  // Every import that reaches the op log is undoable: a state that refuses
  // the diff, or a change that cannot be applied, takes it all back.
  log->begin_import_record(checkpoint);

  if (detached) {
    // The check walks only what lies beyond this version, so it must be copied before the import
    // advances the log.
    const VersionVector before_vv = log->vv();
    ImportResult r = import_changes(*log, std::move(changes));
    if (r.broken) return refuse_broken(*log);
    if (auto bad = check_appended_changes(*log, before_vv)) {
      log->rollback_import();
      return std::unexpected(std::move(*bad));
    }
    // Closes the undoable stretch; every rollback_import on this path has to come before it.
    log->end_import_record();
    if (r.depends_on_outdated) return outdated();
    return r.status;
  }

  if (!pre.applicable) {
    // Must be collected before the changes are moved into the import.
    const std::vector<ContainerID> roots = collect_waiting_root_containers(*log, changes);
    ImportResult r = import_changes(*log, std::move(changes));
    if (r.broken) return refuse_broken(*log);
    log->end_import_record();
    if (r.depends_on_outdated) {
      // Changes filed as pending by this call keep their arena entries.
      if (!r.status.pending) arena.rollback_to(checkpoint);
      return outdated();
    }
    auto st = doc.state->lock();
    for (const ContainerID& id : roots) st->store().get_or_create_wrapper(id);
    return r.status;
  }

  // The diff needs both ends of the step, and the log keeps only the new one after the import.
  const VersionVector before_vv = log->vv();
  const Frontiers before = log->frontiers();
  ImportResult r = import_changes(*log, std::move(changes));
  if (r.broken) return refuse_broken(*log);
  // The version stays put when the blob brings nothing new, and then there is nothing to check or
  // diff. If peer 1 goes from 10 to 15, the check and the diff cover its counters 10 to 14.
  if (!(log->vv() == before_vv)) {
    // Must precede the diff calculation, whose own invariant checks would otherwise meet ops that
    // name missing elements.
    if (auto bad = check_appended_changes(*log, before_vv)) {
      log->rollback_import();
      return std::unexpected(std::move(*bad));
    }
    DiffCalculator calc(RetainMode::Once);
    auto [entries, route] = calc.calc_diff(*log, before_vv, before, log->vv(), log->frontiers());
    // The state has not been touched yet, so rolling back the log suffices.
    if (calc.refused_ops()) {
      log->rollback_import();
      return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError));
    }
    auto st = doc.state->lock();
    auto applied = st->apply_diff(StateDiff{origin, log->frontiers(), std::move(entries), BatchCause::Import}, route);
    // Takes the log back as well, so that it does not run ahead of a state that refused the diff.
    if (!applied) {
      log->rollback_import();
      return std::unexpected(std::move(applied.error()));
    }
  }
  log->end_import_record();
  if (r.depends_on_outdated) return outdated();
  return r.status;
}

}  // namespace

std::expected<ImportStatus, CrdtError> import_blob_with(DocCore& doc, std::span<const std::uint8_t> bytes,
                                                        InternalString origin) {
  VAEL_TRACE_SPAN(span, kTarget, "_import_with");
  auto parsed = parse_blob_header(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const ParsedBlob& blob = *parsed;
  // The state lock is a temporary that ends with the condition, so the routes below can take it
  // again.
  if (blob.mode == EncodeMode::LegacyUpdates && doc.state->lock()->in_txn())
    return std::unexpected(CrdtError::of(CrdtError::Kind::ImportWhenInTxn));

  std::expected<ImportStatus, CrdtError> result;
  switch (blob.mode) {
    case EncodeMode::LegacyUpdates: result = import_legacy(doc, blob); break;
    case EncodeMode::LegacySnapshot:
      result = counts_as_empty(doc) ? std::unexpected(CrdtError::of(CrdtError::Kind::ImportUnsupportedEncodingMode))
                                    : import_legacy(doc, blob);
      break;
    case EncodeMode::FastSnapshot:
      result = counts_as_empty(doc) ? import_snapshot(doc, blob, origin) : import_updates(doc, blob, origin);
      break;
    case EncodeMode::FastUpdates: result = import_updates(doc, blob, origin); break;
    case EncodeMode::Auto: vael::fatal("import: a mode the header check refuses");
  }
  // Reached after a failed route too, but not after a header error or the ImportWhenInTxn refusal,
  // which return earlier.
  doc.emit_events();
  return result;
}

std::expected<ImportStatus, CrdtError> import_blob(DocCore& doc, std::span<const std::uint8_t> blob,
                                                   std::string_view origin) {
  return doc.with_txn_committed(
      [&](std::optional<Transaction>&) { return import_blob_with(doc, blob, InternalString(origin)); });
}

std::expected<ImportStatus, CrdtError> RuvoDoc::import(std::span<const std::uint8_t> blob) const {
  return import_blob(doc_core(*this), blob);
}

}  // namespace vael::crdt
