/*
 * Writes style operations and their info in struct-like debug form, with fields in the order of
 * the calls; the info shows its raw byte beside the results of its two expand methods.
 */
#include "crdt/container/richtext/style_op.hpp"

namespace vael::crdt {

bool debug_fmt(Formatter& f, const TextStyleInfo& v) {
  return DebugStruct(f, "TextStyleInfo")
      .field("data", v.data)
      .field("expand_before", v.expand_before())
      .field("expand_after", v.expand_after())
      .finish();
}

bool debug_fmt(Formatter& f, const StyleOp& v) {
  return DebugStruct(f, "StyleOp")
      .field("lamport", v.lamport)
      .field("peer", v.peer)
      .field("cnt", v.cnt)
      .field("key", v.key)
      .field("value", v.value)
      .field("info", v.info)
      .finish();
}

}  // namespace vael::crdt
