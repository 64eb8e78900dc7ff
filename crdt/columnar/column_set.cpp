/*
 * Reads and writes the count-prefixed layouts that hold columns. A record reader counts fields and
 * a set reader counts columns, both moving the one cursor they borrow, so fields and columns must
 * be consumed in input order. The value functions work on the bytes of a single column and turn
 * cursor failures into ColumnarError.
 */
#include "crdt/columnar/column_set.hpp"

#include <algorithm>

namespace vael::crdt {

std::expected<FieldReader, SerdeErrorKind> FieldReader::open(ColumnCursor& cursor) {
  auto n = read_varint_u64(cursor);
  if (!n) return std::unexpected(n.error());
  return FieldReader(cursor, *n);
}

// Only the count changes here; the caller must then read the field's bytes from the cursor itself.
std::expected<void, SerdeErrorKind> FieldReader::take_field() {
  if (left_ == 0) return std::unexpected(SerdeErrorKind::CustomDecode);
  --left_;
  return {};
}

std::expected<ColumnSetReader, SerdeErrorKind> ColumnSetReader::open(ColumnCursor& cursor) {
  auto n = read_varint_u64(cursor);
  if (!n) return std::unexpected(n.error());
  return ColumnSetReader(cursor, *n);
}

[[nodiscard]] std::expected<ColumnSetReader, SerdeErrorKind> open_single_column_set(ColumnCursor& cursor) {
  auto record = FieldReader::open(cursor);
  if (!record) return std::unexpected(record.error());
  // The field is claimed before the set is opened, so a record announcing no fields fails here.
  // The local record reader can go afterwards, as the returned reader points at the caller's
  // cursor.
  if (auto f = record->take_field(); !f) return std::unexpected(f.error());
  return ColumnSetReader::open(cursor);
}

std::expected<std::span<const std::uint8_t>, SerdeErrorKind> ColumnSetReader::column() {
  if (left_ == 0) return std::unexpected(SerdeErrorKind::CustomDecode);
  // The column is counted as used even if reading its bytes then fails.
  --left_;
  return read_byte_string(*cursor_);
}

[[nodiscard]] std::expected<std::vector<bool>, ColumnarError> decode_bool_rle_values(std::span<const std::uint8_t> bytes,
                                                                       std::size_t max_values) {
  std::vector<bool> out;
  BoolRleDecoder dec(bytes);
  if (auto d = dec.drain(out, max_values); !d) return std::unexpected(d.error());
  return out;
}

[[nodiscard]] std::expected<std::vector<std::uint64_t>, ColumnarError> decode_plain_u64_values(std::span<const std::uint8_t> bytes) {
  ColumnCursor c(bytes);
  auto n = read_varint_u64(c);
  if (!n) return std::unexpected(ColumnarError::serialize(n.error()));
  std::vector<std::uint64_t> out;
  // Each value takes a byte at least: never reserve past what is there.
  out.reserve(std::min<std::uint64_t>({*n, 65536, std::uint64_t(c.remaining())}));
  // The count is binding: if it says 3 and only two values follow, the third read fails and the
  // two decoded values are dropped.
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto v = read_varint_u64(c);
    if (!v) return std::unexpected(ColumnarError::serialize(v.error()));
    out.push_back(*v);
  }
  return out;
}

[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, ColumnarError> decode_plain_bytes_values(
    std::span<const std::uint8_t> bytes) {
  ColumnCursor c(bytes);
  auto n = read_varint_u64(c);
  if (!n) return std::unexpected(ColumnarError::serialize(n.error()));
  std::vector<std::vector<std::uint8_t>> out;
  // Even an empty string needs its length byte, so the bytes left bound the number of strings. The
  // cap limits only the reservation, and the vector still grows beyond it.
  out.reserve(std::min<std::uint64_t>({*n, 43690, std::uint64_t(c.remaining())}));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto s = read_byte_string(c);
    if (!s) return std::unexpected(ColumnarError::serialize(s.error()));
    out.emplace_back(s->begin(), s->end());
  }
  return out;
}

// The values {5, 300} become the bytes 02 05 AC 02: the count, then each value as LEB128.
std::vector<std::uint8_t> encode_plain_u64_values(std::span<const std::uint64_t> values) {
  std::vector<std::uint8_t> out;
  write_varint_u64(out, values.size());
  for (auto v : values) write_varint_u64(out, v);
  return out;
}

// The strings {01 02} and {} become 02 02 01 02 00, so an empty string survives as a zero length.
std::vector<std::uint8_t> encode_plain_bytes_values(std::span<const std::vector<std::uint8_t>> values) {
  std::vector<std::uint8_t> out;
  write_varint_u64(out, values.size());
  for (const auto& v : values) write_byte_string(out, v);
  return out;
}

}  // namespace vael::crdt
