/*
 * Pins the record format byte by byte, for the writer and then for the reader. Integers are
 * varints with seven bits per byte, low group first, and signed ones are zigzag-mapped beforehand.
 * The writer must use the shortest form, while the reader also takes longer ones within the width
 * limit of the type. Both tests are tables of small lambdas, each run on a fresh writer or reader.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/protocol/record.hpp"

namespace vael::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct WriteCase {
  const char* what;
  std::function<void(RecordWriter&)> write;
  Bytes bytes;
};

TEST(RecordEncoding, WritesShortestFormsAndReadsThemBack) {
  // 300 is 2 x 128 + 44, so it is written as 44 with the continuation bit (AC) and then 02. Zigzag
  // turns -1 into 1, 64 into 128 and the smallest i32 into 0xFFFFFFFF, which is why that one
  // matches the bytes of the largest u32.
  const std::vector<WriteCase> cases = {
      {"u64 0", [](RecordWriter& w) { w.u64(0); }, {0x00}},
      {"u64 127", [](RecordWriter& w) { w.u64(127); }, {0x7F}},
      {"u64 128", [](RecordWriter& w) { w.u64(128); }, {0x80, 0x01}},
      {"u64 300", [](RecordWriter& w) { w.u64(300); }, {0xAC, 0x02}},
      {"u16 65535", [](RecordWriter& w) { w.u16(65535); }, {0xFF, 0xFF, 0x03}},
      {"u32 max", [](RecordWriter& w) { w.u32(0xFFFFFFFFu); }, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"u64 max", [](RecordWriter& w) { w.u64(std::numeric_limits<std::uint64_t>::max()); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"i32 -1", [](RecordWriter& w) { w.i32(-1); }, {0x01}},
      {"i32 64", [](RecordWriter& w) { w.i32(64); }, {0x80, 0x01}},
      {"i32 min", [](RecordWriter& w) { w.i32(std::numeric_limits<std::int32_t>::min()); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"text ab", [](RecordWriter& w) { w.text("ab"); }, {0x02, 'a', 'b'}},
      {"absent option", [](RecordWriter& w) { w.option(false); }, {0x00}},
      {"present true", [](RecordWriter& w) { w.option(true); w.boolean(true); }, {0x01, 0x01}},
  };
  for (const auto& c : cases) {
    RecordWriter w;
    c.write(w);
    EXPECT_EQ(w.buffer(), c.bytes) << c.what;
  }

  // Read back each number through its own type.
  const Bytes max16{0xFF, 0xFF, 0x03};
  RecordReader r16(max16);
  EXPECT_EQ(r16.u16().value(), 65535);
  const Bytes max32{0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  RecordReader r32(max32);
  EXPECT_EQ(r32.u32().value(), 0xFFFFFFFFu);
  const Bytes max64{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  RecordReader r64(max64);
  EXPECT_EQ(r64.u64().value(), std::numeric_limits<std::uint64_t>::max());
  // Covers both signs, a two-byte value and both ends of the range, where a zigzag shift done in
  // the wrong signedness would show.
  for (std::int32_t v : {0, -1, 1, -2, 64, std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max()}) {
    RecordWriter w;
    w.i32(v);
    RecordReader r(w.buffer());
    EXPECT_EQ(r.i32().value(), v);
  }
}

// One read on its own buffer. The default error is meaningful only when value is empty; successful
// cases leave it alone.
struct ReadCase {
  const char* what;
  Bytes bytes;
  std::function<RecordResult<std::uint64_t>(RecordReader&)> read;
  std::optional<std::uint64_t> value;  // none: the read fails with `error`
  RecordError::Kind error = RecordError::Kind::UnexpectedEnd;
};

// Gives readers of different result types one signature so they fit in one table. Errors pass
// through unchanged, and a bool or option becomes 0 or 1.
template <class F>
auto as_u64(F f) {
  return [f](RecordReader& r) -> RecordResult<std::uint64_t> {
    auto v = f(r);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint64_t>(*v);
  };
}

TEST(RecordEncoding, ReaderLimitsAndErrors) {
  using K = RecordError::Kind;
  auto u16 = as_u64([](RecordReader& r) { return r.u16(); });
  auto u32 = as_u64([](RecordReader& r) { return r.u32(); });
  auto u64 = as_u64([](RecordReader& r) { return r.u64(); });
  auto boolean = as_u64([](RecordReader& r) { return r.boolean(); });
  auto option = as_u64([](RecordReader& r) { return r.option(); });
  // Text cannot be cast to a number, so its length in bytes stands in as the value.
  auto text_len = [](RecordReader& r) -> RecordResult<std::uint64_t> {
    auto t = r.text();
    if (!t) return std::unexpected(t.error());
    return t->size();
  };
  // The last byte allowed may hold only the bits that are left: 64 - 9 x 7 = 1, 32 - 4 x 7 = 4 and
  // 16 - 2 x 7 = 2, giving maxima of 01, 0F and 03. A continuation bit on that byte is refused
  // even if the value is zero. Running out of bytes earlier is UnexpectedEnd, not BadVarint. In
  // the text cases, C3 opens a two-byte sequence that 28 cannot continue, and bytes past the
  // declared length are not examined.
  const std::vector<ReadCase> cases = {
      {"64-bit tenth byte 02", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, u64, {}, K::BadVarint},
      {"32-bit fifth byte 10", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, u32, {}, K::BadVarint},
      {"16-bit third byte 04", {0xFF, 0xFF, 0x04}, u16, {}, K::BadVarint},
      {"32-bit six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, u32, {}, K::BadVarint},
      {"overlong zero", {0x80, 0x80, 0x80, 0x80, 0x00}, u32, 0},
      {"overlong zero, short", {0x80, 0x00}, u64, 0},
      {"never ends", {0x80, 0x80}, u64, {}, K::UnexpectedEnd},
      {"empty", {}, u64, {}, K::UnexpectedEnd},
      {"bool 02", {0x02}, boolean, {}, K::BadBool},
      {"option 02", {0x02}, option, {}, K::BadOption},
      {"text 10 of 9", {0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9}, text_len, {}, K::UnexpectedEnd},
      {"text C3 28", {0x02, 0xC3, 0x28}, text_len, {}, K::BadUtf8},
      {"text with trailing bytes", {0x01, 'x', 0xFF, 0xFF}, text_len, 1},
  };
  for (const auto& c : cases) {
    RecordReader r(c.bytes);
    auto v = c.read(r);
    if (c.value) {
      ASSERT_TRUE(v.has_value()) << c.what << ": " << v.error().message();
      EXPECT_EQ(*v, *c.value) << c.what;
    } else {
      ASSERT_FALSE(v.has_value()) << c.what;
      EXPECT_EQ(v.error().kind(), c.error) << c.what;
    }
  }
}

TEST(RecordEncoding, FixedErrorTexts) {
  using K = RecordError::Kind;
  // These texts are compared whole, so changing a single character in one of them fails here.
  EXPECT_EQ(RecordError(K::UnexpectedEnd).message(), "Hit the end of buffer, expected more data");
  EXPECT_EQ(RecordError(K::BadBool).message(), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(RecordError(K::BadUtf8).message(), "Tried to parse invalid utf-8");
  EXPECT_EQ(RecordError(K::BadOption).message(), "Found an Option discriminant that wasn't 0 or 1");
  // The free-worded one names no variant and no index.
  EXPECT_EQ(RecordError(K::BadVariant).message().find_first_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace vael::core
