/*
 * Merges, compares, subtracts and serializes maps from peer to counter. A missing peer and a
 * counter of 0 or below mean the same to comparisons and spans, which clamp both sides to 0 first;
 * the stored map, the byte form and operator== keep such entries distinct. Updates pass through
 * set_max, so counters only grow there, while decoding and the conversion from the persistent form
 * assign values as they are. Nothing depends on the order of the map, so spans and encoded entries
 * come out in an unspecified order.
 */
#include "crdt/version/version_vector.hpp"

#include <algorithm>

#include "crdt/columnar/varint.hpp"
#include "crdt/common/debug_fmt.hpp"
#include "crdt/version/persistent_version_vector.hpp"

namespace vael::crdt {

// A new peer takes the counter as it is, even a negative one; only an existing entry is compared.
void VersionVector::set_max(PeerID peer, Counter counter) {
  auto [it, inserted] = map_.try_emplace(peer, counter);
  if (!inserted && it->second < counter) it->second = counter;
}

void VersionVector::extend_from(std::span<const std::pair<PeerID, Counter>> items) {
  for (const auto& [peer, counter] : items) set_max(peer, std::max<Counter>(counter, 0));
}

void VersionVector::merge(const VersionVector& other) {
  for (const auto& [peer, counter] : other.map_)
    if (counter > 0) set_max(peer, counter);
}

std::optional<IdSpan> VersionVectorSubIter::next() {
  while (it_ != end_) {
    const auto [peer, c] = *it_;
    // Stepping on before the return lets the next call resume behind this entry. With 5 here and 2
    // in the other vector the span is 2..5.
    ++it_;
    const Counter o = std::max<Counter>(other_->get(peer), 0);
    if (o < c) return IdSpan{peer, {o, c}};
  }
  return std::nullopt;
}

std::vector<IdSpan> VersionVector::sub_spans(const VersionVector& other) const {
  std::vector<IdSpan> out;
  VersionVectorSubIter it(*this, other);
  while (auto span = it.next()) out.push_back(*span);
  return out;
}

// The first pass handles the peers of this vector in both directions; the second adds the peers
// found only in the other, so no peer is handled twice.
VersionDiff VersionVector::diff(const VersionVector& other) const {
  VersionDiff d;
  for (const auto& [peer, a] : map_) {
    const Counter a2 = std::max<Counter>(a, 0);
    const Counter b2 = std::max<Counter>(other.get(peer), 0);
    if (a2 > b2) d.only_in_self[peer] = {b2, a2};
    if (b2 > a2) d.only_in_other[peer] = {a2, b2};
  }
  for (const auto& [peer, b] : other.map_)
    if (b > 0 && !map_.contains(peer)) d.only_in_other[peer] = {0, b};
  return d;
}

// Notes for each peer which side is ahead. {1: 3, 2: 1} against {1: 4} sets less for peer 1 and
// greater for peer 2, hence Concurrent.
VersionOrder VersionVector::partial_cmp(const VersionVector& other) const {
  bool greater = false, less = false;
  auto visit = [&](Counter a, Counter b) {
    a = std::max<Counter>(a, 0);
    b = std::max<Counter>(b, 0);
    greater = greater || a > b;
    less = less || a < b;
  };
  for (const auto& [peer, c] : map_) visit(c, other.get(peer));
  for (const auto& [peer, c] : other.map_)
    if (!map_.contains(peer)) visit(0, c);
  if (greater && less) return VersionOrder::Concurrent;
  if (greater) return VersionOrder::Greater;
  if (less) return VersionOrder::Less;
  return VersionOrder::Equal;
}

VersionVector VersionVector::from_persistent_map(const PersistentVersionVector& p) {
  VersionVector v;
  v.map_.reserve(p.size());
  p.for_each([&](PeerID peer, Counter counter) { v.map_[peer] = counter; });
  return v;
}

std::vector<std::uint8_t> VersionVector::encode() const {
  std::vector<std::uint8_t> out;
  // A guess, not a bound: an entry takes from 2 bytes up to 15, ten for the peer and five for the
  // counter.
  out.reserve(1 + map_.size() * 8);
  write_varint_u64(out, map_.size());
  for (const auto& [peer, counter] : map_) {
    write_varint_u64(out, peer);
    write_varint_u64(out, zigzag_encode_i32(counter));
  }
  return out;
}

std::expected<VersionVector, CrdtError> VersionVector::decode(std::span<const std::uint8_t> bytes) {
  const auto fail = [] { return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeVersionVectorError)); };
  ColumnCursor cur(bytes);
  auto count = read_varint_u64(cur);
  if (!count) return fail();
  VersionVector v;
  // An entry takes two bytes at least: no more can follow than that allows.
  v.map_.reserve(std::size_t(std::min<std::uint64_t>({*count, kVersionReserveCap, cur.remaining() / 2})));
  // The count is not checked up front; a count that is too large ends at the first read without
  // bytes.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto peer = read_varint_u64(cur);
    if (!peer) return fail();
    auto counter = read_zigzag_varint_i32(cur);
    if (!counter) return fail();
    // Plain assignment lets a later value replace a larger earlier one.
    v.map_[*peer] = *counter;
  }
  return v;
}

// Like Frontiers, the empty vector reads the same in both layouts.
bool debug_fmt(Formatter& f, const VersionVector& v) {
  if (v.empty()) return f.write("VersionVector({})");
  auto map = [&](Formatter& g) {
    auto m = debug_map(g);
    for (const auto& [peer, counter] : v) m.pair(peer, counter);
    return m.finish();
  };
  return DebugTuple(f, "VersionVector").field(map).finish();
}

}  // namespace vael::crdt
