/*
 * Converts between full byte-string positions and rows that keep only what differs from the
 * previous position, and between those rows and their two-column byte record. Encoding goes from
 * rows_of() to encode_position_columns(); decoding runs decode_position_columns() first and then
 * PositionArena::decode(). Each row depends on the position rebuilt just before it, so row order
 * must be kept throughout.
 */
#include "crdt/columnar/position_arena.hpp"

#include <algorithm>
#include <limits>

namespace vael::crdt {

namespace {

CrdtError arena_error(const char* what) {
  return CrdtError::decode_error(std::string("Decode position arena failed: ") + what);
}

}  // namespace

std::vector<std::uint8_t> encode_position_columns(std::span<const PositionRow> rows) {
  RleEncoder<std::uint64_t> a;
  std::vector<std::uint8_t> rest;
  write_varint_u64(rest, rows.size());
  // The prefix lengths go to the run-length column, which carries no count; the byte strings
  // follow the row count written above. decode_position_columns() reads the columns in this same
  // order.
  for (const auto& r : rows) {
    a.push(r.common_prefix_len);
    write_byte_string(rest, r.rest);
  }
  std::vector<std::uint8_t> out{1};
  ColumnSetWriter set(out, 2);
  set.column(a.finish());
  set.column(rest);
  return out;
}

std::expected<std::vector<PositionRow>, SerdeErrorKind> decode_position_columns(std::span<const std::uint8_t> bytes,
                                                                                 std::size_t max_rows) {
  ColumnCursor c(bytes);
  auto set = open_single_column_set(c);
  if (!set) return std::unexpected(set.error());
  // A run of a few bytes can stand for up to kMaxRleGroup values, so the row bound is handed to
  // the prefix decoder.
  auto prefix = read_decoded_column(*set, [&](auto b) { return decode_rle_values<std::uint64_t>(b, max_rows); });
  if (!prefix) return std::unexpected(prefix.error());
  auto rest = read_decoded_column(*set, [](auto b) { return decode_plain_bytes_values(b); });
  if (!rest) return std::unexpected(rest.error());
  std::size_t n = row_count(*prefix, *rest);
  std::vector<PositionRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) rows.push_back({(*prefix)[i], std::move((*rest)[i])});
  return rows;
}

std::expected<std::vector<Position>, CrdtError> PositionArena::decode(std::vector<PositionRow> rows,
                                                                     std::size_t max_total_bytes) {
  std::vector<Position> out;
  out.reserve(rows.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PositionRow& row = rows[i];
    if (i == 0 && row.common_prefix_len != 0) return std::unexpected(arena_error("first common prefix is nonzero"));
    const std::size_t prev_len = i == 0 ? 0 : out.back().size();
    // Must come before the cast and the copy below, which would otherwise read past the end of the
    // previous position.
    if (row.common_prefix_len > prev_len) return std::unexpected(arena_error("common prefix out of range"));
    const std::size_t prefix = std::size_t(row.common_prefix_len);
    std::size_t len;
    // Checked before reserve(), so rows that expand beyond the limit are refused before memory is
    // requested for them.
    if (__builtin_add_overflow(prefix, row.rest.size(), &len) || len == std::numeric_limits<std::size_t>::max() ||
        __builtin_add_overflow(total, len, &total) || total > max_total_bytes)
      return std::unexpected(arena_error("position length overflow"));
    Position p;
    p.reserve(len);
    // Row (1, 63) after position 61 62 copies 61 and then appends 63, giving 61 63.
    if (i > 0) p.assign(out.back().begin(), out.back().begin() + std::ptrdiff_t(prefix));
    p.insert(p.end(), row.rest.begin(), row.rest.end());
    // Swapping with an empty vector releases the row's bytes now, so input and output are not both
    // held in full until the end.
    std::vector<std::uint8_t>().swap(row.rest);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<PositionRow> PositionArena::rows_of(std::span<const Position> positions) {
  std::vector<PositionRow> rows;
  rows.reserve(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const Position& p = positions[i];
    std::size_t shared = 0;
    if (i > 0) {
      const Position& prev = positions[i - 1];
      // std::mismatch with three iterators checks only the end of the first range, so that range
      // is cut to the shorter length. For 61 62 then 61 63 it stops after one byte; an equal
      // neighbour shares everything and leaves an empty rest.
      shared = std::size_t(std::mismatch(p.begin(), p.begin() + std::ptrdiff_t(std::min(p.size(), prev.size())),
                                         prev.begin())
                               .first -
                           p.begin());
    }
    rows.push_back({shared, Position(p.begin() + std::ptrdiff_t(shared), p.end())});
  }
  return rows;
}

std::vector<std::uint8_t> PositionArena::encode(std::span<const Position> positions) {
  return encode_position_columns(rows_of(positions));
}

}  // namespace vael::crdt
