#pragma once

// The calculator of one container, by kind: Map 0, List 1, Richtext 2,
// Tree 3, MovableList 4, Counter 5, Unknown 6. A calculation starts it at
// the common ancestors with its route, feeds it its container's ops in
// causal order, asks for the raw diff and the route it used, and resets it.

#include <memory>
#include <utility>
#include <variant>

#include "crdt/diff_calc/list_diff_calc.hpp"
#include "crdt/diff_calc/map_diff_calc.hpp"
#include "crdt/diff_calc/movable_list_diff_calc.hpp"
#include "crdt/diff_calc/richtext_diff_calc.hpp"
#include "crdt/diff_calc/tree_diff_calc.hpp"

namespace vael::crdt {

struct UnknownDiffCalc {};

class ContainerDiffCalc {
 public:
  using Variant = std::variant<MapDiffCalc, ListDiffCalc, std::unique_ptr<RichtextDiffCalc>, TreeDiffCalc,
                               MovableListDiffCalc, CounterDiffCalc, UnknownDiffCalc>;
  enum class Kind : std::uint8_t { Map, List, Richtext, Tree, MovableList, Counter, Unknown };

  // By the kind bits of idx; codes past Counter give Unknown.
  static ContainerDiffCalc create(ContainerIdx idx);

  Kind kind() const { return Kind(v_.index()); }
  void start_tracking(const VersionVector& lca_vv, DiffRoute route);
  // `vv`: the version just before the op, given for the container's first
  // op in each span.
  void apply_change(const OpLog& oplog, const ContextualOp& op, const VersionVector* vv);
  std::pair<RawDiff, DiffRoute> calculate_diff(ContainerIdx idx, const OpLog& oplog, const DiffCalcVersionInfo& info,
                                               const OnNewContainer& on_new_container);
  void reset_after_diff();
  // Marks the sequence calculators that an op came at a version without
  // the source; the other kinds ignore it.
  void set_saw_non_forward_op();

  template <class T>
  T* as() {
    return std::get_if<T>(&v_);
  }

 private:
  explicit ContainerDiffCalc(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

}  // namespace vael::crdt
