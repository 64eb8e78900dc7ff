#pragma once

// The key and container tables of a change block, and the pieces of its body
// that need no other subsystem: the change metadata and the placing of op
// rows on their changes.
//
//   keys         (len:u64 LEB128, UTF-8 bytes)*  -- no count, ends with the section
//   cids         count:LEB128, then per container a ColumnarRecord of 4 fields:
//                  is_root:bool | kind:u8 | peer_idx:u64 | counter_or_key:zigzag i32
//   change_meta  n timestamps (DeltaOfDelta) | n message lengths (Rle u32,
//                from the first byte after the bit stream) | message bytes

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crdt/columnar/record_values.hpp"
#include "crdt/common/container_id.hpp"
#include "crdt/oplog/change_block/change_block_columns.hpp"

namespace vael::crdt {

std::expected<std::vector<InternalString>, CrdtError> decode_block_keys(std::span<const std::uint8_t> bytes);
void encode_block_keys(std::vector<std::uint8_t>& out, std::span<const InternalString> keys);

struct ContainerRecord {
  bool is_root = false;
  std::uint8_t kind = 0;            // binary kind code
  std::uint64_t peer_idx = 0;       // normal: into the peer table
  std::int32_t counter_or_key = 0;  // normal: counter; root: index into the keys
};

// REQUIRES nothing of the input; indexes outside their tables are
// DecodeDataCorruptionError, record failures come through from_columnar.
std::expected<std::vector<ContainerID>, CrdtError> decode_block_cids(std::span<const std::uint8_t> bytes,
                                                                     std::span<const PeerID> peers,
                                                                     std::span<const InternalString> keys);
std::vector<std::uint8_t> encode_block_cids(std::span<const ContainerRecord> records);

struct ChangeMeta {
  std::vector<std::int64_t> timestamps;
  std::vector<std::uint32_t> message_lengths;
  std::span<const std::uint8_t> message_bytes;  // a view into the section
};

// Any failure is DecodeDataCorruptionError. `n` comes from the block: the
// vectors grow with the values actually read.
std::expected<ChangeMeta, CrdtError> decode_change_meta(std::span<const std::uint8_t> bytes, std::size_t n);
std::vector<std::uint8_t> encode_change_meta(std::span<const std::int64_t> timestamps,
                                             std::span<const std::string_view> messages);

// Room to reserve for a block's changes: its change count, but never more
// than the block's bytes could describe.
inline std::size_t change_reservation(std::uint32_t n_changes, std::size_t block_bytes) {
  return n_changes < block_bytes ? n_changes : block_bytes;
}

// An op row placed on its counter and its change.
struct PlacedOpRow {
  OpRow row;
  Counter counter = 0;     // the op's first counter
  std::size_t change = 0;  // index of the change it belongs to
};

// Walks the op rows of a block over its change counters: `change_counters`
// holds each change's first counter and then the block's end counter. The
// rows must cover that range exactly, each within its change; changes that
// cover no counters get no rows. A row past the end or across the end of its
// change, a counter overflow, or rows that stop early are
// DecodeDataCorruptionError.
class OpRowPlacer {
 public:
  // The running counter starts at change_counters[0] (0 when empty).
  OpRowPlacer(OpRowIter rows, std::span<const Counter> change_counters);
  // The running counter starts at `start`, the block's first counter.
  OpRowPlacer(OpRowIter rows, std::span<const Counter> change_counters, Counter start);

  // The next placed row; std::nullopt once the rows ended at the block's end.
  // Same as next_row() followed by place().
  std::expected<std::optional<PlacedOpRow>, CrdtError> next();

  // The two halves of next(), for callers that work on a row before it is
  // placed. next_row: the next row as read (column errors through
  // from_columnar), or std::nullopt once the rows ended at the block's end.
  std::expected<std::optional<OpRow>, CrdtError> next_row();
  // Places a row just read: its change must exist, its length must not
  // overflow the counter; the running counter moves past it.
  std::expected<PlacedOpRow, CrdtError> place(const OpRow& row);
  // The first counter of the row place() takes next.
  Counter counter() const { return counter_; }

 private:
  // Moves the current change past those that end at or before the counter.
  void skip_finished_changes();

  OpRowIter rows_;
  std::span<const Counter> counters_;
  Counter counter_ = 0;
  std::size_t change_ = 0;
};

}  // namespace vael::crdt
