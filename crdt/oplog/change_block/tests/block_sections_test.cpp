// The change block's section codecs: the block record, the row tables of
// its body (ops, delete starts, positions), and its key, container and
// change-metadata tables.

#include <gtest/gtest.h>

#include "crdt/columnar/position_arena.hpp"
#include "crdt/oplog/change_block/block_meta_encode.hpp"
#include "crdt/oplog/change_block/block_tables.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes are read as varints in field order. The four single bytes use up the input while fields
// are still missing, hence EndOfInput. In the second input the fifth value is FF FF FF FF 10: four
// groups of seven set bits fill bits 0 to 27, and 0x10 shifted by 28 is 2^32, which no longer fits
// 32 bits, hence InvalidVarint.
TEST(ChangeBlockRecord, Reader) {
  Bytes four{0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(decode_change_block_record(four).error(), SerdeErrorKind::EndOfInput);
  Bytes bad{0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x10};
  EXPECT_EQ(decode_change_block_record(bad).error(), SerdeErrorKind::InvalidVarint);
  ChangeBlockRecord r;
  r.counter_start = 10;
  r.n_changes = 2;
  Bytes ops{1, 4, 0, 0, 0, 0};
  r.ops = ops;
  auto bytes = encode_change_block_record(r);
  auto back = decode_change_block_record(bytes).value();
  EXPECT_EQ(back.counter_start, 10u);
  EXPECT_EQ(back.n_changes, 2u);
  EXPECT_EQ(Bytes(back.ops.begin(), back.ops.end()), ops);
  // The field left unset must come back as an empty section rather than an error.
  EXPECT_TRUE(back.values.empty());
}

TEST(ColumnSets, FramingRules) {
  // The rows mix a negative and a positive last field, and repeat values in the first and last
  // columns, so signs and runs both go through the round trip.
  std::vector<DeleteStartRow> rows{{0, 5, -3}, {1, 9, 2}, {1, 10, 2}};
  auto enc = encode_delete_start_columns(rows);
  // The framing starts with a field count of 1 and then the number of columns, 3. The columns
  // follow, each with its own byte length in front.
  EXPECT_EQ(enc[0], 0x01);
  EXPECT_EQ(enc[1], 0x03);
  EXPECT_EQ(decode_delete_start_columns(enc).value(), rows);

  // A wrong field count is a layout mismatch and gives CustomDecode, while input that ends too
  // soon gives EndOfInput. The cases below keep the two kinds apart.
  Bytes zero_fields = enc;
  zero_fields[0] = 0;
  EXPECT_EQ(decode_delete_start_columns(zero_fields).error(), SerdeErrorKind::CustomDecode);
  EXPECT_EQ(decode_delete_start_columns(Bytes{}).error(), SerdeErrorKind::EndOfInput);

  // One column fewer than the layout; one more is ignored.
  Bytes two_cols{0x01, 0x02, 0x00, 0x00};
  EXPECT_EQ(decode_delete_start_columns(two_cols).error(), SerdeErrorKind::CustomDecode);
  Bytes four_cols{0x01, 0x04, 0x02, 0x01, 0x02, 0x02, 0x01, 0x02, 0x02, 0x01, 0x02, 0x01, 0x55};
  // Each of the first three columns is 01 02: header 01 is zigzag for -1, one literal value, and
  // 02 is zigzag for 1. That makes one row. The fourth column holds the lone byte 0x55, which is
  // no complete run, so the decode succeeds only because that column is left unread.
  EXPECT_EQ(decode_delete_start_columns(four_cols).value().size(), 1u);
  // A column length one byte past the input.
  Bytes long_col{0x01, 0x03, 0x03, 0x01, 0x02};
  EXPECT_EQ(decode_delete_start_columns(long_col).error(), SerdeErrorKind::EndOfInput);
  // Columns of 3 and 5 values give 3 rows.
  Bytes uneven{0x01, 0x03, 0x02, 0x06, 0x00, 0x02, 0x0A, 0x02, 0x02, 0x0A, 0x00};
  // Header 06 is zigzag for a run of 3 and 0A for a run of 5. Here the first column is the short
  // one and in the next input the last, so the shortest column sets the row count wherever it
  // stands.
  EXPECT_EQ(decode_delete_start_columns(uneven).value().size(), 3u);
  Bytes uneven2{0x01, 0x03, 0x02, 0x0A, 0x00, 0x02, 0x0A, 0x00, 0x02, 0x06, 0x00};
  EXPECT_EQ(decode_delete_start_columns(uneven2).value().size(), 3u);

  // A plain byte-string column announcing 10,000,000 elements in a few bytes.
  Bytes huge{0x01, 0x02, 0x00, 0x05, 0x80, 0xAD, 0xE2, 0x04, 0x01};
  ::testing::internal::CaptureStderr();
  // The bytes 80 AD E2 04 are the count, and the 01 after them announces a one-byte string whose
  // byte is absent, so the first element already fails. The caller sees just CustomDecode; the
  // inner EndOfInput goes to stderr, which is why the capture has to start before this call.
  EXPECT_EQ(decode_position_columns(huge).error(), SerdeErrorKind::CustomDecode);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("SerializeError(EndOfInput)"), std::string::npos);

  // A row holds the number of leading bytes shared with the previous position and then the rest,
  // so these two stand for {1, 2} and {1, 3}. The codec returns the rows as they are and does not
  // rebuild the positions.
  std::vector<PositionRow> pos{{0, {1, 2}}, {1, {3}}};
  EXPECT_EQ(decode_position_columns(encode_position_columns(pos)).value(), pos);
}

TEST(OpRows, LazyDecodingAndRanges) {
  // One field with four columns of length zero is a valid table without rows. Zero bytes are not:
  // the framing itself is missing, and that is reported by decode_op_columns before any call to
  // next().
  Bytes empty_record{0x01, 0x04, 0x00, 0x00, 0x00, 0x00};
  auto none = decode_op_columns(empty_record).value();
  EXPECT_EQ(none.next().value(), std::nullopt);
  EXPECT_EQ(decode_op_columns(Bytes{}).error(), SerdeErrorKind::EndOfInput);

  // A row is container index, prop, value kind and length. The kind 0x85 has its high bit set and
  // must survive the round trip; readers mask it off to get kind 5.
  std::vector<OpRow> rows{{0, 1, 0x85, 3}, {1, -2, 4, 1}, {1, -2, 4, 1}};
  auto enc = encode_op_columns(rows);
  EXPECT_EQ(enc, encode_op_columns(rows));
  auto it = decode_op_columns(enc).value();
  for (const auto& r : rows) EXPECT_EQ(it.next().value(), r);
  EXPECT_EQ(it.next().value(), std::nullopt);
  EXPECT_EQ(rows[0].value_kind & 0x7F, 5);

  // A container index summing to 2^32.
  std::vector<std::uint8_t> col;
  // The column stores differences, so it is written by hand as 4294967295 followed by +1. The
  // first sum is the largest u32 and the second is one too many.
  RleEncoder<i128> big;
  big.push(i128(4294967295u));
  big.push(1);
  col = big.finish();
  Bytes ops{0x01, 0x04};
  write_byte_string(ops, col);
  Bytes one{0x02, 0x00};  // prop 0 twice as a run
  write_byte_string(ops, Bytes{0x04, 0x00});
  write_byte_string(ops, Bytes{0x04, 0x00});
  write_byte_string(ops, Bytes{0x04, 0x01});
  auto it2 = decode_op_columns(ops).value();
  // The first row is still delivered and the bad sum surfaces at the second next(), so a caller
  // can have used earlier rows by the time an error appears.
  EXPECT_TRUE(it2.next().value().has_value());
  auto err = it2.next();
  ASSERT_FALSE(err.has_value());
  // The message names the sum and not the stored difference of 1, so the addition is done in the
  // wide type and the range is checked afterwards.
  EXPECT_EQ(err.error(), ColumnarError::rle_decode("4294967296 cannot be safely converted from i128"));
  EXPECT_EQ(crdt_error_from_columnar(err.error()).kind(), CrdtError::Kind::DecodeError);
}

TEST(OpRows, PlacerCoversTheCounterRangeExactly) {
  // Two changes: counters 10..13 and 13..15.
  const Counter counters[] = {10, 13, 15};
  // Runs the placer to its end and collects the counter and change index of each row. An error
  // discards the rows placed before it.
  auto placed = [&](std::vector<OpRow> rows) {
    auto enc = encode_op_columns(rows);
    OpRowPlacer p(decode_op_columns(enc).value(), counters);
    std::vector<std::pair<Counter, std::size_t>> out;
    for (;;) {
      auto r = p.next();
      if (!r) return std::expected<decltype(out), CrdtError>(std::unexpected(r.error()));
      if (!*r) return std::expected<decltype(out), CrdtError>(out);
      out.emplace_back((*r)->counter, (*r)->change);
    }
  };
  // Lengths 2, 1 and 2 start at 10, 12 and 13. Counter 13 is the end of change 0 and the start of
  // change 1, and the row there belongs to change 1. The total of 5 meets the last boundary, 15,
  // exactly.
  auto ok = placed({{0, 0, 1, 2}, {0, 0, 1, 1}, {0, 0, 1, 2}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::pair<Counter, std::size_t>>{{10, 0}, {12, 0}, {13, 1}}));
  auto corrupt = CrdtError::Kind::DecodeDataCorruptionError;
  // A single row ends at 13 with 13..15 uncovered. In the next case the rows reach 15 and one more
  // follows. In the last, 13 + 0x7FFFFFFF does not fit a Counter and must be refused instead of
  // wrapping round.
  EXPECT_EQ(placed({{0, 0, 1, 3}}).error().kind(), corrupt);                         // stops early
  EXPECT_EQ(placed({{0, 0, 1, 3}, {0, 0, 1, 2}, {0, 0, 1, 1}}).error().kind(), corrupt);  // past the end
  EXPECT_EQ(placed({{0, 0, 1, 3}, {0, 0, 1, 0x7FFFFFFF}}).error().kind(), corrupt);  // overflow
}

TEST(OpRows, PlacerSkipsChangesWithoutCountersAndKeepsRowsInTheirChange) {
  using Placement = std::vector<std::pair<Counter, std::size_t>>;
  struct Case {
    const char* name;
    std::vector<Counter> counters;
    std::vector<std::uint32_t> lens;
    std::optional<Placement> want;  // none: DecodeDataCorruptionError
  };
  // Counters has one entry more than there are changes, and two equal neighbours mark a change
  // without counters. Covering the total is not enough: with {10, 11, 12} one row of length 2
  // fills 10..12 exactly but crosses the boundary at 11, so it is refused. With {10, 12, 12} a
  // third row would start at 12, where the last change has no room.
  const Case cases[] = {
      {"empty change first", {10, 10, 12}, {2}, Placement{{10, 1}}},
      {"empty change between", {10, 11, 11, 13}, {1, 2}, Placement{{10, 0}, {11, 2}}},
      {"empty change last", {10, 12, 12}, {1, 1}, Placement{{10, 0}, {11, 0}}},
      {"only empty changes", {10, 10}, {}, Placement{}},
      {"row across a change end", {10, 11, 12}, {2}, std::nullopt},
      {"row into an empty last change", {10, 12, 12}, {1, 1, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<OpRow> rows;
    for (auto l : c.lens) rows.push_back({0, 0, 1, l});
    auto enc = encode_op_columns(rows);
    OpRowPlacer p(decode_op_columns(enc).value(), c.counters);
    Placement got;
    std::optional<CrdtError> err;
    for (;;) {
      auto r = p.next();
      if (!r) {
        err = r.error();
        break;
      }
      if (!*r) break;
      got.emplace_back((*r)->counter, (*r)->change);
    }
    if (c.want) {
      EXPECT_FALSE(err.has_value()) << c.name;
      EXPECT_EQ(got, *c.want) << c.name;
    } else {
      ASSERT_TRUE(err.has_value()) << c.name;
      EXPECT_EQ(err->kind(), CrdtError::Kind::DecodeDataCorruptionError) << c.name;
    }
  }
}

TEST(BlockTables, KeysAndContainers) {
  InternalString keys_in[] = {InternalString("root"), InternalString("a much longer key than seven")};
  Bytes kb;
  // Keys are written one after the other, each with its length in front and no count, so an empty
  // section is a valid empty list.
  encode_block_keys(kb, keys_in);
  auto keys = decode_block_keys(kb).value();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].as_str(), "a much longer key than seven");
  EXPECT_TRUE(decode_block_keys(Bytes{}).value().empty());
  auto corrupt = CrdtError::Kind::DecodeDataCorruptionError;
  // Three ways a key can be corrupt: a length of 3 with one byte left, the lead byte C3 followed
  // by 28, which is not a UTF-8 continuation byte, and a length varint that ends while its
  // continuation bit is set.
  EXPECT_EQ(decode_block_keys(Bytes{0x03, 0x61}).error().kind(), corrupt);
  EXPECT_EQ(decode_block_keys(Bytes{0x02, 0xC3, 0x28}).error().kind(), corrupt);
  EXPECT_EQ(decode_block_keys(Bytes{0x80}).error().kind(), corrupt);

  // The last field depends on the first: for a root it is an index into the keys, otherwise a
  // counter. Record 0 resolves to key 0, "root"; record 1 takes peer index 1, which is peer 9, and
  // counter 42.
  ContainerRecord recs[] = {{true, 2, 0, 0}, {false, 0, 1, 42}};
  auto cb = encode_block_cids(recs);
  PeerID peers[] = {7, 9};
  auto ids = decode_block_cids(cb, peers, keys).value();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ContainerID::root("root", ContainerType(ContainerType::Kind::Text)));
  EXPECT_EQ(ids[1], ContainerID::normal(9, 42, ContainerType(ContainerType::Kind::Map)));
  // Both tables have two entries, so peer index 2 is the first one out of range, and key index 5
  // is beyond the keys. The encoder accepts such records; the check is made on decoding.
  ContainerRecord out_of_table[] = {{false, 0, 2, 1}};
  EXPECT_EQ(decode_block_cids(encode_block_cids(out_of_table), peers, keys).error().kind(), corrupt);
  ContainerRecord bad_key[] = {{true, 0, 0, 5}};
  EXPECT_EQ(decode_block_cids(encode_block_cids(bad_key), peers, keys).error().kind(), corrupt);
  // A record with too few fields is a framing error and keeps the kind that serde errors map to,
  // unlike the bad indexes above. In the input after it, the root flag is 2, which is neither
  // false nor true.
  Bytes three_fields{0x01, 0x03, 0x00, 0x00, 0x00};
  EXPECT_EQ(decode_block_cids(three_fields, peers, keys).error().kind(), CrdtError::Kind::Unknown);
  Bytes bad_bool{0x01, 0x04, 0x02, 0x00, 0x00, 0x00};
  EXPECT_FALSE(decode_block_cids(bad_bool, peers, keys).has_value());
}

TEST(BlockTables, ChangeMeta) {
  std::int64_t ts[] = {100, 105, 110};
  std::string_view msgs[] = {"abc", "", "defg"};
  auto b = encode_change_meta(ts, msgs);
  // The number of changes is passed in by the caller. The messages are joined without separators,
  // so the lengths 3, 0 and 4 are what cuts "abcdefg" back into "abc", "" and "defg".
  auto m = decode_change_meta(b, 3).value();
  EXPECT_EQ(m.timestamps, (std::vector<std::int64_t>{100, 105, 110}));
  EXPECT_EQ(m.message_lengths, (std::vector<std::uint32_t>{3, 0, 4}));
  EXPECT_EQ(std::string(m.message_bytes.begin(), m.message_bytes.end()), "abcdefg");
  auto corrupt = CrdtError::Kind::DecodeDataCorruptionError;
  EXPECT_EQ(decode_change_meta(Bytes{0x02, 0x00}, 1).error().kind(), corrupt);
  EXPECT_EQ(decode_change_meta(Bytes{}, 1).error().kind(), corrupt);
  EXPECT_EQ(decode_change_meta(Bytes{0x01, 0x02, 0x00}, 2).error().kind(), corrupt);
  // The claimed count of four billion is cut down to the second argument, so a corrupt count
  // cannot force a huge allocation.
  EXPECT_EQ(change_reservation(4000000000u, 100), 100u);
}

}  // namespace
}  // namespace vael::crdt
