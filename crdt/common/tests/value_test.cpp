/*
 * Tests the dynamic value type: its byte encoding, equality and hashing, copy-on-write sharing and
 * diagnostic text. The codec cases go both ways through fixed bytes, then feed the reader
 * malformed, oversized, deeply nested and randomly altered input, which must end in an error or a
 * value but never a crash. The text cases pin exact output, including escapes, number forms and
 * what is left when the sink fails. The last cases cover fractional indexes and the conversion of
 * maps with interned keys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "crdt/common/value.hpp"

#include "crdt/common/debug_fmt.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ValueCodec, ByteTable) {
  // Integers are zigzag-coded and then written as varints, so -1 becomes 1 and 1 becomes 2. The
  // lowest int64 becomes the highest uint64, which takes ten bytes: nine carry 7 bits each, and
  // the last carries bit 63.
  struct Case {
    RuvoValue v;
    Bytes bytes;
  } cases[] = {
      {RuvoValue::null(), {0x00}},
      {RuvoValue::from_bool(true), {0x01, 0x01}},
      {RuvoValue::from_bool(false), {0x01, 0x00}},
      {RuvoValue::from_i64(-1), {0x03, 0x01}},
      {RuvoValue::from_i64(1), {0x03, 0x02}},
      {RuvoValue::from_i64(std::numeric_limits<std::int64_t>::min()),
       {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {RuvoValue::from_string("ab"), {0x04, 0x02, 0x61, 0x62}},
      {RuvoValue::from_binary({1, 2}), {0x08, 0x02, 0x01, 0x02}},
      {RuvoValue::from_list({}), {0x05, 0x00}},
      {RuvoValue::from_list({RuvoValue::null()}), {0x05, 0x01, 0x00}},
      {RuvoValue::from_double(1.0), {0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {RuvoValue::from_map({{"k", RuvoValue::from_i64(1)}}), {0x06, 0x01, 0x01, 'k', 0x03, 0x02}},
      {RuvoValue::from_container(ContainerID::root("meta", ContainerType::Kind::Map)),
       {0x07, 0x00, 0x04, 0x6D, 0x65, 0x74, 0x61, 0x01}},
  };
  // Checks both directions against the same bytes, so writer and reader cannot drift apart
  // together unnoticed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.serialize(), c.bytes) << to_debug(c.v);
    auto back = RuvoValue::deserialize(c.bytes);
    ASSERT_TRUE(back.has_value()) << to_debug(c.v);
    EXPECT_EQ(*back, c.v);
  }
}

TEST(ValueCodec, Refusals) {
  // A ten-byte varint has room for just one bit in its last byte, as 9*7=63 bits come before it; a
  // final 0x02 would be bit 64 and is refused.
  struct Case {
    Bytes bytes;
    RecordError err;
  } cases[] = {
      {{0x09}, RecordError::UnknownVariant},
      {{0x01, 0x02}, RecordError::BadBool},
      {{0x04, 0x05, 0x61}, RecordError::EndOfInput},
      {{0x04, 0x01, 0xFF}, RecordError::BadUtf8},
      {{}, RecordError::EndOfInput},
      {{0x02, 0, 0, 0}, RecordError::EndOfInput},
      {{0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, RecordError::BadVarint},
      {{0x80, 0x80, 0x80, 0x80, 0x10}, RecordError::BadVarint},  // tag's fifth byte above 15
      {{0x08, 0x05, 0x01}, RecordError::EndOfInput},
      {{0x06, 0x01, 0x01, 0xFF, 0x00}, RecordError::BadUtf8},  // map key
  };
  for (const auto& c : cases) {
    auto r = RuvoValue::deserialize(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.err);
  }
}

TEST(ValueCodec, HugeCountsReserveNothing) {
  // A million elements announced, three bytes present.
  Bytes list{0x05, 0xC0, 0x84, 0x3D, 0x00, 0x00, 0x00};
  EXPECT_EQ(RuvoValue::deserialize(list).error(), RecordError::EndOfInput);
  // Announces 4294967295 entries with a single byte behind them.
  Bytes map{0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00};
  EXPECT_EQ(RuvoValue::deserialize(map).error(), RecordError::EndOfInput);
  // The length is the highest uint64, so a bounds check that added it to a 64-bit position would
  // wrap round and could pass.
  Bytes bin{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00};
  EXPECT_EQ(RuvoValue::deserialize(bin).error(), RecordError::EndOfInput);
}

TEST(ValueCodec, NestingIsBounded) {
  Bytes deep(100000, 0x05);
  // Makes the bytes alternate between a list tag and a count of 1, giving 50000 lists inside each
  // other. The innermost has no element, so TooDeep also shows that the limit stops the reader
  // before it reaches the end.
  for (std::size_t i = 1; i < deep.size(); i += 2) deep[i] = 0x01;
  EXPECT_EQ(RuvoValue::deserialize(deep).error(), RecordError::TooDeep);
  // Just under the limit still reads.
  Bytes ok;
  for (int i = 0; i < RuvoValue::kMaxDepth; ++i) ok.insert(ok.end(), {0x05, 0x01});
  ok.push_back(0x00);
  EXPECT_TRUE(RuvoValue::deserialize(ok).has_value());
}

TEST(ValueCodec, RepeatedMapKeyKeepsLater) {
  // Two entries share the key "a": the first holds 0x02, which is 1, and the second 0x04, which is
  // 2.
  Bytes b{0x06, 0x02, 0x01, 'a', 0x03, 0x02, 0x01, 'a', 0x03, 0x04};
  auto v = RuvoValue::deserialize(b);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->as_map()->get().size(), 1u);
  EXPECT_EQ(v->as_map()->get().at("a"), RuvoValue::from_i64(2));
}

TEST(ValueCodec, MutatedBytesNeverCrash) {
  auto v = RuvoValue::from_map({{"list", RuvoValue::from_list({RuvoValue::from_string("x"), RuvoValue::from_double(2.5),
                                                                RuvoValue::from_binary({1, 2, 3})})},
                                {"id", RuvoValue::from_container(ContainerID::normal(5, 6, ContainerType::Kind::Text))}});
  Bytes base = v.serialize();
  // The fixed seed makes each run try the same inputs, so a failure can be repeated.
  std::uint32_t seed = 1;
  for (int round = 0; round < 3000; ++round) {
    Bytes b = base;
    for (int k = 0; k < 3; ++k) {
      seed = seed * 1664525u + 1013904223u;
      // One draw gives both the position, from bit 8 upwards, and the new byte, from the top eight
      // bits.
      b[(seed >> 8) % b.size()] = std::uint8_t(seed >> 24);
    }
    seed = seed * 1664525u + 1013904223u;
    // The new length runs from 0 up to the full size, so empty, cut and whole inputs all can
    // occur.
    b.resize((seed >> 8) % (b.size() + 1));
    (void)RuvoValue::deserialize(b);
  }
}

TEST(Value, EqualityAndHash) {
  RuvoValueHash h;
  auto nan = RuvoValue::from_double(std::nan(""));
  // Unlike the built-in comparison, NaN equals NaN here whatever its sign, so values holding it
  // can serve as hash keys.
  EXPECT_EQ(nan, RuvoValue::from_double(-std::nan("")));
  EXPECT_EQ(h(nan), h(RuvoValue::from_double(std::nan(""))));
  EXPECT_EQ(RuvoValue::from_double(0.0), RuvoValue::from_double(-0.0));
  // The two zeros differ in their bits but compare equal, so they must hash alike.
  EXPECT_EQ(h(RuvoValue::from_double(0.0)), h(RuvoValue::from_double(-0.0)));
  EXPECT_NE(RuvoValue::from_i64(1), RuvoValue::from_double(1.0));
  EXPECT_NE(RuvoValue::from_string("a"), RuvoValue::from_binary({'a'}));

  ValueMap m1, m2;
  for (int i = 0; i < 50; ++i) m1.emplace("key" + std::to_string(i), RuvoValue::from_i64(i));
  // Reverse insertion and the rehash can change the iteration order, which neither equality nor
  // the hash may depend on.
  for (int i = 49; i >= 0; --i) m2.emplace("key" + std::to_string(i), RuvoValue::from_i64(i));
  m2.rehash(512);  // another layout, same content
  auto a = RuvoValue::from_map(m1), b = RuvoValue::from_map(m2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(h(a), h(b));
  m2["key3"] = RuvoValue::from_i64(4);
  EXPECT_NE(a, RuvoValue::from_map(m2));
}

TEST(Value, CopyOnWrite) {
  auto v = RuvoValue::from_list({RuvoValue::from_i64(1)});
  RuvoValue other = v;
  // Both values share one list here, so asking for mutable access must first give v its own copy;
  // the other keeps its single element.
  v.as_list()->make_mut().push_back(RuvoValue::from_i64(2));
  EXPECT_EQ(other.as_list()->get().size(), 1u);
  EXPECT_EQ(v.as_list()->get().size(), 2u);
  // Sole holder: changed in place.
  auto* before = v.as_list()->p.get();
  v.as_list()->make_mut().push_back(RuvoValue::null());
  // The unchanged pointer shows that no copy was made for a sole holder.
  EXPECT_EQ(v.as_list()->p.get(), before);
  RuvoListValue l = *other.as_list();
  // The list is still shared with another value, so it has to be cloned; moving its contents out
  // would empty the other holder.
  auto taken = std::move(l).unwrap_or_clone();
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_EQ(other.as_list()->get().size(), 1u);
}

TEST(Value, DiagnosticForms) {
  EXPECT_EQ(to_debug(RuvoValue::from_bool(true)), "Bool(true)");
  EXPECT_EQ(to_debug(RuvoValue::from_double(1.5)), "Double(1.5)");
  EXPECT_EQ(to_debug(RuvoValue::from_i64(-3)), "I64(-3)");
  EXPECT_EQ(to_debug(RuvoValue::from_binary({1, 2})), "Binary(RuvoBinaryValue([1, 2]))");
  EXPECT_EQ(to_debug(RuvoValue::from_binary({})), "Binary(RuvoBinaryValue([]))");
  EXPECT_EQ(to_debug(RuvoValue::from_string("a")), "String(RuvoStringValue(\"a\"))");
  EXPECT_EQ(to_debug(RuvoValue::from_list({RuvoValue::null(), RuvoValue::from_i64(1)})),
            "List(RuvoListValue([Null, I64(1)]))");
  EXPECT_EQ(to_debug(RuvoValue::from_map({{"k", RuvoValue::from_i64(1)}})), "Map(RuvoMapValue({\"k\": I64(1)}))");
  EXPECT_EQ(to_debug(RuvoValue::from_map({})), "Map(RuvoMapValue({}))");
  EXPECT_EQ(to_debug(RuvoValue::from_container(ContainerID::root("meta", ContainerType::Kind::Map))),
            "Container(Root(\"meta\" Map))");
  // The alternate form puts the payload on its own indented line with a trailing comma.
  EXPECT_EQ(to_debug(RuvoValue::from_i64(1), FmtOptions{true}), "I64(\n    1,\n)");
}

TEST(Value, Float64Form) {
  // Whole numbers keep a ".0" so that they read as floating point. Exponents show up at the
  // extremes: 0.0001 is still plain while 0.00001 is 1e-5, and 1e16 has one too.
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.0, "1.0"},     {0.5, "0.5"},     {-0.0, "-0.0"},  {1e16, "1e16"},
               {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"}, {0.00001, "1e-5"}, {2.0, "2.0"},
               {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
               {std::nan(""), "NaN"}, {123456789.25, "123456789.25"}};
  for (const auto& c : cases) EXPECT_EQ(float64_text(c.v), c.text);
}

TEST(Value, TextEscapes) {
  EXPECT_EQ(to_debug(std::string_view("a\"\\\t\r\n\0\x01z", 9)), "\"a\\\"\\\\\\t\\r\\n\\0\\u{1}z\"");
  EXPECT_EQ(to_debug(std::string_view("é")), "\"é\"");
  // Printable characters keep their bytes; a byte that is not UTF-8 shows
  // as U+FFFD, like the character itself.
  EXPECT_EQ(to_debug(std::string_view("\xF0\x9F\x98\x80\xE2\x82\xAC")), "\"\xF0\x9F\x98\x80\xE2\x82\xAC\"");
  // 0xFF can never occur in UTF-8 and 0xC3 lacks its second byte, so each becomes one U+FFFD. The
  // literals are split before "b" because it would otherwise be read as another hex digit.
  EXPECT_EQ(to_debug(std::string_view("a\xFF\xC3" "b\xEF\xBF\xBD")), "\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  // Each byte of a cut sequence on its own.
  EXPECT_EQ(to_debug(std::string_view("\xE2\x82" "a")), "\"\xEF\xBF\xBD\xEF\xBF\xBD" "a\"");
  std::string out;
  StringSink sink(out);
  Formatter f(sink, {});
  // In the byte form an invalid byte keeps its value as \xff instead of being replaced.
  EXPECT_TRUE(debug_fmt_bytes(f, Bytes{0, 'a', '"', 0xFF}));
  EXPECT_EQ(out, "b\"\\0a\\\"\\xff\"");
}

TEST(Value, FailingSinkStopsTheForm) {
  struct Limited : Sink {
    std::string out;
    int budget = 3;
    bool write(std::string_view s) override {
      // Lets three writes through and refuses every later one, so the text ends with the third
      // piece.
      if (budget-- <= 0) return false;
      out += s;
      return true;
    }
  } sink;
  Formatter f(sink, {});
  // The failure arises inside the nested list form and must come back out through the outer one.
  EXPECT_FALSE(debug_fmt(f, RuvoValue::from_list({RuvoValue::from_i64(1), RuvoValue::from_i64(2)})));
  EXPECT_EQ(sink.out, "List(RuvoListValue");
}

TEST(FractionalIndex, Forms) {
  EXPECT_EQ(FractionalIndex().to_string(), "80");
  // Each byte gives two upper-case hex digits, so 0x0A keeps its leading zero.
  EXPECT_EQ(FractionalIndex::from_vec({0x7F, 0x0A}).to_string(), "7F0A");
  EXPECT_EQ(FractionalIndex::from_vec({}).to_string(), "");
  EXPECT_EQ(to_debug(FractionalIndex::from_vec({128, 7})), "FractionalIndex([128, 7])");
  EXPECT_EQ(FractionalIndex().bytes().data(), FractionalIndex().bytes().data());  // one shared default
}

TEST(Value, InternedMapConversion) {
  // An argument of {} gives no value at all, not an empty map, so callers must check before
  // reading.
  EXPECT_FALSE(interned_map_to_value_map({}).has_value());
  std::unordered_map<InternalString, RuvoValue> m{{InternalString("bold"), RuvoValue::from_bool(true)}};
  auto out = interned_map_to_value_map(m);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->at("bold"), RuvoValue::from_bool(true));
}

}  // namespace
}  // namespace vael::crdt
