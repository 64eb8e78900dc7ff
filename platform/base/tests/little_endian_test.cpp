/*
 * Checks loads, stores and appends of each width against hand-written byte sequences, so a wrong
 * byte order cannot cancel out between a write and a read.
 */
#include "platform/base/little_endian.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vael {
namespace {

// Each width read, written and appended at an odd offset, against the bytes
// the formats hold.
TEST(LittleEndian, EveryWidthAgainstItsBytes) {
  using Bytes = std::vector<std::uint8_t>;
  const Bytes b16 = {0x34, 0x12};
  const Bytes b32 = {0x78, 0x56, 0x34, 0x12};
  const Bytes b64 = {0xEF, 0xCD, 0xAB, 0x90, 0x78, 0x56, 0x34, 0x12};
  // The filler byte puts the value at offset 1, where no width is naturally aligned.
  const auto at_odd_offset = [](const Bytes& b) {
    Bytes out = {0xAA};
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };

  EXPECT_EQ(load_le16(at_odd_offset(b16).data() + 1), 0x1234u);
  EXPECT_EQ(load_le32(at_odd_offset(b32).data() + 1), 0x12345678u);
  EXPECT_EQ(load_le64(at_odd_offset(b64).data() + 1), 0x1234567890ABCDEFull);
  EXPECT_EQ(load_le64(Bytes(8, 0xFF).data()), ~0ull);

  // One buffer serves all three stores. Byte 0 is a guard that must still hold 0xAA at the end,
  // and the widest store fills the other eight.
  Bytes out(9, 0xAA);
  store_le16(out.data() + 1, 0x1234);
  EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 3), b16);
  store_le32(out.data() + 1, 0x12345678);
  EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 5), b32);
  store_le64(out.data() + 1, 0x1234567890ABCDEF);
  EXPECT_EQ(Bytes(out.begin() + 1, out.end()), b64);
  EXPECT_EQ(out[0], 0xAA);

  // Starting from one byte, the appends begin at offsets 1, 3 and 7.
  Bytes appended = {0xAA};
  append_le16(appended, 0x1234);
  append_le32(appended, 0x12345678);
  append_le64(appended, 0x1234567890ABCDEF);
  Bytes want = {0xAA};
  for (const Bytes* b : {&b16, &b32, &b64}) want.insert(want.end(), b->begin(), b->end());
  EXPECT_EQ(appended, want);
}

}  // namespace
}  // namespace vael
