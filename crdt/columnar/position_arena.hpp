#pragma once

// A table of byte-string positions (fractional indexes) stored with their
// shared prefixes once: row i holds how many leading bytes position i shares
// with position i-1 and the bytes after them. The bytes are the positions
// record of a change block (and of a tree state):
//
//   01 02 | common_prefix_len u64 Rle | rest: count, (len, bytes)*
//
//   positions  61 62 | 61 63 | 61 63   ->   rows (0, 61 62) (1, 63) (2, -)

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crdt/columnar/column_set.hpp"
#include "crdt/common/error.hpp"

namespace vael::crdt {

using Position = std::vector<std::uint8_t>;

struct PositionRow {
  std::uint64_t common_prefix_len = 0;  // shared with the previous position
  std::vector<std::uint8_t> rest;       // the bytes after that prefix
  friend bool operator==(const PositionRow&, const PositionRow&) = default;
};

// The rows as a positions record; it cannot fail.
std::vector<std::uint8_t> encode_position_columns(std::span<const PositionRow> rows);
// The rows of a positions record. `max_rows` is the caller's bound on the row count.
std::expected<std::vector<PositionRow>, SerdeErrorKind> decode_position_columns(
    std::span<const std::uint8_t> bytes, std::size_t max_rows = kDefaultMaxRows);

// The most bytes all positions of one table may add up to. Prefix sharing
// lets a few input bytes stand for long positions; legitimate tables are far
// below this.
inline constexpr std::size_t kMaxPositionArenaBytes = std::size_t(1) << 28;

struct PositionArena {
  // The positions of `rows` (consumed). Fails with DecodeError
  // "Decode position arena failed: first common prefix is nonzero",
  // "... common prefix out of range" (a prefix longer than the previous
  // position) or "... position length overflow" (also when the positions
  // together would pass `max_total_bytes`).
  static std::expected<std::vector<Position>, CrdtError> decode(std::vector<PositionRow> rows,
                                                                std::size_t max_total_bytes = kMaxPositionArenaBytes);
  // The rows of `positions` in their order: the prefix each shares with the
  // one before (0 for the first) and the rest.
  static std::vector<PositionRow> rows_of(std::span<const Position> positions);
  // The positions record of `positions` (rows_of, then encode_position_columns).
  static std::vector<std::uint8_t> encode(std::span<const Position> positions);
};

}  // namespace vael::crdt
