#pragma once

// Column byte strings inside records, lazy row iteration, and the record that
// heads a stored change block.
//
// A column field of a record is one byte string:
//   DeltaRle   the delta run-length groups (u64, u32, i32 or i64 values)
//   BoolRle    the boolean runs
//   plain u64  element_count:LEB128, then each value as LEB128
//
// Change-block record:
//   5 x u32 LEB128     first counter, counter span, first lamport,
//                      lamport span, change count
//   8 x byte string    header, change_meta, cids, keys, positions, ops,
//                      delete_id_starts, values

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "crdt/columnar/column_set.hpp"

namespace vael::crdt {

// --- writers: each appends one column as a byte string ---

void encode_delta_rle_column_u64(std::vector<std::uint8_t>& out, std::span<const std::uint64_t> values);
void encode_delta_rle_column_u32(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> values);
void encode_delta_rle_column_i32(std::vector<std::uint8_t>& out, std::span<const std::int32_t> values);
void encode_delta_rle_column_i64(std::vector<std::uint8_t>& out, std::span<const std::int64_t> values);
void encode_bool_rle_column(std::vector<std::uint8_t>& out, std::span<const bool> values);
void encode_plain_u64_column(std::vector<std::uint8_t>& out, std::span<const std::uint64_t> values);

// Column count 02, then the u64s and the u32s as delta run-length columns.
void encode_u64_u32_rows(std::vector<std::uint8_t>& out,
                         std::span<const std::pair<std::uint64_t, std::uint32_t>> rows);

// --- readers: each takes one field of the enclosing record ---
// Framing failures come back as their record kind; a malformed column writes
// the "Column Deserialize Error: " line and is the custom decoding error.

[[nodiscard]] std::expected<std::vector<std::uint64_t>, SerdeErrorKind> decode_plain_u64_column(FieldReader& record);
std::expected<std::vector<std::uint64_t>, SerdeErrorKind> decode_delta_rle_column_a(
    FieldReader& record, std::size_t max_values = kDefaultMaxRows);
[[nodiscard]] std::expected<std::vector<std::int32_t>, SerdeErrorKind> decode_delta_rle_column_b(
    FieldReader& record, std::size_t max_values = kDefaultMaxRows);
// The field's bytes, borrowed from the record's input.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, SerdeErrorKind> decode_column_bytes(FieldReader& record);
// An owned byte buffer: length, then the bytes (reserves at most 1 MiB up front).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SerdeErrorKind> decode_byte_vec(ColumnCursor& cursor);

// Lazy rows over a column set: one decoder per column, advanced in step.
// Borrows the column bytes; the input must outlive the iterator.
template <class... Decoders>
class ColumnRowIter {
 public:
  using Row = std::tuple<typename decltype(std::declval<Decoders&>().next())::value_type::value_type...>;

  explicit ColumnRowIter(Decoders... decoders) : decoders_(std::move(decoders)...) {}

  // The next row; std::nullopt once any column has ended.
  [[nodiscard]] std::expected<std::optional<Row>, ColumnarError> next() {
    Row row;
    std::optional<ColumnarError> error;
    bool ended = false;
    step<0>(row, error, ended);
    if (error) return std::unexpected(std::move(*error));
    if (ended) return std::optional<Row>{};
    return std::optional<Row>(std::move(row));
  }

 private:
  template <std::size_t I>
  void step(Row& row, std::optional<ColumnarError>& error, bool& ended) {
    if constexpr (I < sizeof...(Decoders)) {
      auto v = std::get<I>(decoders_).next();
      if (!v) {
        error = v.error();
        return;
      }
      if (!*v)
        ended = true;
      else
        std::get<I>(row) = **v;
      step<I + 1>(row, error, ended);
    }
  }

  std::tuple<Decoders...> decoders_;
};

using U64U32RowIter = ColumnRowIter<DeltaRleDecoder<std::uint64_t>, DeltaRleDecoder<std::uint32_t>>;
using U64BoolBoolRowIter = ColumnRowIter<DeltaRleDecoder<std::uint64_t>, BoolRleDecoder, BoolRleDecoder>;
using U64I32I32RowIter =
    ColumnRowIter<DeltaRleDecoder<std::uint64_t>, DeltaRleDecoder<std::int32_t>, DeltaRleDecoder<std::int32_t>>;

// Takes a field holding a column set of at least two columns and iterates the
// first two as (u64, u32) rows; the cursor ends behind the second column.
[[nodiscard]] std::expected<U64U32RowIter, SerdeErrorKind> open_two_column_rows(FieldReader& record);
// The same for three columns, as the movable-list state reads them.
[[nodiscard]] std::expected<U64BoolBoolRowIter, SerdeErrorKind> open_u64_bool_bool_rows(FieldReader& record);
std::expected<U64I32I32RowIter, SerdeErrorKind> open_u64_i32_i32_rows(FieldReader& record);

struct ChangeBlockRecord {
  std::uint32_t counter_start = 0;
  std::uint32_t counter_len = 0;
  std::uint32_t lamport_start = 0;
  std::uint32_t lamport_len = 0;
  std::uint32_t n_changes = 0;
  // Views into the decoded input.
  std::span<const std::uint8_t> header, change_meta, cids, keys, positions, ops, delete_id_starts, values;
};

[[nodiscard]] std::expected<ChangeBlockRecord, SerdeErrorKind> decode_change_block_record(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_change_block_record(const ChangeBlockRecord& record);

}  // namespace vael::crdt
