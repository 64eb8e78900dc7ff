#pragma once

// A counter container's state: one number, changed by increments from
// local ops and diffs alike.

#include "crdt/common/value.hpp"
#include "crdt/diff/diff.hpp"
#include "crdt/diff/raw_diff.hpp"
#include "crdt/op/op.hpp"

namespace vael::crdt {

struct CounterState {
  ContainerIdx idx;
  double value = 0.0;

  // REQUIRES: a counter diff / counter op (fatal otherwise).
  void apply_diff(const RawDiff& diff);
  void apply_local_op(const Op& op);
  Diff full_diff() const { return Diff::counter(value); }
  RuvoValue get_value() const { return RuvoValue::from_double(value); }
};

}  // namespace vael::crdt
