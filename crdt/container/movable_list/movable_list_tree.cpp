/*
 * Prints caches and slots for debugging under the labels Cache and ListItem, not their C++ type
 * names, with all fields shown.
 */
#include "crdt/container/movable_list/movable_list_tree.hpp"

#include "crdt/common/debug_fmt.hpp"

namespace vael::crdt {

bool debug_fmt(Formatter& f, const DualLenCache& c) {
  return DebugStruct(f, "Cache").field("include_dead_len", c.include_dead_len).field("user_len", c.user_len).finish();
}
bool debug_fmt(Formatter& f, const MovableListItem& e) {
  return DebugStruct(f, "ListItem").field("pointed_by", e.pointed_by).field("id", e.id).finish();
}

}  // namespace vael::crdt
