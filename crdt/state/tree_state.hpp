#pragma once

// The materialised state of one movable-tree container: every node ever
// created (deleted ones hang under Deleted, so a later move can bring them
// back with their subtree), and per parent its children ordered by
// (position bytes, last move's Lamport, peer). A node is alive when its
// parent chain reaches Root. Every walk up the chain is bounded by the node
// count, so a cycle from damaged data cannot hang it.
//
// A sibling group keeps up to 16 children in a sorted vector; the 17th
// moves them into the counted tree, which stays. Used under the document
// state's lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/container/tree/children_tree.hpp"
#include "crdt/diff/diff.hpp"
#include "crdt/diff/raw_diff.hpp"
#include "crdt/op/op.hpp"

namespace vael::crdt {

// The ordered children of one parent.
class NodeChildren {
 public:
  static constexpr std::size_t kVectorCap = 16;
  void insert_sorted(NodePosition key, TreeID child);
  // REQUIRES: key sorts after every child (fatal "assertion failed: last.0 < pos").
  void push_last(NodePosition key, TreeID child);
  void remove(TreeID child);
  std::optional<std::size_t> index_of(TreeID child) const;
  std::size_t len() const;
  bool is_tree_form() const { return tree_form_; }
  template <class F>
  void for_each(F&& f) const {  // f(const NodePosition&, TreeID)
    if (!tree_form_) {
      for (const auto& [k, id] : vec_) f(k, id);
      return;
    }
    auto it = tree_.iter();
    while (auto l = it.next_index()) f(*tree_.get_elem(*l), id_of_leaf_.at(l->node()));
  }

 private:
  void to_tree_form();
  void tree_put(NodePosition key, TreeID child, bool at_end);

  bool tree_form_ = false;
  std::vector<std::pair<NodePosition, TreeID>> vec_;
  NodeChildrenTree tree_;
  std::unordered_map<TreeID, LeafIndex, TreeIDHash> leaf_of_;
  std::unordered_map<NodeIndex, TreeID, NodeIndexHash> id_of_leaf_;
};

struct TreeNodeEntry {
  TreeParentId parent = TreeParentId::root();
  std::optional<FractionalIndex> position;  // as the last placing op carried it
  IdFull last_op;
};

// One node as the flat listings give it.
struct TreeNodeRecord {
  TreeID id;
  TreeParentId parent = TreeParentId::root();
  FractionalIndex position;  // the children key's position
  IdFull last_op;
  std::uint64_t index = 0;  // among its siblings
};

// One node with its subtree. Move-only: it tears its subtree down level by
// level, so a tree of any depth is freed without deep recursion.
struct TreeHierarchyNode {
  TreeParentId parent = TreeParentId::root();
  TreeID id;
  FractionalIndex position;
  std::uint64_t index = 0;
  std::vector<TreeHierarchyNode> children;

  TreeHierarchyNode() = default;
  TreeHierarchyNode(TreeParentId parent, TreeID id, FractionalIndex position, std::uint64_t index,
                    std::vector<TreeHierarchyNode> children = {});
  TreeHierarchyNode(TreeHierarchyNode&&) noexcept = default;
  TreeHierarchyNode& operator=(TreeHierarchyNode&&) noexcept = default;
  ~TreeHierarchyNode();
};

// A seed for a new state's position generator from this thread's random
// source (the system's entropy is read once per thread: opening it for
// every state made loading a snapshot of many trees slow).
std::uint64_t next_tree_seed();

class TreeState {
 public:
  explicit TreeState(ContainerIdx idx, std::uint64_t seed = next_tree_seed());
  TreeState(TreeState&&) noexcept = default;
  TreeState& operator=(TreeState&&) noexcept = default;

  // ---- primitives ----
  // Places `target` under `parent` as op `op` records it (creating it when
  // new). With `check`: a missing parent node is TreeNodeParentNotFound, a
  // move under the target itself or its descendant CyclicMoveError, both
  // leaving the state unchanged.
  [[nodiscard]] std::expected<void, CrdtError> move_node(TreeID target, TreeParentId parent, IdFull op,
                                                         std::optional<FractionalIndex> position, bool check);
  // Whether `a` is `node` or one of its ancestors. A chain longer than the
  // node count (a cycle) answers true, so that the move is refused.
  bool is_ancestor_of(TreeID a, TreeParentId node) const;
  // Whether the chain from `id` reaches Root (false past the bound).
  bool is_node_alive(TreeID id) const;
  const TreeNodeEntry* node(TreeID id) const;
  std::optional<std::size_t> index_of(TreeID id) const;
  const NodeChildren* children_of(TreeParentId parent) const;
  std::size_t node_count() const { return nodes_.size(); }
  bool is_state_empty() const { return nodes_.empty(); }
  ContainerIdx container_idx() const { return idx_; }
  std::mt19937_64& position_rng() { return rng_; }

  // ---- listings below a parent ----
  // None of these recurses per level: a tree of any depth is walked with
  // explicit stacks.
  std::vector<TreeNodeRecord> iter_bfs(TreeParentId parent) const;
  std::vector<TreeNodeRecord> nodes_under(TreeParentId parent) const;  // sibling groups, parents first
  std::vector<TreeHierarchyNode> collect_forest(TreeParentId parent) const;

  // ---- container state operations ----
  // A create, move or delete of the open transaction; a delete returns the
  // node's metadata map.
  [[nodiscard]] std::expected<std::vector<ContainerID>, CrdtError> apply_local_op(const Op& op, IdFull id);
  [[nodiscard]] std::expected<void, CrdtError> apply_diff(const RawDiff& diff, DiffMode mode);
  // Whether apply_diff would accept `diff`: its checked moves are run over
  // the parent links alone. Reads only.
  [[nodiscard]] std::expected<void, CrdtError> check_diff(const RawDiff& diff, DiffMode mode) const;
  [[nodiscard]] std::expected<Diff, CrdtError> apply_diff_and_convert(const RawDiff& diff, DiffMode mode);
  // Creates of every alive node, breadth first.
  Diff full_diff() const;
  // The alive node owning a child container (its metadata map). REQUIRES:
  // a normal id (fatal for a root id).
  std::optional<TreeID> get_child_index(const ContainerID& child) const;
  // The list of top-level node maps.
  RuvoValue get_value() const;

 private:
  static NodePosition key_of(const TreeNodeEntry& e);
  void uncreate(TreeID target);
  std::optional<std::size_t> alive_index(TreeID id) const;

  ContainerIdx idx_;
  std::unordered_map<TreeID, TreeNodeEntry, TreeIDHash> nodes_;
  std::unordered_map<TreeParentId, NodeChildren, TreeParentIdHash> children_;
  std::mt19937_64 rng_;  // positions of new nodes
};

}  // namespace vael::crdt
