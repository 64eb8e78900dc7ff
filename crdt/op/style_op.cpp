/*
 * Builds the diagnostic text of styles; a StyleOp's info field prints through the TextStyleInfo
 * form.
 */
#include "crdt/op/style_op.hpp"

#include "crdt/common/debug_fmt.hpp"

namespace vael::crdt {

bool debug_fmt(Formatter& f, const TextStyleInfo& v) {
  // The byte as base-2 digits, most significant first, so every bit shows.
  std::string bits = "0b";
  // For data 6, bits 2 and 1 are set, so the string reads 0b00000110 and both expand flags print
  // as true.
  for (int b = 7; b >= 0; --b) bits.push_back((v.data >> b) & 1 ? '1' : '0');
  return DebugStruct(f, "TextStyleInfo")
      .field("data", bits)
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
