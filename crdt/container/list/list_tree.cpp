/*
 * Prints a list element for debugging as Elem, value before operation id.
 */
#include "crdt/container/list/list_tree.hpp"

#include "crdt/common/debug_fmt.hpp"

namespace vael::crdt {

bool debug_fmt(Formatter& f, const ListStateElem& e) {
  return DebugStruct(f, "Elem").field("v", e.v).field("id", e.id).finish();
}

}  // namespace vael::crdt
