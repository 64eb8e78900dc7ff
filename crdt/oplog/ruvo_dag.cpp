/*
 * Indexes changes as runs of ops and answers version questions from them: which run holds an id,
 * what precedes it, which heads a version has. Writes arrive through add_change and load_nodes,
 * which share put_node and depend_on, so a run is cut where another peer's op depends on its
 * middle, and the old entry is saved first while an import is recorded. Reads go through get_node,
 * which may parse blocks, so even const lookups can change the node map. An import is bracketed by
 * start_recording and then either end_recording, which keeps the result, or rollback_import, which
 * undoes it.
 */
#include "crdt/oplog/ruvo_dag.hpp"

#include <limits>

#include "crdt/common/ids.hpp"
#include "crdt/oplog/common_ancestors.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

// The copy replaces the pointer in the caller's slot, so the map moves on to the new node while
// other holders, the rollback log among them, keep the old one.
CausalGraphNode& CausalGraphNode::make_mut(SharedGraphNode& node) {
  if (node.use_count() > 1) node = std::make_shared<CausalGraphNode>(*node);
  return *node;
}

// A piece that starts inside the run depends on the op just before it. From a run at counter 10,
// Lamport 20, length 5, slice(2, 5) gives counter 12, Lamport 22, length 3 and the dep {peer, 11}.
CausalGraphNode CausalGraphNode::slice(std::size_t from, std::size_t to) const {
  if (!(from < to && to <= len)) vael::fatal("CausalGraphNode::slice: range out of the node");
  CausalGraphNode n;
  n.peer = peer;
  n.cnt = cnt + Counter(from);
  n.lamport = lamport + Lamport(from);
  n.len = to - from;
  n.deps = from == 0 ? deps : Frontiers(ID{peer, cnt + Counter(from) - 1});
  // A computed version is carried over: with from = 2 on a run at counter 10, ops 10 and 11 now
  // precede the piece, so the peer's entry is raised to 12. An uncomputed one stays unset for
  // node_vv to fill.
  if (const auto* v = vv.get()) {
    PersistentVersionVector raised = *v;
    raised.set_max(peer, cnt + Counter(from));
    n.vv.set(std::move(raised));
  }
  // A piece that stops short of the run's end is followed by the rest of the run, which depends on
  // the piece's last op, so it must not be extended.
  n.has_succ = to == len ? has_succ : true;
  return n;
}

std::optional<CausalGraphNode> CausalGraphNode::split_after(SharedGraphNode& node, ID d) {
  if (!node->contains(d)) vael::fatal("CausalGraphNode::split_after: the node does not hold the id");
  if (node->id_last() == d) {
    make_mut(node).has_succ = true;
    return std::nullopt;
  }
  // The tail is sliced off before the front is shortened, since slice reads the full length. For a
  // run 10..14 and d at 12, the tail starts at offset 3 and holds 13..14, and the front keeps
  // length 3.
  CausalGraphNode tail = node->slice(std::size_t(d.counter - node->cnt + 1), node->len);
  make_mut(node).len -= tail.len;
  // The front now ends at d, which the new change depends on.
  node->has_succ = true;
  return tail;
}

void CausalGraph::set_unparsed(VersionVector vv, Frontiers frontiers) {
  std::lock_guard nodes_lock(nodes_mutex_);
  std::lock_guard unparsed_lock(unparsed_mutex_);
  nodes_.clear();
  unparsed_vv_.clear();
  // A peer with counter 0 gets no entry, because a missing entry is what marks a peer as fully
  // parsed. The loop reads vv, so it has to run before vv is moved.
  for (const auto& [peer, counter] : vv)
    if (counter > 0) unparsed_vv_[peer] = counter;
  vv_ = std::move(vv);
  frontiers_ = std::move(frontiers);
}

void CausalGraph::set_shallow_root(Frontiers start_frontiers, PersistentVersionVector start_vv, Frontiers root_deps) {
  shallow_start_frontiers_ = std::move(start_frontiers);
  shallow_start_vv_ = std::move(start_vv);
  shallow_root_deps_ = std::move(root_deps);
}

CausalGraph::NodeMap::iterator CausalGraph::find_entry(NodeMap& nodes, ID id) {
  // Steps back from the first key above id to the last run starting at or before it. That run may
  // belong to another peer or end before id, so contains has the final say.
  auto it = nodes.upper_bound(id);
  if (it == nodes.begin()) return nodes.end();
  --it;
  return it->second->contains(id) ? it : nodes.end();
}

SharedConstGraphNode CausalGraph::get_node(ID id) const {
  const auto shallow = shallow_start_vv_.find(id.peer);
  const bool before_shallow = id.counter >= 0 && shallow && *shallow > id.counter;
  // Each pass loads the newest unparsed block, and load_nodes then lowers the unparsed end to that
  // block's first counter. With an end of 300, blocks starting at 200 and 100, and id 120, the end
  // goes to 200, then 100, and the loop stops. Ids below the shallow start skip the loop, as their
  // history is trimmed.
  while (!before_shallow) {
    Counter u = 0;
    {
      // The lock covers only this read: load_nodes locks nodes_mutex_ and then unparsed_mutex_
      // itself, so holding it across that call would deadlock.
      std::lock_guard lock(unparsed_mutex_);
      if (auto it = unparsed_vv_.find(id.peer); it != unparsed_vv_.end()) u = it->second;
    }
    if (id.counter >= u) break;
    auto list = store_.nodes_of_block_at(id.peer, u - 1);
    if (!list) vael::fatal("unparsed vv don't match with change store. Id:" + id.to_string() + " is not in change store");
    load_nodes(std::move(*list), id.peer);
  }
  {
    std::lock_guard lock(nodes_mutex_);
    if (auto it = find_entry(nodes_, id); it != nodes_.end()) return it->second;
  }
  if (pending_txn_node_ && pending_txn_node_->peer == id.peer && pending_txn_node_->cnt <= id.counter) {
    if (id.counter >= pending_txn_node_->ctr_end())
      vael::fatal("CausalGraph::get_node: id " + id.to_string() + " is past the open transaction's ops");
    return pending_txn_node_;
  }
  return nullptr;
}

void CausalGraph::insert_node(std::vector<SharedGraphNode>& list, CausalGraphNode node) {
  if (!list.empty()) {
    SharedGraphNode& last = list.back();
    const auto dep = node.deps.as_single();
    if (node.deps.is_many() && node.deps.size() == 1) vael::fatal("CausalGraph::insert_node: a Many form with one id");
    // Two runs join only if the second continues the first in counter, Lamport and dependency. A
    // last run of 0..4 at Lamport 7 accepts a node at counter 5 with Lamport 12 and the dep at 4.
    // A gap in Lamport or a successor on the last run keeps them apart.
    if (!last->has_succ && last->peer == node.peer && last->ctr_end() == node.cnt && dep && dep->peer == last->peer &&
        last->lamport + Lamport(last->len) == node.lamport) {
      if (dep->counter != last->ctr_end() - 1)
        vael::fatal("CausalGraph::insert_node: a run's dependency is not the op before it");
      CausalGraphNode& l = CausalGraphNode::make_mut(last);
      l.len += node.len;
      // The joined run ends with the added node's last op, so that node's flag decides whether it
      // may grow further.
      l.has_succ = node.has_succ;
      return;
    }
  }
  list.push_back(std::make_shared<CausalGraphNode>(std::move(node)));
}

void CausalGraph::save_for_rollback(ID start, const SharedGraphNode* current) const {
  if (!recording_) return;
  std::lock_guard lock(rollback_mutex_);
  if (!rollback_log_) return;
  // Entries starting at or past the import's starting version are new, and rollback_import erases
  // them by span, so they need no saved copy.
  if (start.counter >= rollback_log_->vv.get(start.peer)) return;
  // The first save wins: it holds the state before the import, while a later one would capture a
  // half-imported node.
  if (rollback_log_->saved_nodes.contains(start)) return;
  // The log shares the node rather than copying it. The extra reference makes the next make_mut
  // copy, which keeps the saved value unchanged. Null records that there was no entry, so rollback
  // erases the key.
  rollback_log_->saved_nodes.emplace(start, current ? SharedConstGraphNode(*current) : nullptr);
}

void CausalGraph::put_node(NodeMap& nodes, SharedGraphNode node) const {
  const ID start = node->id_start();
  auto it = nodes.find(start);
  save_for_rollback(start, it == nodes.end() ? nullptr : &it->second);
  nodes.insert_or_assign(start, std::move(node));
}

void CausalGraph::depend_on(NodeMap& nodes, ID d) const {
  if (auto it = find_entry(nodes, d); it != nodes.end()) {
    save_for_rollback(it->first, &it->second);
    // The front keeps its map key because a cut leaves its first id unchanged; only the tail needs
    // an entry of its own.
    if (auto tail = CausalGraphNode::split_after(it->second, d))
      put_node(nodes, std::make_shared<CausalGraphNode>(std::move(*tail)));
    return;
  }
  bool added = false;
  {
    std::lock_guard lock(pending_mutex_);
    // Only a point that was newly inserted is logged. Logging a repeated one would make the
    // rollback erase a point that existed before the import.
    added = pending_dep_points_.insert(d).second;
  }
  if (added && recording_) {
    std::lock_guard lock(rollback_mutex_);
    if (rollback_log_) rollback_log_->dep_points.push_back({true, d});
  }
}

void CausalGraph::load_nodes(std::vector<SharedGraphNode> list, PeerID peer) const {
  if (list.empty()) vael::fatal("CausalGraph::load_nodes: no nodes to load");
  std::lock_guard nodes_lock(nodes_mutex_);
  // Deps on other peers are collected here and marked after the loop, because depend_on locks
  // pending_mutex_, which is held while the nodes are merged.
  std::vector<ID> other_deps;
  {
    std::lock_guard unparsed_lock(unparsed_mutex_);
    auto end_it = unparsed_vv_.find(peer);
    if (end_it == unparsed_vv_.end()) vael::fatal("CausalGraph::load_nodes: the peer has no unparsed ops");
    const Counter end = end_it->second;
    if (end > list.back()->ctr_end()) vael::fatal("CausalGraph::load_nodes: the parsed block does not reach the unparsed end");
    std::lock_guard pending_lock(pending_mutex_);
    for (SharedGraphNode& node : list) {
      // Ops from the unparsed end onward are already in the graph, so nodes there are skipped and
      // a node across the end is trimmed. With an end of 50, a node 40..59 is stored as 40..49.
      if (node->cnt >= end) break;
      if (node->ctr_end() > end) node = std::make_shared<CausalGraphNode>(node->slice(0, std::size_t(end - node->cnt)));
      for (const ID& d : node->deps.ids())
        if (d.peer != peer) other_deps.push_back(d);

      std::vector<ID> points;
      // Points inside this node are taken out of the pending set, since the cuts below settle
      // them. The erase returns the next iterator, which keeps the scan valid.
      for (auto it = pending_dep_points_.lower_bound(node->id_start());
           it != pending_dep_points_.end() && it->peer == peer && it->counter < node->ctr_end();) {
        points.push_back(*it);
        it = pending_dep_points_.erase(it);
      }
      if (points.empty()) {
        put_node(nodes_, node);
        continue;
      }
      if (recording_) {
        std::lock_guard lock(rollback_mutex_);
        if (rollback_log_)
          for (const ID& p : points) rollback_log_->dep_points.push_back({false, p});
      }
      // Each point ends a piece. A node 0..9 with points 3 and 7 becomes 0..3, 4..7 and 8..9; a
      // point on the last op leaves no remainder.
      std::size_t from = 0;
      for (const ID& p : points) {
        const std::size_t e = std::size_t(p.counter - node->cnt + 1);
        CausalGraphNode piece = node->slice(from, e);
        // slice sets the flag only on pieces that stop early, so a piece ending exactly at the
        // node's last op needs it set here.
        piece.has_succ = true;
        put_node(nodes_, std::make_shared<CausalGraphNode>(std::move(piece)));
        from = e;
      }
      if (from < node->len) put_node(nodes_, std::make_shared<CausalGraphNode>(node->slice(from, node->len)));
    }
    // A block starting at counter 0 completes the peer, so its entry goes. Otherwise the end drops
    // to the block's start, and the next lookup below it reads the block before.
    if (list.front()->cnt == 0)
      unparsed_vv_.erase(end_it);
    else
      end_it->second = std::min(end, list.front()->cnt);
  }
  for (const ID& d : other_deps) depend_on(nodes_, d);
}

void CausalGraph::add_change(const Change& change) {
  const std::size_t len = change.atom_len();
  const PeerID peer = change.id.peer;
  const Counter counter = change.id.counter;
  const auto self_dep = change.deps.as_single();
  // The run this change may extend must be parsed first: after a snapshot
  // load the peer's nodes may all still sit in the change store's blocks.
  if (self_dep && self_dep->peer == peer) (void)get_node(*self_dep);
  std::lock_guard nodes_lock(nodes_mutex_);
  if (const auto& dep = self_dep; dep && dep->peer == peer) {
    // Finds the peer's last run as the entry just before the position past its largest possible
    // counter. If the peer has no run, this lands on another peer's entry or at the beginning of
    // the map.
    auto it = nodes_.upper_bound(ID{peer, std::numeric_limits<Counter>::max()});
    if (it == nodes_.begin()) vael::fatal("CausalGraph::add_change: the peer's previous run is not in the graph");
    --it;
    if (recording_) {
      // The peer's first change in an import may lengthen a run that began before it. That run's
      // key lies outside the spans rollback erases, so its old length has to be saved before the
      // extension.
      bool starts_import = false;
      {
        // The lock ends with this block because save_for_rollback takes the same mutex.
        std::lock_guard lock(rollback_mutex_);
        if (rollback_log_) {
          const auto& m = rollback_log_->vv.map();
          auto v = m.find(peer);
          starts_import = v != m.end() && v->second == counter && it->first.counter < counter;
        }
      }
      if (starts_import) save_for_rollback(it->first, &it->second);
    }
    if (!it->second->has_succ) {
      const CausalGraphNode& l = *it->second;
      if (l.peer != peer) vael::fatal("peer id is not the same");
      if (l.ctr_end() != counter) vael::fatal("counter is not continuous");
      if (l.lamport + Lamport(l.len) != change.lamport) vael::fatal("lamport is not continuous");
      CausalGraphNode& m = CausalGraphNode::make_mut(it->second);
      m.len = std::size_t(counter - m.cnt) + len;
      m.has_succ = false;
      return;
    }
  }
  // Reached when the change has no single dep on its own peer, or when the last run already has a
  // successor. Only deps on other peers are marked afterwards: the peer's previous run is no
  // longer its last one, so add_change will not extend it.
  auto node = std::make_shared<CausalGraphNode>();
  node->peer = peer;
  node->cnt = counter;
  node->len = len;
  node->lamport = change.lamport;
  node->deps = change.deps;
  put_node(nodes_, std::move(node));
  for (const ID& d : change.deps.ids())
    if (d.peer != peer) depend_on(nodes_, d);
}

Lamport CausalGraph::next_lamport_after(const Frontiers& f) const {
  Lamport best = 0;
  for (const ID& id : f.ids()) {
    auto node = get_node(id);
    if (!node) vael::fatal("CausalGraph::next_lamport_after: frontier id " + id.to_string() + " has no node");
    if (id.counter < node->cnt) vael::fatal("CausalGraph::next_lamport_after: id before its node");
    // An id at counter 12 in a run starting at counter 10 with Lamport 20 has Lamport 22, so the
    // next op gets at least 23. The largest such value over all heads wins.
    best = std::max(best, node->lamport + Lamport(id.counter - node->cnt) + 1);
  }
  return best;
}

bool CausalGraph::is_before_shallow_root(const Frontiers& f) const {
  if (shallow_start_vv_.empty()) return false;
  if (f.is_empty()) return true;
  const auto ids = f.ids();
  for (const ID& id : ids) {
    const auto s = shallow_start_vv_.find(id.peer);
    if (id.counter >= 0 && s && id.counter < *s) return true;
  }
  // Past the trimmed-id test, frontiers naming one of the start's heads count as before the start
  // unless they equal it exactly.
  for (const ID& id : ids)
    if (shallow_start_frontiers_.contains(id)) return !(f == shallow_start_frontiers_);
  return false;
}

std::int64_t CausalGraph::op_count_since_shallow_root() const {
  // Both sums wrap in 32 bits, as the counters they add up do.
  std::uint32_t total = 0, shallow = 0;
  for (const auto& [peer, c] : vv_) total += std::uint32_t(c);
  shallow_start_vv_.for_each([&](PeerID, Counter c) { shallow += std::uint32_t(c); });
  // Both sums are widened before the subtraction, so the difference itself cannot wrap.
  return std::int64_t(std::int32_t(total)) - std::int64_t(std::int32_t(shallow));
}

std::optional<std::vector<NodePiece>> CausalGraph::node_pieces_for_frontiers(const Frontiers& f) const {
  std::vector<NodePiece> out;
  for (const ID& id : f.ids()) {
    auto node = get_node(id);
    if (!node) return std::nullopt;
    // The piece is the run's front up to and including id, so the run's deps and first Lamport
    // still hold for it. Counter 12 in a run starting at 10 gives length 3.
    out.push_back({node->deps, id.peer, node->cnt, std::size_t(id.counter - node->cnt + 1), node->lamport});
  }
  return out;
}

std::optional<std::vector<NodePiece>> CausalGraph::node_pieces_with_parent(const NodePiece& piece) const {
  auto out = node_pieces_for_frontiers(piece.deps);
  if (!out) return std::nullopt;
  // The deps may leave the peer's own predecessor implicit. A piece at counter 8 with deps only on
  // another peer also gets the front of the run holding op 7. A predecessor without a node is left
  // out, whereas a missing dep makes the whole result none.
  if (piece.counter > 0) {
    const ID prev{piece.peer, piece.counter - 1};
    const bool covered = std::any_of(out->begin(), out->end(), [&](const NodePiece& p) {
      return p.peer == prev.peer && p.counter <= prev.counter && prev.counter < p.counter + Counter(p.len);
    });
    if (!covered)
      if (auto node = get_node(prev))
        out->push_back({node->deps, prev.peer, node->cnt, std::size_t(prev.counter - node->cnt + 1), node->lamport});
  }
  return out;
}

// Must run before the graph's frontiers advance, since they are read from the graph here while the
// starting version comes from the caller.
void CausalGraph::start_recording(VersionVector start_vv) {
  PeerCounterMap unparsed;
  {
    std::lock_guard lock(unparsed_mutex_);
    unparsed = unparsed_vv_;
  }
  std::lock_guard lock(rollback_mutex_);
  rollback_log_.emplace();
  rollback_log_->vv = std::move(start_vv);
  rollback_log_->frontiers = frontiers_;
  // Blocks parsed during the import are undone too: their new entries are erased, so the old
  // unparsed ends must return for a later lookup to read those blocks again.
  rollback_log_->unparsed_vv = std::move(unparsed);
  recording_ = true;
}

void CausalGraph::rollback_import() {
  std::optional<GraphRollbackLog> log;
  recording_ = false;
  {
    std::lock_guard lock(rollback_mutex_);
    log = std::exchange(rollback_log_, std::nullopt);
  }
  if (!log) return;
  {
    std::lock_guard nodes_lock(nodes_mutex_);
    // The spans are the difference between the current version and the starting one, so this has
    // to run before vv_ is restored. Saved nodes go back afterwards, which also shortens older
    // runs the import extended.
    for (const IdSpan& span : vv_.sub_spans(log->vv)) {
      if (span.counter.start > span.counter.end) vael::fatal("CausalGraph::rollback_import: a reversed span");
      nodes_.erase(nodes_.lower_bound({span.peer, span.counter.start}), nodes_.lower_bound({span.peer, span.counter.end}));
    }
    for (const auto& [id, node] : log->saved_nodes) {
      if (node)
        nodes_.insert_or_assign(id, std::make_shared<CausalGraphNode>(*node));
      else
        nodes_.erase(id);
    }
  }
  vv_ = std::move(log->vv);
  frontiers_ = std::move(log->frontiers);
  {
    std::lock_guard lock(unparsed_mutex_);
    unparsed_vv_ = std::move(log->unparsed_vv);
  }
  std::lock_guard lock(pending_mutex_);
  // Replayed newest first because one point can change twice. If p was added and then removed,
  // going backwards inserts and then erases it, leaving it absent as before; forward order would
  // leave it behind.
  for (auto it = log->dep_points.rbegin(); it != log->dep_points.rend(); ++it) {
    if (it->added)
      pending_dep_points_.erase(it->id);
    else
      pending_dep_points_.insert(it->id);
  }
}

Frontiers CausalGraph::clamp_to_shallow_start(Frontiers f) const {
  if (shallow_start_vv_.empty()) return f;
  auto vv = frontiers_to_vv(f);
  if (!vv) return shallow_start_frontiers_;
  bool holds_start = true;
  // Every peer's counter is compared, since one that is ahead cannot make up for another behind.
  // With a start of a:5, b:3, a version of a:9, b:2 falls back to the start frontiers.
  shallow_start_vv_.for_each([&](PeerID p, Counter c) { holds_start = holds_start && vv->get(p) >= c; });
  return holds_start ? f : shallow_start_frontiers_;
}

void CausalGraph::end_recording() {
  recording_ = false;
  std::lock_guard lock(rollback_mutex_);
  rollback_log_.reset();
}

std::optional<GraphRollbackLog> CausalGraph::rollback_log() const {
  std::lock_guard lock(rollback_mutex_);
  return rollback_log_;
}

std::optional<Counter> CausalGraph::unparsed_end(PeerID peer) const {
  std::lock_guard lock(unparsed_mutex_);
  auto it = unparsed_vv_.find(peer);
  if (it == unparsed_vv_.end()) return std::nullopt;
  return it->second;
}

std::vector<ID> CausalGraph::pending_dep_points() const {
  std::lock_guard lock(pending_mutex_);
  return {pending_dep_points_.begin(), pending_dep_points_.end()};
}

std::vector<SharedConstGraphNode> CausalGraph::nodes() const {
  std::lock_guard lock(nodes_mutex_);
  std::vector<SharedConstGraphNode> out;
  out.reserve(nodes_.size());
  for (const auto& [id, node] : nodes_) out.push_back(node);
  return out;
}

const PersistentVersionVector& CausalGraph::node_vv(const SharedConstGraphNode& node) const {
  if (const auto* done = node->vv.get()) return *done;
  auto in_trimmed = [&](ID d) {
    const auto s = shallow_start_vv_.find(d.peer);
    return s && d.counter < *s;
  };
  // An explicit stack: histories are far deeper than the call stack. A node
  // is revisited with the dependency nodes its first visit pushed: a lookup
  // meanwhile may parse blocks and replace those entries of the map with
  // copies made before their versions were computed.
  struct Visit {
    SharedConstGraphNode node;
    std::optional<std::vector<SharedConstGraphNode>> dep_nodes;  // set on the revisit
  };
  std::vector<Visit> stack;
  stack.push_back({node, std::nullopt});
  while (!stack.empty()) {
    // The visit is moved out of the stack because x refers into it and the pushes below may
    // reallocate the stack.
    Visit visit = std::move(stack.back());
    stack.pop_back();
    const SharedConstGraphNode& x = visit.node;
    // A node reached through two dependents can be on the stack twice; the second visit finds its
    // version already set.
    if (x->vv.get()) continue;
    // The first node after trimmed history takes the start version directly, as its deps may have
    // no nodes to compute from.
    if (!shallow_start_vv_.empty() && x->deps == shallow_root_deps_) {
      x->vv.set(shallow_start_vv_);
      continue;
    }
    const auto deps = x->deps.ids();
    if (!visit.dep_nodes) {
      std::vector<SharedConstGraphNode> dep_nodes(deps.size());
      const std::size_t revisit_at = stack.size();
      bool pushed = false;
      for (std::size_t i = 0; i < deps.size(); ++i) {
        dep_nodes[i] = get_node(deps[i]);
        if (!dep_nodes[i]) {
          if (!in_trimmed(deps[i])) vael::fatal("deps should be in the dag");
          continue;
        }
        if (dep_nodes[i]->vv.get()) continue;
        // The node goes back once, beneath its dependencies, so they are all computed before it is
        // popped again. revisit_at is its index, used to attach dep_nodes once the list is
        // complete.
        if (!pushed) stack.push_back({x, std::nullopt});
        pushed = true;
        stack.push_back({dep_nodes[i], std::nullopt});
      }
      if (pushed) {
        stack[revisit_at].dep_nodes = std::move(dep_nodes);
        continue;
      }
      visit.dep_nodes = std::move(dep_nodes);
    }
    const std::vector<SharedConstGraphNode>& dep_nodes = *visit.dep_nodes;
    for (const auto& d : dep_nodes)
      if (d && !d->vv.get()) vael::fatal("CausalGraph::node_vv: a dependency's version was not computed");
    PersistentVersionVector out;
    bool first = true;
    for (std::size_t i = 0; i < deps.size(); ++i) {
      const PersistentVersionVector& from = dep_nodes[i] ? *dep_nodes[i]->vv.get() : shallow_start_vv_;
      if (first) {
        out = from;  // shares its entries
        first = false;
      } else {
        from.for_each([&](PeerID p, Counter c) { out.set_max(p, c); });
      }
      // A node's version stops before its first op, so the dep op and those before it in its run
      // are added here. With deps a@4 (version empty) and b@2 (version a:2), the result is a:5,
      // b:3. A trimmed dep contributes the start version as it is.
      if (dep_nodes[i]) out.set_max(deps[i].peer, deps[i].counter + 1);
    }
    x->vv.set(std::move(out));
  }
  return *node->vv.get();
}

std::optional<VersionVector> CausalGraph::frontiers_to_vv(const Frontiers& f) const {
  // The root deps can lie in trimmed history where no node exists, so their version is answered
  // before any lookup.
  if (!shallow_start_vv_.empty() && f == shallow_root_deps_) return VersionVector::from_persistent_map(shallow_start_vv_);
  VersionVector out;
  for (const ID& id : f.ids()) {
    auto node = get_node(id);
    if (!node) return std::nullopt;
    node_vv(node).for_each([&](PeerID p, Counter c) {
      if (c > 0) out.set_max(p, c);
    });
    // Saturating, because adding 1 to the largest counter would overflow.
    if (id.counter >= 0) out.set_max(id.peer, saturating_counter_add(id.counter, 1));
  }
  return out;
}

Frontiers CausalGraph::vv_to_frontiers(const VersionVector& vv) const {
  Frontiers f;
  for (const auto& [peer, end] : vv) {
    if (end < 1) continue;
    // A peer with no ops past the shallow start offers no head of its own. If no peer does, the
    // start frontiers are returned, which the loop's empty result stands for.
    if (const auto s = shallow_start_vv_.find(peer); s && *s >= end) continue;
    f.push({peer, end - 1});
  }
  if (f.is_empty()) return shallow_start_frontiers_;
  // The last op of each peer is only a candidate, and those already contained in another are
  // dropped. For a:5, b:3 where b@2 depends on a@4, only b@2 remains.
  auto shrunk = shrink_frontiers(f, *this);
  if (!shrunk) vael::fatal("CausalGraph::vv_to_frontiers: id " + shrunk.error().to_string() + " is not in the graph");
  return std::move(*shrunk);
}

std::optional<PersistentVersionVector> CausalGraph::vv_of_id(ID id) const {
  auto node = get_node(id);
  if (!node) return std::nullopt;
  // Works on a copy, so raising the peer's entry leaves the version kept in the node untouched.
  PersistentVersionVector v = node_vv(node);
  v.set_max(id.peer, saturating_counter_add(id.counter, 1));
  return v;
}

std::optional<Lamport> CausalGraph::lamport_of(ID id) const {
  auto node = get_node(id);
  if (!node) return std::nullopt;
  return node->lamport + Lamport(id.counter - node->cnt);
}

std::optional<Lamport> CausalGraph::lamport_end_of_frontiers(const Frontiers& f) const {
  Lamport end = 0;
  for (const ID& id : f.ids()) {
    auto l = lamport_of(id);
    if (!l) return std::nullopt;
    end = std::max(end, *l + 1);
  }
  return end;
}

bool CausalGraph::has_unknown_deps(ID id) const {
  auto node = get_node(id);
  return !node || !node_pieces_for_frontiers(node->deps);
}

bool CausalGraph::deps_before_shallow_root(const Frontiers& deps) const {
  if (shallow_start_vv_.empty()) return false;
  if (deps.is_empty()) return true;
  if (auto vv = frontiers_to_vv(deps)) {
    // Before the start unless the deps' version holds all of it.
    bool holds_start = true;
    shallow_start_vv_.for_each([&](PeerID p, Counter c) { holds_start = holds_start && vv->get(p) >= c; });
    return !holds_start;
  }
  const auto ids = deps.ids();
  // Reached when some dep has no node. A start head among the deps settles the answer as false
  // before any trimmed dep is considered, so the order of the two loops matters.
  for (const ID& d : ids)
    if (shallow_start_frontiers_.contains(d)) return false;
  for (const ID& d : ids) {
    const auto s = shallow_start_vv_.find(d.peer);
    if (d.counter >= 0 && s && d.counter < *s) return true;
  }
  // An id that is unknown but not below the start yields false, so a change whose deps have merely
  // not arrived is not reported as outdated.
  return false;
}

}  // namespace vael::crdt
