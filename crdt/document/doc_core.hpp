#pragma once

// The record behind a document (ruvo_doc.hpp). A `RuvoDoc` is a shared
// handle of one document's record; attached container handles hold the same
// record (`DocInner`), so the document lives while any of them does. When the
// last of them goes, the record's destructor commits what the open
// transaction holds, once.
//
// The record's members sit in `DocCore`, which transactions reference
// weakly. Locks, outermost first, never taken the other way round:
//   txn (the transaction slot) -> op log -> document state -> diff
//   calculator -> leaf locks (arena, kv stores, subscriber sets, each held
//   briefly and alone).
// The flags and the settings are atomics read without a lock. Subscribers
// run with no document lock held.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crdt/arena/shared_arena.hpp"
#include "crdt/common/container_id.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/ruvo_mutex.hpp"
#include "crdt/common/value.hpp"
#include "crdt/delta/handler_or_value.hpp"
#include "crdt/diff_calc/diff_calculator.hpp"
#include "crdt/document/configure.hpp"
#include "crdt/document/export_mode.hpp"
#include "crdt/document/ruvo_doc.hpp"
#include "crdt/document/subscription.hpp"
#include "crdt/document/txn.hpp"
#include "crdt/oplog/oplog.hpp"
#include "crdt/state/doc_state/doc_state.hpp"
#include "crdt/version/version_vector.hpp"

namespace vael::crdt {

using FirstCommitSubscriberSet = QueuedSubscriberSet<WholeDoc, PeerID>;
using PreCommitSubscriberSet = QueuedSubscriberSet<WholeDoc, PreCommitPayload>;

// A commit without renewal must come back holding the slot.
[[noreturn]] void fatal_missing_txn_guard();

using TxnSlot = RuvoMutex<std::optional<Transaction>>;
using TxnGuard = TxnSlot::Guard;

// What commit_internal hands back: options only from a transaction without
// ops when the caller keeps them; the slot's guard exactly when the commit
// did not renew (the caller then holds the slot and must release it).
struct CommitResult {
  std::optional<CommitOptions> options;
  std::optional<TxnGuard> guard;
};

class DocCore : public std::enable_shared_from_this<DocCore> {
 public:
  // Use RuvoDoc(). `doc` is the record the state hands to event handles.
  DocCore(std::weak_ptr<DocInner> doc, PeerID peer);
  DocCore(const DocCore&) = delete;
  DocCore& operator=(const DocCore&) = delete;

  // ---- members (their locks are the document's) ----
  DocConfig config;
  SharedArena arena;
  SharedOpLog oplog;          // "RuvoMutex"
  SharedDocState state;       // "RuvoMutex"
  std::shared_ptr<RuvoMutex<DiffCalculator>> diff_calculator;  // "RuvoMutex"
  TxnSlot txn{"RuvoMutex"};
  std::atomic<bool> auto_commit{false};
  std::atomic<bool> detached{false};  // the state shows an older version than the op log
  // A change built by a commit and not yet in the op log.
  RuvoMutex<std::optional<Change>> uncommitted{"mutex"};
  // ---- subscribers (none in this program; tests subscribe) ----
  std::shared_ptr<DocEventHub> observer;
  std::shared_ptr<LocalUpdateSubscriberSet> local_update_subs = std::make_shared<LocalUpdateSubscriberSet>();
  PeerIdSubscriberSet peer_id_change_subs;
  FirstCommitSubscriberSet first_commit_from_peer_subs;  // payload: the committing peer
  PreCommitSubscriberSet pre_commit_subs;

  // ---- transactions ----
  // A new transaction on the current version under the current peer.
  // TransactionError on a read-only detached document; DuplicatedTransaction
  // or ConcurrentOpsWithSamePeerID from the op log.
  [[nodiscard]] std::expected<Transaction, CrdtError> start_transaction(std::string_view origin);
  // Turns auto-commit on and opens a transaction when the slot is empty and
  // the document takes edits.
  void start_auto_commit();
  // Reopens after an import, an export or a peer change, carrying options.
  void renew_txn_if_auto_commit(std::optional<CommitOptions> options);
  // Commits the open transaction (auto-commit only; else the slot's guard
  // comes back and nothing is committed). `keep`: hand back the options of
  // an empty transaction.
  CommitResult commit_internal(CommitOptions options, bool keep);
  // Commits and reopens at once, delivering the commit's events.
  void commit();
  // Commits without reopening and runs f under the held slot, then reopens
  // with the carried options, whatever f returned.
  template <class F>
  decltype(auto) with_txn_committed(F&& f);
  // Delivers the events an import or a checkout recorded.
  void emit_events();
  // The same events, taken instead of delivered.
  std::vector<DocEvent> drop_pending_events();
  bool is_detached() const { return detached.load(std::memory_order_acquire); }
  bool is_auto_commit() const { return auto_commit.load(std::memory_order_acquire); }
  // Whether edits may start a transaction: attached, or detached editing on.
  bool takes_edits() const { return !is_detached() || config.detached_editing(); }
  void set_detached_editing(bool on) { config.set_detached_editing(on); }

  // ---- peer ----
  PeerID peer_id();
  // InvalidPeerID for PeerID::MAX; TransactionError "Cannot change peer id
  // during transaction" with auto-commit off and a transaction open. With
  // auto-commit on, pending edits are committed under the old peer first.
  [[nodiscard]] std::expected<void, CrdtError> set_peer_id(PeerID peer);
  // A new random peer (never PeerID::MAX), as set_peer_id would set it.
  void renew_peer_id();

  // ---- reads ----
  bool has_container(const ContainerID& id);
  VersionVector oplog_vv();
  // The container's value; its kind's empty value without state (Null for
  // a kind this build does not know).
  RuvoValue get_value(ContainerIdx idx);
  // With every child container replaced by its own deep value.
  RuvoValue get_deep_value(ContainerIdx idx);
  // Whether the container's state is decoded (not only stored bytes).
  bool has_decoded_state(ContainerIdx idx);
  // A handle of a root container (made on first use; nothing recorded).
  // None for a mergeable child's root name that the document does not
  // know. `doc` is the record the handle holds.
  std::optional<Handler> root_handle(std::string_view name, ContainerType kind, std::shared_ptr<DocInner> doc);

  // The hook every transaction gets: it delivers the commit's events and
  // encodes the committed span for the local-update subscribers.
  AfterCommitHook after_commit_hook();

  // The commit of the last handle's release: no renewal.
  void commit_on_last_release();

 private:
  std::shared_ptr<std::atomic<PeerID>> peer_;  // read and written under the state lock
  void notify_peer_id(ID id);
};

// The handles' shared record. Its destructor commits pending edits.
struct DocInner {
  std::shared_ptr<DocCore> core;
  DocInner() = default;
  DocInner(const DocInner&) = delete;
  DocInner& operator=(const DocInner&) = delete;
  ~DocInner();
};

template <class F>
decltype(auto) DocCore::with_txn_committed(F&& f) {
  CommitResult r = commit_internal(CommitOptions{}.with_renew(false), true);
  if (!r.guard) fatal_missing_txn_guard();
  struct Renew {
    DocCore* self;
    std::optional<CommitOptions> options;
    ~Renew() { self->renew_txn_if_auto_commit(std::move(options)); }
  } renew{this, std::move(r.options)};
  std::optional<TxnGuard> guard = std::move(r.guard);
  struct Release {
    std::optional<TxnGuard>& g;
    ~Release() { g.reset(); }
  } release{guard};
  return std::forward<F>(f)(**guard);
}

}  // namespace vael::crdt
