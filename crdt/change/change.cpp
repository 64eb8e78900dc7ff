/*
 * Measures, cuts, compares and prints a change, relying on its ops being contiguous and in counter
 * order. Slicing checks the wanted range against the atom length, copies the overlapping part of
 * each op, then gives the result its own id, lamport and deps. A bad range or a cut that misses
 * either end is fatal.
 */
#include "crdt/change/change.hpp"

#include <algorithm>

#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {
// From this many ops on, slicing finds its first op by bisection.
constexpr std::size_t kBisectFrom = 8;
}  // namespace

std::uint32_t Change::atom_len() const {
  if (ops.empty()) return 0;
  const Op& last = ops.back();
  // With id.counter 10 and a last op of 4 atoms at 13 this gives 13 + 4 - 10 = 7.
  return std::uint32_t(std::int64_t(last.counter) + last.atom_len() - id.counter);
}

Change Change::slice(std::uint32_t from, std::uint32_t to) const {
  if (!(from < to) || to > atom_len()) vael::fatal("Change::slice: range outside the change");
  const std::int64_t lo = std::int64_t(id.counter) + from;
  const std::int64_t hi = std::int64_t(id.counter) + to;
  const Op* it = ops.begin();
  if (ops.size() >= kBisectFrom) {
    // Finds the first op ending after lo; bisection works because op ends rise along the list.
    // Shorter lists reach the same op through the `continue` below.
    it = std::partition_point(ops.begin(), ops.end(),
                              [&](const Op& op) { return std::int64_t(op.counter) + op.atom_len() <= lo; });
  }
  OpVec out;
  for (; it != ops.end() && it->counter < hi; ++it) {
    const std::int64_t len = it->atom_len();
    if (it->counter + len <= lo) continue;
    // With ops at 10 (3 atoms) and 13 (4 atoms), slice(2, 5) has lo 12 and hi 15, so it takes
    // atoms 2..3 of the first op and 0..2 of the second, ends exclusive.
    const std::int64_t a = std::clamp<std::int64_t>(lo - it->counter, 0, len);
    const std::int64_t b = std::clamp<std::int64_t>(hi - it->counter, 0, len);
    if (a >= b) vael::fatal("Change::slice: empty cut of an op");
    out.push(it->slice(std::uint64_t(a), std::uint64_t(b)));
  }
  if (out.empty() || out.front().counter != lo || std::int64_t(out.back().counter) + out.back().atom_len() != hi)
    vael::fatal("Change::slice: the ops do not cover the range");

  Change c;
  c.id = {id.peer, saturating_counter_add(id.counter, from)};
  c.lamport = lamport + from;
  // A later piece depends on the atom before it, which is in this same change since from > 0.
  c.deps = from == 0 ? deps : Frontiers(ID{id.peer, Counter(lo - 1)});
  c.timestamp = timestamp;
  c.commit_msg = commit_msg;
  c.ops = std::move(out);
  return c;
}

bool operator==(const Change& a, const Change& b) {
  // Equal pointers cover a shared message and two nulls; a null message differs from an empty one.
  const bool msg_eq = a.commit_msg == b.commit_msg || (a.commit_msg && b.commit_msg && *a.commit_msg == *b.commit_msg);
  return a.id == b.id && a.lamport == b.lamport && a.deps == b.deps && a.timestamp == b.timestamp && msg_eq &&
         a.ops == b.ops;
}

bool debug_fmt(Formatter& f, const Change& v) {
  auto ops = [&](Formatter& g) {
    auto l = debug_list(g);
    for (const Op& op : v.ops) l.entry(op);
    return l.finish();
  };
  std::optional<std::string> msg;
  if (v.commit_msg) msg = *v.commit_msg;
  return DebugStruct(f, "Change")
      .field("id", v.id)
      .field("lamport", v.lamport)
      .field("deps", v.deps)
      .field("timestamp", v.timestamp)
      .field("commit_msg", msg)
      .field("ops", ops)
      .finish();
}

}  // namespace vael::crdt
