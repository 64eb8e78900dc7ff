/*
 * Encodes a document into the blob an export mode asks for, after committing pending edits and
 * while holding the transaction slot. export_body hands Snapshot to full_snapshot, encodes the two
 * update kinds straight from the op log, and checks the version before it runs the other snapshot
 * writers. full_snapshot may move the state to the latest version and back, so it releases and
 * retakes its locks by hand along the way.
 */
#include "crdt/document/export.hpp"

#include <utility>

#include "crdt/common/debug_fmt.hpp"
#include "crdt/document/checkout.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/shallow_snapshot.hpp"
#include "crdt/encoding/blob_header.hpp"
#include "crdt/encoding/fast_snapshot/fast_snapshot_body.hpp"
#include "crdt/state/container_store/kv_locked.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

// A version the snapshot kinds can be asked for: every id known, not
// before the shallow root.
std::expected<void, ExportError> check_frontiers(DocCore& doc, const Frontiers& f) {
  auto log = doc.oplog->lock();
  bool known = true;
  // Vector entries are exclusive ends, so an entry of 5 accepts counter 4 but not 5. An empty
  // version passes this loop and is judged by the shallow-root test alone.
  for (const ID& id : f.ids()) known = known && log->vv().get(id.peer) > id.counter;
  if (!known || log->is_before_shallow_root(f)) return std::unexpected(ExportError::frontiers_not_found(to_debug(f)));
  return {};
}

// For checkouts inside an export, where carrying on after a failure would encode or leave behind
// the wrong version.
void must(std::expected<void, CrdtError> r, const char* what) {
  if (!r) vael::fatal(std::string(what) + ": " + r.error().debug());
}

std::expected<std::vector<std::uint8_t>, ExportError> full_snapshot(DocCore& doc) {
  // The drop after the checkout back would also discard events recorded earlier, so none may be
  // waiting at this point.
  if (!doc.drop_pending_events().empty()) vael::fatal("export: events pending before a snapshot");
  const Frontiers prior = doc.state->lock()->frontiers();
  const bool detached = doc.is_detached();

  FastSnapshotBody body;
  {
    // Optional guards let each lock be released before its scope ends: checkout_without_emitting
    // locks the op log and the state itself and must not find them held here.
    std::optional<RuvoMutex<OpLog>::Guard> log(doc.oplog->lock());
    std::optional<RuvoMutex<DocState>::Guard> st(doc.state->lock());
    if ((*st)->shallow_root()) {
      // Copied while the op log is locked, because both guards are gone by the time the root is
      // used.
      const Frontiers root = (*log)->graph().shallow_start_frontiers();
      st.reset();
      log.reset();
      // A shallow document's history starts at its root: the shallow
      // writer at that root is its full snapshot.
      auto inner = export_shallow_snapshot_inner(doc, root);
      if (!inner) return std::unexpected(std::move(inner.error()));
      body = std::move(inner->first);
    } else {
      if ((*st)->in_txn()) vael::fatal("export: the state is in a transaction");
      if (!(*log)->graph().shallow_start_frontiers().is_empty())
        vael::fatal("export: a shallow op log without the state's shallow root");
      // Encoded before any checkout, which is possible because a checkout changes the state and
      // never the op log.
      body.oplog_bytes = SharedBytes((*log)->encode_snapshot());
      if (detached) {
        const Frontiers latest = (*log)->frontiers();
        st.reset();
        log.reset();
        must(checkout_without_emitting(doc, latest, false, true), "export: checkout to the latest version");
        // The state now stands at the latest version, matching the op log bytes taken above. Only
        // the state is locked again, as the op log is not read any more.
        st.emplace(doc.state->lock());
      }
      DocState& state = **st;
      // Has to come before the flush: a wrapper created later would be absent from the bytes
      // exported below.
      for (const ContainerID& id : state.collect_reachable_containers()) state.store().get_or_create_wrapper(id);
      state.store().flush_and_encode();
      body.state_bytes = export_locked(state.store().kv());
      // Released ahead of the checkout back, which takes both locks again.
      st.reset();
      log.reset();
      if (detached) {
        // Returns to the version the caller was viewing. The events of both moves are then dropped
        // together, so subscribers see neither.
        must(checkout_without_emitting(doc, prior, false), "export: checkout back");
        (void)doc.drop_pending_events();
      }
    }
  }
  std::vector<std::uint8_t> out = blob_header(EncodeMode::FastSnapshot);
  if (auto ok = write_fast_snapshot_body(std::move(body), out); !ok) return std::unexpected(std::move(ok.error()));
  // Comes last, since the checksum can be computed only once the body follows the header.
  patch_blob_checksum(out);
  return out;
}

std::expected<std::vector<std::uint8_t>, ExportError> export_body(DocCore& doc, const ExportMode& mode) {
  using K = ExportMode::Kind;
  switch (mode.kind) {
    case K::Snapshot: return full_snapshot(doc);
    case K::Updates:
      return encode_blob_with_header(EncodeMode::FastUpdates, [&](std::vector<std::uint8_t>& out) {
        // Receives the shared op log handle rather than a guard, so no lock is held here; the
        // range case below keeps its guard for the whole encoding.
        OpLog::encode_updates_from(doc.oplog, mode.from, out);
        return std::expected<void, ExportError>();
      });
    case K::UpdatesInRange: {
      auto log = doc.oplog->lock();
      return encode_blob_with_header(EncodeMode::FastUpdates, [&](std::vector<std::uint8_t>& out) {
        log->encode_updates_in_spans(mode.spans, out);
        return std::expected<void, ExportError>();
      });
    }
    case K::ShallowSnapshot:
    case K::StateOnly:
    case K::SnapshotAt: break;
  }
  // Without a given version, StateOnly takes the op log's latest, while the other two kinds go on
  // with the empty version.
  Frontiers f;
  if (mode.frontiers)
    f = *mode.frontiers;
  else if (mode.kind == K::StateOnly)
    f = doc.oplog->lock()->frontiers();
  if (auto ok = check_frontiers(doc, f); !ok) return std::unexpected(std::move(ok.error()));
  return encode_blob_with_header(EncodeMode::FastSnapshot, [&](std::vector<std::uint8_t>& out) {
    switch (mode.kind) {
      case K::ShallowSnapshot: return export_shallow_snapshot(doc, f, out);
      case K::StateOnly: return export_state_only_snapshot(doc, f, out);
      // Only SnapshotAt gets here, because the first switch has returned for the kinds not named
      // above.
      default: return encode_snapshot_at(doc, f, out);
    }
  });
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ExportError> export_blob(DocCore& doc, const ExportMode& mode) {
  // The held slot keeps new transactions out while export_body releases its locks between steps.
  // The transaction reopens afterwards, whether bytes or an error come back.
  return doc.with_txn_committed([&](std::optional<Transaction>&) { return export_body(doc, mode); });
}

std::expected<std::vector<std::uint8_t>, ExportError> RuvoDoc::export_blob(const ExportMode& mode) const {
  return crdt::export_blob(doc_core(*this), mode);
}

bool debug_fmt(Formatter& f, const ExportMode& m) {
  using K = ExportMode::Kind;
  // The snapshot kinds of a given version always carry it; an absent one
  // shows as the empty version rather than failing a diagnostic.
  const Frontiers version = m.frontiers.value_or(Frontiers());
  switch (m.kind) {
    case K::Snapshot: return f.write("Snapshot");
    case K::Updates: return DebugStruct(f, "Updates").field("from", m.from).finish();
    case K::UpdatesInRange: return DebugStruct(f, "UpdatesInRange").field("spans", m.spans).finish();
    case K::ShallowSnapshot: return DebugTuple(f, "ShallowSnapshot").field(version).finish();
    // Prints the optional itself, so an absent version stays distinct from an empty one.
    case K::StateOnly: return DebugTuple(f, "StateOnly").field(m.frontiers).finish();
    case K::SnapshotAt: return DebugStruct(f, "SnapshotAt").field("version", version).finish();
  }
  return f.write("Snapshot");
}

}  // namespace vael::crdt
