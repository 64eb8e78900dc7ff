#pragma once

// One encoded change block: a run of consecutive changes of one peer, the
// unit the change store keeps and peers exchange.
//
//   counter_start  u32 LEB128 (the i32 counter as its unsigned value)
//   counter_len    u32 LEB128   end counter - counter_start
//   lamport_start  u32 LEB128
//   lamport_len    u32 LEB128   last change's Lamport + its length - lamport_start
//   n_changes      u32 LEB128
//   header | change_meta | cids | keys | positions | ops | delete_id_starts | values
//                  each a u64 LEB128 length and the bytes
//
// No magic and no version field. Each section is drawn beside its codec,
// all in this folder but the positions table:
//
//   header              block_meta_encode.hpp
//   change_meta, cids,  block_tables.hpp
//   keys
//   positions           crdt/columnar/position_arena.hpp
//   ops,                change_block_columns.hpp (rows), block_ops.hpp (an op
//   delete_id_starts    as a row, its value and its delete-start row)
//   values              block_values.hpp

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "crdt/change/change.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/lazy_cell.hpp"
#include "crdt/kv_store/shared_bytes.hpp"
#include "crdt/arena/shared_arena.hpp"
#include "crdt/oplog/change_block/block_meta_encode.hpp"

namespace vael::crdt {

// Log target of the block encoder's diagnostics.
inline constexpr std::string_view kBlockEncodeTarget = "vael_crdt::oplog::change_store::block_encode";

// The bytes of one encoded block with its header, decoded on first use.
// Copies share the bytes and the header cell.
class ChangeBlockBytes {
 public:
  using Header = ChangeBlockHeader;
  using Change = crdt::Change;

  explicit ChangeBlockBytes(SharedBytes bytes)
      : bytes_(std::move(bytes)), header_(std::make_shared<LazyCell<ChangeBlockHeader>>()) {}

  // The stored bytes; valid while this object or a copy lives.
  std::span<const std::uint8_t> bytes() const { return bytes_.span(); }
  const SharedBytes& shared_bytes() const { return bytes_; }
  const LazyCell<ChangeBlockHeader>& header_cell() const { return *header_; }
  // Splits the outer record and decodes the header (without the cell).
  std::expected<ChangeBlockHeader, CrdtError> parse_header() const;
  // The header, from the cell (decoded on first use).
  std::expected<const ChangeBlockHeader*, CrdtError> header() const;

 private:
  SharedBytes bytes_;
  std::shared_ptr<LazyCell<ChangeBlockHeader>> header_;
};

// What the change store reads of a block without decoding its ops.
struct ChangeBlockSummary {
  PeerID peer = 0;
  Counter counter_start = 0;
  Counter counter_end = 0;  // exclusive
  Lamport lamport_start = 0;
  Lamport lamport_end = 0;  // exclusive
  friend bool operator==(const ChangeBlockSummary&, const ChangeBlockSummary&) = default;
};

// The summary of a block (its header is decoded and kept in its cell).
// Failures are DecodeError "Decode block error...".
std::expected<ChangeBlockSummary, CrdtError> summarize_change_block(const ChangeBlockBytes& block);

// The bytes of one block holding `changes`: non-empty, one peer, contiguous
// in counters (fatal otherwise). Ops whose container the arena does not know
// or whose content does not fit the container kind are fatal.
std::vector<std::uint8_t> encode_block(std::span<const Change> changes, const SharedArena& arena);

// The changes of a block, with their ops; containers, text and values go
// into `arena`. Never trusts the bytes: every failure is a CrdtError and the
// changes decoded so far are dropped.
std::expected<std::vector<Change>, CrdtError> decode_block_changes(const ChangeBlockBytes& block, SharedArena& arena);

}  // namespace vael::crdt
