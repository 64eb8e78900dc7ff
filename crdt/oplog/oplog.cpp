/*
 * Keeps one document's history in step across causal graph, change store, history cache and
 * pending list. A local edit starts with begin_transaction, counts its ops through apply_local_op,
 * which moves the version at once, and ends in insert_new_change, which files the finished change.
 * An imported change goes straight to insert_new_change, and the version moves there. An undoable
 * import runs between begin_import_record and either end_import_record or rollback_import.
 */
#include "crdt/oplog/oplog.hpp"

#include <limits>
#include <memory>

#include "platform/base/error.hpp"

namespace vael::crdt {

// Members are built in the order the class declares them, whatever this list says: store_ reads
// arena_ and config_, and graph_ and the cache take store_. Moving a declaration could pass on a
// member not yet built.
OpLog::OpLog(SharedArena arena, OpLogConfig config)
    : arena_(arena),
      config_(std::move(config)),
      store_(arena_, config_.merge_interval),
      graph_(store_),
      history_cache_(std::make_unique<RuvoMutex<HistoryCache>>("mutex", store_)) {}

SharedOpLog OpLog::new_shared(SharedArena arena, OpLogConfig config) {
  return std::make_shared<RuvoMutex<OpLog>>("mutex", std::move(arena), std::move(config));
}

void OpLog::insert_new_change(Change change, bool local) {
  const std::uint32_t len = change.atom_len();
  const PeerID peer = change.id.peer;
  const Counter counter = change.id.counter;
  // Computed in 64 bits, so a change without ops gives counter - 1 instead of wrapping. With
  // counter 10 and 3 ops, last is 12 and the end is 13.
  const ID last{peer, saturating_counter_add(counter, std::int64_t(len) - 1)};
  if (local) {
    if (!graph_.take_pending_txn_node()) vael::fatal("OpLog::insert_new_change: a local change without its transaction node");
    // A local change at 10 with 3 ops must find the version already at 13, as apply_local_op moved
    // it; an import must find it still at 10.
    if (std::int64_t(graph_.vv().get(peer)) != std::int64_t(counter) + len)
      vael::fatal("OpLog::insert_new_change: the transaction did not count the change's ops");
  } else {
    if (graph_.pending_txn_node()) vael::fatal("OpLog::insert_new_change: an import while a transaction is open");
    if (graph_.vv().get(peer) != counter)
      vael::fatal("OpLog::insert_new_change: an imported change does not continue its peer");
    graph_.frontiers_mut().update_on_new_change(last, change.deps);
    const Counter end = saturating_counter_add(counter, len);
    // An empty change at counter 0 ends at 0 and adds no entry for its peer to the version.
    if (end > 0) graph_.vv_mut().set_max(peer, end);
  }
  graph_.add_change(change);

  {
    auto cache = history_cache_->lock();
    if (cache->has_map_and_list() || cache->has_tree()) cache->record_new_change(change);
  }
  for (const Op& op : change.ops) arena_.register_child_containers(op);
  // The store files the change after the peer's last block, which must be
  // in memory: after a snapshot load the graph may have parsed only an
  // older block of the peer.
  store_.load_block_before({peer, std::numeric_limits<Counter>::max()});
  // The change is moved away here, so graph, cache and arena must have read it by now. With an
  // import record open, the store also gets its block log.
  store_.insert_change(std::move(change), true, local, record_ ? &record_->blocks : nullptr);
  refresh_op_count();
}

void OpLog::apply_local_op(PeerID peer, Counter counter, std::uint32_t len, Lamport lamport, const Frontiers& deps) {
  if (len == 0) return;
  const ID last{peer, counter + Counter(len) - 1};
  SharedGraphNode node = graph_.pending_txn_node();
  // Ops that follow on the open node extend it: after [5, 8), a call for [8, 10) finds the end at
  // 8 and makes the length 5. The frontier then steps from op 7, and both deps and lamport are
  // ignored, since the node keeps those of its first op.
  if (node && node->peer == peer && node->ctr_end() == counter) {
    graph_.frontiers_mut().update_on_new_change(last, Frontiers(node->id_last()));
    // The node is shared, so a longer copy replaces it and holders of the old pointer still see
    // the old length.
    auto copy = std::make_shared<CausalGraphNode>(*node);
    copy->len += len;
    node = std::move(copy);
  } else {
    graph_.frontiers_mut().update_on_new_change(last, deps);
    node = std::make_shared<CausalGraphNode>();
    node->peer = peer;
    node->cnt = counter;
    node->len = len;
    node->lamport = lamport;
    node->deps = deps;
  }
  graph_.vv_mut().set_max(peer, counter + Counter(len));
  graph_.set_pending_txn_node(std::move(node));
}

std::expected<TransactionStart, CrdtError> OpLog::begin_transaction(PeerID peer, const Frontiers& state_frontiers,
                                                                    bool& in_txn) const {
  if (in_txn) return std::unexpected(CrdtError::of(CrdtError::Kind::DuplicatedTransactionError));
  TransactionStart t;
  t.frontiers = state_frontiers;
  t.peer = peer;
  t.start_counter = graph_.vv().get(peer);
  t.start_lamport = graph_.next_lamport_after(t.frontiers);
  t.timestamp_base = max_timestamp_of(t.frontiers);
  if (t.start_counter != 0 && config_.detached_editing->load(std::memory_order_relaxed)) {
    // The edited version must hold the peer's latest op, or the peer's next
    // ops would be concurrent with its own earlier ones.
    Counter last = -1;
    // With start_counter 8 and a version holding the peer's ops below 6, last becomes 5 and the
    // start is refused, because 6 is not 8. A version without the peer gives 0 and is refused too.
    for (const ID& id : t.frontiers.ids()) {
      auto vv = graph_.vv_of_id(id);
      if (!vv) return std::unexpected(CrdtError::frontiers_not_found(id));
      last = std::max(last, vv->find(peer).value_or(0) - 1);
    }
    if (last + 1 != t.start_counter)
      return std::unexpected(CrdtError::concurrent_ops_with_same_peer_id(peer, last, t.start_counter));
  }
  // Set only once the transaction really starts: a refused start leaves
  // the state free for the next one.
  in_txn = true;
  return t;
}

std::int64_t OpLog::max_timestamp_of(const Frontiers& f) const {
  std::int64_t best = 0;
  for (const ID& id : f.ids()) {
    auto found = store_.get_block_containing(id);
    if (!found) vael::fatal("OpLog::max_timestamp_of: a frontier's change is not in the change store");
    best = std::max(best, (*found->first->changes())[found->second].timestamp);
  }
  return best;
}

ImportPrecheck OpLog::import_precheck(std::span<const Change> changes) const {
  auto structured_op = [](const Change& c) {
    for (const Op& op : c.ops) {
      const std::uint32_t code = op.container.kind_code();
      if (code == 1 || code == 3) return true;  // List, Tree
    }
    return false;
  };
  bool waiting_structured = false;
  // Waiting changes count only if something in the batch is applicable, since only then can they
  // be released.
  pending_.for_each([&](ID, const Change& c) { waiting_structured = waiting_structured || structured_op(c); });
  ImportPrecheck out;
  bool structured = false;
  for (const Change& c : changes) {
    // A change ending at 7 is skipped when the version is at 7, but not at 5, where its tail is
    // still new.
    if (std::int64_t(c.id.counter) + c.atom_len() <= graph_.vv().get(c.id.peer)) continue;
    if (graph_.deps_before_shallow_root(c.deps)) {
      out.depends_outdated = true;
    } else if (graph_.lamport_end_of_frontiers(c.deps)) {
      out.applicable = true;
      structured = structured || structured_op(c);
    }
  }
  out.structured = (waiting_structured && out.applicable) || structured;
  return out;
}

void OpLog::begin_import_record(std::optional<ArenaCheckpoint> arena) {
  record_.emplace();
  record_->blocks.vv = graph_.vv();
  record_->arena = std::move(arena);
  graph_.start_recording(graph_.vv());
}

void OpLog::end_import_record() {
  graph_.end_recording();
  record_.reset();
}

void OpLog::rollback_import() {
  if (!record_) return;
  // Taken out first, so import_record() is already null while the steps are undone.
  ImportRecord record = std::move(*record_);
  record_.reset();
  store_.rollback(record.blocks, record.arena ? &*record.arena : nullptr);
  graph_.rollback_import();
  // Newest first, so a change filed, taken and filed again ends where it was.
  for (auto it = record.pending.rbegin(); it != record.pending.rend(); ++it) {
    // If a change is filed under a key, taken and filed there again, going back removes the second
    // filing, restores the taken list and removes the first, leaving the key as it was.
    if (it->filed)
      pending_.unfile_last(it->key);
    else
      pending_.put_back(it->key, std::move(it->taken));
  }
  {
    // insert_new_change may have recorded imported changes in the cache, so a fresh one replaces
    // it over the store already rolled back.
    auto cache = history_cache_->lock();
    *cache = HistoryCache(store_, shallow_root_maps_);
  }
  if (record.arena) arena_.rollback_to(*record.arena);
  refresh_op_count();
}

void OpLog::reset_to_empty() {
  SharedArena arena = arena_;
  OpLogConfig config = config_;
  auto op_count = op_count_;
  // The graph holds locks and a handle of the store: a new op log in place
  // is the only way to get every part back to its first state.
  std::destroy_at(this);
  std::construct_at(this, std::move(arena), std::move(config));
  // The constructor made a new counter; putting the old one back lets those who share it keep
  // reading this log's count.
  op_count_ = std::move(op_count);
  refresh_op_count();
}

std::vector<std::uint8_t> OpLog::encode_snapshot() { return store_.encode_all(graph_.vv(), graph_.frontiers()); }

std::expected<void, CrdtError> OpLog::load_from_change_store(SharedBytes bytes) {
  auto loaded = store_.import_all(std::move(bytes));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!graph_.vv().empty()) vael::fatal("OpLog::load_from_change_store: the op log is not empty");
  graph_.set_unparsed(loaded->vv, loaded->frontiers);
  if (loaded->shallow_start) {
    auto& [start_vv, start_frontiers] = *loaded->shallow_start;
    Frontiers root_deps;
    if (start_frontiers.is_many()) vael::fatal("OpLog::load_from_change_store: a shallow root of several ids");
    // The root's deps are read from the node starting at it; a node starting earlier would give
    // the deps of another op. The lookup relies on set_unparsed having run. An empty start leaves
    // root_deps empty.
    if (auto root = start_frontiers.as_single()) {
      auto node = graph_.get_node(*root);
      if (!node || node->id_start() != *root) vael::fatal("OpLog::load_from_change_store: no node starts at the shallow root");
      root_deps = node->deps;
    }
    PersistentVersionVector p;
    for (const auto& [peer, c] : start_vv) p.insert(peer, c);
    graph_.set_shallow_root(start_frontiers, std::move(p), std::move(root_deps));
  }
  // Runs last because the count is taken from the shallow root set just above.
  refresh_op_count();
  return {};
}

}  // namespace vael::crdt
