#pragma once

// The diff calculator: from two versions of a document to one raw diff per
// container whose value differs between them. It walks every op between
// the common ancestors and the union of both versions in causal order,
// feeds each to its container's calculator (created on first sight), then
// asks the touched calculators for their diffs, parents before children,
// and reports the children those diffs bring in.
//
// An import uses a fresh Once calculator for one calculation; the document
// keeps one Keep calculator for its checkouts, whose per-container
// calculators (and their trackers) live on between calculations.
// Runs under the op-log lock the caller holds; takes the arena's locks only
// one lookup at a time.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/diff_calc/container_diff_calc.hpp"

namespace vael::crdt {

enum class RetainMode : std::uint8_t {
  Once = 0,       // fresh: serves one calculation
  OnceSpent = 1,  // a Once calculator after its calculation
  Keep = 2,       // calculators live on; every start uses route General
};

class DiffCalculator {
 public:
  using Filter = std::function<bool(ContainerIdx)>;

  explicit DiffCalculator(RetainMode mode) : mode_(mode) {}
  DiffCalculator(const DiffCalculator&) = delete;
  DiffCalculator& operator=(const DiffCalculator&) = delete;
  DiffCalculator(DiffCalculator&&) = default;
  DiffCalculator& operator=(DiffCalculator&&) = default;

  // One entry per changed container (in no defined order) and the route of
  // the causal iteration. Equal versions give nothing with SingleChain and
  // touch no calculator. A second call on a Once calculator over versions
  // that differ is fatal. `filter`, when given, drops the ops of the
  // containers it rejects.
  std::pair<std::vector<ContainerDiffEntry>, DiffRoute> calc_diff(const OpLog& oplog, const VersionVector& from_vv,
                                                                  const Frontiers& from, const VersionVector& to_vv,
                                                                  const Frontiers& to, const Filter* filter = nullptr);

  RetainMode retain_mode() const { return mode_; }
  // Whether a tracker refused an op of the last calculation: an op whose
  // position or target does not exist at its version was left out.
  bool refused_ops() const { return refused_; }
  bool has_calculator(ContainerIdx idx) const { return calculators_.contains(idx); }
  std::size_t calculator_count() const { return calculators_.size(); }
  // The calculator of a container, null when none was created (tests).
  ContainerDiffCalc* calculator(ContainerIdx idx) {
    auto it = calculators_.find(idx);
    return it == calculators_.end() ? nullptr : &it->second.calc;
  }

 private:
  struct Entry {
    std::uint16_t depth = 0;  // 0: the arena knew no depth yet
    ContainerDiffCalc calc;
  };
  std::unordered_map<ContainerIdx, Entry> calculators_;
  RetainMode mode_;
  bool refused_ = false;
};

}  // namespace vael::crdt
