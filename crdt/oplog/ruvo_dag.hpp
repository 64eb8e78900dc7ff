#pragma once

// The causal graph of an op log: every change indexed as runs of one peer's
// ops, where each op depends only on the op before it and only the run's
// first op has deps of its own.
//
// The graph is built lazily. After a snapshot load it knows only the version
// vector, the frontiers and, per peer, the counter end of the history that
// still lives only in change blocks (`unparsed_vv`); a peer's nodes are read
// from the change store's block headers, newest block first, when a lookup
// reaches into that part.
//
// Nodes are shared by reference count and changed only copy-on-write, so
// what a lookup hands out stays valid and unchanged for as long as it is held.
// Lock order: nodes, then unparsed_vv, then pending dep points, then the
// rollback log. Callers hold the op log's lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "crdt/change/change.hpp"
#include "crdt/common/lazy_cell.hpp"
#include "crdt/oplog/change_store/change_store.hpp"
#include "crdt/version/frontiers.hpp"
#include "crdt/version/persistent_version_vector.hpp"
#include "crdt/version/version_vector.hpp"

namespace vael::crdt {

// The version vector a node's first op depends on, computed at most once
// and then kept; a copy of a node keeps what is already computed.
class NodeVersionCell {
 public:
  NodeVersionCell() = default;
  NodeVersionCell(const NodeVersionCell& o) {
    if (const auto* v = o.get()) set(*v);
  }
  NodeVersionCell& operator=(const NodeVersionCell&) = delete;

  // Null until set.
  const PersistentVersionVector* get() const { return cell_.get(); }
  // The kept vector, or `make()` kept when nothing was set yet.
  template <class F>
  const PersistentVersionVector& get_or_init(F&& make) const {
    return **cell_.get_or_try_init([&] { return std::expected<PersistentVersionVector, int>(make()); });
  }
  void set(PersistentVersionVector v) const {
    get_or_init([&] { return std::move(v); });
  }

 private:
  LazyCell<PersistentVersionVector> cell_;
};

struct CausalGraphNode;
using SharedGraphNode = std::shared_ptr<CausalGraphNode>;
using SharedConstGraphNode = std::shared_ptr<const CausalGraphNode>;

// A run of one peer: counters cnt .. cnt+len-1, the op at counter c having
// Lamport lamport + (c - cnt).
struct CausalGraphNode {
  PeerID peer = 0;
  Counter cnt = 0;
  std::size_t len = 0;
  Lamport lamport = 0;
  Frontiers deps;    // of the first op
  NodeVersionCell vv;  // the version vector of deps, once a walk computed it
  bool has_succ = false;  // another run depends on the last op: never extend

  Counter ctr_end() const { return cnt + Counter(len); }
  ID id_start() const { return {peer, cnt}; }
  ID id_last() const { return {peer, ctr_end() - 1}; }
  bool contains(ID id) const { return id.peer == peer && id.counter >= cnt && id.counter < ctr_end(); }

  // The node exclusive to `node`: copied when another holder shares it.
  static CausalGraphNode& make_mut(SharedGraphNode& node);
  // The sub-run over offsets [from, to). REQUIRES: from < to <= len.
  CausalGraphNode slice(std::size_t from, std::size_t to) const;
  // Marks or cuts `node` (which holds `d`) for a new dependency on `d`: when
  // d is its last op it only gets has_succ; else it is cut to end at d and
  // the tail, to be stored under its own first id, is returned.
  static std::optional<CausalGraphNode> split_after(SharedGraphNode& node, ID d);
};

// A node or the front part of one, as the version walks see it.
struct NodePiece {
  Frontiers deps;
  PeerID peer = 0;
  Counter counter = 0;  // first
  std::size_t len = 0;
  Lamport lamport = 0;  // of the first op
  friend bool operator==(const NodePiece&, const NodePiece&) = default;
};

// What an import changed in the graph, to undo it.
struct GraphRollbackLog {
  struct DepPointChange {
    bool added = false;  // false: removed
    ID id;
    friend bool operator==(const DepPointChange&, const DepPointChange&) = default;
  };
  std::vector<DepPointChange> dep_points;
  VersionVector vv;  // the op log's version at the start of the import
  Frontiers frontiers;         // and its frontiers
  PeerCounterMap unparsed_vv;  // what was still unparsed then
  // The node each replaced or changed entry had before; null: there was none.
  std::map<ID, SharedConstGraphNode> saved_nodes;
};

class CausalGraph {
 public:
  // The store is read for lazy parsing; it is a handle shared with the op log.
  explicit CausalGraph(ChangeStore store) : store_(std::move(store)) {}
  CausalGraph(const CausalGraph&) = delete;
  CausalGraph& operator=(const CausalGraph&) = delete;

  const Frontiers& frontiers() const { return frontiers_; }
  Frontiers& frontiers_mut() { return frontiers_; }
  const VersionVector& vv() const { return vv_; }
  VersionVector& vv_mut() { return vv_; }
  const Frontiers& shallow_start_frontiers() const { return shallow_start_frontiers_; }
  const PersistentVersionVector& shallow_start_vv() const { return shallow_start_vv_; }
  const Frontiers& shallow_root_deps() const { return shallow_root_deps_; }
  const ChangeStore& change_store() const { return store_; }

  // A graph of a loaded document: nothing parsed, every op of `vv` still in
  // the change store's blocks.
  void set_unparsed(VersionVector vv, Frontiers frontiers);
  // The trimmed-history start; an empty `start_vv` means a complete history.
  void set_shallow_root(Frontiers start_frontiers, PersistentVersionVector start_vv, Frontiers root_deps);

  // The node holding `id`, parsing the peer's unparsed blocks first when
  // needed; none when the graph has no such op. REQUIRES: id.counter >= 0.
  SharedConstGraphNode get_node(ID id) const;
  // Merges the nodes of one parsed block of `peer` (ascending, non-empty)
  // into the node map, cutting them at pending dep points.
  void load_nodes(std::vector<SharedGraphNode> list, PeerID peer) const;
  // Appends `node` to one peer's list, merged into the last node when the
  // run rule allows.
  static void insert_node(std::vector<SharedGraphNode>& list, CausalGraphNode node);

  // Indexes a change entering the op log: extends its peer's last run or adds
  // a node and marks or cuts the nodes it depends on. The version vector and
  // frontiers are the caller's to advance.
  void add_change(const Change& change);

  // The Lamport of the next op after `f`; 0 for Empty.
  Lamport next_lamport_after(const Frontiers& f) const;
  bool is_before_shallow_root(const Frontiers& f) const;
  std::int64_t op_count_since_shallow_root() const;
  // None when an id of `f` has no node.
  std::optional<std::vector<NodePiece>> node_pieces_for_frontiers(const Frontiers& f) const;
  std::optional<std::vector<NodePiece>> node_pieces_with_parent(const NodePiece& piece) const;

  // Version conversions. node_vv: the version just before the node's first
  // op, computed once per node and kept in it. Fatal on a dependency that is
  // neither in the graph nor in trimmed history.
  const PersistentVersionVector& node_vv(const SharedConstGraphNode& node) const;
  // None when an id is not in the graph.
  std::optional<VersionVector> frontiers_to_vv(const Frontiers& f) const;
  Frontiers vv_to_frontiers(const VersionVector& vv) const;
  // The version ending at `id`; none when the id is not in the graph.
  std::optional<PersistentVersionVector> vv_of_id(ID id) const;
  std::optional<Lamport> lamport_of(ID id) const;
  // One more than the largest Lamport of `f` (0 for Empty); none when an id
  // is not in the graph.
  std::optional<Lamport> lamport_end_of_frontiers(const Frontiers& f) const;
  // The id or a dependency of its node is not in the graph.
  bool has_unknown_deps(ID id) const;
  // Whether a change with these deps builds on history before the shallow start.
  bool deps_before_shallow_root(const Frontiers& deps) const;

  // The node of the open local transaction's ops, seen by lookups.
  void set_pending_txn_node(SharedGraphNode node) { pending_txn_node_ = std::move(node); }
  SharedGraphNode take_pending_txn_node() { return std::exchange(pending_txn_node_, nullptr); }
  const SharedGraphNode& pending_txn_node() const { return pending_txn_node_; }

  // Recording of an import for undo.
  void start_recording(VersionVector start_vv);
  void end_recording();
  bool recording() const { return recording_; }
  // A copy of the log (none when no import is recorded).
  std::optional<GraphRollbackLog> rollback_log() const;
  // Undoes the recorded import: drops the nodes keyed in the spans it added,
  // puts the saved nodes back, replays the dep-point log backwards and
  // restores vv, frontiers and the unparsed ends. Ends the recording.
  void rollback_import();

  // `f` itself, or the shallow start frontiers when `f` is not in the graph
  // or does not contain the shallow start version.
  Frontiers clamp_to_shallow_start(Frontiers f) const;

  // For inspection: the unparsed end of a peer (none: fully parsed), the
  // pending dep points in order, and the node map in key order.
  std::optional<Counter> unparsed_end(PeerID peer) const;
  std::vector<ID> pending_dep_points() const;
  std::vector<SharedConstGraphNode> nodes() const;

 private:
  using NodeMap = std::map<ID, SharedGraphNode>;

  // The entry whose node holds `id`, or end(); no lazy parsing.
  static NodeMap::iterator find_entry(NodeMap& nodes, ID id);
  // Saves the entry at `start` (null: none) before it is replaced or changed.
  void save_for_rollback(ID start, const SharedGraphNode* current) const;
  // Puts `node` into the map under its first id, saving what it replaces.
  void put_node(NodeMap& nodes, SharedGraphNode node) const;
  // Marks or cuts the node holding `d`, or makes d a pending dep point when
  // it is still unparsed. `nodes` is held by the caller.
  void depend_on(NodeMap& nodes, ID d) const;

  ChangeStore store_;
  Frontiers frontiers_;
  VersionVector vv_;
  Frontiers shallow_start_frontiers_;
  PersistentVersionVector shallow_start_vv_;
  Frontiers shallow_root_deps_;

  mutable std::mutex nodes_mutex_;
  mutable NodeMap nodes_;
  mutable std::mutex unparsed_mutex_;
  mutable PeerCounterMap unparsed_vv_;  // a peer absent: fully parsed
  mutable std::mutex pending_mutex_;
  mutable std::set<ID> pending_dep_points_;
  SharedGraphNode pending_txn_node_;
  mutable std::mutex rollback_mutex_;
  mutable std::optional<GraphRollbackLog> rollback_log_;
  bool recording_ = false;
};

}  // namespace vael::crdt
