// Prefix-shared position tables: rows to positions and back.

#include <gtest/gtest.h>

#include "crdt/columnar/position_arena.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Compares the whole expected value, so the exact error text is pinned along with the decoded
// positions. Each row gives a length to reuse from the previous position and the bytes that follow
// it.
TEST(PositionArena, DecodesPrefixRows) {
  struct Case {
    const char* name;
    std::vector<PositionRow> rows;
    std::expected<std::vector<Position>, CrdtError> want;
    // The limit covers whole decoded positions, reused prefixes included, and is inclusive. Three
    // positions of 4 bytes total 12 and fail a cap of 10 although the rows carry only 4 bytes; two
    // of 2 bytes just meet a cap of 4.
    std::size_t cap = kMaxPositionArenaBytes;
  };
  auto err = [](const char* what) {
    return std::unexpected(CrdtError::decode_error(std::string("Decode position arena failed: ") + what));
  };
  const Case cases[] = {
      {"prefix rows", {{0, {0x61, 0x62}}, {1, {0x63}}, {2, {}}},
       std::vector<Position>{{0x61, 0x62}, {0x61, 0x63}, {0x61, 0x63}}},
      {"empty", {}, std::vector<Position>{}},
      {"first prefix nonzero", {{1, {0x78}}}, err("first common prefix is nonzero")},
      {"prefix longer than the previous", {{0, {0x61}}, {2, {0x62}}}, err("common prefix out of range")},
      {"positions past the total bound", {{0, {1, 2, 3, 4}}, {4, {}}, {4, {}}}, err("position length overflow"), 10},
      {"at the total bound", {{0, {1, 2}}, {2, {}}}, std::vector<Position>{{1, 2}, {1, 2}}, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(PositionArena::decode(c.rows, c.cap), c.want) << c.name;
}

TEST(PositionArena, RoundTripAndShortColumns) {
  const std::vector<Position> positions{{}, {0x61}, {0x61, 0x62}, {0x61, 0x62, 0x63}, {0x62}, {0x62, 0x61}};
  // Position 3 is 61 62 63 and follows 61 62, so 2 bytes are shared and only 63 is stored.
  EXPECT_EQ(PositionArena::rows_of(positions)[3], (PositionRow{2, {0x63}}));
  auto bytes = PositionArena::encode(positions);
  EXPECT_EQ(bytes, encode_position_columns(PositionArena::rows_of(positions)));
  auto back = PositionArena::decode(decode_position_columns(bytes).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, positions);

  // Three prefix lengths but two rests: two positions.
  Bytes table{0x01, 0x02};
  write_byte_string(table, encode_rle<std::uint64_t>(std::vector<std::uint64_t>{0, 1, 1}));
  write_byte_string(table, encode_plain_bytes_values(std::vector<std::vector<std::uint8_t>>{{0x61}, {0x62}}));
  auto two = PositionArena::decode(decode_position_columns(table).value());
  // The second position takes 61 from the first and adds 62. The third prefix length has no rest
  // to pair with and yields no position.
  EXPECT_EQ(two.value(), (std::vector<Position>{{0x61}, {0x61, 0x62}}));
}

}  // namespace
}  // namespace vael::crdt
