#pragma once

// How many operations of each peer a version knows, and its byte form:
//
//   count:u64 LEB128, then count x (peer:u64 LEB128, counter:zigzag i32 as u32 LEB128)
//
// Entries are written in map order (which carries no meaning). A reader
// keeps the last value of a peer that occurs twice and ignores bytes after
// the last entry. {peer 1: 3} is 01 01 06; the empty vector is 00.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/common/ids.hpp"

namespace vael::crdt {

// The maps keyed by peer: a multiplicative mix is enough, peers are random.
struct PeerIdHash {
  std::size_t operator()(PeerID p) const { return std::size_t((p ^ (p >> 32)) * 0x9E3779B97F4A7C15ULL); }
};

using PeerCounterMap = std::unordered_map<PeerID, Counter, PeerIdHash>;

// The most entries a decoder reserves ahead of reading them.
inline constexpr std::size_t kVersionReserveCap = 65536;

class PersistentVersionVector;

// The spans of ops one vector knows and the other does not.
struct VersionDiff {
  std::unordered_map<PeerID, CounterSpan, PeerIdHash> only_in_self;
  std::unordered_map<PeerID, CounterSpan, PeerIdHash> only_in_other;
};

// The partial order of two versions.
enum class VersionOrder : std::uint8_t { Equal, Greater, Less, Concurrent };

class VersionVector {
 public:
  VersionVector() = default;
  explicit VersionVector(PeerCounterMap map) : map_(std::move(map)) {}

  // The exclusive end of the known counters of `peer`; 0 when absent.
  Counter get(PeerID peer) const {
    auto it = map_.find(peer);
    return it == map_.end() ? 0 : it->second;
  }
  // entry = max(entry, counter); inserted when absent.
  void set_max(PeerID peer, Counter counter);
  // Each item's counter clamped to at least 0, then set_max.
  void extend_from(std::span<const std::pair<PeerID, Counter>> items);
  // set_max for every entry of `other` above 0.
  void merge(const VersionVector& other);
  // The spans this vector has beyond `other`, in map order: {peer, o..c}
  // with o = max(other.get(peer), 0), for every entry c above o.
  std::vector<IdSpan> sub_spans(const VersionVector& other) const;
  VersionDiff diff(const VersionVector& other) const;
  // How this version stands to `other`; counters of 0 and below count as absent.
  VersionOrder partial_cmp(const VersionVector& other) const;
  // Same counters for every peer, with the same reading as partial_cmp.
  bool equals(const VersionVector& other) const { return partial_cmp(other) == VersionOrder::Equal; }
  static VersionVector from_persistent_map(const PersistentVersionVector& p);

  std::vector<std::uint8_t> encode() const;
  // Fails with DecodeVersionVectorError on a short input or a malformed varint.
  [[nodiscard]] static std::expected<VersionVector, CrdtError> decode(std::span<const std::uint8_t> bytes);

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const PeerCounterMap& map() const { return map_; }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }

  friend bool operator==(const VersionVector&, const VersionVector&) = default;

 private:
  PeerCounterMap map_;
};

// Iterates the spans `self` has beyond `other`, one per step; both vectors
// are borrowed and must outlive the iterator and stay unchanged.
class VersionVectorSubIter {
 public:
  VersionVectorSubIter(const VersionVector& self, const VersionVector& other)
      : it_(self.begin()), end_(self.end()), other_(&other) {}
  // The next span, or std::nullopt at the end.
  std::optional<IdSpan> next();

 private:
  PeerCounterMap::const_iterator it_, end_;
  const VersionVector* other_;
};

// VersionVector({12: 6, 40: 10}), entries in map order.
bool debug_fmt(Formatter& f, const VersionVector& v);

}  // namespace vael::crdt
