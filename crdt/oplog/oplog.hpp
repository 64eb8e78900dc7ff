#pragma once

// The op log of one document: every change ever made or received, indexed
// by the causal graph, filed in the change store, with the imported
// changes still waiting for their deps. insert_new_change is the one door
// for local commits and imports alike.
//
// The document guards the op log with its op-log lock (a RuvoMutex); every
// member here expects that lock held, except the static exports that take a
// locked handle themselves.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crdt/arena/shared_arena.hpp"
#include "crdt/change/change.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/ruvo_mutex.hpp"
#include "crdt/oplog/change_store/change_store.hpp"
#include "crdt/oplog/history_cache.hpp"
#include "crdt/oplog/pending_changes.hpp"
#include "crdt/oplog/ruvo_dag.hpp"

namespace vael::crdt {

// The document settings the op log reads; shared with the document.
struct OpLogConfig {
  // Local commits of one peer this close in seconds melt into one change.
  std::shared_ptr<std::atomic<std::int64_t>> merge_interval = std::make_shared<std::atomic<std::int64_t>>(1000);
  // Editing a detached version: a transaction then checks that the version
  // holds the peer's latest op.
  std::shared_ptr<std::atomic<bool>> detached_editing = std::make_shared<std::atomic<bool>>(false);
};

// What an undoable import changed, to take it back: the store's saved
// blocks (with the version at the start), the pending-change log in the
// order things happened, and the arena checkpoint taken before decoding.
struct ImportRecord {
  struct PendingStep {
    bool filed = false;  // true: a change filed under key; false: the list under key taken
    ID key;
    std::vector<Change> taken;
  };
  BlockRollbackLog blocks;
  std::vector<PendingStep> pending;
  std::optional<ArenaCheckpoint> arena;
};

// What a new transaction starts from.
struct TransactionStart {
  Frontiers frontiers;  // the version the edits apply to
  PeerID peer = 0;
  std::int64_t timestamp_base = 0;
  Counter start_counter = 0;
  Lamport start_lamport = 0;
};

// import_precheck's flags.
struct ImportPrecheck {
  bool applicable = false;        // a new change has all its deps in the graph
  bool depends_outdated = false;  // a new change builds on trimmed history
  bool structured = false;        // applicable and a list or tree op is involved
};

struct ShallowRootState;

class OpLog;
using SharedOpLog = std::shared_ptr<RuvoMutex<OpLog>>;

class OpLog {
 public:
  OpLog(SharedArena arena, OpLogConfig config = {});
  OpLog(const OpLog&) = delete;
  OpLog& operator=(const OpLog&) = delete;

  // A handle behind the document's op-log lock ("mutex").
  static SharedOpLog new_shared(SharedArena arena, OpLogConfig config = {});

  CausalGraph& graph() { return graph_; }
  const CausalGraph& graph() const { return graph_; }
  ChangeStore& change_store() { return store_; }
  const ChangeStore& change_store() const { return store_; }
  const SharedArena& arena() const { return arena_; }
  const OpLogConfig& config() const { return config_; }
  const VersionVector& vv() const { return graph_.vv(); }
  const Frontiers& frontiers() const { return graph_.frontiers(); }
  PendingChanges& pending_changes() { return pending_; }
  const PendingChanges& pending_changes() const { return pending_; }
  RuvoMutex<HistoryCache>& history_cache() const { return *history_cache_; }
  // Ops since the shallow root, rewritten after every append and load.
  const std::shared_ptr<std::atomic<std::int64_t>>& op_count() const { return op_count_; }

  // Appends a change. local: a commit whose ops the transaction already
  // counted (apply_local_op); else an import whose deps are all in the graph
  // and whose counter continues its peer. Broken invariants are fatal.
  void insert_new_change(Change change, bool local);

  // The bookkeeping of an open transaction for ops [counter, counter + len)
  // of `peer` at `lamport`: vv, frontiers and the transaction's graph node.
  // `deps` is the transaction's start version (used for its first op).
  void apply_local_op(PeerID peer, Counter counter, std::uint32_t len, Lamport lamport, const Frontiers& deps);

  // The start of a transaction of `peer` on the document state at
  // `state_frontiers`. `in_txn` is the state's in-transaction flag: set on
  // success, left as it was on failure. Fails with
  // DuplicatedTransactionError, ConcurrentOpsWithSamePeerID (editing a
  // version without the peer's latest op, when detached editing is on) or
  // FrontiersNotFound.
  [[nodiscard]] std::expected<TransactionStart, CrdtError> begin_transaction(PeerID peer,
                                                                            const Frontiers& state_frontiers,
                                                                            bool& in_txn) const;
  // The largest change timestamp among f's changes, at least 0.
  std::int64_t max_timestamp_of(const Frontiers& f) const;
  bool is_before_shallow_root(const Frontiers& f) const { return graph_.is_before_shallow_root(f); }
  ImportPrecheck import_precheck(std::span<const Change> changes) const;

  // ---- undoable imports ----
  // Starts recording an import (replacing an open record); `arena` is the
  // checkpoint taken before decoding, rolled back by rollback_import.
  void begin_import_record(std::optional<ArenaCheckpoint> arena);
  // Stops recording and drops the record.
  void end_import_record();
  // Undoes the recorded import in graph, pending changes, store, history
  // cache and arena, and ends the record. Nothing without a record.
  void rollback_import();
  ImportRecord* import_record() { return record_ ? &*record_ : nullptr; }

  // ---- snapshots ----
  // The op-log part of a snapshot: every block and the version keys.
  std::vector<std::uint8_t> encode_snapshot();
  // Loads a snapshot's op-log part into this empty op log: nothing is
  // parsed, the graph knows the versions and parses blocks on demand.
  // Errors are the change store's import errors; the op log must then be
  // given up.
  [[nodiscard]] std::expected<void, CrdtError> load_from_change_store(SharedBytes bytes);
  // Back to a newly created op log after a failed snapshot load: changes,
  // graph, pending changes, caches and the import record are dropped; the
  // arena, the configuration and the shared op count (set to 0) are kept.
  void reset_to_empty();
  // The document state's shallow-root record (null for a full history).
  const std::shared_ptr<const ShallowRootState>& shallow_root_state() const { return shallow_root_state_; }
  // `root_maps` walks the record's map entries for the history cache, which
  // cannot read a state itself.
  void set_shallow_root_state(std::shared_ptr<const ShallowRootState> s, RootMapEntries root_maps) {
    history_cache_->lock()->set_shallow_root(root_maps);
    shallow_root_state_ = std::move(s);
    shallow_root_maps_ = std::move(root_maps);
  }

  // ---- updates ----
  // Appends the blocks (LEB128 length + bytes) of every change beyond
  // `from`, cut at it. Takes the op-log lock.
  static void encode_updates_from(const SharedOpLog& oplog, const VersionVector& from, std::vector<std::uint8_t>& out);
  // Appends the blocks of the changes inside `spans` (reversed spans count
  // forward; each peer's spans are sorted and merged first).
  void encode_updates_in_spans(std::span<const IdSpan> spans, std::vector<std::uint8_t>& out) const;
  // Where a shallow or state-only snapshot of `f` starts.
  Frontiers shallow_export_start(const Frontiers& f) const;

 private:
  void refresh_op_count() { op_count_->store(graph_.op_count_since_shallow_root(), std::memory_order_relaxed); }

  SharedArena arena_;
  OpLogConfig config_;
  ChangeStore store_;
  CausalGraph graph_;
  PendingChanges pending_;
  std::unique_ptr<RuvoMutex<HistoryCache>> history_cache_;
  std::shared_ptr<std::atomic<std::int64_t>> op_count_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::optional<ImportRecord> record_;
  std::shared_ptr<const ShallowRootState> shallow_root_state_;
  RootMapEntries shallow_root_maps_;  // of shallow_root_state_
};

}  // namespace vael::crdt
