#pragma once

// A run of consecutive changes of one peer, held parsed, encoded or both,
// and the 12-byte key it is stored under:
//
//   key   peer u64 big-endian (8) | counter of the first change i32 big-endian (4)
//
// Big-endian keys sort like (peer, counter) for counters of 0 and above, so
// one peer's blocks form one ascending key range. Blocks are shared and
// copied before a change (copy-on-write); the change vector and the bytes
// stay shared between copies until they are changed too.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crdt/change/change.hpp"
#include "crdt/arena/shared_arena.hpp"
#include "crdt/oplog/change_block/block_encode.hpp"

namespace vael::crdt {

// The estimated size a block may reach before a new one is started.
inline constexpr std::size_t kMaxBlockSize = 4096;

using BlockKey = std::array<std::uint8_t, 12>;
BlockKey block_key(ID id);
// The id of a 12-byte key; none for any other length.
std::optional<ID> id_from_block_key(std::span<const std::uint8_t> key);

// The size an op adds to a block, a cheap stand-in for its encoded size.
// REQUIRES: a list insert belongs to a Text, List or MovableList container (fatal otherwise).
std::size_t op_estimated_size(const Op& op);
// 4 per dependency in the many-ids form, else 4.
std::size_t deps_estimated_size(const Frontiers& deps);
std::size_t change_estimated_size(const Change& change);

// The last index of a sorted range whose element satisfies `at_or_before`
// (true for a prefix of the range), or 0 when none does.
template <class Range, class Pred>
std::size_t last_at_or_before(const Range& r, Pred at_or_before) {
  const auto it = std::partition_point(std::begin(r), std::end(r), at_or_before);
  return it == std::begin(r) ? 0 : std::size_t(it - std::begin(r)) - 1;
}

struct CausalGraphNode;
class ChangeBlock;
using SharedChangeBlock = std::shared_ptr<ChangeBlock>;

class ChangeBlock {
 public:
  // A block of bytes read from storage or a peer: not parsed, flushed, its
  // ranges from the header. Failures are the header decoder's errors.
  static std::expected<ChangeBlock, CrdtError> from_bytes(SharedBytes bytes);
  // A new in-memory block of one change.
  static ChangeBlock from_change(Change change, std::size_t estimated_size);

  // The parsed changes (null when only the bytes are held).
  const std::vector<Change>* changes() const { return changes_.get(); }
  // The encoded form (none when only the parsed changes are held).
  const std::optional<ChangeBlockBytes>& encoded() const { return bytes_; }
  bool is_parsed() const { return changes_ != nullptr; }

  PeerID peer() const { return peer_; }
  Counter counter_start() const { return counter_start_; }
  Counter counter_end() const { return counter_end_; }  // exclusive
  Lamport lamport_start() const { return lamport_start_; }
  Lamport lamport_end() const { return lamport_end_; }  // exclusive
  std::size_t estimated_size() const { return estimated_size_; }
  bool flushed() const { return flushed_; }
  void set_flushed(bool f) { flushed_ = f; }
  ID id() const { return {peer_, counter_start_}; }

  // Ok(i): change i holds c; Err(i): where a change holding c would go.
  // REQUIRES: parsed (fatal otherwise).
  std::expected<std::size_t, std::size_t> change_index_by_counter(Counter c) const;
  // The last change starting at or before l; none below the first.
  // REQUIRES: parsed (fatal otherwise).
  std::optional<std::size_t> change_index_by_lamport(Lamport l) const;

  // Parses the block in place (copying it first when shared). A failure
  // leaves it unchanged.
  static std::expected<void, CrdtError> ensure_changes(SharedChangeBlock& block, SharedArena& arena);
  // Encodes the block when needed and drops its parsed changes.
  static SharedBytes ensure_encoded(SharedChangeBlock& block, const SharedArena& arena);
  // The block exclusive to `block`: copied when another holder shares it.
  static ChangeBlock& make_mut(SharedChangeBlock& block);

  // Whether the block was parsed from its bytes since the arena stood at
  // `cp` (or exactly then): its ops then point at arena content a rollback
  // to cp removes.
  bool parsed_since(const ArenaCheckpoint& cp) const;
  // Drops the parsed changes of a block that also holds its bytes.
  void drop_parsed();

  // The causal-graph nodes of the block's changes in counter order, runs
  // merged; read from the header alone when the block is not parsed. The
  // header was checked when the block entered the store, so a failure to
  // decode it here is a broken invariant (fatal).
  std::vector<std::shared_ptr<CausalGraphNode>> graph_nodes() const;

  // For adding changes: the change vector in parsed-only form, exclusive.
  // A block that cannot be parsed here is a broken invariant (fatal).
  std::vector<Change>& changes_mut(SharedArena& arena);
  // After changes_mut and an append or merge: the new ends of the ranges.
  void extend_to(Counter counter_end, Lamport lamport_end);
  void add_estimated_size(std::size_t n) { estimated_size_ += n; }

 private:
  ChangeBlock() = default;

  std::shared_ptr<std::vector<Change>> changes_;  // shared between copies until changed
  std::optional<ChangeBlockBytes> bytes_;
  PeerID peer_ = 0;
  Counter counter_start_ = 0;
  Counter counter_end_ = 0;
  Lamport lamport_start_ = 0;
  Lamport lamport_end_ = 0;
  std::size_t estimated_size_ = 0;
  bool flushed_ = false;
  // The arena's lengths when the changes were decoded from bytes; none when
  // they were never decoded here.
  struct ArenaMark {
    std::uint32_t text = 0, values = 0, registry = 0;
  };
  std::optional<ArenaMark> parsed_at_;
  static ArenaMark mark_of(const SharedArena& arena);  // the byte store holds this block's current bytes
};

}  // namespace vael::crdt
