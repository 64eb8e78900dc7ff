/*
 * Moves typed columns in and out of records, where each column is a length-prefixed byte string.
 * The writers encode a column and append it; the readers claim a field from the record, read its
 * bytes and either decode them at once or hand them to lazy row iterators. The change-block record
 * is handled apart, as a fixed sequence of numbers and sections without a field count. Readers
 * must be called in the order the fields were written, because they all advance the record's
 * cursor.
 */
#include "crdt/columnar/column_strings.hpp"

namespace vael::crdt {

// The run-length groups carry no element count, so the byte length written in front is what tells
// a reader where the column ends.
void encode_delta_rle_column_u64(std::vector<std::uint8_t>& out, std::span<const std::uint64_t> values) {
  write_byte_string(out, encode_delta_rle<std::uint64_t>(values));
}
void encode_delta_rle_column_u32(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> values) {
  write_byte_string(out, encode_delta_rle<std::uint32_t>(values));
}
void encode_delta_rle_column_i32(std::vector<std::uint8_t>& out, std::span<const std::int32_t> values) {
  write_byte_string(out, encode_delta_rle<std::int32_t>(values));
}
void encode_delta_rle_column_i64(std::vector<std::uint8_t>& out, std::span<const std::int64_t> values) {
  write_byte_string(out, encode_delta_rle<std::int64_t>(values));
}
void encode_bool_rle_column(std::vector<std::uint8_t>& out, std::span<const bool> values) {
  write_byte_string(out, encode_bool_rle(values));
}
// Two prefixes result: the value {5} is encoded as 01 05 and appended as 02 01 05, byte length
// first, then element count.
void encode_plain_u64_column(std::vector<std::uint8_t>& out, std::span<const std::uint64_t> values) {
  write_byte_string(out, encode_plain_u64_values(values));
}

void encode_u64_u32_rows(std::vector<std::uint8_t>& out,
                         std::span<const std::pair<std::uint64_t, std::uint32_t>> rows) {
  // One pass feeds both encoders, which keeps the columns equally long; they are written one after
  // the other once all rows are in.
  DeltaRleEncoder<std::uint64_t> a;
  DeltaRleEncoder<std::uint32_t> b;
  for (const auto& [x, y] : rows) {
    a.push(x);
    b.push(y);
  }
  // Counts below 128 are a single LEB128 byte, so the column count can be pushed directly. It must
  // match the number of byte strings written below.
  out.push_back(2);
  write_byte_string(out, a.finish());
  write_byte_string(out, b.finish());
}

namespace {

// Shared path of the eager readers: claim the field, read its byte string, decode it. Framing
// errors keep their kind, while an error from `decode` is reported and becomes CustomDecode.
template <class T, class F>
[[nodiscard]] std::expected<T, SerdeErrorKind> decoded_field(FieldReader& record, F&& decode) {
  if (auto f = record.take_field(); !f) return std::unexpected(f.error());
  auto bytes = read_byte_string(record.cursor());
  if (!bytes) return std::unexpected(bytes.error());
  return reported_column<T>(decode(*bytes));
}

}  // namespace

// No row bound is needed, since each plain value takes at least one byte of the column.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, SerdeErrorKind> decode_plain_u64_column(FieldReader& record) {
  return decoded_field<std::vector<std::uint64_t>>(record, [](auto b) { return decode_plain_u64_values(b); });
}

// Run-length groups can expand far beyond their byte size, so a column with more than `max_values`
// values is an error, not a truncated result.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, SerdeErrorKind> decode_delta_rle_column_a(FieldReader& record,
                                                                                    std::size_t max_values) {
  return decoded_field<std::vector<std::uint64_t>>(
      record, [&](auto b) { return decode_delta_rle_values<std::uint64_t>(b, max_values); });
}

[[nodiscard]] std::expected<std::vector<std::int32_t>, SerdeErrorKind> decode_delta_rle_column_b(FieldReader& record,
                                                                                   std::size_t max_values) {
  return decoded_field<std::vector<std::int32_t>>(
      record, [&](auto b) { return decode_delta_rle_values<std::int32_t>(b, max_values); });
}

[[nodiscard]] std::expected<std::span<const std::uint8_t>, SerdeErrorKind> decode_column_bytes(FieldReader& record) {
  if (auto f = record.take_field(); !f) return std::unexpected(f.error());
  return read_byte_string(record.cursor());
}

// Works on a bare cursor and claims no field, so a caller inside a record has to account for the
// field itself.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SerdeErrorKind> decode_byte_vec(ColumnCursor& cursor) {
  auto len = read_varint_u64(cursor);
  if (!len) return std::unexpected(len.error());
  std::vector<std::uint8_t> out;
  // Copied only once the bytes are known to be there.
  auto bytes = cursor.read_bytes(*len);
  if (!bytes) {
    // A failed read leaves the cursor at its limit, so nothing after the bad length is read as if
    // it were the next item.
    cursor.position = cursor.limit();
    return std::unexpected(bytes.error());
  }
  out.assign(bytes->begin(), bytes->end());
  return out;
}

namespace {

// Claims one field and collects the first N columns of its set in input order. A set announcing
// fewer than N gives CustomDecode; the views still point into the record's input.
template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::span<const std::uint8_t>, N>, SerdeErrorKind> open_columns(FieldReader& record) {
  if (auto f = record.take_field(); !f) return std::unexpected(f.error());
  auto set = ColumnSetReader::open(record.cursor());
  if (!set) return std::unexpected(set.error());
  std::array<std::span<const std::uint8_t>, N> cols;
  for (auto& c : cols) {
    auto b = set->column();
    if (!b) return std::unexpected(b.error());
    c = *b;
  }
  return cols;
}

}  // namespace

// Only the framing is checked here. Values are decoded as rows are drawn, so a malformed column
// shows up as a ColumnarError from the iterator's next(), without the report the eager readers
// make.
[[nodiscard]] std::expected<U64U32RowIter, SerdeErrorKind> open_two_column_rows(FieldReader& record) {
  auto cols = open_columns<2>(record);
  if (!cols) return std::unexpected(cols.error());
  return U64U32RowIter(DeltaRleDecoder<std::uint64_t>((*cols)[0]), DeltaRleDecoder<std::uint32_t>((*cols)[1]));
}

[[nodiscard]] std::expected<U64BoolBoolRowIter, SerdeErrorKind> open_u64_bool_bool_rows(FieldReader& record) {
  auto cols = open_columns<3>(record);
  if (!cols) return std::unexpected(cols.error());
  return U64BoolBoolRowIter(DeltaRleDecoder<std::uint64_t>((*cols)[0]), BoolRleDecoder((*cols)[1]),
                            BoolRleDecoder((*cols)[2]));
}

// Decoder types follow column order, and a row exists only while all three columns still yield a
// value.
[[nodiscard]] std::expected<U64I32I32RowIter, SerdeErrorKind> open_u64_i32_i32_rows(FieldReader& record) {
  auto cols = open_columns<3>(record);
  if (!cols) return std::unexpected(cols.error());
  return U64I32I32RowIter(DeltaRleDecoder<std::uint64_t>((*cols)[0]), DeltaRleDecoder<std::int32_t>((*cols)[1]),
                          DeltaRleDecoder<std::int32_t>((*cols)[2]));
}

[[nodiscard]] std::expected<ChangeBlockRecord, SerdeErrorKind> decode_change_block_record(std::span<const std::uint8_t> bytes) {
  ColumnCursor c(bytes);
  ChangeBlockRecord r;
  // The order of this list is the wire order and must stay the same as in
  // encode_change_block_record; so must the section list below.
  for (std::uint32_t* field : {&r.counter_start, &r.counter_len, &r.lamport_start, &r.lamport_len, &r.n_changes}) {
    auto v = read_varint_u32(c);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  // Sections are kept as views without looking inside them, so `bytes` must outlive the record.
  for (auto* section : {&r.header, &r.change_meta, &r.cids, &r.keys, &r.positions, &r.ops, &r.delete_id_starts,
                        &r.values}) {
    auto s = read_byte_string(c);
    if (!s) return std::unexpected(s.error());
    *section = *s;
  }
  return r;
}

// Each number takes at least one byte and each section at least its length, so a default record
// encodes to 5 + 8 = 13 zero bytes.
std::vector<std::uint8_t> encode_change_block_record(const ChangeBlockRecord& r) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : {r.counter_start, r.counter_len, r.lamport_start, r.lamport_len, r.n_changes})
    write_varint_u64(out, v);
  for (auto s : {r.header, r.change_meta, r.cids, r.keys, r.positions, r.ops, r.delete_id_starts, r.values})
    write_byte_string(out, s);
  return out;
}

}  // namespace vael::crdt
