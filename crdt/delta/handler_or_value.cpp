/*
 * Prints a list element as Handler(..) or Value(..), according to the alternative it holds.
 */
#include "crdt/delta/handler_or_value.hpp"

#include "crdt/common/debug_fmt.hpp"

namespace vael::crdt {

bool debug_fmt(Formatter& f, const HandlerOrValue& v) {
  if (auto* h = v.as_handler()) return DebugTuple(f, "Handler").field(*h).finish();
  return DebugTuple(f, "Value").field(*v.as_value()).finish();
}

}  // namespace vael::crdt
