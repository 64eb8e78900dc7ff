// GCC 12 misjudges memcmp's bound in the byte-vector compare this file's ordered sets or maps instantiate, naming no line of ours (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "crdt/document/shallow_snapshot.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "crdt/document/checkout.hpp"
#include "crdt/encoding/blob_header.hpp"
#include "crdt/oplog/change_store/change_store.hpp"
#include "crdt/state/container_store/kv_locked.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

using KeySet = std::set<std::vector<std::uint8_t>>;

// What every shallow and state-only export starts from.
struct Root {
  Frontiers s;             // the shallow root
  VersionVector start_vv;  // the version before S's own ops
};

// Picks the root the log allows for f and works out where the exported history starts. The writer
// name appears only in the error text.
std::expected<Root, ExportError> find_root(const OpLog& log, const Frontiers& f, const char* writer) {
  Root r;
  r.s = log.shallow_export_start(f);
  auto vv = log.graph().frontiers_to_vv(r.s);
  if (!vv)
    return std::unexpected(
        ExportError::frontiers_not_found(std::string(writer) + ": unreachable frontiers " + to_debug(r.s)));
  // A version holds end counters, so a root op at counter 7 of a peer shows there as 8. Setting
  // the entry back to 7 makes the export start with that op instead of after it.
  PeerCounterMap m = vv->map();
  // S's own ops belong to the exported history.
  for (const ID& id : r.s.ids()) m[id.peer] = id.counter;
  r.start_vv = VersionVector(std::move(m));
  return r;
}

// Counts the ops in vv that start lacks. With vv {A: 10, B: 3} and start {A: 7, B: 5} it gives 3 +
// 0: a peer that is behind start adds nothing and does not lower the sum. The 64-bit type keeps
// the sum over many peers from overflowing.
std::int64_t ops_after(const VersionVector& vv, const VersionVector& start) {
  std::int64_t n = 0;
  for (const auto& [peer, counter] : vv) n += std::max<std::int64_t>(0, std::int64_t(counter) - start.get(peer));
  return n;
}

// Gives every container reachable from the roots a state (empty when it
// has none), so that the state store holds an entry for each.
std::expected<KeySet, ExportError> make_reachable_known(DocState& st, bool refuse_unknown) {
  auto reachable = st.collect_reachable_containers();
  for (const ContainerID& id : reachable) {
    // The only way this function fails, so callers that pass false can ignore the result. Entries
    // made before the refusal stay in the store.
    if (refuse_unknown && id.kind().kind() == ContainerType::Kind::Unknown)
      return std::unexpected(ExportError::unknown_container());
    st.store().get_or_create_wrapper(id);
  }
  // Encoded ids are the form the store uses for its keys, so the set can be used directly to
  // filter a store.
  return encode_container_id_set(std::move(reachable));
}

// Adds every container the store holds a state for, roots always, normal
// containers unless S's own ids name them.
void extend_alive_by_store(DocState& st, const Frontiers& s, KeySet& alive) {
  st.store().load_all_from_kv();
  const SharedArena& arena = st.arena();
  // Read after the load, so indexes the load may register are covered as well.
  const std::uint32_t n = arena.registry_len();
  std::vector<ContainerIdx> idxs;
  idxs.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) idxs.push_back(arena.with_registry([&](const ContainerRegistry& r) { return r.idx_at(i); }));
  for (const ContainerID& id : st.store().load_containers_by_idx(idxs)) {
    if (const auto* normal = id.as_normal()) {
      const ID own{normal->peer, normal->counter};
      const auto ids = s.ids();
      // With root op 7 of peer A, a container that this very op created is not added here. It
      // stays in the alive set if the reachability walk had already put it there.
      if (std::find(ids.begin(), ids.end(), own) != ids.end()) continue;
    }
    alive.insert(id.encode());
  }
}

// The latest state store without the entries the root store holds as they
// are, cut to the alive keys.
SharedBytes state_as_difference(DocState& st, const SharedKvStore& root_store, const KeySet& alive) {
  // All the cutting happens on a clone, so the document's own store keeps its entries. The bytes
  // that result make sense only beside the root store they were compared with.
  SharedKvStore latest = clone_locked(st.store().kv());
  transfer_entries_locked(latest, root_store);
  retain_keys_locked(latest, alive);
  return export_locked(latest);
}

// Trims and stamps the given store in place, so it must be passed a clone. Call it once alive is
// complete: a container added for the latest state would otherwise lose its root entry.
SharedBytes root_store_bytes(const SharedKvStore& root_store, const KeySet& alive, const Frontiers& s) {
  retain_keys_locked(root_store, alive);
  set_frontiers_locked(root_store, s.encode());
  return export_locked(root_store);
}

// Back to the prior version after a writer's moves, events discarded. A
// failure there replaces the result.
template <class T>
std::expected<T, ExportError> return_to(DocCore& doc, const Frontiers& prior, bool was_attached,
                                        std::expected<T, ExportError> result) {
  // The result is already computed when this runs, so the document moves back whether the writer
  // succeeded or failed.
  if (auto back = checkout_if_needed(doc, prior, was_attached); !back) return std::unexpected(std::move(back.error()));
  (void)doc.drop_pending_events();
  return result;
}

std::expected<void, ExportError> from_crdt(std::expected<void, CrdtError> r) {
  if (!r) return std::unexpected(convert_crdt_error(std::move(r.error())));
  return {};
}

// The state store at S, checked out, and the containers reachable there:
// the root store of a shallow or state-only export, and the start of its
// alive set.
struct RootStore {
  KeySet alive;
  SharedKvStore store;
};

// Leaves the document checked out at s, on success and on failure alike; the caller has to bring
// it back, as return_to does.
std::expected<RootStore, ExportError> root_store_at(DocCore& doc, const Frontiers& s) {
  if (auto ok = from_crdt(checkout_without_emitting(doc, s, false)); !ok) return std::unexpected(std::move(ok.error()));
  auto st = doc.state->lock();
  auto known = make_reachable_known(*st, true);
  if (!known) return std::unexpected(std::move(known.error()));
  // Writes the in-memory states, including the empty ones just made, into the key-value store. The
  // clone on the next line would miss them otherwise.
  st->store().flush_and_encode();
  // A clone, because the next checkout changes the document's own store while this one must stay
  // as it was at s.
  return RootStore{std::move(*known), clone_locked(st->store().kv())};
}

// Steps of the general shallow export between leaving the prior version
// and returning to it.
std::expected<FastSnapshotBody, ExportError> shallow_by_checkout(DocCore& doc, const Frontiers& s,
                                                                const Frontiers& latest, std::int64_t after_root,
                                                                SharedBytes oplog_bytes) {
  // The root state is captured first and the latest state second, since the difference needs both
  // and the document can be at only one version at a time.
  auto root = root_store_at(doc, s);
  if (!root) return std::unexpected(std::move(root.error()));
  auto& [alive, root_store] = *root;
  if (auto ok = from_crdt(checkout_without_emitting(doc, latest, false)); !ok)
    return std::unexpected(std::move(ok.error()));
  FastSnapshotBody body;
  body.oplog_bytes = std::move(oplog_bytes);
  // With few ops after the root no state is written, and the exported ops lead from the root to
  // the latest version. Past the threshold the latest state goes in too, as a difference from the
  // root.
  if (after_root > kShallowStateThreshold) {
    auto st = doc.state->lock();
    (void)make_reachable_known(*st, false);
    st->store().flush_and_encode();
    // Containers alive at the latest version join those reachable at the root, so both stores are
    // cut to the same set.
    extend_alive_by_store(*st, s, alive);
    body.state_bytes = state_as_difference(*st, root_store, alive);
  }
  // Comes last because it trims root_store, and alive gets its final content only in the block
  // above.
  body.shallow_root_state_bytes = root_store_bytes(root_store, alive, s);
  return body;
}

// Re-exporting a shallow document at its own root with its state at the
// latest version: the stored root serves as it is.
std::expected<FastSnapshotBody, ExportError> shallow_by_reuse(DocState& st, const ShallowRootState& record,
                                                             const Frontiers& s, std::int64_t after_root,
                                                             SharedBytes oplog_bytes) {
  FastSnapshotBody body{std::move(oplog_bytes), std::nullopt, record.bytes};
  // A short history needs no state, just as in the checkout path, but a record with
  // latest_from_section set gets its state written whatever the op count.
  if (after_root <= kShallowStateThreshold && !record.latest_from_section) return body;
  SharedKvStore root_store = clone_locked(record.store->kv());
  KeySet alive;
  // The document is not at the root here, so reachability there cannot be walked; the keys of the
  // stored root serve as the start of the alive set instead.
  for (const auto& [key, value] : scan_locked(root_store)) {
    auto id = ContainerID::decode(key.span());
    if (!id) vael::fatal("export_shallow_snapshot: a shallow-root key that is no container id");
    // The same refusal root_store_at makes for unknown kinds, needed here because this path does
    // not go through it.
    if (id->kind().kind() == ContainerType::Kind::Unknown) return std::unexpected(ExportError::unknown_container());
    alive.insert(std::vector<std::uint8_t>(key.span().begin(), key.span().end()));
  }
  (void)make_reachable_known(st, false);
  st.store().flush_and_encode();
  extend_alive_by_store(st, s, alive);
  // Only the state is computed. The root bytes in the body stay those of the record, so root_store
  // is used for comparison and never exported.
  body.state_bytes = state_as_difference(st, root_store, alive);
  return body;
}

}  // namespace

std::expected<std::pair<FastSnapshotBody, Frontiers>, ExportError> export_shallow_snapshot_inner(DocCore& doc,
                                                                                               const Frontiers& f) {
  Root root;
  Frontiers latest, prior;
  bool was_attached = false;
  SharedBytes oplog_bytes;
  std::int64_t after_root = 0;
  {
    auto log = doc.oplog->lock();
    auto found = find_root(*log, f, "export_shallow_snapshot");
    if (!found) return std::unexpected(std::move(found.error()));
    root = std::move(*found);
    latest = log->frontiers();
    // The state guard is a temporary that ends with this statement, so the state can be locked
    // again further down.
    prior = doc.state->lock()->frontiers();
    was_attached = !doc.is_detached();
    // Exported under the same op log lock that gave latest, so the history and the version it ends
    // at agree.
    oplog_bytes = SharedBytes(log->change_store().export_from(root.start_vv, root.s, log->vv(), latest));
    after_root = ops_after(log->vv(), root.start_vv);

    // Reuse needs the stored root to be the one chosen and the state to be at the latest version.
    // If either fails, or the state holds no root record, the checkout path below does the work.
    if (root.s == log->graph().shallow_start_frontiers() && prior == latest) {
      auto st = doc.state->lock();
      if (const SharedShallowRootState record = st->shallow_root()) {
        auto body = shallow_by_reuse(*st, *record, root.s, after_root, std::move(oplog_bytes));
        // Returns directly, since the document has not moved and there is nothing to restore.
        if (!body) return std::unexpected(std::move(body.error()));
        return std::pair{std::move(*body), root.s};
      }
    }
  }
  // Reached after the op log guard is released. The document's version changes from here until
  // return_to brings it back.
  auto body = shallow_by_checkout(doc, root.s, latest, after_root, std::move(oplog_bytes));
  auto done = return_to(doc, prior, was_attached, std::move(body));
  if (!done) return std::unexpected(std::move(done.error()));
  return std::pair{std::move(*done), root.s};
}

std::expected<void, ExportError> export_shallow_snapshot(DocCore& doc, const Frontiers& f,
                                                         std::vector<std::uint8_t>& out) {
  auto inner = export_shallow_snapshot_inner(doc, f);
  if (!inner) return std::unexpected(std::move(inner.error()));
  return write_fast_snapshot_body(std::move(inner->first), out);
}

// Unlike the shallow export, the history stops at f and not at the latest version, and the state
// at f is written however few ops follow the root.
std::expected<void, ExportError> export_state_only_snapshot(DocCore& doc, const Frontiers& f,
                                                            std::vector<std::uint8_t>& out) {
  constexpr const char* kWriter = "export_state_only_snapshot";
  Root found_root;
  SharedBytes oplog_bytes;
  Frontiers prior;
  bool was_attached = false;
  {
    auto log = doc.oplog->lock();
    auto found = find_root(*log, f, kWriter);
    if (!found) return std::unexpected(std::move(found.error()));
    found_root = std::move(*found);
    // The root may lie before f, so f needs its own version as the end of the exported range.
    auto target_vv = log->graph().frontiers_to_vv(f);
    if (!target_vv)
      return std::unexpected(
          ExportError::frontiers_not_found(std::string(kWriter) + ": unreachable frontiers " + to_debug(f)));
    oplog_bytes = SharedBytes(log->change_store().export_from(found_root.start_vv, found_root.s, *target_vv, f));
    prior = doc.state->lock()->frontiers();
    was_attached = !doc.is_detached();
  }
  const Root* root = &found_root;

  // A lambda, so that each early error return inside it still leads to return_to below.
  auto build = [&]() -> std::expected<FastSnapshotBody, ExportError> {
    auto at_root = root_store_at(doc, root->s);
    if (!at_root) return std::unexpected(std::move(at_root.error()));
    auto& [alive, root_store] = *at_root;
    if (auto ok = from_crdt(checkout_without_emitting(doc, f, false)); !ok) return std::unexpected(std::move(ok.error()));
    // Held until the lambda returns, and so released before the document is moved back.
    auto st = doc.state->lock();
    (void)make_reachable_known(*st, false);
    st->store().flush_and_encode();
    extend_alive_by_store(*st, root->s, alive);
    FastSnapshotBody body;
    body.oplog_bytes = std::move(oplog_bytes);
    body.state_bytes = state_as_difference(*st, root_store, alive);
    body.shallow_root_state_bytes = root_store_bytes(root_store, alive, root->s);
    return body;
  };
  // build() is evaluated as an argument, so it has finished before return_to starts its checkout.
  auto body = return_to(doc, prior, was_attached, build());
  if (!body) return std::unexpected(std::move(body.error()));
  return write_fast_snapshot_body(std::move(*body), out);
}

// Writes the whole history up to f with the full state at f and no shallow root, by moving the
// document to f and back.
std::expected<void, ExportError> encode_snapshot_at(DocCore& doc, const Frontiers& f, std::vector<std::uint8_t>& out) {
  // Version and attachment are noted before the checkout, which changes them.
  const Frontiers prior = doc.state->lock()->frontiers();
  const bool was_attached = !doc.is_detached();
  if (auto ok = from_crdt(checkout_to(doc, f, true, InternalString("checkout"), BatchCause::Checkout)); !ok) return ok;

  auto build = [&]() -> std::expected<void, ExportError> {
    auto log = doc.oplog->lock();
    auto st = doc.state->lock();
    if (st->shallow_root())
      return std::unexpected(
          ExportError::internal_error(CrdtError::not_implemented("fork_at on shallow docs").message()));
    if (st->in_txn())
      return std::unexpected(ExportError::internal_error(
          format_with_backtrace("encode_snapshot_at: state is unexpectedly still in a transaction")));
    // The version the state really reached is used for the history, so the ops and the state
    // written describe the same point.
    const Frontiers at = st->frontiers();
    auto v = log->graph().frontiers_to_vv(at);
    if (!v)
      return std::unexpected(
          ExportError::frontiers_not_found("frontiers: " + to_debug(f) + " when export in SnapshotAt mode"));
    // Also refuses when the log starts at a shallow root while the state has no record of one: the
    // history from counter 0 would be incomplete.
    if (!log->graph().shallow_start_frontiers().is_empty())
      return std::unexpected(ExportError::internal_error(
          format_with_backtrace("encode_snapshot_at: shallow oplog is missing shallow root frontiers")));

    // A temporary store that receives only the changes up to f, so that encoding all of it leaves
    // out later ops.
    ChangeStore history(log->arena(), log->config().merge_interval);
    for (const auto& [peer, end] : *v) {
      if (end <= 0) continue;
      // Changes are stored whole and may run past the end. With an end of 8, a change covering
      // counters 5 to 11 is cut so that only 5 to 7 go in.
      for (const auto& [block, i] : log->change_store().iter_changes_in_span(IdSpan{peer, {0, end}}))
        if (auto part = cut_change_to((*block->changes())[i], 0, end)) history.insert_change(std::move(*part), true, false, nullptr);
    }
    FastSnapshotBody body;
    body.oplog_bytes = SharedBytes(history.encode_all(*v, at));
    auto known = make_reachable_known(*st, true);
    if (!known) return std::unexpected(std::move(known.error()));
    st->store().flush_and_encode();
    SharedKvStore state_store = clone_locked(st->store().kv());
    // Drops entries for containers that cannot be reached at f. The trimming is done on a clone,
    // so the document keeps them.
    retain_keys_locked(state_store, *known);
    body.state_bytes = export_locked(state_store);
    return write_fast_snapshot_body(std::move(body), out);
  };
  auto result = build();
  // Runs for a failed build as well, after the lambda has released its locks.
  auto back = from_crdt(checkout_without_emitting(doc, prior, false));
  if (was_attached) doc.detached.store(false, std::memory_order_release);
  (void)doc.drop_pending_events();
  // An error from the build wins over a failed return, the reverse of return_to. If only the
  // return failed, that error is reported although out has been written.
  if (result && !back) return back;
  return result;
}

}  // namespace vael::crdt
#pragma GCC diagnostic pop
