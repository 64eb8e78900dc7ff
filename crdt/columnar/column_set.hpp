#pragma once

// Column sets and columnar records.
//
//   ColumnarRecord := field_count:LEB128  field*
//   ColumnSet      := column_count:LEB128 (column_len:LEB128 column_bytes)*
//   column bytes   Rle / DeltaRle / BoolRle: the group sequence, no count
//                  plain: element_count:LEB128 then each element
//
// Readers check that every count is at least what the layout needs (a smaller
// one is the custom decoding error; surplus fields and columns are not read),
// borrow column bytes from the input, and yield as many rows as the shortest
// column holds. A column with more values than the caller's expected row
// count is refused, so a few forged bytes cannot expand into billions of rows.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crdt/columnar/delta_rle.hpp"
#include "crdt/columnar/rle.hpp"
#include "crdt/columnar/varint.hpp"

namespace vael::crdt {

// Row bound of eager decoders whose caller has no count of its own.
inline constexpr std::size_t kDefaultMaxRows = std::size_t(1) << 24;

// The field count of a ColumnarRecord and the fields still to be read.
class FieldReader {
 public:
  // Reads the field count from `cursor`, which must outlive the reader.
  [[nodiscard]] static std::expected<FieldReader, SerdeErrorKind> open(ColumnCursor& cursor);

  // Takes one field from the count; the custom decoding error when none is left.
  [[nodiscard]] std::expected<void, SerdeErrorKind> take_field();
  ColumnCursor& cursor() { return *cursor_; }

 private:
  explicit FieldReader(ColumnCursor& c, std::uint64_t n) : cursor_(&c), left_(n) {}
  ColumnCursor* cursor_;
  std::uint64_t left_;  // fields the record still announces
};

// The columns of one ColumnSet field, read one at a time.
class ColumnSetReader {
 public:
  // Reads the column count. Borrows `cursor`.
  [[nodiscard]] static std::expected<ColumnSetReader, SerdeErrorKind> open(ColumnCursor& cursor);
  // The next column's bytes (a view into the cursor's input); the custom
  // decoding error when the count is exhausted, end of input when the
  // column string passes the end of the input.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, SerdeErrorKind> column();

 private:
  explicit ColumnSetReader(ColumnCursor& c, std::uint64_t n) : cursor_(&c), left_(n) {}
  ColumnCursor* cursor_;
  std::uint64_t left_;  // columns the set still announces
};

// Opens a ColumnarRecord of one field holding one ColumnSet: the form of
// every row table. Borrows `cursor`.
[[nodiscard]] std::expected<ColumnSetReader, SerdeErrorKind> open_single_column_set(ColumnCursor& cursor);

// Writes a column set: the column count, then each column as a byte string.
class ColumnSetWriter {
 public:
  ColumnSetWriter(std::vector<std::uint8_t>& out, std::size_t columns) : out_(out) {
    write_varint_u64(out_, columns);
  }
  void column(std::span<const std::uint8_t> bytes) { write_byte_string(out_, bytes); }

 private:
  std::vector<std::uint8_t>& out_;
};

// --- whole-column value decoders (a column's bytes -> its values) ---

template <class Decoder, class T>
[[nodiscard]] std::expected<std::vector<T>, ColumnarError> drain_column(Decoder dec, std::size_t max_values) {
  std::vector<T> out;
  for (;;) {
    auto v = dec.next();
    if (!v) return std::unexpected(v.error());
    if (!*v) return out;
    if (out.size() == max_values)
      return std::unexpected(
          ColumnarError::rle_decode("column holds more than " + std::to_string(max_values) + " values"));
    out.push_back(**v);
  }
}

template <class T>
[[nodiscard]] std::expected<std::vector<T>, ColumnarError> decode_rle_values(std::span<const std::uint8_t> bytes,
                                                               std::size_t max_values = kDefaultMaxRows) {
  return drain_column<RleDecoder<T>, T>(RleDecoder<T>(bytes), max_values);
}
template <class T>
[[nodiscard]] std::expected<std::vector<T>, ColumnarError> decode_delta_rle_values(std::span<const std::uint8_t> bytes,
                                                                     std::size_t max_values = kDefaultMaxRows) {
  return drain_column<DeltaRleDecoder<T>, T>(DeltaRleDecoder<T>(bytes), max_values);
}
[[nodiscard]] std::expected<std::vector<bool>, ColumnarError> decode_bool_rle_values(std::span<const std::uint8_t> bytes,
                                                                       std::size_t max_values = kDefaultMaxRows);
// plain u64: count, then the values; bytes after them are ignored.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, ColumnarError> decode_plain_u64_values(std::span<const std::uint8_t> bytes);
// plain byte strings: count, then each as a byte string (copied out).
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, ColumnarError> decode_plain_bytes_values(
    std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_plain_u64_values(std::span<const std::uint64_t> values);
std::vector<std::uint8_t> encode_plain_bytes_values(std::span<const std::vector<std::uint8_t>> values);

// Reads the next column of `set` and decodes it with `decode`. A column
// error is reported on standard error and becomes the custom decoding error.
template <class F>
auto read_decoded_column(ColumnSetReader& set, F&& decode)
    -> std::expected<typename decltype(decode(std::span<const std::uint8_t>{}))::value_type, SerdeErrorKind> {
  auto bytes = set.column();
  if (!bytes) return std::unexpected(bytes.error());
  return reported_column(decode(*bytes));
}

// The smallest size among the columns: the row count of a set.
template <class... Vs>
std::size_t row_count(const Vs&... columns) {
  std::size_t n = std::size_t(-1);
  ((n = columns.size() < n ? columns.size() : n), ...);
  return n;
}

}  // namespace vael::crdt
