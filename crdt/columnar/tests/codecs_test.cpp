// Byte tables and rejections of the integer, run-length and delta codecs.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "crdt/columnar/column_set.hpp"
#include "crdt/columnar/delta_of_delta.hpp"
#include "crdt/columnar/delta_rle.hpp"
#include "crdt/columnar/rle.hpp"
#include "crdt/columnar/varint.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Seven bits go into each byte, lowest first, with the top bit set while more follow. 300 leaves
// 0x2C in the low seven bits, written as AC, and 300 >> 7 = 2 follows. UINT64_MAX fills nine bytes
// with 63 bits and needs a tenth for the last one.
TEST(Varint, WritesShortestForms) {
  struct Case {
    std::uint64_t v;
    Bytes bytes;
  } cases[] = {{0, {0x00}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {300, {0xAC, 0x02}},
               {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}};
  for (const auto& c : cases) {
    Bytes out;
    write_varint_u64(out, c.v);
    EXPECT_EQ(out, c.bytes) << c.v;
    ColumnCursor cur(out);
    EXPECT_EQ(read_varint_u64(cur).value(), c.v);
  }
  // Zigzag maps v >= 0 to 2v and v < 0 to -2v - 1, so small negative numbers stay short: -3
  // becomes 5 and 3 becomes 6.
  struct ZCase {
    std::int64_t v;
    Bytes bytes;
  } zcases[] = {{0, {0x00}}, {-1, {0x01}}, {1, {0x02}}, {-3, {0x05}}, {3, {0x06}}};
  for (const auto& c : zcases) {
    Bytes out;
    write_zigzag_varint_i64(out, c.v);
    EXPECT_EQ(out, c.bytes) << c.v;
    ColumnCursor cur(out);
    EXPECT_EQ(read_zigzag_varint_i64(cur).value(), c.v);
  }
}

// The last permitted byte may carry just the bits that still fit. For 32 bits the fifth byte has
// room for four, so 0F passes and 10 would set bit 32. For 64 bits the tenth has room for one, so
// 02 is refused, and so is 81 because it announces an eleventh byte. An overlong zero, 80 00, is
// accepted, so the reader is laxer than the writer.
TEST(Varint, ReaderLimitsByWidth) {
  struct Case {
    Bytes in;
    int width;  // 32, 64, 128
    std::optional<SerdeErrorKind> error;
    std::uint64_t value;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 32, std::nullopt, 4294967295u},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 32, SerdeErrorKind::InvalidVarint, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 32, SerdeErrorKind::EndOfInput, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 64, std::nullopt, UINT64_MAX},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, 64, SerdeErrorKind::InvalidVarint, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}, 64, SerdeErrorKind::InvalidVarint, 0},
      {{0x80, 0x00}, 64, std::nullopt, 0},
      {{}, 32, SerdeErrorKind::EndOfInput, 0},
      {{}, 64, SerdeErrorKind::EndOfInput, 0},
      {{}, 128, SerdeErrorKind::EndOfInput, 0},
  };
  for (const auto& c : cases) {
    ColumnCursor cur(c.in);
    std::expected<std::uint64_t, SerdeErrorKind> got;
    if (c.width == 32) {
      auto r = read_varint_u32(cur);
      got = r ? std::expected<std::uint64_t, SerdeErrorKind>(*r) : std::unexpected(r.error());
    } else if (c.width == 64) {
      got = read_varint_u64(cur);
    } else {
      auto r = read_varint_u128(cur);
      // The cast keeps the low 64 bits; the one 128-bit row of the table expects an error, and the
      // full-width value is checked after the loop.
      got = r ? std::expected<std::uint64_t, SerdeErrorKind>(std::uint64_t(*r)) : std::unexpected(r.error());
    }
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.value);
    }
    // A read from empty input must leave the cursor where it was.
    if (c.in.empty()) {
      EXPECT_EQ(cur.position, 0u);
    }
  }
  // Eighteen bytes carry 126 bits, which leaves two for the nineteenth: 03 completes the largest
  // u128, while 04 would set bit 128.
  Bytes nineteen(18, 0xFF);
  nineteen.push_back(0x04);
  ColumnCursor c1(nineteen);
  EXPECT_EQ(read_varint_u128(c1).error(), SerdeErrorKind::InvalidVarint);
  nineteen.back() = 0x03;
  ColumnCursor c2(nineteen);
  EXPECT_EQ(read_varint_u128(c2).value(), ~u128(0));
}

TEST(Varint, I128ZigzagRoundTrips) {
  // Shifting the all-ones pattern right by one gives 2^127 - 1, and -max - 1 then reaches the
  // minimum without signed overflow. Both ends need the full 128 bits after zigzag, hence the
  // bound of 19 bytes.
  const i128 max = i128(~u128(0) >> 1);
  for (i128 v : {i128(0), i128(-1), i128(1) << 100, -max - 1, max}) {
    Bytes out;
    write_zigzag_varint_i128(out, v);
    EXPECT_LE(out.size(), 19u);
    ColumnCursor cur(out);
    EXPECT_TRUE(read_zigzag_varint_i128(cur).value() == v);
  }
}

// The strings are compared exactly, and the codec tests below compare whole errors built from such
// texts, so rewording a decoder error breaks them too.
TEST(ColumnarError, TextsAndDebugForms) {
  auto e = ColumnarError::rle_decode("Invalid count");
  EXPECT_EQ(e.message(), "`Invalid count` during rle decoding");
  EXPECT_EQ(e.debug(), "RleDecodeError(\"Invalid count\")");
  EXPECT_EQ(ColumnarError::invalid_strategy(7).message(), "invalid strategy code `7`");
  EXPECT_EQ(ColumnarError::overflow().message(), "overflow error");
  EXPECT_EQ(ColumnarError::unknown().message(), "unknown data store error");
  EXPECT_EQ(ColumnarError::io_error("x").message(), "io error: x");
  EXPECT_EQ(ColumnarError::columnar_encode("x").message(), "`x` during columnar encoding");
  EXPECT_EQ(ColumnarError::columnar_decode("x").message(), "`x` during columnar decoding");
  EXPECT_EQ(ColumnarError::rle_encode("x").message(), "`x` during rle encoding");
  EXPECT_EQ(ColumnarError::serialize(SerdeErrorKind::EndOfInput).debug(), "SerializeError(EndOfInput)");
  EXPECT_EQ(ColumnarError::serialize(SerdeErrorKind::EndOfInput).message(), "Record error: unexpected end of input");
}

template <class T>
Bytes rle(std::vector<T> v, std::uint64_t max_group = kMaxRleGroup) {
  RleEncoder<T> enc(max_group);
  for (const auto& x : v) enc.push(x);
  return enc.finish();
}

// next() has three outcomes: an error, an empty optional at the end of the column, or a value.
// Values read before an error are dropped.
template <class T>
std::expected<std::vector<T>, ColumnarError> unrle(const Bytes& b) {
  RleDecoder<T> dec(b);
  std::vector<T> out;
  for (;;) {
    auto v = dec.next();
    if (!v) return std::unexpected(v.error());
    if (!*v) return out;
    out.push_back(**v);
  }
}

// A group starts with a zigzag count. A positive n means one value repeated n times, a negative n
// means -n separate values. So 5, 5, 5, 7 is 06 05 (run of 3) and 01 07 (one literal). Two equal
// values already end a literal, as 1, 2, 2, 3 shows with its three groups. An empty column has no
// bytes at all.
TEST(Rle, ByteTable) {
  struct Case {
    std::vector<std::uint32_t> values;
    Bytes bytes;
  } cases[] = {
      {{5, 5, 5, 7}, {0x06, 0x05, 0x01, 0x07}},
      {{1, 2, 3}, {0x05, 0x01, 0x02, 0x03}},
      {{1, 2, 2, 3}, {0x01, 0x01, 0x04, 0x02, 0x01, 0x03}},
      {{9}, {0x01, 0x09}},
      {{}, {}},
      {{1, 1, 2, 3, 3}, {0x04, 0x01, 0x01, 0x02, 0x04, 0x03}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rle(c.values), c.bytes);
    EXPECT_EQ(unrle<std::uint32_t>(c.bytes).value(), c.values);
  }
  // A u8 value is stored as its raw byte; as a varint 0x85 would take two bytes, 85 01.
  EXPECT_EQ(rle<std::uint8_t>({0x85, 0x85}), (Bytes{0x04, 0x85}));
}

// Counts are checked before values are produced. The magnitude of -2^63 does not fit in an i64, so
// the expected text, with 2^63 in full, also pins how the count is negated. In the last row the
// count is valid but the value needs more than 32 bits.
TEST(Rle, DecoderRejections) {
  struct Case {
    Bytes in;
    std::string text;  // empty: a SerializeError
    SerdeErrorKind kind = SerdeErrorKind::EndOfInput;
  } cases[] = {
      {{0x00}, "Invalid count"},
      // 1,000,000,001 as a run header (zigzag 2,000,000,002).
      {{0x82, 0xA8, 0xD6, 0xB9, 0x07, 0x01}, "decode Rle count is too large : 1000000001"},
      // literal of -1,000,000,001 (zigzag 2,000,000,001).
      {{0x81, 0xA8, 0xD6, 0xB9, 0x07}, "decode Rle count is too large : 1000000001"},
      // header -2^63 (zigzag UINT64_MAX): refused without overflow.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "decode Rle count is too large : 9223372036854775808"},
      {{0x06}, "", SerdeErrorKind::EndOfInput},          // run without its value
      {{0x05, 0x01}, "", SerdeErrorKind::EndOfInput},    // literal of three holding one
      {{0x06, 0x80, 0x80, 0x80, 0x80, 0x10}, "", SerdeErrorKind::InvalidVarint},
  };
  for (const auto& c : cases) {
    auto r = unrle<std::uint32_t>(c.in);
    ASSERT_FALSE(r.has_value());
    if (c.text.empty()) {
      EXPECT_EQ(r.error(), ColumnarError::serialize(c.kind));
    } else {
      EXPECT_EQ(r.error(), ColumnarError::rle_decode(c.text));
    }
  }
  // A run of exactly 1,000,000,000 is accepted (zigzag 2,000,000,000).
  Bytes ok{0x80, 0xA8, 0xD6, 0xB9, 0x07, 0x03};
  // One value is enough to show that the header passed; draining the decoder would produce a
  // billion of them.
  RleDecoder<std::uint32_t> dec(ok);
  EXPECT_EQ(dec.next().value(), 3u);
}

// The run gives 5, 5, 5 and the literal header 05 announces 1, 2, 3, so the fourth value is the 1.
// The rest then starts inside the literal, behind its header, and cannot be decoded as a column of
// its own.
TEST(Rle, DecodeNStopsInsideGroupsAndReportsShortColumns) {
  Bytes b{0x06, 0x05, 0x05, 0x01, 0x02, 0x03, 0xEE};
  RleDecoder<std::uint32_t> dec(b);
  auto r = dec.decode_n(4);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->values, (std::vector<std::uint32_t>{5, 5, 5, 1}));
  EXPECT_EQ(Bytes(r->rest.begin(), r->rest.end()), (Bytes{0x02, 0x03, 0xEE}));

  Bytes three{0x05, 0x01, 0x02, 0x03};
  RleDecoder<std::uint32_t> d2(three);
  EXPECT_EQ(d2.decode_n(5).error(), ColumnarError::rle_decode("The elements of decoder is less than n(5)"));
}

TEST(Rle, EncoderSplitsOverlongRunsAndGroups) {
  std::vector<std::uint32_t> run(7, 4);
  auto bytes = rle(run, 3);
  // Seven fours with a bound of 3 split into 3 + 3 + 1, and the single one left over is written as
  // a literal (01 04), not as a run of one.
  EXPECT_EQ(bytes, (Bytes{0x06, 0x04, 0x06, 0x04, 0x01, 0x04}));
  EXPECT_EQ(unrle<std::uint32_t>(bytes).value(), run);

  std::vector<std::uint32_t> lit{1, 2, 3, 4, 5, 6, 7};
  auto lb = rle(lit, 3);
  EXPECT_EQ(unrle<std::uint32_t>(lb).value(), lit);
  // No group of the output exceeds the bound.
  RleDecoder<std::uint32_t> dec(lb);
  ColumnCursor cur(lb);
  // Walks the raw groups, since decoded values would not show where a group ends. A negative
  // header is followed by -h values and a positive one by a single value, which the inner loop
  // skips to reach the next header.
  while (!cur.at_end()) {
    auto h = zigzag_decode_i64(read_varint_u64(cur).value());
    ASSERT_LE(h < 0 ? -h : h, 3);
    for (int i = 0; i < (h < 0 ? -h : 1); ++i) (void)read_varint_u32(cur);
  }
  // Mixed: literal runs into a run after the bound.
  std::vector<std::uint32_t> mixed{1, 2, 3, 4, 4, 4, 4, 4, 5};
  EXPECT_EQ(unrle<std::uint32_t>(rle(mixed, 3)).value(), mixed);
}

// Uses EXPECT because the ASSERT macros need a function returning void. On an error it records a
// failure and returns what was decoded so far.
std::vector<bool> unbool(const Bytes& b) {
  BoolRleDecoder dec(b);
  std::vector<bool> out;
  for (;;) {
    auto v = dec.next();
    EXPECT_TRUE(v.has_value());
    if (!v || !*v) return out;
    out.push_back(**v);
  }
}

// The bytes are plain varint counts of alternating values, beginning with false. A column that
// begins with true therefore needs a zero count first: true, true, false is 00 02 01.
TEST(BoolRle, ByteTable) {
  struct Case {
    std::vector<bool> values;
    Bytes bytes;
  } cases[] = {
      {{true, true, false}, {0x00, 0x02, 0x01}},
      {{false, false, true}, {0x02, 0x01}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> tmp(c.values.begin(), c.values.end());
    BoolRleEncoder enc;
    for (bool b : c.values) enc.push(b);
    EXPECT_EQ(enc.finish(), c.bytes);
    EXPECT_EQ(unbool(c.bytes), c.values);
  }
  // A zero count still flips the value: no false, no true, then three false.
  EXPECT_EQ(unbool({0x00, 0x00, 0x03}), (std::vector<bool>{false, false, false}));
}

TEST(BoolRle, RejectionsAndSplit) {
  Bytes big{0x81, 0x94, 0xEB, 0xDC, 0x03};  // 1,000,000,001
  BoolRleDecoder dec(big);
  EXPECT_EQ(dec.next().error(), ColumnarError::rle_decode("decode Rle count is too large : 1000000001"));
  Bytes two_false{0x02};
  BoolRleDecoder d2(two_false);
  EXPECT_EQ(d2.decode_n(3).error(), ColumnarError::rle_decode("The elements of decoder is less than n(3)"));

  // With a bound of 2, five trues become 2 + 2 + 1, and a zero count of false between the parts
  // keeps the alternation intact.
  BoolRleEncoder enc(2);
  std::vector<bool> v{true, true, true, true, true, false};
  for (bool b : v) enc.push(b);
  auto bytes = enc.finish();
  EXPECT_EQ(bytes, (Bytes{0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 0x01}));
  EXPECT_EQ(unbool(bytes), v);
}

// Whole-column decoding (a run at a time) agrees with the value-at-a-time
// decoder, and refuses exactly one value past its limit.
TEST(BoolRle, ColumnDecodeMatchesValueDecoder) {
  // The fixed seed gives the same columns on each run, so a failing round can be repeated.
  std::mt19937 rng(4);
  for (int round = 0; round < 50; ++round) {
    std::vector<bool> v;
    bool cur = rng() % 2;
    for (int runs = int(rng() % 20); runs-- > 0;) {
      // The length may be 0, in which case cur still flips and the neighbouring runs merge into a
      // longer one.
      for (int n = int(rng() % (rng() % 4 == 0 ? 200 : 5)); n-- > 0;) v.push_back(cur);
      cur = !cur;
    }
    // std::vector<bool> packs its bits and has no bool array to point at, so the values are copied
    // into one for the encoder.
    std::unique_ptr<bool[]> raw(new bool[v.size() + 1]);
    for (std::size_t i = 0; i < v.size(); ++i) raw[i] = v[i];
    auto bytes = encode_bool_rle({raw.get(), v.size()});
    EXPECT_EQ(decode_bool_rle_values(bytes).value(), v) << round;
    EXPECT_EQ(unbool(bytes), v) << round;
    // An empty column is left out because v.size() - 1 would wrap around to a huge limit.
    if (!v.empty()) {
      EXPECT_EQ(decode_bool_rle_values(bytes, v.size()).value(), v);
      EXPECT_EQ(decode_bool_rle_values(bytes, v.size() - 1).error(),
                ColumnarError::rle_decode("column holds more than " + std::to_string(v.size() - 1) + " values"));
      // decode_n and next share one decoder, and half often falls inside a run, so the remainder
      // of that run must survive the switch.
      BoolRleDecoder d(bytes);
      std::size_t half = v.size() / 2;
      auto first = d.decode_n(half).value();
      EXPECT_EQ(first.values, std::vector<bool>(v.begin(), v.begin() + std::ptrdiff_t(half)));
      std::vector<bool> rest;
      for (;;) {
        auto x = d.next().value();
        if (!x) break;
        rest.push_back(*x);
      }
      EXPECT_EQ(rest, std::vector<bool>(v.begin() + std::ptrdiff_t(half), v.end()));
    }
  }
  // The whole-column path must refuse an oversized count just as next() does.
  EXPECT_EQ(decode_bool_rle_values(Bytes{0x81, 0x94, 0xEB, 0xDC, 0x03}).error(),
            ColumnarError::rle_decode("decode Rle count is too large : 1000000001"));
}

// Deltas start from 0 and are then run-length coded: 10, 11, 12, 13 has deltas 10, 1, 1, 1, giving
// a literal of one (01 14) and a run of three ones (06 02).
TEST(DeltaRle, ByteTableAndRange) {
  std::vector<std::uint32_t> v{10, 11, 12, 13};
  auto b = encode_delta_rle<std::uint32_t>(v);
  EXPECT_EQ(b, (Bytes{0x01, 0x14, 0x06, 0x02}));
  std::vector<std::uint64_t> seven{7};
  EXPECT_EQ(encode_delta_rle<std::uint64_t>(seven), (Bytes{0x01, 0x0E}));

  DeltaRleDecoder<std::uint32_t> dec(b);
  for (auto x : v) EXPECT_EQ(dec.next().value(), x);
  EXPECT_EQ(dec.next().value(), std::nullopt);

  // A literal of one delta, -1, takes the sum from 0 to -1, which a u64 column cannot hold.
  Bytes minus_one{0x01, 0x01};
  DeltaRleDecoder<std::uint64_t> neg(minus_one);
  EXPECT_EQ(neg.next().error(), ColumnarError::rle_decode("-1 cannot be safely converted from i128"));

  // The step from INT64_MAX to INT64_MIN is -(2^64 - 1), beyond an i64, so deltas have to be
  // computed in a wider type.
  std::vector<std::int64_t> extremes{INT64_MAX, INT64_MIN, 0, INT64_MIN};
  auto eb = encode_delta_rle<std::int64_t>(extremes);
  DeltaRleDecoder<std::int64_t> ed(eb);
  for (auto x : extremes) EXPECT_EQ(ed.next().value(), x);
}

// The layout is an option tag, the zigzag first value, the number of valid bits in the last byte,
// then the bit stream. 10, 11, 12, 14 has deltas 1, 1, 2 and second differences 1, 0, 1. A 1 is
// coded as prefix 10 plus seven bits holding 1 + 63 = 64, and a 0 as a single 0 bit. That makes 9
// + 1 + 9 = 19 bits: two full bytes and 3 valid bits in the third.
TEST(DeltaOfDelta, ByteTable) {
  struct Case {
    std::vector<std::int64_t> values;
    Bytes bytes;
  } cases[] = {
      {{10, 11, 12, 14}, {0x01, 0x14, 0x03, 0xA0, 0x28, 0x00}},
      {{5}, {0x01, 0x0A, 0x00}},
      {{}, {0x00, 0x00}},
      {{0, 1000}, {0x01, 0x00, 0x08, 0xEB, 0xE7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_delta_of_delta(c.values).value(), c.bytes);
    // The column does not store its number of values, so the caller has to supply it.
    auto r = decode_delta_of_delta_column<std::int64_t>(c.bytes, c.values.size());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->values, c.values);
  }
  // Four values use 19 bits, and the rest begins at the next whole byte, after the padding.
  Bytes with_rest{0x01, 0x14, 0x03, 0xA0, 0x28, 0x00, 0x07, 0x07};
  auto r = decode_delta_of_delta_column<std::uint32_t>(with_rest, 4);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->values, (std::vector<std::uint32_t>{10, 11, 12, 14}));
  EXPECT_EQ(Bytes(r->rest.begin(), r->rest.end()), (Bytes{0x07, 0x07}));
}

TEST(DeltaOfDelta, StreamLengthsAndExtremes) {
  // Five codes of 11111 + 64 bits would be long; use d=0 codes to fill bits exactly.
  std::vector<std::int64_t> v(65, 0);  // head + 64 zero codes = 64 bits
  auto b = encode_delta_of_delta(v).value();
  // The 3 is the option tag, the first value and the valid-bit byte. A completely filled last byte
  // is recorded as 8, not 0.
  EXPECT_EQ(b.size(), 3u + 8u);
  EXPECT_EQ(b[2], 8);
  v.push_back(0);  // 65 bits
  b = encode_delta_of_delta(v).value();
  EXPECT_EQ(b.size(), 3u + 9u);
  EXPECT_EQ(b[2], 1);
  EXPECT_EQ(decode_delta_of_delta_column<std::int64_t>(b, v.size()).value().values, v);

  // Large steps of both signs: the first two deltas, 4194304 and -8388608, already differ by
  // -12582912.
  std::vector<std::int64_t> wide{0, 1 << 22, -(1 << 22), 5, 1000000, -300, 2000, 1};
  auto wb = encode_delta_of_delta(wide).value();
  EXPECT_EQ(decode_delta_of_delta_column<std::int64_t>(wb, wide.size()).value().values, wide);

  DeltaOfDeltaEncoder enc;
  ASSERT_TRUE(enc.push(INT64_MAX).has_value());
  EXPECT_EQ(enc.push(INT64_MIN).error(), ColumnarError::rle_encode("delta overflow 64 bits"));
  // The last delta, -1 - INT64_MAX, is exactly INT64_MIN and still fits; its difference from the
  // previous delta does not. The first encoder fails one step earlier, on the delta itself.
  DeltaOfDeltaEncoder enc2;
  ASSERT_TRUE(enc2.push(0).has_value());
  ASSERT_TRUE(enc2.push(INT64_MAX).has_value());
  EXPECT_EQ(enc2.push(-1).error(), ColumnarError::rle_encode("delta of delta overflow 64 bits"));
}

// The four create() cases fail in the header: no option tag, a tag without its value, an empty
// column without its valid-bit byte, and a tag that is neither 0 nor 1.
TEST(DeltaOfDelta, Rejections) {
  EXPECT_EQ(DeltaOfDeltaDecoder::create(Bytes{}).error(), ColumnarError::serialize(SerdeErrorKind::EndOfInput));
  EXPECT_EQ(DeltaOfDeltaDecoder::create(Bytes{0x01}).error(), ColumnarError::serialize(SerdeErrorKind::EndOfInput));
  EXPECT_EQ(DeltaOfDeltaDecoder::create(Bytes{0x00}).error(), ColumnarError::rle_decode("Invalid DeltaOfDelta input"));
  EXPECT_EQ(DeltaOfDeltaDecoder::create(Bytes{0x02}).error(), ColumnarError::serialize(SerdeErrorKind::InvalidOption));
  Bytes two = encode_delta_of_delta(std::vector<std::int64_t>{1, 2}).value();
  EXPECT_EQ(decode_delta_of_delta_column<std::int64_t>(two, 3).error(),
            ColumnarError::rle_decode("The elements of decoder is less than n (3)"));
  // A code cut off inside its payload.
  Bytes cut{0x01, 0x00, 0x03, 0xA0};
  auto r = decode_delta_of_delta_column<std::int64_t>(cut, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ColumnarError::Kind::RleDecodeError);
  // A value outside the column type.
  Bytes big = encode_delta_of_delta(std::vector<std::int64_t>{-5}).value();
  EXPECT_EQ(decode_delta_of_delta_column<std::uint32_t>(big, 1).error(),
            ColumnarError::rle_decode("-5 cannot be safely converted from i128"));
  // A valid-bit count above 8 reads no further than the last byte.
  Bytes odd{0x01, 0x00, 0xFF, 0x00};
  // The one stream byte holds eight zero codes, which together with the first value make exactly
  // nine values.
  auto o = decode_delta_of_delta_column<std::int64_t>(odd, 9);
  EXPECT_TRUE(o.has_value());
}

}  // namespace
}  // namespace vael::crdt
