#pragma once

// Identifiers of the engine: peers, counters, Lamport timestamps, operation
// ids and runs of them, and movable-tree node ids, with their text forms.

#include <compare>
#include <cstdint>
#include <string>

#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/common/engine_hash.hpp"

namespace vael::crdt {

using PeerID = std::uint64_t;
using Counter = std::int32_t;

// counter + delta, held at the bounds of Counter instead of overflowing.
Counter saturating_counter_add(Counter counter, std::int64_t delta);

using Lamport = std::uint32_t;

// Reserved as an internal marker; never the id of a replica.
inline constexpr PeerID kPeerIdMax = UINT64_MAX;

struct ID {
  PeerID peer = 0;
  Counter counter = 0;
  friend auto operator<=>(const ID&, const ID&) = default;
  // counter "@" peer, e.g. 7@42 (display and diagnostic form alike).
  std::string to_string() const;
  void hash(EngineHasher& h) const {
    h.write_u64(peer);
    h.write_u32(std::uint32_t(counter));
  }
};

struct IdLp {
  PeerID peer = 0;
  Lamport lamport = 0;
  friend auto operator<=>(const IdLp&, const IdLp&) = default;
  std::string to_string() const;  // "L" lamport "@" peer
};

struct IdFull {
  PeerID peer = 0;
  Lamport lamport = 0;
  Counter counter = 0;
  friend auto operator<=>(const IdFull&, const IdFull&) = default;
  ID id() const { return {peer, counter}; }
  IdLp idlp() const { return {peer, lamport}; }
};

// Same content as ID; kept as a plain pair (packing is not worth it here).
struct CompactId {
  PeerID peer = 0;
  Counter counter = 0;
  friend auto operator<=>(const CompactId&, const CompactId&) = default;
};

struct CompactIdLp {
  PeerID peer = 0;
  Lamport lamport = 0;
  friend auto operator<=>(const CompactIdLp&, const CompactIdLp&) = default;
};

// start <= end: forward, covers [start, end). start > end: reversed, covers
// start, start-1, ..., end+1.
struct CounterSpan {
  Counter start = 0;
  Counter end = 0;
  friend auto operator<=>(const CounterSpan&, const CounterSpan&) = default;

  std::uint32_t content_len() const {
    return std::uint32_t(start <= end ? std::int64_t(end) - start : std::int64_t(start) - end);
  }
  bool is_reversed() const { return start > end; }
  // The part between offsets from and to along the span's direction.
  // REQUIRES: from <= to and to - from <= content_len() (fatal otherwise).
  CounterSpan slice(std::uint32_t from, std::uint32_t to) const;
};

struct IdSpan {
  PeerID peer = 0;
  CounterSpan counter;
  friend auto operator<=>(const IdSpan&, const IdSpan&) = default;
  std::uint32_t content_len() const { return counter.content_len(); }
  // Whether next continues this span directly (same peer, touching counters).
  bool can_merge(const IdSpan& next) const {
    return peer == next.peer && counter.end == next.counter.start;
  }
  // REQUIRES: can_merge(next); a broken precondition stops with "MergeFailed".
  void merge_contiguous(const IdSpan& next);
};

// Last-writer-wins order of writes: Lamport first, then peer, both
// unsigned. (IdLp's own operator orders by peer first.)
inline std::strong_ordering lww_cmp(const IdLp& a, const IdLp& b) {
  if (auto c = a.lamport <=> b.lamport; c != 0) return c;
  return a.peer <=> b.peer;
}
inline bool lww_less(const IdLp& a, const IdLp& b) { return lww_cmp(a, b) < 0; }

struct TreeID {
  PeerID peer = 0;
  Counter counter = 0;
  friend auto operator<=>(const TreeID&, const TreeID&) = default;
  std::string to_string() const;  // counter "@" peer
  ID id() const { return {peer, counter}; }
};

struct TreeIDHash {
  std::size_t operator()(const TreeID& id) const {
    return std::size_t(id.peer * 0x9E3779B97F4A7C15ull) ^ std::size_t(std::uint32_t(id.counter));
  }
};

bool debug_fmt(Formatter& f, const ID& v);
bool debug_fmt(Formatter& f, const IdLp& v);
bool debug_fmt(Formatter& f, const IdFull& v);
bool debug_fmt(Formatter& f, const CompactId& v);
bool debug_fmt(Formatter& f, const CompactIdLp& v);
bool debug_fmt(Formatter& f, const CounterSpan& v);
bool debug_fmt(Formatter& f, const IdSpan& v);
bool debug_fmt(Formatter& f, const TreeID& v);

}  // namespace vael::crdt
