// Column strings, column sets, record-form values and container-state
// records.

#include <gtest/gtest.h>

#include "crdt/columnar/state_columns.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ColumnStrings, PlainColumns) {
  Bytes out;
  std::vector<std::uint64_t> v{1, 300};
  // The column is 02 (count), 01 and AC 02, preceded by its length of 4 bytes.
  encode_plain_u64_column(out, v);
  EXPECT_EQ(out, (Bytes{0x04, 0x02, 0x01, 0xAC, 0x02}));

  Bytes rec{0x01, 0x05, 0x02, 0x01, 0xAC, 0x02, 0x77};  // one field; trailing byte inside the column
  ColumnCursor c(rec);
  auto fr = FieldReader::open(c).value();
  // The string length of 5 covers the extra 77, and the decoder ignores what follows the announced
  // count. The next call fails because the record's single field is used up.
  EXPECT_EQ(decode_plain_u64_column(fr).value(), v);
  EXPECT_EQ(decode_plain_u64_column(fr).error(), SerdeErrorKind::CustomDecode);  // no field left

  // The length is right but the column announces three values and holds two. Such an inner failure
  // is logged to stderr and reported to the caller as CustomDecode.
  Bytes short_col{0x01, 0x04, 0x03, 0x01, 0xAC, 0x02};
  ColumnCursor c2(short_col);
  auto fr2 = FieldReader::open(c2).value();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(decode_plain_u64_column(fr2).error(), SerdeErrorKind::CustomDecode);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Column Deserialize Error: SerializeError(EndOfInput)\n");

  // Here the byte string itself runs past the input, so the error comes through unchanged and
  // nothing is logged.
  Bytes past{0x01, 0x09, 0x02};
  ColumnCursor c3(past);
  auto fr3 = FieldReader::open(c3).value();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(decode_plain_u64_column(fr3).error(), SerdeErrorKind::EndOfInput);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ColumnStrings, TwoColumnRows) {
  Bytes out;
  std::pair<std::uint64_t, std::uint32_t> rows[] = {{5, 1}, {7, 1}};
  encode_u64_u32_rows(out, rows);
  // Two columns of 3 bytes each. The first is a literal of two deltas, 5 and 2, for 5 and 7; the
  // second has deltas 1 and 0 for 1 and 1.
  EXPECT_EQ(out, (Bytes{0x02, 0x03, 0x03, 0x0A, 0x04, 0x03, 0x03, 0x02, 0x00}));

  // The writer produces a bare column set, so the field count FieldReader expects is put in front.
  Bytes rec{0x01};
  rec.insert(rec.end(), out.begin(), out.end());
  ColumnCursor c(rec);
  auto fr = FieldReader::open(c).value();
  auto it = open_two_column_rows(fr).value();
  EXPECT_EQ(it.next().value(), std::optional(std::tuple<std::uint64_t, std::uint32_t>(5, 1)));
  EXPECT_EQ(it.next().value(), std::optional(std::tuple<std::uint64_t, std::uint32_t>(7, 1)));
  EXPECT_EQ(it.next().value(), std::nullopt);

  Bytes one{0x01, 0x01, 0x00};
  ColumnCursor c1(one);
  auto f1 = FieldReader::open(c1).value();
  EXPECT_EQ(open_two_column_rows(f1).error(), SerdeErrorKind::CustomDecode);

  // Three columns: two read, the cursor behind the second; columns of 3 and 2 values.
  Bytes three{0x01, 0x03, 0x04, 0x05, 0x02, 0x02, 0x02, 0x03, 0x03, 0x02, 0x02, 0x02, 0x01, 0x09};
  ColumnCursor c3(three);
  auto f3 = FieldReader::open(c3).value();
  auto it3 = open_two_column_rows(f3).value();
  // Two header bytes, 1 + 4 for the first column and 1 + 3 for the second make 11; the third
  // column stays unread.
  EXPECT_EQ(c3.position, 11u);
  int n = 0;
  while (it3.next().value()) ++n;
  // The columns hold 1, 2, 3 and 1, 2, and rows stop with the shorter one without an error.
  EXPECT_EQ(n, 2);
}

// The first byte is the type tag. C3 opens a two-byte UTF-8 sequence that 28 cannot continue. The
// accepted row is an integer, zigzag 05 for -3.
TEST(RecordValues, Table) {
  struct Case {
    Bytes in;
    std::optional<SerdeErrorKind> error;
  } cases[] = {
      {{0x01, 0x02}, SerdeErrorKind::InvalidBool},
      {{0x09}, SerdeErrorKind::CustomDecode},
      {{0x04, 0x02, 0xC3, 0x28}, SerdeErrorKind::InvalidUtf8},
      {{0x05, 0xC0, 0x84, 0x3D, 0x00}, SerdeErrorKind::EndOfInput},  // a list announcing 1,000,000
      {{0x03, 0x05}, std::nullopt},
  };
  for (const auto& c : cases) {
    ColumnCursor cur(c.in);
    auto v = decode_record_value(cur);
    if (c.error) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), *c.error);
    } else {
      EXPECT_TRUE(v.has_value());
    }
  }
  // The key "a" appears twice, first with null and then with 1; the later entry wins.
  Bytes map{0x06, 0x02, 0x01, 0x61, 0x00, 0x01, 0x61, 0x03, 0x02};
  ColumnCursor mc(map);
  auto m = decode_record_value(mc).value();
  ASSERT_TRUE(m.as_map());
  EXPECT_EQ(mc.position, map.size());
  EXPECT_EQ(m, RuvoValue::from_map({{"a", RuvoValue::from_i64(1)}}));

  // After the tag come 01 for a normal id, peer 5, counter 2 in zigzag as 04, and the container
  // type.
  Bytes cont{0x07, 0x01, 0x05, 0x04, 0x04};
  ColumnCursor cc(cont);
  auto cv = decode_record_value(cc).value();
  ASSERT_TRUE(cv.as_container());
  EXPECT_EQ(*cv.as_container(), ContainerID::normal(5, 2, ContainerType(ContainerType::Kind::Tree)));

  // Nesting is bounded: 300 nested one-element lists are refused, not recursed.
  Bytes deep;
  for (int i = 0; i < 300; ++i) deep.insert(deep.end(), {0x05, 0x01});
  deep.push_back(0x00);
  ColumnCursor dc(deep);
  EXPECT_EQ(decode_record_value(dc).error(), SerdeErrorKind::CustomDecode);

  // Round trip through the writer.
  Bytes out;
  // The é takes two bytes in UTF-8, so the string length must count bytes, not characters.
  auto val = RuvoValue::from_list({RuvoValue::from_string("hé"), RuvoValue::from_double(1.5), RuvoValue::null()});
  encode_record_value(out, val);
  ColumnCursor rc(out);
  EXPECT_EQ(decode_record_value(rc).value(), val);
}

TEST(StateColumns, RecordLayouts) {
  EXPECT_EQ(encode_state_columns_a({}), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00}));
  Bytes tree = encode_state_columns_b({}, {}, Bytes{0xAA}, {});
  // Empty DeltaRle columns and the empty reserved string are single 00 bytes; the plain column is
  // 01 00 because it stores its count.
  EXPECT_EQ(tree, (Bytes{0x04, 0x02, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0xAA, 0x00}));

  // All items hidden: one sentinel row, one id row per item.
  MovableItemRow sentinel{3, true, true};
  ListIdRow items[] = {{0, 1, 0}, {0, 2, 0}, {0, 3, 0}};
  auto ml = encode_movable_list_columns({&sentinel, 1}, items, {}, {});
  ColumnCursor c(ml);
  // The sets share one reader and have to be opened in the order they were written.
  auto fr = FieldReader::open(c).value();
  auto it = open_u64_bool_bool_rows(fr).value();
  EXPECT_EQ(it.next().value(), std::optional(std::tuple<std::uint64_t, bool, bool>(3, true, true)));
  EXPECT_EQ(it.next().value(), std::nullopt);
  auto ids = decode_list_id_rows(fr).value();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[2].counter, 3);
  auto elem = open_two_column_rows(fr).value();
  EXPECT_EQ(elem.next().value(), std::nullopt);

  // Rich text: style start, run of two, style end; one mark; keys of any length alike.
  RichtextSpanRow spans[] = {{0, 5, 0, 0}, {0, 0, 0, 2}, {0, 6, -1, -1}};
  InternalString keys[] = {InternalString("bold"), InternalString("a key longer than 7")};
  StyleMarkRecord marks[] = {{0, RuvoValue::from_bool(true), 1}};
  auto rt = encode_state_value_columns(spans, keys, marks);
  EXPECT_EQ(rt[0], 0x03);
  EXPECT_EQ(rt[1], 0x04);
  std::string s(rt.begin(), rt.end());
  // The literal is split after \x04 because a hex escape would otherwise take in the b as another
  // digit; the same goes for \x13 and the a. 0x13 is 19, the length of the second key.
  EXPECT_NE(s.find(std::string("\x04" "bold", 5)), std::string::npos);
  EXPECT_NE(s.find(std::string("\x13" "a key longer than 7")), std::string::npos);
  // The mark record at the end: count 1, fields 03, key 0, Bool true, info 1.
  EXPECT_EQ(Bytes(rt.end() - 6, rt.end()), (Bytes{0x01, 0x03, 0x00, 0x01, 0x01, 0x01}));
}

}  // namespace
}  // namespace vael::crdt
