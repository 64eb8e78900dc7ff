/*
 * Writes the diagnostic text of a diff slot and of the five versions a calculation compares,
 * handing each nested value on to be formatted in turn.
 */
#include "crdt/diff/diff_forms.hpp"

#include "crdt/common/debug_fmt.hpp"

namespace vael::crdt {

bool debug_fmt(Formatter& f, const DiffSlot& d) {
  if (auto* raw = std::get_if<RawDiff>(&d.v)) return DebugTuple(f, "Internal").field(*raw).finish();
  if (auto* resolved = std::get_if<Diff>(&d.v)) return DebugTuple(f, "External").field(*resolved).finish();
  // With raw and resolved handled above, an empty slot ends here.
  return f.write("None");
}

bool debug_fmt(Formatter& f, const DiffCalcVersionInfo& v) {
  return DebugStruct(f, "DiffCalcVersionInfo")
      .field("from_vv", v.from_vv)
      .field("to_vv", v.to_vv)
      .field("from_frontiers", v.from_frontiers)
      .field("to_frontiers", v.to_frontiers)
      .field("lca_vv", v.lca_vv)
      .finish();
}

}  // namespace vael::crdt
