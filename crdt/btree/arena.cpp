/*
 * Debug text for arena handles; the Index printer writes its generation through generation_text,
 * so both spell it the same way.
 */
#include "crdt/btree/arena.hpp"

#include "crdt/common/debug_fmt.hpp"

namespace vael::crdt {

std::string generation_text(Generation g) { return "Generation(" + std::to_string(g) + ")"; }

bool debug_fmt(Formatter& f, const Index& i) {
  return DebugStruct(f, "Index")
      .field("slot", i.slot)
      .field("generation", [&](Formatter& g) { return g.write(generation_text(i.generation)); })
      .finish();
}

}  // namespace vael::crdt
