/*
 * Does bounded arithmetic on counters and spans and builds the text forms of the identifiers.
 * Counter sums are computed in 64 bits and then clamped or narrowed back to the 32-bit Counter.
 * Span operations stop through vael::fatal when their precondition fails, so callers check first
 * and get no error value back.
 */
#include "crdt/common/ids.hpp"

#include <limits>

#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

Counter saturating_counter_add(Counter counter, std::int64_t delta) {
  // Widening first lets the sum leave Counter's range without overflow, so 2147483647 plus 1
  // becomes 2147483648 here and is clamped to 2147483647.
  const std::int64_t sum = std::int64_t(counter) + delta;
  if (sum > std::numeric_limits<Counter>::max()) return std::numeric_limits<Counter>::max();
  if (sum < std::numeric_limits<Counter>::min()) return std::numeric_limits<Counter>::min();
  return Counter(sum);
}

std::string ID::to_string() const { return std::to_string(counter) + "@" + std::to_string(peer); }
std::string IdLp::to_string() const { return "L" + std::to_string(lamport) + "@" + std::to_string(peer); }
std::string TreeID::to_string() const { return std::to_string(counter) + "@" + std::to_string(peer); }

CounterSpan CounterSpan::slice(std::uint32_t from, std::uint32_t to) const {
  if (from > to) vael::fatal("assertion failed: from <= to");
  if (to - from > content_len()) vael::fatal("assertion failed: len <= self.content_len()");
  // Offsets count away from start, so a forward span adds them and a reversed one subtracts them:
  // slice(1, 3) of 5~10 gives 6~8, and of 10~5 gives 9~7.
  if (!is_reversed()) return {Counter(std::int64_t(start) + from), Counter(std::int64_t(start) + to)};
  return {Counter(std::int64_t(start) - from), Counter(std::int64_t(start) - to)};
}

void IdSpan::merge_contiguous(const IdSpan& next) {
  if (!can_merge(next)) vael::fatal("MergeFailed");
  // Only the end moves, because can_merge proved that next starts there: 3~5 followed by 5~9
  // becomes 3~9.
  counter.end = next.counter.end;
}

bool debug_fmt(Formatter& f, const ID& v) { return f.write(v.to_string()); }
bool debug_fmt(Formatter& f, const IdLp& v) { return f.write(v.to_string()); }
bool debug_fmt(Formatter& f, const CounterSpan& v) {
  return f.write(std::to_string(v.start) + "~" + std::to_string(v.end));
}
bool debug_fmt(Formatter& f, const IdFull& v) {
  return DebugStruct(f, "IdFull").field("peer", v.peer).field("lamport", v.lamport).field("counter", v.counter).finish();
}
bool debug_fmt(Formatter& f, const CompactId& v) {
  return DebugStruct(f, "CompactId").field("peer", v.peer).field("counter", v.counter).finish();
}
bool debug_fmt(Formatter& f, const CompactIdLp& v) {
  return DebugStruct(f, "CompactIdLp").field("peer", v.peer).field("lamport", v.lamport).finish();
}
bool debug_fmt(Formatter& f, const IdSpan& v) {
  return DebugStruct(f, "IdSpan").field("peer", v.peer).field("counter", v.counter).finish();
}
bool debug_fmt(Formatter& f, const TreeID& v) {
  return DebugStruct(f, "TreeID").field("peer", v.peer).field("counter", v.counter).finish();
}

}  // namespace vael::crdt
