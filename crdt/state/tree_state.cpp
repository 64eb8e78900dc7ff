/*
 * Keeps a movable tree as a node table, holding parent, position and last op, plus one ordered
 * child list per parent. Local ops and diffs place nodes through move_node, which updates both; a
 * delete is a move under the deleted parent, so hidden subtrees stay stored. The converting apply
 * also compares liveness before and after each item to produce events. Values, full diffs and
 * forests are read back by walking down the lists. Table and lists must agree: a listed child
 * missing from the table is fatal to those walks.
 */
#include "crdt/state/tree_state.hpp"

#include <algorithm>
#include <deque>

#include "crdt/common/internal_error.hpp"

namespace vael::crdt {

// ---- NodeChildren ----

std::size_t NodeChildren::len() const { return tree_form_ ? std::size_t(tree_.root_cache().len) : vec_.size(); }

// The vector is already sorted, so each key can be appended without a search. The functions here
// never turn the tree back into a vector, even when children leave.
void NodeChildren::to_tree_form() {
  for (auto& [k, id] : vec_) tree_put(std::move(k), id, true);
  vec_.clear();
  tree_form_ = true;
}

// With at_end the caller vouches that the key is the largest; it is not compared here.
void NodeChildren::tree_put(NodePosition key, TreeID child, bool at_end) {
  LeafIndex l;
  if (at_end || tree_.is_empty()) {
    l = tree_.push(std::move(key)).leaf;
  } else {
    // Down by position bytes to the first child not below them, then past
    // the equal-bytes run by the rest of the key.
    TreeChildrenPositionFinder f{key.position};
    auto q = tree_.query(f);
    // With keys (80, Lamport 1), (80, 3) and (90, 2), inserting (80, 2) finds the first, steps
    // past it and stops at (80, 3), which the new leaf goes before. If no leaf is left, the new
    // key is the largest and is pushed at the end.
    std::optional<LeafIndex> at;
    if (q->found) at = q->leaf;
    while (at && compare_node_positions(*tree_.get_elem(*at), key) < 0) at = tree_.next_leaf(*at);
    if (at && compare_node_positions(*tree_.get_elem(*at), key) == 0) vael::fatal("two children with one position key");
    l = at ? tree_.insert_at(Cursor{*at, 0}, std::move(key)).first.leaf : tree_.push(std::move(key)).leaf;
  }
  // The tree stores keys without ids, so both maps must change with it: leaf_of_ leads from a
  // child to its leaf for removal and index, id_of_leaf_ leads back.
  leaf_of_[child] = l;
  id_of_leaf_[l.node()] = child;
}

// A vector already at kVectorCap is converted first, and the new key then goes into the tree.
// Equal keys are fatal in both forms: the key includes Lamport and peer, so they would mean two
// siblings placed by one op at one position.
void NodeChildren::insert_sorted(NodePosition key, TreeID child) {
  if (!tree_form_ && vec_.size() >= kVectorCap) to_tree_form();
  if (tree_form_) {
    tree_put(std::move(key), child, false);
    return;
  }
  // Entries before lo are smaller than the new key and entries from hi on are greater, so lo ends
  // at the insert position, which is 0 for an empty list.
  std::size_t lo = 0, hi = vec_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = compare_node_positions(vec_[mid].first, key);
    if (c == 0) vael::fatal("two children with one position key");
    if (c < 0) lo = mid + 1; else hi = mid;
  }
  vec_.insert(vec_.begin() + std::ptrdiff_t(lo), {std::move(key), child});
}

// Appends without a search, for callers that hand children over in order. A key not strictly
// greater than the last is fatal, because the searches rely on sorted keys.
void NodeChildren::push_last(NodePosition key, TreeID child) {
  if (!tree_form_ && !vec_.empty() && compare_node_positions(vec_.back().first, key) >= 0)
    vael::fatal("assertion failed: last.0 < pos");
  if (!tree_form_ && vec_.size() >= kVectorCap) to_tree_form();
  if (tree_form_) {
    if (auto last = tree_.last_leaf(); last && compare_node_positions(*tree_.get_elem(*last), key) >= 0)
      vael::fatal("assertion failed: last.0 < pos");
    tree_put(std::move(key), child, true);
    return;
  }
  vec_.emplace_back(std::move(key), child);
}

// A child that is not listed is ignored in both forms.
void NodeChildren::remove(TreeID child) {
  if (!tree_form_) {
    std::erase_if(vec_, [&](const auto& e) { return e.second == child; });
    return;
  }
  auto it = leaf_of_.find(child);
  if (it == leaf_of_.end()) return;
  // The reverse entry goes first, while the iterator is still valid: the helper on the next line
  // is handed leaf_of_ itself.
  id_of_leaf_.erase(it->second.node());
  tree_child_remove_in_tree(tree_, leaf_of_, child);
}

// A scan is enough in vector form, since inserts convert the list before it passes kVectorCap.
// Null means the child is not in this list.
std::optional<std::size_t> NodeChildren::index_of(TreeID child) const {
  if (!tree_form_) {
    for (std::size_t i = 0; i < vec_.size(); ++i)
      if (vec_[i].second == child) return i;
    return std::nullopt;
  }
  auto i = tree_child_index_in_tree(tree_, leaf_of_, child);
  if (!i) return std::nullopt;
  return std::size_t(*i);
}

// ---- TreeState ----

std::uint64_t next_tree_seed() {
  // Each thread has its own generator, seeded at its first call, so no lock is needed and later
  // calls continue the same sequence.
  thread_local std::mt19937_64 source(std::random_device{}());
  return source();
}

TreeState::TreeState(ContainerIdx idx, std::uint64_t seed) : idx_(idx), rng_(seed) {}

// A node without a position sorts as if it had the default one, while its entry keeps none. The
// last op breaks ties between equal positions.
NodePosition TreeState::key_of(const TreeNodeEntry& e) {
  return NodePosition{e.position ? *e.position : FractionalIndex(), e.last_op.idlp()};
}

// The pointer leads into the table: a later move of the node overwrites what it shows, and
// uncreate ends its life.
const TreeNodeEntry* TreeState::node(TreeID id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Null means the parent never had a child. A list whose last child moved away stays with length
// zero, so callers treat both as empty.
const NodeChildren* TreeState::children_of(TreeParentId parent) const {
  auto it = children_.find(parent);
  return it == children_.end() ? nullptr : &it->second;
}

std::optional<std::size_t> TreeState::index_of(TreeID id) const {
  const TreeNodeEntry* e = node(id);
  if (!e) return std::nullopt;
  const NodeChildren* c = children_of(e->parent);
  return c ? c->index_of(id) : std::nullopt;
}

// The walk starts at n itself, so a node counts as its own ancestor and a move under itself is
// refused. If a is not in the table the answer is false at once; other ids met on the way must be
// in the table.
bool TreeState::is_ancestor_of(TreeID a, TreeParentId n) const {
  if (!nodes_.count(a)) return false;
  for (std::size_t steps = 0;; ++steps) {
    if (n.is_root() || n.is_deleted()) return false;
    if (n.is_unexist()) vael::fatal("is_ancestor_of reached a parent that does not exist");
    TreeID x = n.tree_id();
    if (x == a) return true;
    // A chain without a loop has at most nodes_.size() nodes, so more steps than that prove a
    // loop, and one that does not contain a.
    if (steps > nodes_.size()) return true;  // a cycle above: refuse the move
    const TreeNodeEntry* e = node(x);
    if (!e) vael::fatal("is_ancestor_of met a node missing from the node table");
    if (e->parent == n) vael::fatal("is_ancestor_of loop");
    n = e->parent;
  }
}

// The id must be in the table, or the first round is fatal; alive_index and get_child_index look
// it up beforehand. The bound leaves room for a chain through all nodes and the final look at its
// end: three nodes in a row need four rounds and get five.
bool TreeState::is_node_alive(TreeID id) const {
  TreeParentId n = TreeParentId::node(id);
  for (std::size_t steps = 0; steps <= nodes_.size() + 1; ++steps) {
    if (n.is_root()) return true;
    if (n.is_deleted()) return false;
    if (n.is_unexist()) vael::fatal("a tree node under a parent that does not exist");
    const TreeNodeEntry* e = node(n.tree_id());
    if (!e) vael::fatal("a tree node's parent is missing from the node table");
    n = e->parent;
  }
  return false;  // a cycle reaches neither end
}

// Places a new node or moves a known one. With check set, a refusal comes before any change, so an
// error leaves the tree as it was. Without it no error is returned and the caller answers for the
// parent, as a loop or an unknown parent is stored as given.
std::expected<void, CrdtError> TreeState::move_node(TreeID target, TreeParentId parent, IdFull op,
                                                    std::optional<FractionalIndex> position, bool check) {
  if (parent.is_unexist()) vael::fatal("a tree node moved under a parent that does not exist");
  if (check) {
    // This test has to come before the cycle test, because is_ancestor_of treats a node missing
    // from the table as fatal.
    if (auto p = parent.as_node(); p && !nodes_.count(*p))
      return std::unexpected(CrdtError::tree_error(TreeError::tree_node_parent_not_found(*p)));
    if (is_ancestor_of(target, parent)) return std::unexpected(CrdtError::tree_error(TreeError::cyclic_move_error()));
  }
  // The old list is found through the old entry, so the child must leave it before the entry is
  // overwritten. It must also leave before the insert, or a move within one parent would list it
  // twice.
  if (auto it = nodes_.find(target); it != nodes_.end())
    if (auto c = children_.find(it->second.parent); c != children_.end()) c->second.remove(target);
  TreeNodeEntry entry{parent, std::move(position), op};
  // The key is built while the entry still owns its position, since the next line moves the entry
  // away. A parent's first child creates its list here.
  children_[parent].insert_sorted(key_of(entry), target);
  nodes_[target] = std::move(entry);
  return {};
}

// Takes out the target alone. Children still under it keep their entries, and a walk up from them
// would hit the fatal check for a missing parent, so they have to be moved or uncreated first. An
// unknown target is ignored.
void TreeState::uncreate(TreeID target) {
  auto it = nodes_.find(target);
  if (it == nodes_.end()) return;
  // Under Deleted too: the encoder's walk must not meet a node the table lacks.
  auto c = children_.find(it->second.parent);
  if (c == children_.end()) vael::fatal("an uncreated node's parent has no children list");
  c->second.remove(target);
  nodes_.erase(it);
}

// Local ops are checked in every case, and a refused one changes nothing. The result lists
// metadata containers that went out of sight: the target's own for a delete, none for other ops.
// Descendants hidden with the target are not listed.
std::expected<std::vector<ContainerID>, CrdtError> TreeState::apply_local_op(const Op& op, IdFull id) {
  const TreeOp* t = op.content.as_tree();
  if (!t) internal_error();
  if (t->kind == TreeOp::Kind::Delete) {
    auto r = move_node(t->target, TreeParentId::deleted(), id, std::nullopt, true);
    if (!r) return std::unexpected(r.error());
    return std::vector<ContainerID>{tree_node_meta_id(t->target)};
  }
  auto r = move_node(t->target, TreeParentId::from_op_parent(t->parent), id, t->position, true);
  if (!r) return std::unexpected(r.error());
  return std::vector<ContainerID>{};
}

// Applies the items in order without producing events. An error ends the loop, and the items
// before it stay applied; check_diff can find such an error beforehand without touching the state.
std::expected<void, CrdtError> TreeState::apply_diff(const RawDiff& diff, DiffMode mode) {
  const TreeDelta* d = diff.as_tree();
  if (!d) internal_error();
  bool checked = mode == DiffMode::Import || mode == DiffMode::ImportGreaterUpdates;
  using A = TreeDeltaAction;
  for (const auto& item : d->diff) {
    std::expected<void, CrdtError> r;
    if (std::holds_alternative<A::UnCreate>(item.action.v)) {
      uncreate(item.target);
    } else if (auto* c = std::get_if<A::Create>(&item.action.v)) {
      r = move_node(item.target, c->parent, item.last_effective_move_op_id, c->position, checked);
    } else if (auto* m = std::get_if<A::Move>(&item.action.v)) {
      r = move_node(item.target, m->parent, item.last_effective_move_op_id, m->position, checked);
      // As in apply_diff_and_convert: a move closing a cycle is not effective.
      const TreeError* cause = r ? nullptr : r.error().cause();
      if (cause && cause->kind() == TreeError::Kind::CyclicMoveError) continue;
    } else if (auto* x = std::get_if<A::Delete>(&item.action.v)) {
      // Deletes and moves between deleted places go in unchecked even on import, and check_diff
      // lets them through in the same way.
      r = move_node(item.target, x->parent, item.last_effective_move_op_id, x->position, false);
    } else {
      auto& y = std::get<A::MoveInDelete>(item.action.v);
      r = move_node(item.target, y.parent, item.last_effective_move_op_id, y.position, false);
    }
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

// Plays the diff through on parent links alone, so the state stays untouched. Modes other than the
// two imports pass at once, as apply_diff does not check their moves either. Each item must see
// the effect of those before it: a node created by one item can be the parent in the next.
std::expected<void, CrdtError> TreeState::check_diff(const RawDiff& diff, DiffMode mode) const {
  const TreeDelta* d = diff.as_tree();
  if (!d) internal_error();
  if (mode != DiffMode::Import && mode != DiffMode::ImportGreaterUpdates) return {};
  // Parent links as the items before the current one leave them; none:
  // the node is gone.
  std::unordered_map<TreeID, std::optional<TreeParentId>, TreeIDHash> moved;
  auto parent_of = [&](TreeID id) -> std::optional<TreeParentId> {
    if (auto it = moved.find(id); it != moved.end()) return it->second;
    if (const TreeNodeEntry* e = node(id)) return e->parent;
    return std::nullopt;
  };
  // Follows the order of tests in move_node: first the unknown parent, then the cycle. A target
  // that does not exist yet has nothing below it, so it cannot close a loop.
  auto refused = [&](TreeID target, TreeParentId parent) -> std::optional<CrdtError> {
    if (auto p = parent.as_node(); p && !parent_of(*p))
      return CrdtError::tree_error(TreeError::tree_node_parent_not_found(*p));
    if (!parent_of(target)) return std::nullopt;
    TreeParentId n = parent;
    // Nodes created by the diff are in moved but not in nodes_, so the bound adds both sizes. A
    // node in both is counted twice, which only loosens the bound.
    for (std::size_t steps = 0, bound = nodes_.size() + moved.size(); !n.is_root() && !n.is_deleted(); ++steps) {
      if (n.is_unexist()) vael::fatal("a tree node moved under a parent that does not exist");
      TreeID x = n.tree_id();
      std::optional<TreeParentId> up = parent_of(x);
      // A missing ancestor or one that is its own parent is reported as a cycle here, where
      // is_ancestor_of would stop the program.
      if (x == target || steps > bound || !up || *up == n) return CrdtError::tree_error(TreeError::cyclic_move_error());
      n = *up;
    }
    return std::nullopt;
  };
  using A = TreeDeltaAction;
  for (const auto& item : d->diff) {
    if (std::holds_alternative<A::UnCreate>(item.action.v)) {
      moved[item.target] = std::nullopt;
      continue;
    }
    TreeParentId parent = TreeParentId::root();
    bool checked = false;
    if (auto* c = std::get_if<A::Create>(&item.action.v)) parent = c->parent, checked = true;
    else if (auto* m = std::get_if<A::Move>(&item.action.v)) parent = m->parent, checked = true;
    else if (auto* x = std::get_if<A::Delete>(&item.action.v)) parent = x->parent;
    else parent = std::get<A::MoveInDelete>(item.action.v).parent;
    if (checked) {
      if (auto e = refused(item.target, parent)) {
        // A move closing a cycle is not effective; the apply skips it.
        const TreeError* cause = e->cause();
        // The skipped move is not recorded, so later items see the old parent. With t(1) at root,
        // creating t(2) under t(1) and then moving t(1) under t(2) passes, and t(1) stays at root.
        if (std::holds_alternative<A::Move>(item.action.v) && cause &&
            cause->kind() == TreeError::Kind::CyclicMoveError)
          continue;
        return std::unexpected(std::move(*e));
      }
    }
    moved[item.target] = parent;
  }
  return {};
}

std::optional<std::size_t> TreeState::alive_index(TreeID id) const {
  if (!nodes_.count(id) || !is_node_alive(id)) return std::nullopt;
  return index_of(id);
}

// Applies each item and describes what a reader of the visible tree would see change. An event's
// indexes hold for the state left by the items before it, so events must be replayed in order. A
// subtree that appears or vanishes is reported by its top node alone.
std::expected<Diff, CrdtError> TreeState::apply_diff_and_convert(const RawDiff& diff, DiffMode mode) {
  const TreeDelta* d = diff.as_tree();
  if (!d) internal_error();
  bool checked = mode == DiffMode::Import || mode == DiffMode::ImportGreaterUpdates;
  using A = TreeDeltaAction;
  using E = TreeDiffAction;
  TreeDiff out;
  // Unchecked moves return no error, so a failure here is treated as a broken invariant.
  auto unchecked = [&](const TreeDeltaItem& item, TreeParentId parent, std::optional<FractionalIndex> pos) {
    if (!move_node(item.target, parent, item.last_effective_move_op_id, std::move(pos), false))
      vael::fatal("an unchecked tree move failed");
  };
  for (const auto& item : d->diff) {
    const TreeNodeEntry* before = node(item.target);
    // The parent is copied because the move overwrites the entry that before points to. The old
    // index is taken now for the same reason: afterwards the child has left its old place.
    std::optional<TreeParentId> old_parent;
    if (before) old_parent = before->parent;
    std::optional<std::size_t> old_index = alive_index(item.target);
    if (std::holds_alternative<A::UnCreate>(item.action.v)) {
      if (old_index) out.diff.push_back({item.target, {E::Delete{*old_parent, *old_index}}});
      uncreate(item.target);
    } else if (auto* c = std::get_if<A::Create>(&item.action.v)) {
      unchecked(item, c->parent, c->position);
      // A node created below a hidden parent is stored but gives no event. The index is read after
      // the move, when the node is in its list.
      if (c->parent.is_root() || (c->parent.is_node() && is_node_alive(item.target)))
        out.diff.push_back({item.target, {E::Create{c->parent, *index_of(item.target), c->position}}});
    } else if (auto* m = std::get_if<A::Move>(&item.action.v)) {
      if (checked) {
        auto r = move_node(item.target, m->parent, item.last_effective_move_op_id, m->position, true);
        // Replayed in (Lamport, peer) order, a move that would close a
        // cycle lost to the concurrent move before it: not effective.
        const TreeError* cause = r ? nullptr : r.error().cause();
        if (cause && cause->kind() == TreeError::Kind::CyclicMoveError) continue;
        if (!r) return std::unexpected(r.error());
      } else {
        unchecked(item, m->parent, m->position);
      }
      // Liveness on both sides picks the event: visible to visible is a Move, hidden to visible a
      // Create, visible to hidden a Delete, and hidden to hidden nothing. When the first of three
      // siblings moves to the end, the old index is 0 and the new one 2.
      std::optional<std::size_t> now = alive_index(item.target);
      if (old_index && now)
        out.diff.push_back({item.target, {E::Move{m->parent, *now, m->position, *old_parent, *old_index}}});
      else if (now)
        out.diff.push_back({item.target, {E::Create{m->parent, *now, m->position}}});
      else if (old_index)
        out.diff.push_back({item.target, {E::Delete{*old_parent, *old_index}}});
    } else if (auto* x = std::get_if<A::Delete>(&item.action.v)) {
      if (old_index) out.diff.push_back({item.target, {E::Delete{*old_parent, *old_index}}});
      unchecked(item, x->parent, x->position);
    } else {
      auto& y = std::get<A::MoveInDelete>(item.action.v);
      unchecked(item, y.parent, y.position);
    }
  }
  return Diff::tree(std::move(out));
}

// Lists the nodes below parent level by level, without parent itself. A node comes after its own
// parent and siblings come by rising index, so the listing can be replayed as creations. Positions
// come from the sort keys, so a node without one shows the default.
std::vector<TreeNodeRecord> TreeState::iter_bfs(TreeParentId parent) const {
  std::vector<TreeNodeRecord> out;
  struct Pending {
    TreeParentId parent;
    TreeID id;
    FractionalIndex position;
    std::uint64_t index;
  };
  std::deque<Pending> queue;
  auto enqueue = [&](TreeParentId p) {
    const NodeChildren* c = children_of(p);
    if (!c) return;
    std::uint64_t i = 0;
    c->for_each([&](const NodePosition& k, TreeID id) { queue.push_back({p, id, k.position, i++}); });
  };
  enqueue(parent);
  while (!queue.empty()) {
    Pending x = std::move(queue.front());
    queue.pop_front();
    const TreeNodeEntry* e = node(x.id);
    if (!e) vael::fatal("a listed tree child is missing from the node table");
    out.push_back({x.id, x.parent, x.position, e->last_op, x.index});
    // Each node is reached once from its own parent's list, so a cycle
    // cannot repeat it; the bound keeps damaged lists finite all the same.
    if (out.size() > nodes_.size()) vael::fatal("tree children lists list more nodes than the table holds");
    enqueue(TreeParentId::node(x.id));
  }
  return out;
}

std::vector<TreeNodeRecord> TreeState::nodes_under(TreeParentId parent) const {
  std::vector<TreeNodeRecord> out;
  // Sibling groups in order: each group, then the groups of its members.
  // The members go on the stack last first, so the first is listed next.
  std::vector<TreeParentId> stack{parent};
  while (!stack.empty()) {
    const TreeParentId p = stack.back();
    stack.pop_back();
    const NodeChildren* c = children_of(p);
    if (!c) continue;
    const std::size_t first = out.size();
    std::uint64_t i = 0;
    c->for_each([&](const NodePosition& k, TreeID id) {
      const TreeNodeEntry* e = node(id);
      if (!e) vael::fatal("a listed tree child is missing from the node table");
      out.push_back({id, p, k.position, e->last_op, i++});
    });
    // Each node sits in one list, so only a cycle among the lists lists more.
    if (out.size() > nodes_.size()) vael::fatal("tree children lists list more nodes than the table holds");
    // For children 1, 2, 3 the stack receives 3, 2, 1, so the group under 1 and all groups below
    // it are listed before the group under 2.
    for (std::size_t k = out.size(); k-- > first;) stack.push_back(TreeParentId::node(out[k].id));
  }
  return out;
}

namespace {

// Builds nested nodes bottom-up from a nodes_under listing: every node's
// subtree is listed after it, so walking the listing backwards meets the
// children before their parent. make(record, children) -> T.
template <class T, class Make>
std::vector<T> fold_forest(const std::vector<TreeNodeRecord>& records, TreeParentId top, Make make) {
  std::unordered_map<TreeID, std::vector<T>, TreeIDHash> built;  // children so far, last first
  std::vector<T> roots;
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    std::vector<T> kids;
    if (auto k = built.find(r->id); k != built.end()) {
      kids = std::move(k->second);
      built.erase(k);
      // The backward walk meets siblings last first, so each group is turned round before it is
      // used. In the listing 1, 2, 3, 11, 111, 21 the node 111 is built first among its line, then
      // taken by 11, which is then taken by 1.
      std::reverse(kids.begin(), kids.end());
    }
    T v = make(*r, std::move(kids));
    if (r->parent == top)
      roots.push_back(std::move(v));
    else
      built[r->parent.tree_id()].push_back(std::move(v));
  }
  std::reverse(roots.begin(), roots.end());
  return roots;
}

}  // namespace

TreeHierarchyNode::TreeHierarchyNode(TreeParentId parent, TreeID id, FractionalIndex position, std::uint64_t index,
                                     std::vector<TreeHierarchyNode> children)
    : parent(parent), id(id), position(std::move(position)), index(index), children(std::move(children)) {}

// Default destruction would nest one call per level, and a deep enough tree could exhaust the call
// stack. The list on the heap keeps the nesting from growing with depth.
TreeHierarchyNode::~TreeHierarchyNode() {
  // Each node taken off the list hands its children over before it goes, so
  // it is freed with none left below it.
  std::vector<TreeHierarchyNode> pending = std::move(children);
  while (!pending.empty()) {
    TreeHierarchyNode n = std::move(pending.back());
    pending.pop_back();
    for (auto& c : n.children) pending.push_back(std::move(c));
    n.children.clear();
  }
}

std::vector<TreeHierarchyNode> TreeState::collect_forest(TreeParentId parent) const {
  return fold_forest<TreeHierarchyNode>(nodes_under(parent), parent,
                                        [](const TreeNodeRecord& r, std::vector<TreeHierarchyNode> kids) {
                                          return TreeHierarchyNode(r.parent, r.id, r.position, r.index, std::move(kids));
                                        });
}

// Describes the visible tree as creations from empty. Breadth-first order puts each parent before
// its children, and nodes under deleted are left out because the walk starts at root.
Diff TreeState::full_diff() const {
  TreeDiff out;
  for (const auto& r : iter_bfs(TreeParentId::root()))
    out.diff.push_back({r.id, {TreeDiffAction::Create{r.parent, r.index, r.position}}});
  return Diff::tree(std::move(out));
}

// A node's metadata container carries the node's own peer and counter, so the tree id is read
// straight from it. The result is null for unknown and for hidden nodes; an id that is not a
// normal one is fatal.
std::optional<TreeID> TreeState::get_child_index(const ContainerID& child) const {
  const auto* n = child.as_normal();
  if (!n) vael::fatal("a tree node's metadata map has a normal id");
  TreeID id{n->peer, n->counter};
  if (!nodes_.count(id) || !is_node_alive(id)) return std::nullopt;
  return id;
}

// Nodes become nested maps, built from the leaves up. Starting at root keeps deleted subtrees out,
// and top-level nodes have a null parent.
RuvoValue TreeState::get_value() const {
  auto to_value = [](const TreeNodeRecord& n, std::vector<RuvoValue> kids) {
    ValueMap m;
    m["id"] = RuvoValue::from_string(n.id.to_string());
    if (n.parent.is_root())
      m["parent"] = RuvoValue::null();
    else if (n.parent.is_deleted())
      m["parent"] = RuvoValue::from_string(kDeletedTreeRoot.to_string());
    else
      m["parent"] = RuvoValue::from_string(n.parent.tree_id().to_string());
    // The metadata appears as a container id and not as its contents.
    m["meta"] = RuvoValue::from_container(tree_node_meta_id(n.id));
    m["index"] = RuvoValue::from_i64(std::int64_t(n.index));
    m["fractional_index"] = RuvoValue::from_string(n.position.to_string());
    m["children"] = RuvoValue::from_list(std::move(kids));
    return RuvoValue::from_map(std::move(m));
  };
  const TreeParentId root = TreeParentId::root();
  return RuvoValue::from_list(fold_forest<RuvoValue>(nodes_under(root), root, to_value));
}

}  // namespace vael::crdt
