#pragma once

// The header of a change block; n = change count. The change metadata is
// laid out and decoded in block_tables.hpp; encode_block_change_meta here
// feeds it the changes.
//
//   header       peer count:LEB128, peers: 8 bytes LE each (entry 0: the block's peer)
//                | n-1 change lengths: LEB128 each (the last follows from counter_len)
//                | n depends-on-self flags: BoolRle
//                | n dependency counts (besides the self dependency): Rle
//                | dependency peer indexes: Rle | dependency counters: DeltaOfDelta
//                | n-1 Lamports: DeltaOfDelta (the last follows from lamport_start + lamport_len)
//
// A self dependency is always the change's first counter - 1, so only its
// flag is stored. The header is decoded apart from the body so that lookups
// by counter or Lamport need nothing else.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crdt/change/change.hpp"
#include "crdt/columnar/column_strings.hpp"
#include "crdt/common/container_id.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/common/lazy_cell.hpp"
#include "crdt/oplog/change_block/block_registers.hpp"
#include "crdt/version/frontiers.hpp"

namespace vael::crdt {

// Timestamps further from 0 than this are refused when a block is decoded:
// their differences could not be written into a block again.
inline constexpr std::int64_t kMaxBlockTimestamp = std::int64_t(1) << 61;

class ChangeBlockHeader {
 public:
  using Deps = Frontiers;

  ChangeBlockHeader() = default;
  ChangeBlockHeader(ChangeBlockHeader&&) = default;

  PeerID peer() const { return peers_.empty() ? 0 : peers_[0]; }
  std::span<const PeerID> peers() const { return peers_; }
  // Each change's first counter, then the block's end counter (n + 1 values).
  std::span<const Counter> counters() const { return counters_; }
  // Each change's first Lamport (n values).
  std::span<const Lamport> lamports() const { return lamports_; }
  std::span<const Frontiers> deps() const { return deps_; }
  // The block's keys and container ids, decoded on first use.
  const LazyCell<std::vector<InternalString>>& keys_cell() const { return keys_; }
  const LazyCell<std::vector<ContainerID>>& cids_cell() const { return cids_; }

  std::uint32_t counter_start = 0;
  std::uint32_t counter_len = 0;
  std::uint32_t lamport_start = 0;
  std::uint32_t lamport_len = 0;
  std::uint32_t n_changes = 0;

 private:
  friend std::expected<ChangeBlockHeader, CrdtError> decode_block_header(const ChangeBlockRecord& record);
  std::vector<PeerID> peers_;
  std::vector<Counter> counters_;
  std::vector<Lamport> lamports_;
  std::vector<Frontiers> deps_;
  LazyCell<std::vector<InternalString>> keys_;
  LazyCell<std::vector<ContainerID>> cids_;
};

// DecodeError "Decode block error: <what>".
std::unexpected<CrdtError> block_decode_error(std::string_view what);

// Every failure is DecodeError "Decode block error: ..." (or "Decode block
// error " + the reader's text for a change length that cannot be read).
std::expected<ChangeBlockHeader, CrdtError> decode_block_header(const ChangeBlockRecord& record);

// The header of `changes` (non-empty, one peer, counter order). Registers the
// dependency peers in `peers` (which must already hold the block's peer at
// index 0 and the peers of the ops) and writes the final peer table.
std::vector<std::uint8_t> encode_block_header(std::span<const Change> changes, PeerRegister& peers);
std::vector<std::uint8_t> encode_block_change_meta(std::span<const Change> changes);

}  // namespace vael::crdt
