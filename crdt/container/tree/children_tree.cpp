#include "crdt/container/tree/children_tree.hpp"

namespace vael::crdt {

bool debug_fmt(Formatter& f, const ChildrenCache& c) {
  return DebugStruct(f, "Cache")
      .field("range",
             [&](Formatter& g) {
               if (!c.range) return g.write("None");
               return DebugTuple(g, "Some")
                   .field([&](Formatter& h) {
                     return debug_fmt(h, c.range->first) && h.write("..") && debug_fmt(h, c.range->second);
                   })
                   .finish();
             })
      .field("len", c.len)
      .finish();
}
bool debug_fmt(Formatter& f, const NodePosition& e) {
  return DebugStruct(f, "NodePosition").field("position", e.position).field("idlp", e.idlp).finish();
}

}  // namespace vael::crdt
