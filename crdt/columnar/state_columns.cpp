/*
 * Turns rows of container state into flat byte records and reads one kind of row set back. Each
 * encoder starts a fresh buffer with the number of fields, then appends the fields in a fixed
 * order; a column set opens with its own number of columns. Rows are transposed by gather, which
 * pulls one member at a time into a vector for a column encoder. The bytes carry no member names,
 * so a reader must take the columns in the order they were written, and a change of order or count
 * has to be made on both sides.
 */
#include "crdt/columnar/state_columns.hpp"

namespace vael::crdt {

namespace {

// The rows[0] inside decltype is never evaluated, so an empty span is fine and gives an empty
// vector.
template <class Row, class F>
auto gather(std::span<const Row> rows, F f) {
  std::vector<decltype(f(rows[0]))> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(f(r));
  return out;
}

// The leading 3 is the column count, and the order peer, counter, lamport difference is the one
// decode_list_id_rows relies on. With no rows the set is still written, as 03 00 00 00.
void write_list_id_set(std::vector<std::uint8_t>& out, std::span<const ListIdRow> rows) {
  out.push_back(3);
  encode_delta_rle_column_u64(out, gather(rows, [](const ListIdRow& r) { return r.peer_idx; }));
  encode_delta_rle_column_i32(out, gather(rows, [](const ListIdRow& r) { return r.counter; }));
  encode_delta_rle_column_i32(out, gather(rows, [](const ListIdRow& r) { return r.lamport_minus_counter; }));
}

// No column count is pushed here because encode_u64_u32_rows writes its own leading 02.
void write_id_lp_set(std::vector<std::uint8_t>& out, std::span<const IdLpRow> rows) {
  auto pairs = gather(rows, [](const IdLpRow& r) { return std::pair(r.peer_idx, r.lamport); });
  encode_u64_u32_rows(out, pairs);
}

}  // namespace

std::vector<std::uint8_t> encode_state_columns_a(std::span<const ListIdRow> rows) {
  // Braces make this one byte of value 1, the field count; parentheses would make one byte of
  // value 0.
  std::vector<std::uint8_t> out{1};
  write_list_id_set(out, rows);
  return out;
}

std::vector<std::uint8_t> encode_movable_list_columns(std::span<const MovableItemRow> items,
                                                      std::span<const ListIdRow> list_item_ids,
                                                      std::span<const IdLpRow> elem_ids,
                                                      std::span<const IdLpRow> last_set_ids) {
  std::vector<std::uint8_t> out{4};
  out.push_back(3);
  encode_delta_rle_column_u64(out, gather(items, [](const MovableItemRow& r) { return r.hidden_items_after; }));
  // Both flags are collected in one pass but finished one after the other, since each column is a
  // separate length-prefixed string and a must precede b.
  BoolRleEncoder a, b;
  for (const auto& r : items) {
    a.push(r.elem_id_same);
    b.push(r.last_set_id_same);
  }
  write_byte_string(out, a.finish());
  write_byte_string(out, b.finish());
  write_list_id_set(out, list_item_ids);
  write_id_lp_set(out, elem_ids);
  write_id_lp_set(out, last_set_ids);
  return out;
}

std::vector<std::uint8_t> encode_state_value_columns(std::span<const RichtextSpanRow> spans,
                                                     std::span<const InternalString> keys,
                                                     std::span<const StyleMarkRecord> marks) {
  std::vector<std::uint8_t> out{3};
  out.push_back(4);
  encode_delta_rle_column_u64(out, gather(spans, [](const RichtextSpanRow& r) { return r.peer_idx; }));
  encode_delta_rle_column_i32(out, gather(spans, [](const RichtextSpanRow& r) { return r.counter; }));
  encode_delta_rle_column_i32(out, gather(spans, [](const RichtextSpanRow& r) { return r.lamport_minus_counter; }));
  encode_delta_rle_column_i32(out, gather(spans, [](const RichtextSpanRow& r) { return r.len; }));
  write_varint_u64(out, keys.size());
  // StyleMarkRecord::key_idx is a position in this list, so the keys must keep the caller's order.
  // The prefix counts bytes: "bold" becomes 04 and its four bytes.
  for (const auto& k : keys) {
    auto t = k.as_str();
    write_byte_string(out, {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
  }
  write_varint_u64(out, marks.size());
  for (const auto& m : marks) {
    // Marks are stored row by row, each with its own field count of 3. Key 0, value true and info
    // 1 give 03 00 01 01 01, where the first 01 of the value is its type tag.
    out.push_back(3);
    write_varint_u64(out, m.key_idx);
    encode_record_value(out, m.value);
    out.push_back(m.info);
  }
  return out;
}

std::vector<std::uint8_t> encode_state_columns_b(std::span<const TreeNodeIdRow> ids,
                                                 std::span<const TreeNodeRow> nodes,
                                                 std::span<const std::uint8_t> positions,
                                                 std::span<const std::uint8_t> reserved) {
  std::vector<std::uint8_t> out{4};
  out.push_back(2);
  encode_delta_rle_column_u64(out, gather(ids, [](const TreeNodeIdRow& r) { return r.peer_idx; }));
  encode_delta_rle_column_i32(out, gather(ids, [](const TreeNodeIdRow& r) { return r.counter; }));
  out.push_back(5);
  encode_delta_rle_column_u64(out, gather(nodes, [](const TreeNodeRow& r) { return r.parent; }));
  encode_delta_rle_column_u64(out, gather(nodes, [](const TreeNodeRow& r) { return r.peer_idx; }));
  encode_delta_rle_column_i32(out, gather(nodes, [](const TreeNodeRow& r) { return r.counter; }));
  encode_delta_rle_column_i32(out, gather(nodes, [](const TreeNodeRow& r) { return r.lamport_minus_counter; }));
  // The plain column holds a count before its values, so with no nodes it is 01 00 (length 1,
  // count 0), while an empty DeltaRle column is a bare 00.
  encode_plain_u64_column(out, gather(nodes, [](const TreeNodeRow& r) { return r.fractional_index_idx; }));
  write_byte_string(out, positions);
  write_byte_string(out, reserved);
  return out;
}

// Uses up one field of the record and then reads from the record's own cursor, so calls must
// follow the order of the fields. The first error is returned at once and no partial rows come
// back. The limit max_rows applies to each column separately.
[[nodiscard]] std::expected<std::vector<ListIdRow>, SerdeErrorKind> decode_list_id_rows(FieldReader& record, std::size_t max_rows) {
  if (auto f = record.take_field(); !f) return std::unexpected(f.error());
  auto set = ColumnSetReader::open(record.cursor());
  if (!set) return std::unexpected(set.error());
  auto peers = read_decoded_column(*set, [&](auto b) { return decode_delta_rle_values<std::uint64_t>(b, max_rows); });
  if (!peers) return std::unexpected(peers.error());
  auto counters = read_decoded_column(*set, [&](auto b) { return decode_delta_rle_values<std::int32_t>(b, max_rows); });
  if (!counters) return std::unexpected(counters.error());
  auto lmc = read_decoded_column(*set, [&](auto b) { return decode_delta_rle_values<std::int32_t>(b, max_rows); });
  if (!lmc) return std::unexpected(lmc.error());
  // The loop indexes all three vectors unchecked, so n must not exceed the length of the shortest.
  std::size_t n = row_count(*peers, *counters, *lmc);
  std::vector<ListIdRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) rows.push_back({(*peers)[i], (*counters)[i], (*lmc)[i]});
  return rows;
}

}  // namespace vael::crdt
