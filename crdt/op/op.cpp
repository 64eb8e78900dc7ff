/*
 * Measures and cuts ops through their content, and stores a change's ops so that continuing list
 * ops collapse into runs. push_or_merge tries the last stored op first and falls back to push,
 * which moves from the inline slot to the vector at the second op.
 */
#include "crdt/op/op.hpp"

#include <algorithm>
#include <limits>

#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

Counter Op::atom_len() const {
  const std::uint64_t len = content.atom_len();
  if (len > std::uint64_t(std::numeric_limits<Counter>::max())) vael::fatal("op atom length does not fit i32");
  return Counter(len);
}

Op Op::slice(std::uint64_t from, std::uint64_t to) const {
  if (to > std::uint64_t(atom_len())) vael::fatal("assertion failed: to <= self.atom_len()");
  return Op{saturating_counter_add(counter, std::int64_t(from)), container, content.slice(from, to)};
}

OpVec::OpVec(std::vector<Op> ops) {
  // An empty vector leaves one_ unset and many_ empty, which size() reads as zero.
  if (ops.size() == 1)
    one_ = std::move(ops[0]);
  else
    many_ = std::move(ops);
}

void OpVec::push(Op op) {
  if (many_.empty() && !one_) {
    one_ = std::move(op);
    return;
  }
  if (many_.empty()) {
    // The inline op must enter the vector first to keep counter order.
    many_.reserve(2);
    many_.push_back(std::move(*one_));
    one_.reset();
  }
  many_.push_back(std::move(op));
}

bool OpVec::push_or_merge(Op op) {
  if (!empty()) {
    Op& last = back();
    ListOp* a = last.content.as_list();
    // Both sums are 64-bit so a large length cannot wrap: a last op at counter 5 with 3 atoms
    // accepts only counter 8.
    const ListOp* b = op.content.as_list();
    // Lengths unchecked here: ops decoded from a block are checked after they are placed.
    if (a && b && last.container == op.container &&
        std::int64_t(last.counter) + std::int64_t(last.content.atom_len()) == op.counter && a->is_mergeable(*b)) {
      a->merge(*b);
      return true;
    }
  }
  push(std::move(op));
  return false;
}

OpRef OpRef::get_sliced(std::uint64_t start, std::uint64_t end) const {
  const Op& op = get();
  if (start == 0 && end == std::uint64_t(op.atom_len())) return *this;
  return owned(op.slice(start, end));
}

bool operator==(const OpVec& a, const OpVec& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

bool debug_fmt(Formatter& f, const Op& v) {
  return DebugStruct(f, "Op")
      .field("counter", v.counter)
      .field("container", v.container.to_u32())
      .field("content", v.content)
      .finish();
}

}  // namespace vael::crdt
