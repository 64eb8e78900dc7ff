/*
 * Debug text for tree handles, built by nesting: an Idx prints its NodeIndex, which in turn prints
 * the arena Index it wraps.
 */
#include "crdt/btree/btree.hpp"

#include "crdt/common/debug_fmt.hpp"

namespace vael::crdt {

bool debug_fmt(Formatter& f, const NodeIndex& n) {
  return DebugTuple(f, n.is_leaf() ? "Leaf" : "Internal").field(n.index).finish();
}
bool debug_fmt(Formatter& f, const LeafIndex& l) { return DebugTuple(f, "LeafIndex").field(l.index).finish(); }
bool debug_fmt(Formatter& f, const Idx& i) {
  return DebugStruct(f, "Idx").field("arena", i.arena).field("arr", i.arr).finish();
}

}  // namespace vael::crdt
