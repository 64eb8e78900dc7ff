#pragma once

// The tree changes: a node's parent, the raw items the tree calculator
// produces (applied in order to the state at the source version), and the
// resolved items events carry (with sibling indexes).

#include <compare>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/value.hpp"
#include "crdt/op/content.hpp"

namespace vael::crdt {

// The metadata map of a node.
inline ContainerID tree_node_meta_id(TreeID id) { return ContainerID::normal(id.peer, id.counter, ContainerType::Kind::Map); }

// Where a node hangs: under another node, at the top, in the deleted
// subtree, or nowhere (never created, or created and undone).
class TreeParentId {
 public:
  enum class Kind : std::uint8_t { Node, Root, Deleted, Unexist };
  static TreeParentId node(TreeID id) { return TreeParentId(Kind::Node, id); }
  static TreeParentId root() { return TreeParentId(Kind::Root, {}); }
  static TreeParentId deleted() { return TreeParentId(Kind::Deleted, {}); }
  static TreeParentId unexist() { return TreeParentId(Kind::Unexist, {}); }
  // The parent a tree op names: none is Root, the deleted-root id Deleted.
  static TreeParentId from_op_parent(std::optional<TreeID> parent) {
    if (!parent) return root();
    if (*parent == kDeletedTreeRoot) return deleted();
    return node(*parent);
  }

  Kind kind() const { return kind_; }
  bool is_node() const { return kind_ == Kind::Node; }
  bool is_root() const { return kind_ == Kind::Root; }
  bool is_deleted() const { return kind_ == Kind::Deleted; }
  bool is_unexist() const { return kind_ == Kind::Unexist; }
  // REQUIRES: is_node() (fatal otherwise).
  TreeID tree_id() const;
  std::optional<TreeID> as_node() const {
    if (is_node()) return id_;
    return std::nullopt;
  }
  friend bool operator==(const TreeParentId& a, const TreeParentId& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Node || a.id_ == b.id_);
  }

 private:
  TreeParentId(Kind k, TreeID id) : kind_(k), id_(id) {}
  Kind kind_;
  TreeID id_;
};

struct TreeParentIdHash {
  std::size_t operator()(const TreeParentId& p) const {
    std::size_t h = std::size_t(p.kind()) * 0x9E3779B97F4A7C15ull;
    if (auto id = p.as_node()) h ^= std::size_t(id->peer * 0xff51afd7ed558ccdull) ^ std::size_t(std::uint32_t(id->counter));
    return h;
  }
};

// ---- raw items (calculator → state) ----
struct TreeDeltaAction {
  struct Create {
    TreeParentId parent;
    FractionalIndex position;
  };
  struct UnCreate {};
  struct Move {
    TreeParentId parent;
    FractionalIndex position;
  };
  struct Delete {
    TreeParentId parent;
    std::optional<FractionalIndex> position;
  };
  struct MoveInDelete {
    TreeParentId parent;
    std::optional<FractionalIndex> position;
  };
  std::variant<Create, UnCreate, Move, Delete, MoveInDelete> v;
};

struct TreeDeltaItem {
  TreeID target;
  TreeDeltaAction action;
  IdFull last_effective_move_op_id;  // every bit set for UnCreate
};

struct TreeDelta {
  std::vector<TreeDeltaItem> diff;
};

// ---- resolved items (events) ----
struct TreeDiffAction {
  struct Create {
    TreeParentId parent;
    std::uint64_t index = 0;
    FractionalIndex position;
  };
  struct Move {
    TreeParentId parent;
    std::uint64_t index = 0;
    FractionalIndex position;
    TreeParentId old_parent;
    std::uint64_t old_index = 0;
  };
  struct Delete {
    TreeParentId old_parent;
    std::uint64_t old_index = 0;
  };
  std::variant<Create, Move, Delete> v;
};

struct TreeDiffItem {
  TreeID target;
  TreeDiffAction action;
};

struct TreeDiff {
  std::vector<TreeDiffItem> diff;
};

bool debug_fmt(Formatter& f, const TreeParentId& p);
bool debug_fmt(Formatter& f, const TreeDeltaAction& a);
bool debug_fmt(Formatter& f, const TreeDeltaItem& i);
bool debug_fmt(Formatter& f, const TreeDiffAction& a);
bool debug_fmt(Formatter& f, const TreeDiffItem& i);
bool debug_fmt(Formatter& f, const TreeDiff& d);
// "TreeDelta{ diff: [", then per item a tab, its compact form and ", " on a
// line of its own, then "]}"; the same text whatever the options.
bool debug_fmt(Formatter& f, const TreeDelta& d);

}  // namespace vael::crdt
