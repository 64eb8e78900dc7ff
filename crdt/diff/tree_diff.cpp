/*
 * Supplies the checked access to a parent's node id and the debug text of the tree change types.
 * The formatters nest: a diff prints its items, an item its action, and an action its parents,
 * down to the id of a node. Each returns false when writing fails, and callers pass that result
 * on. Apart from TreeDelta, which fixes its own layout, they follow the options of the formatter
 * they are given.
 */
#include "crdt/diff/tree_diff.hpp"

#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

// Root, Deleted and Unexist hold a default id that means nothing, so asking for it stops the
// program instead of returning a plausible node. Use as_node() when the kind is not known.
TreeID TreeParentId::tree_id() const {
  if (!is_node()) vael::fatal("called `Option::unwrap()` on a `None` value");
  return id_;
}

bool debug_fmt(Formatter& f, const TreeParentId& p) {
  switch (p.kind()) {
    case TreeParentId::Kind::Node: return DebugTuple(f, "Node").field(p.tree_id()).finish();
    case TreeParentId::Kind::Root: return f.write("Root");
    case TreeParentId::Kind::Deleted: return f.write("Deleted");
    case TreeParentId::Kind::Unexist: return f.write("Unexist");
  }
  // Reached only by a kind outside the enum, since the switch returns for the four named ones; it
  // is reported as a failed write.
  return false;
}

bool debug_fmt(Formatter& f, const TreeDeltaAction& a) {
  using A = TreeDeltaAction;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // The last branch takes whatever the earlier ones did not match, which today is
        // MoveInDelete alone. A new alternative with parent and position fields would compile and
        // print under that name, so give it a branch of its own.
        if constexpr (std::is_same_v<T, A::Create>)
          return DebugStruct(f, "Create").field("parent", x.parent).field("position", x.position).finish();
        else if constexpr (std::is_same_v<T, A::UnCreate>)
          return f.write("UnCreate");
        else if constexpr (std::is_same_v<T, A::Move>)
          return DebugStruct(f, "Move").field("parent", x.parent).field("position", x.position).finish();
        else if constexpr (std::is_same_v<T, A::Delete>)
          return DebugStruct(f, "Delete").field("parent", x.parent).field("position", x.position).finish();
        else
          return DebugStruct(f, "MoveInDelete").field("parent", x.parent).field("position", x.position).finish();
      },
      a.v);
}

bool debug_fmt(Formatter& f, const TreeDeltaItem& i) {
  return DebugStruct(f, "TreeDeltaItem")
      .field("target", i.target)
      .field("action", i.action)
      .field("last_effective_move_op_id", i.last_effective_move_op_id)
      .finish();
}

bool debug_fmt(Formatter& f, const TreeDiffAction& a) {
  using A = TreeDiffAction;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // Here the closing branch stands for Delete, which has only the old place of the node:
        // after a deletion there is no new parent, index or position to print.
        if constexpr (std::is_same_v<T, A::Create>)
          return DebugStruct(f, "Create")
              .field("parent", x.parent)
              .field("index", std::uint64_t(x.index))
              .field("position", x.position)
              .finish();
        else if constexpr (std::is_same_v<T, A::Move>)
          return DebugStruct(f, "Move")
              .field("parent", x.parent)
              .field("index", std::uint64_t(x.index))
              .field("position", x.position)
              .field("old_parent", x.old_parent)
              .field("old_index", std::uint64_t(x.old_index))
              .finish();
        else
          return DebugStruct(f, "Delete").field("old_parent", x.old_parent).field("old_index", x.old_index).finish();
      },
      a.v);
}

bool debug_fmt(Formatter& f, const TreeDiffItem& i) {
  return DebugStruct(f, "TreeDiffItem").field("target", i.target).field("action", i.action).finish();
}

bool debug_fmt(Formatter& f, const TreeDiff& d) { return DebugStruct(f, "TreeDiff").field("diff", d.diff).finish(); }

bool debug_fmt(Formatter& f, const TreeDelta& d) {
  // Default options replace the caller's, so a pretty-printing request does not reach the items
  // and each one stays in compact form. An empty delta still prints the line break after the
  // opening bracket, then "]}". The first failed write ends the output.
  return f.with_options({}, [&](Formatter& g) {
    if (!g.write("TreeDelta{ diff: [\n")) return false;
    for (const auto& item : d.diff)
      if (!g.write("\t") || !debug_fmt(g, item) || !g.write(", \n")) return false;
    return g.write("]}");
  });
}

}  // namespace vael::crdt
