/*
 * Adds increments to a running sum, from a diff or a local op; either way the kind is checked
 * before the sum changes, and a mismatch is fatal.
 */
#include "crdt/state/counter_state.hpp"

#include "platform/base/error.hpp"

namespace vael::crdt {

void CounterState::apply_diff(const RawDiff& diff) {
  const double* d = diff.as_counter();
  if (!d) vael::fatal("a counter state received a diff of another kind");
  value += *d;
}

void CounterState::apply_local_op(const Op& op) {
  const FutureContent* f = op.content.as_future();
  const auto* c = f ? std::get_if<FutureContent::Counter>(&f->v) : nullptr;
  if (!c) vael::fatal("a counter state received an op of another kind");
  value += c->delta;
}

}  // namespace vael::crdt
