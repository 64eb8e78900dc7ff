/*
 * Replays and takes back single tree records, and answers where a node sits after them. Both chain
 * walks climb through parent_of, so they see each node's greatest effective record and nothing
 * else. apply_record tests for a cycle against the records present at that moment, so the
 * effective flags only hold if records go in ascending order and the greatest come out first.
 */
#include "crdt/diff_calc/tree_move_history.hpp"

#include <limits>

#include "platform/base/error.hpp"

namespace vael::crdt {

TreeParentId TreeMoveRecord::parent() const {
  if (op->kind == TreeOp::Kind::Delete) return TreeParentId::deleted();
  return TreeParentId::from_op_parent(op->parent);
}

std::optional<FractionalIndex> TreeMoveRecord::position() const {
  if (op->kind == TreeOp::Kind::Delete) return std::nullopt;
  return op->position;
}

const TreeMoveRecord* TreeMoveHistory::last_effective(TreeID node) const {
  auto it = moves_.find(node);
  if (it == moves_.end()) return nullptr;
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r)
    if (r->effective) return &*r;
  return nullptr;
}

TreeNodePlace TreeMoveHistory::parent_of(TreeID node) const {
  const TreeMoveRecord* r = last_effective(node);
  if (!r) return {};
  return {r->parent(), r->position(), r->id()};
}

bool TreeMoveHistory::is_parent_deleted(TreeParentId parent) const {
  for (std::size_t steps = 0; steps <= moves_.size(); ++steps) {
    if (parent.is_deleted()) return true;
    if (!parent.is_node()) return false;
    parent = parent_of(parent.tree_id()).parent;
  }
  return true;
}

bool TreeMoveHistory::is_ancestor_of(TreeID a, TreeParentId parent) const {
  // A target without records answers false at once, so a node's first record is effective without
  // a walk.
  if (moves_.empty() || !moves_.contains(a)) return false;
  for (std::size_t steps = 0; steps <= moves_.size(); ++steps) {
    if (!parent.is_node()) return false;
    if (parent.tree_id() == a) return true;
    TreeParentId up = parent_of(parent.tree_id()).parent;
    // A node directly under itself is fatal, while a longer cycle uses up the step bound and
    // answers true.
    if (up == parent) vael::fatal("is_ancestor_of loop");
    parent = up;
  }
  return true;
}

bool TreeMoveHistory::apply_record(TreeMoveRecord r) {
  r.effective = !is_ancestor_of(r.op->target, r.parent());
  // current_ holds exclusive ends: counter 4 stores 5, and includes then accepts 4. The largest
  // counter stays as it is instead of overflowing.
  const Counter next = r.counter == std::numeric_limits<Counter>::max() ? r.counter : r.counter + 1;
  Counter& c = current_[r.peer];
  c = std::max(c, next);
  // Read before the move below, which empties r.op.
  const bool effective = r.effective;
  const TreeID target = r.op->target;
  moves_[target].insert(std::move(r));
  return effective;
}

TreeMoveRecord TreeMoveHistory::remove_record(const TreeMoveRecord& r) {
  auto it = moves_.find(r.op->target);
  if (it == moves_.end()) vael::fatal("a tree history without the records of a node it replayed");
  auto found = it->second.find(r);
  if (found == it->second.end()) vael::fatal("a tree history without a record it replayed");
  TreeMoveRecord out = *found;
  it->second.erase(found);
  if (it->second.empty()) moves_.erase(it);
  // Taking out counter 7 leaves the end at 7, so 6 is still included and 7 is not. This fits only
  // when a peer's highest counter goes first.
  if (r.counter > 0)
    current_[r.peer] = r.counter;
  else
    current_.erase(r.peer);
  return out;
}

}  // namespace vael::crdt
