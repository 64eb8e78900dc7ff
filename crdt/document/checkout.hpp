#pragma once

// Moving a document's state to another version of its history: the diff
// between the state's version and the target is computed with the
// document's own (keeping) diff calculator and applied to the state. The op
// log never changes. A state behind the op log's latest version makes the
// document detached.
//
// Every function here REQUIRES the caller to hold the document's
// transaction slot (an export or an import that committed without renewal),
// so that no transaction opens meanwhile; they take the op log, the state
// and the diff calculator themselves.

#include <expected>

#include "crdt/common/error.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/document/doc_core.hpp"
#include "crdt/version/frontiers.hpp"

namespace vael::crdt {

// The state to `target` (shrunk to its non-ancestor ids with `shrink`),
// recorded under `origin` and `cause`; events stay in the state. Fails with
// TransactionError when the slot is not held, SwitchToVersionBeforeShallowRoot,
// FrontiersNotFound for an id the op log lacks, NotFoundError when a version
// has no vector, or the state's refusal of the diff (the detached flag then
// stays set).
[[nodiscard]] std::expected<void, CrdtError> checkout_to(DocCore& doc, const Frontiers& target, bool shrink,
                                                        InternalString origin, BatchCause cause);

// checkout_to with the origin "checkout", for exporters that discard the
// events afterwards. `commit_then_renew` (the caller returns a detached
// document to its latest version) only shows in the trace.
[[nodiscard]] std::expected<void, CrdtError> checkout_without_emitting(DocCore& doc, const Frontiers& target,
                                                                      bool shrink, bool commit_then_renew = false);

// To the op log's latest version, events delivered, attached again (with
// detached editing on, under a new peer). A failure keeps the detached flag.
[[nodiscard]] std::expected<void, CrdtError> checkout_to_latest(DocCore& doc, InternalString origin);

// To `target` without events when the state is elsewhere; `reattach`
// clears the detached flag either way.
[[nodiscard]] std::expected<void, ExportError> checkout_if_needed(DocCore& doc, const Frontiers& target,
                                                                 bool reattach);

// NotFoundError "Cannot find the current state version " + the frontiers.
CrdtError current_state_version_error(const Frontiers& state_frontiers);

}  // namespace vael::crdt
