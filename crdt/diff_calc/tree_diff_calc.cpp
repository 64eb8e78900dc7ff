/*
 * Turns tree ops into delta items, either straight from the ops fed in or by undoing and replaying
 * moves in a cached history. A run starts with start_tracking, which picks the mode; record_op
 * then gathers items in the two recording modes, and calculate_diff hands them out or does the
 * checkout. During a checkout the history, the children sets and the item list advance together:
 * each effective step changes the history, emits its item and then updates the sets, which later
 * steps read to bring back whole subtrees.
 */
#include "crdt/diff_calc/tree_diff_calc.hpp"

#include <algorithm>
#include <unordered_set>

#include "crdt/container/tree/children_tree.hpp"

#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

// Per parent, the children the history places there (built per diff).
class ParentToChildren {
 public:
  // Nodes without an effective move are left out. The sets describe the history as it stands at
  // this moment, so later steps have to be mirrored through move_child.
  explicit ParentToChildren(const TreeMoveHistory& h) {
    for (const auto& [node, _] : h.moves())
      if (const TreeMoveRecord* r = h.last_effective(node)) sets_[r->parent()].insert(node);
  }
  // Takes the node out of its old parent's set and adds it to the new one. If the expected set
  // lacks it, all sets are searched, and finding it nowhere is fatal because the cache no longer
  // matches the history. A node coming from nonexistence need not be in a set.
  void move_child(TreeID target, const TreeParentId& from, const TreeParentId& to) {
    if (!from.is_unexist()) {
      auto it = sets_.find(from);
      if (it == sets_.end() || !it->second.erase(target)) {
        bool found = false;
        for (auto& [_, s] : sets_) found = s.erase(target) > 0 || found;
        if (!found)
          vael::fatal("target " + target.to_string() + " should be present in TreeParentToChildrenCache before moving from " +
                      to_debug(from) + " to " + to_debug(to));
      }
    } else if (auto it = sets_.find(from); it != sets_.end()) {
      it->second.erase(target);
    }
    sets_[to].insert(target);
  }
  const std::unordered_set<TreeID, TreeIDHash>* children(const TreeParentId& p) const {
    auto it = sets_.find(p);
    return it == sets_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<TreeParentId, std::unordered_set<TreeID, TreeIDHash>, TreeParentIdHash> sets_;
};

struct Emitter {
  const TreeMoveHistory& history;
  ParentToChildren& cache;
  std::vector<TreeDeltaItem>& out;

  // Picks the action from whether the node was deleted before and is deleted after: deleted to
  // alive is Create, alive to deleted is Delete, alive to alive is Move. A parent of nonexistence
  // is tested first, as undoing a creation outranks both flags. Only Create and Move insist on a
  // position.
  void emit(TreeID target, const TreeParentId& parent, bool old_deleted, bool new_deleted,
            const std::optional<FractionalIndex>& position, const IdFull& id) {
    using A = TreeDeltaAction;
    auto need = [&]() -> const FractionalIndex& {
      if (!position) vael::fatal("a tree create or move item without a position");
      return *position;
    };
    if (parent.is_unexist()) {
      out.push_back({target, {A::UnCreate{}}, kUnCreateId});
    } else if (old_deleted && new_deleted) {
      out.push_back({target, {A::MoveInDelete{parent, position}}, id});
    } else if (old_deleted) {
      out.push_back({target, {A::Create{parent, need()}}, id});
      // The Delete item named only this node and none of its descendants, so its return has to
      // list them again.
      create_subtree(target);
    } else if (new_deleted) {
      out.push_back({target, {A::Delete{parent, position}}, id});
    } else {
      out.push_back({target, {A::Move{parent, need()}}, id});
    }
  }

  // The visible descendants come back with a created node, parents first.
  void create_subtree(TreeID root) {
    // A node's item is written before the node is stacked, so a parent precedes its children. The
    // stack takes the last sibling first: for siblings 1 and 2 the items are 1, 2, the children of
    // 2, then the children of 1.
    std::vector<TreeID> stack{root};
    while (!stack.empty()) {
      const TreeID y = stack.back();
      stack.pop_back();
      const auto* set = cache.children(TreeParentId::node(y));
      if (!set) continue;
      struct Child {
        TreeID id;
        const TreeMoveRecord* rec;
      };
      std::vector<Child> kids;
      for (TreeID c : *set) {
        const TreeMoveRecord* r = history.last_effective(c);
        if (!r) vael::fatal("child " + c.to_string() + " has no last effective move");
        // The set and the history must agree on the parent; a step that changed one without the
        // other is caught here.
        if (!(r->parent() == TreeParentId::node(y))) vael::fatal("a cached child under another parent");
        kids.push_back({c, r});
      }
      std::sort(kids.begin(), kids.end(), [](const Child& a, const Child& b) {
        return compare_node_positions({*a.rec->position(), a.rec->idlp()}, {*b.rec->position(), b.rec->idlp()}) < 0;
      });
      for (const Child& k : kids) {
        const auto pos = k.rec->position();
        if (!pos) vael::fatal("a tree create item without a position");
        out.push_back({k.id, {TreeDeltaAction::Create{TreeParentId::node(y), *pos}}, k.rec->id()});
        stack.push_back(k.id);
      }
    }
  }
};

// The smallest Lamport of the ops one version has and the other lacks: the
// first op of each peer's span, read from the op log. Lamports grow along a
// peer's counters, so nothing below it changes between the two.
Lamport lower_bound_of(const OpLog& oplog, const VersionVector& a, const VersionVector& b) {
  Lamport low = std::numeric_limits<Lamport>::max();
  const VersionDiff d = a.diff(b);
  for (const auto* side : {&d.only_in_self, &d.only_in_other})
    for (const auto& [peer, span] : *side) {
      auto l = oplog.graph().lamport_of(ID{peer, span.start});
      // A Lamport the graph cannot give counts as 0, which makes the caller undo and replay
      // everything rather than miss an op.
      low = std::min(low, l ? *l : Lamport(0));
    }
  return low;
}

TreeMoveRecord record_of(const std::pair<Lamport, PeerID>& key, const TreeOpRecord& r) {
  return TreeMoveRecord{r.op, key.second, key.first, r.counter, false};
}

// Moves the history to `target`: every record from the lower bound up is
// undone, newest first, and the target's ops from there are replayed in
// (Lamport, peer) order, so the effect of each op is decided against
// exactly the ops before it. With an emitter, each effective step becomes
// an item.
void move_to(TreeMoveHistory& h, const OpLog& oplog, const HistoryCache::TreeRecords* records,
             const VersionVector& target, const Frontiers& target_frontiers, Emitter* em) {
  const VersionVector current = h.current();
  if (current.equals(target)) return;
  const Lamport low = lower_bound_of(oplog, current, target);
  // Neither side has an op the other lacks, so there is nothing to undo or replay and only the
  // version is replaced.
  if (low == std::numeric_limits<Lamport>::max()) {
    h.set_current(target);
    return;
  }
  std::vector<TreeMoveRecord> undo;
  // Each node's records are read from the newest back until one lies below the bound. They are
  // copied, since remove_record changes the lists being walked here.
  for (const auto& [node, recs] : h.moves())
    for (auto r = recs.rbegin(); r != recs.rend() && r->lamport >= low; ++r) undo.push_back(*r);
  std::stable_sort(undo.begin(), undo.end(), TreeMoveRecordLess{});
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    const TreeMoveRecord r = h.remove_record(*it);
    if (!em || !r.effective) continue;
    const TreeID target_id = r.op->target;
    const TreeNodePlace now = h.parent_of(target_id);
    const TreeParentId old = r.parent();
    // An op whose id equals its target is the one that created the node, so once it is undone the
    // node must have no parent left.
    if (TreeID{r.peer, r.counter} == target_id && !now.parent.is_unexist())
      vael::fatal("old_parent = " + to_debug(now.parent) + " instead");
    em->emit(target_id, now.parent, h.is_parent_deleted(old), h.is_parent_deleted(now.parent), now.position,
             now.id.value_or(kUnCreateId));
    em->cache.move_child(target_id, old, now.parent);
  }
  if (records) {
    const Lamport high = oplog.change_store().max_last_op_lamport_of(target_frontiers);
    auto it = records->lower_bound({low, 0});
    auto end = records->upper_bound({high, std::numeric_limits<PeerID>::max()});
    for (; it != end; ++it) {
      const auto& [key, rec] = *it;
      // The Lamport range also holds ops concurrent with the target version. If the target ends at
      // counter 5 for a peer, counter 4 is replayed and 5 is skipped.
      if (rec.counter >= target.get(key.second) || h.includes(key.second, rec.counter)) continue;
      TreeMoveRecord r = record_of(key, rec);
      const TreeID target_id = r.op->target;
      // The old place and both deleted flags are read before apply_record, which changes the
      // answers. Position and id are copied out for the same reason: the record is moved away.
      const TreeNodePlace before = h.parent_of(target_id);
      const TreeParentId to = r.parent();
      const bool new_deleted = h.is_parent_deleted(to);
      // A node that does not exist yet counts as deleted, so its first placement under a living
      // parent becomes a Create.
      const bool old_deleted = before.parent.is_unexist() || h.is_parent_deleted(before.parent);
      const std::optional<FractionalIndex> pos = r.position();
      const IdFull id = r.id();
      // apply_record has to stay on the left of the test: without an emitter the op must still be
      // applied, only its item is dropped.
      if (!h.apply_record(std::move(r)) || !em) continue;
      em->emit(target_id, to, old_deleted, new_deleted, pos, id);
      em->cache.move_child(target_id, before.parent, to);
    }
  }
  h.set_current(target);
}

}  // namespace

void move_tree_history(TreeMoveHistory& history, const OpLog& oplog, const HistoryCache::TreeRecords* records,
                       const VersionVector& target, const Frontiers& target_frontiers) {
  move_to(history, oplog, records, target, target_frontiers, nullptr);
}

void TreeDiffCalc::start_tracking(DiffRoute route) {
  items_.clear();
  switch (route) {
    case DiffRoute::ImportGreaterUpdates: mode_ = Mode::SortedRecording; break;
    case DiffRoute::Linear: mode_ = Mode::Recording; break;
    default: mode_ = Mode::Checkout; break;
  }
}

void TreeDiffCalc::record_op(const ContextualOp& op) {
  const TreeOp* t = op.op().content.as_tree();
  if (!t) vael::fatal("a tree calculator fed an op that is no tree op");
  // In checkout mode the items come from the op log's history, so recording here would be wasted.
  if (mode_ == Mode::Checkout) return;
  using A = TreeDeltaAction;
  const TreeParentId parent = TreeParentId::from_op_parent(t->parent);
  TreeDeltaAction action{A::Delete{TreeParentId::deleted(), std::nullopt}};
  if (t->kind == TreeOp::Kind::Create) action = {A::Create{parent, t->position}};
  if (t->kind == TreeOp::Kind::Move) action = {A::Move{parent, t->position}};
  items_.push_back({t->target, std::move(action), op.id_start()});
}

std::pair<TreeDelta, DiffRoute> TreeDiffCalc::calculate_diff(const OpLog& oplog, const DiffCalcVersionInfo& info) {
  // The exchange leaves items_ empty, so the same items are not handed out twice. Items keep the
  // order in which they were recorded.
  if (mode_ == Mode::Recording) return {TreeDelta{std::exchange(items_, {})}, DiffRoute::Linear};
  if (mode_ == Mode::SortedRecording) {
    std::vector<TreeDeltaItem> items = std::exchange(items_, {});
    std::stable_sort(items.begin(), items.end(), [](const TreeDeltaItem& a, const TreeDeltaItem& b) {
      return lww_less(a.last_effective_move_op_id.idlp(), b.last_effective_move_op_id.idlp());
    });
    return {TreeDelta{std::move(items)}, DiffRoute::ImportGreaterUpdates};
  }
  // The lock is held to the end, because the history and the records used below belong to the
  // cache.
  auto cache = oplog.history_cache().lock_for_diff();
  if (!cache->has_tree()) {
    cache->create_tree();
    cache->ensure_loaded(false, true);
  }
  // The history stays in the cache between diffs and rests at the last target, so the next diff
  // moves on from there instead of replaying from nothing.
  std::shared_ptr<TreeMoveHistory>& slot = cache->tree_history(idx_);
  if (!slot) slot = std::make_shared<TreeMoveHistory>();
  TreeMoveHistory& h = *slot;
  const HistoryCache::TreeRecords* records = cache->tree_records(idx_);
  move_to(h, oplog, records, info.from_vv, info.from_frontiers, nullptr);
  // Must be built between the two moves: the first one is silent and updates no sets, and the
  // second expects them to match the source version.
  ParentToChildren children(h);
  TreeDelta out;
  Emitter em{h, children, out.diff};
  move_to(h, oplog, records, info.to_vv, info.to_frontiers, &em);
  return {std::move(out), DiffRoute::Checkout};
}

}  // namespace vael::crdt
