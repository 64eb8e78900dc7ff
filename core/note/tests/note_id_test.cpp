/*
 * Pins down the text form of 16-byte note ids and 32-byte blob hashes: what parse_hex accepts,
 * what to_hex prints and the exact error text for bad input. Valid text is parsed and printed
 * again, bad text is matched against whole messages, and parsed ids are compared for order. The
 * tests share only two constant strings.
 */
#include <gtest/gtest.h>

#include "core/note/note_id.hpp"

namespace vael::core {
namespace {

const std::string kId = "0123456789abcdef0011223344556677";
const std::string kHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(NoteIdTest, TextFormsRoundTripAndAreLowerCase) {
  auto id = NoteId::parse_hex(kId).value();
  EXPECT_EQ(id.bytes[0], 0x01);
  EXPECT_EQ(id.bytes[15], 0x77);
  EXPECT_EQ(id.to_hex(), kId);
  // Surrounding whitespace is dropped before the length is checked, the two-byte no-break space
  // included.
  for (std::string padded : {"  " + kId + " ", "\t" + kId + "\n", kId + "\r\n", "\u00A0" + kId}) {
    auto r = NoteId::parse_hex(padded);
    ASSERT_TRUE(r.has_value()) << padded << ": " << r.error().message();
    EXPECT_EQ(*r, id);
  }
  auto upper = NoteId::parse_hex("0123456789ABCDEF0011223344556677").value();
  EXPECT_EQ(upper, id);
  EXPECT_EQ(upper.to_hex(), kId);

  auto hash = BlobHash::parse_hex(kHash).value();
  EXPECT_EQ(hash.to_hex(), kHash);
  EXPECT_EQ(BlobHash::parse_hex(" " + kHash + "\n").value(), hash);

  auto a = NoteId::generate().value(), b = NoteId::generate().value();
  EXPECT_NE(a, b);
  EXPECT_EQ(NoteId::parse_hex(a.to_hex()).value(), a);
}

TEST(NoteIdTest, ParseErrorsNameTheLengthOrTheFirstBadByte) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Length is counted in bytes after trimming, so whitespace alone gives 0 and a "0x" prefix is
  // not stripped: 2 + 32 = 34. The "gz" row keeps 32 bytes (5 + 2 + 25) and must name g, the
  // earlier of its two bad digits.
  const std::vector<Case> note_cases = {
      {"", "note id must be 32 hex chars, got 0"},
      {"   \n", "note id must be 32 hex chars, got 0"},
      {"0x" + kId, "note id must be 32 hex chars, got 34"},
      {kHash, "note id must be 32 hex chars, got 64"},
      {"g" + kId.substr(1), "invalid hex char: g"},
      {kId.substr(0, 5) + "gz" + kId.substr(7), "invalid hex char: g"},
      // "é" is C3 A9: the first byte is reported as U+00C3.
      {kId.substr(0, 30) + "\xC3\xA9", "invalid hex char: \xC3\x83"},
      {"zz" + kId.substr(0, 31), "note id must be 32 hex chars, got 33"},  // length before digits
  };
  for (const auto& c : note_cases) {
    auto r = NoteId::parse_hex(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_EQ(r.error().chain().size(), 1u);
  }
  EXPECT_EQ(BlobHash::parse_hex(kHash.substr(1)).error().message(), "blob hash must be 64 hex chars, got 63");
  EXPECT_EQ(BlobHash::parse_hex(kId).error().message(), "blob hash must be 64 hex chars, got 32");
  EXPECT_EQ(BlobHash::parse_hex(kHash.substr(0, 63) + "G").error().message(), "invalid hex char: G");
}

// Compared as signed chars, 0xff would be -1 and sort below 0x01.
TEST(NoteIdTest, OrdersByUnsignedBytes) {
  auto low = NoteId::parse_hex("01" + std::string(30, '0')).value();
  auto high = NoteId::parse_hex("ff" + std::string(30, '0')).value();
  EXPECT_LT(low, high);
}

}  // namespace
}  // namespace vael::core
