/*
 * Gives siblings a total order and prints the children tree's entries and caches for debugging.
 */
#include "crdt/container/tree/children_tree.hpp"

#include "crdt/common/debug_fmt.hpp"

namespace vael::crdt {

int compare_node_positions(const NodePosition& a, const NodePosition& b) {
  if (int c = compare_positions(a.position, b.position); c != 0) return c;
  // Equal position bytes are possible for different children, so Lamport and then peer decide; 0
  // is left for entries that agree in all three.
  auto c = lww_cmp(a.idlp, b.idlp);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool debug_fmt(Formatter& f, const ChildrenCache& c) {
  return DebugStruct(f, "Cache")
      .field("range",
             [&](Formatter& g) {
               // The range is absent in a zero cache, before any child has been accumulated.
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
