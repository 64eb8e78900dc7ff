/*
 * Moves the document state between versions by diffing two version vectors and applying the
 * result. checkout_to does the work; its callers choose origin and cause, then settle events, peer
 * and the detached flag. It takes the op log, the state and the diff calculator in that order, and
 * finishes its version checks before it sets the flag or touches the state.
 */
#include "crdt/document/checkout.hpp"

#include <utility>

#include "crdt/oplog/common_ancestors.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {

namespace {
constexpr const char* kTarget = "ruvo_internal::document";
}  // namespace

CrdtError current_state_version_error(const Frontiers& state_frontiers) {
  return CrdtError::not_found("Cannot find the current state version " + to_debug(state_frontiers));
}

std::expected<void, CrdtError> checkout_to(DocCore& doc, const Frontiers& target, bool shrink, InternalString origin,
                                           BatchCause cause) {
  if (!doc.txn.is_locked())
    return std::unexpected(
        CrdtError::with_text(CrdtError::Kind::TransactionError, "checkout requires the transaction mutex to be held"));
  // The state guard ends with this statement, because the op log has to be locked before the state
  // further down.
  Frontiers current = doc.state->lock()->frontiers();
  if (current == target) {
    const Frontiers latest = doc.oplog->lock()->frontiers();
    // Even without a move the flag is recomputed, so asking for the version already shown attaches
    // the document if that is the latest one.
    doc.detached.store(!(target == latest), std::memory_order_release);
    return {};
  }

  auto log = doc.oplog->lock();
  if (log->is_before_shallow_root(target))
    return std::unexpected(CrdtError::of(CrdtError::Kind::SwitchToVersionBeforeShallowRoot));
  Frontiers effective = target;
  if (shrink) {
    auto shrunk = shrink_frontiers(target, log->graph());
    if (!shrunk) return std::unexpected(CrdtError::frontiers_not_found(shrunk.error()));
    effective = std::move(*shrunk);
  }
  // A target that equals the state's version only after shrinking ends here, with the detached
  // flag left as it was.
  if (current == effective) return {};

  auto st = doc.state->lock();
  auto calc = doc.diff_calculator->lock_for_diff();
  // The vector holds exclusive ends: with 5 stored for a peer, counter 4 is known and counter 5 is
  // refused.
  for (const ID& id : effective.ids())
    if (log->vv().get(id.peer) <= id.counter) return std::unexpected(CrdtError::frontiers_not_found(id));
  auto before = log->graph().frontiers_to_vv(current);
  if (!before) return std::unexpected(current_state_version_error(current));
  auto after = log->graph().frontiers_to_vv(effective);
  if (!after) return std::unexpected(CrdtError::not_found("Cannot find the specified version " + to_debug(effective)));

  // Set even when the target is the latest version; a caller that wants the document attached
  // clears it afterwards, as checkout_to_latest does.
  doc.detached.store(true, std::memory_order_release);
  auto [entries, route] = calc->calc_diff(*log, *before, current, *after, effective);
  return st->apply_diff(StateDiff{std::move(origin), effective, std::move(entries), cause}, route);
}

std::expected<void, CrdtError> checkout_without_emitting(DocCore& doc, const Frontiers& target, bool shrink,
                                                         bool commit_then_renew) {
  VAEL_TRACE_SPAN(span, kTarget, "_checkout_without_emitting", {"frontiers", to_debug(target)},
                  {"to_shrink_frontiers", shrink}, {"to_commit_then_renew", commit_then_renew});
  return checkout_to(doc, target, shrink, InternalString("checkout"), BatchCause::Checkout);
}

std::expected<void, CrdtError> checkout_to_latest(DocCore& doc, InternalString origin) {
  VAEL_TRACE_SPAN(span, kTarget, "CheckoutToLatest", {"peer", doc.peer_id()});
  const Frontiers latest = doc.oplog->lock()->frontiers();
  // Returning here on failure skips event delivery, the new peer and the clearing of the flag.
  if (auto ok = checkout_to(doc, latest, false, std::move(origin), BatchCause::Import); !ok) return ok;
  doc.emit_events();
  if (doc.config.detached_editing()) doc.renew_peer_id();
  doc.detached.store(false, std::memory_order_release);
  return {};
}

std::expected<void, ExportError> checkout_if_needed(DocCore& doc, const Frontiers& target, bool reattach) {
  const Frontiers current = doc.state->lock()->frontiers();
  if (!(current == target))
    if (auto ok = checkout_without_emitting(doc, target, false); !ok)
      return std::unexpected(convert_crdt_error(std::move(ok.error())));
  if (reattach) doc.detached.store(false, std::memory_order_release);
  return {};
}

}  // namespace vael::crdt
