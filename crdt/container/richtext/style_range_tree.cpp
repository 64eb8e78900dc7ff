/*
 * Gives the tree its rules for joining and cutting style runs, and prints a run.
 */
#include "crdt/container/richtext/style_range_tree.hpp"

#include "crdt/common/debug_fmt.hpp"

namespace vael::crdt {

// An empty b may join a run of other styles, because merge adds lengths and keeps a's styles.
bool StyleRangesKind::can_merge(const Elem& a, const Elem& b) { return b.len == 0 || Styles::eq(a.styles, b.styles); }

StyleRangeElem StyleRangesKind::split(Elem& e, std::uint64_t offset) {
  StyleRangeElem right{e.styles, e.len - std::int64_t(offset)};
  e.len = std::int64_t(offset);
  return right;
}

bool debug_fmt(Formatter& f, const StyleRangeElem& e) {
  return DebugStruct(f, "Elem").field("styles", e.styles).field("len", e.len).finish();
}

}  // namespace vael::crdt
