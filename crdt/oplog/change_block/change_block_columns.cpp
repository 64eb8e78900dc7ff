/*
 * Converts op rows and delete-start rows to and from column form, where each field becomes its own
 * run-length coded stream. Encoding feeds one encoder per field, then writes the finished columns
 * in a fixed order that decoding must follow exactly. Op rows are decoded lazily through
 * OpRowIter, so a malformed value surfaces during iteration, whereas delete-start rows are decoded
 * in full under a row bound.
 */
#include "crdt/oplog/change_block/change_block_columns.hpp"

namespace vael::crdt {

std::vector<std::uint8_t> encode_op_columns(std::span<const OpRow> rows) {
  DeltaRleEncoder<std::uint32_t> a;
  DeltaRleEncoder<std::int32_t> b;
  RleEncoder<std::uint8_t> c;
  RleEncoder<std::uint32_t> d;
  for (const auto& r : rows) {
    a.push(r.container_index);
    b.push(r.prop);
    c.push(r.value_kind);
    d.push(r.len);
  }
  // The leading 1 marks a record with a single field, and the count given to the writer must equal
  // the number of column() calls below.
  std::vector<std::uint8_t> out{1};
  ColumnSetWriter set(out, 4);
  set.column(a.finish());
  set.column(b.finish());
  set.column(c.finish());
  set.column(d.finish());
  return out;
}

std::vector<std::uint8_t> encode_delete_start_columns(std::span<const DeleteStartRow> rows) {
  DeltaRleEncoder<std::uint64_t> a;
  DeltaRleEncoder<std::int32_t> b;
  DeltaRleEncoder<std::int64_t> c;
  for (const auto& r : rows) {
    a.push(r.peer_idx);
    b.push(r.counter);
    c.push(r.signed_len);
  }
  std::vector<std::uint8_t> out{1};
  ColumnSetWriter set(out, 3);
  set.column(a.finish());
  set.column(b.finish());
  set.column(c.finish());
  return out;
}

std::expected<std::optional<OpRow>, ColumnarError> OpRowIter::next() {
  auto a = container_index_.next();
  if (!a) return std::unexpected(a.error());
  auto b = prop_.next();
  if (!b) return std::unexpected(b.error());
  auto c = value_kind_.next();
  if (!c) return std::unexpected(c.error());
  auto d = len_.next();
  if (!d) return std::unexpected(d.error());
  // All four columns have advanced by now, so an error in a later column wins over the end of an
  // earlier one. Columns of 3, 3, 2 and 3 values give two rows, then the end.
  if (!*a || !*b || !*c || !*d) return std::optional<OpRow>{};
  return std::optional<OpRow>(OpRow{**a, **b, **c, **d});
}

std::expected<OpRowIter, SerdeErrorKind> decode_op_columns(std::span<const std::uint8_t> bytes) {
  ColumnCursor c(bytes);
  auto set = open_single_column_set(c);
  if (!set) return std::unexpected(set.error());
  std::span<const std::uint8_t> cols[4];
  for (auto& col : cols) {
    auto b = set->column();
    if (!b) return std::unexpected(b.error());
    col = *b;
  }
  return OpRowIter(cols[0], cols[1], cols[2], cols[3]);
}

std::expected<std::vector<DeleteStartRow>, SerdeErrorKind> decode_delete_start_columns(
    std::span<const std::uint8_t> bytes, std::size_t max_rows) {
  ColumnCursor c(bytes);
  auto set = open_single_column_set(c);
  if (!set) return std::unexpected(set.error());
  // max_rows bounds each column separately, before any rows are built.
  auto peers = read_decoded_column(*set, [&](auto b) { return decode_delta_rle_values<std::uint64_t>(b, max_rows); });
  if (!peers) return std::unexpected(peers.error());
  auto counters = read_decoded_column(*set, [&](auto b) { return decode_delta_rle_values<std::int32_t>(b, max_rows); });
  if (!counters) return std::unexpected(counters.error());
  auto lens = read_decoded_column(*set, [&](auto b) { return decode_delta_rle_values<std::int64_t>(b, max_rows); });
  if (!lens) return std::unexpected(lens.error());
  // The loop indexes all three vectors up to n, so n must not exceed the shortest.
  std::size_t n = row_count(*peers, *counters, *lens);
  std::vector<DeleteStartRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) rows.push_back({(*peers)[i], (*counters)[i], (*lens)[i]});
  return rows;
}

}  // namespace vael::crdt
