#pragma once

// Row layouts of a change block's body sections, each a single-field
// ColumnarRecord (01) holding one ColumnSet:
//
//   ops               04 | container_index u32 DeltaRle | prop i32 DeltaRle
//                        | value_kind u8 Rle | len u32 Rle
//   delete_id_starts  03 | peer_idx u64 DeltaRle | counter i32 DeltaRle
//                        | signed_len i64 DeltaRle
//
// The positions section is a position table (crdt/columnar/position_arena.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crdt/columnar/column_set.hpp"

namespace vael::crdt {

struct OpRow {
  std::uint32_t container_index = 0;  // into the block's container table
  std::int32_t prop = 0;              // op-kind dependent parameter
  std::uint8_t value_kind = 0;        // low 7 bits: the value kind code
  std::uint32_t len = 0;              // counters the op covers
  friend bool operator==(const OpRow&, const OpRow&) = default;
};

struct DeleteStartRow {
  std::uint64_t peer_idx = 0;  // into the header's peer table
  std::int32_t counter = 0;
  std::int64_t signed_len = 0;  // negative for a backward run
  friend bool operator==(const DeleteStartRow&, const DeleteStartRow&) = default;
};

// Encoders; they cannot fail.
std::vector<std::uint8_t> encode_op_columns(std::span<const OpRow> rows);
std::vector<std::uint8_t> encode_delete_start_columns(std::span<const DeleteStartRow> rows);

// Lazy op rows; borrows the `ops` bytes, which must outlive it.
class OpRowIter {
 public:
  // The next row; std::nullopt once any column has ended.
  std::expected<std::optional<OpRow>, ColumnarError> next();

 private:
  friend std::expected<OpRowIter, SerdeErrorKind> decode_op_columns(std::span<const std::uint8_t> bytes);
  OpRowIter(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::span<const std::uint8_t> c,
            std::span<const std::uint8_t> d)
      : container_index_(a), prop_(b), value_kind_(c), len_(d) {}

  DeltaRleDecoder<std::uint32_t> container_index_;
  DeltaRleDecoder<std::int32_t> prop_;
  RleDecoder<std::uint8_t> value_kind_;
  RleDecoder<std::uint32_t> len_;
};

std::expected<OpRowIter, SerdeErrorKind> decode_op_columns(std::span<const std::uint8_t> bytes);

// Eager decoders. `max_rows` is the caller's bound on the row count.
std::expected<std::vector<DeleteStartRow>, SerdeErrorKind> decode_delete_start_columns(
    std::span<const std::uint8_t> bytes, std::size_t max_rows = kDefaultMaxRows);

}  // namespace vael::crdt
