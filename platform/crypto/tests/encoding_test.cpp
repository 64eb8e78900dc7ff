/*
 * Pins down the hex and Base64 codecs: the text they produce, the input they accept, and the exact
 * error for input they refuse. Decoding is strict, so white space, wrong padding and stray bits
 * are errors instead of being skipped. Tables pair each bad text with its full message, which
 * fixes both the wording and which fault is reported when several are present.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/crypto/base64.hpp"
#include "platform/crypto/hex.hpp"

namespace vael::crypto {
namespace {

TEST(Hex, LowerCaseOutAnyCaseIn) {
  Bytes b = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "007fabff");
  EXPECT_EQ(to_hex({}), "");
  EXPECT_EQ(*from_hex("007FaBff"), b);
  EXPECT_EQ(from_hex("")->size(), 0u);
  std::array<std::uint8_t, 4> fixed{};
  // The text must fill the array exactly: 4 bytes take 8 digits.
  ASSERT_TRUE(from_hex_into("007fabff", fixed));
  EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), b.begin()));
}

TEST(Hex, StrictDecodingErrors) {
  struct Case {
    std::string text;
    // The table shows that an odd length is reported before any bad character: " 00" has three
    // characters and gives the length error, while " 0" has two and names the space.
    std::string message;
  } cases[] = {
      {"abc", "odd number of hex digits: 3"},
      {"0g", "invalid hex char: g"},
      {" 00", "odd number of hex digits: 3"},
      {"00 ", "odd number of hex digits: 3"},
      {" 0", "invalid hex char:  "},
      {"0x00", "invalid hex char: x"},
      {"aa\n0", "invalid hex char: \n"},
      {"aa:b", "invalid hex char: :"},
      {"z0g0", "invalid hex char: z"},  // only the first bad byte
      {"\xc3\xa9", "invalid hex char: \xc3\x83"},  // a UTF-8 byte shown as its Latin-1 character
  };
  for (const auto& c : cases) {
    auto r = from_hex(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  auto r = from_hex("00zz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HexError::Kind::invalid_char);
  // The offset counts characters of text, not decoded bytes: the first z is at 2, though only one
  // byte comes before it.
  EXPECT_EQ(r.error().offset, 2u);

  std::array<std::uint8_t, 32> out{};
  // 62 digits are even in number and all valid, so only the mismatch with the 32-byte array can
  // fail.
  auto wrong = from_hex_into(std::string(62, 'a'), out);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected 64 hex digits, got 62");
}

// The inputs cover each remainder of length by 3. One byte left over makes two symbols and "==",
// two make three symbols and "=", and none needs no padding. For "f", 0x66 splits into 011001 and
// 10 filled up with zeros, values 25 and 32, giving "Zg".
TEST(Base64, Rfc4648Examples) {
  struct Case {
    const char* plain;
    const char* padded;
    const char* unpadded;
  } cases[] = {
      {"", "", ""},         {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    Bytes plain(c.plain, c.plain + std::strlen(c.plain));
    EXPECT_EQ(base64_encode(plain, kBase64Standard), c.padded);
    EXPECT_EQ(base64_encode(plain, kBase64UrlNoPad), c.unpadded);
    EXPECT_EQ(*base64_decode(c.padded, kBase64Standard), plain);
    EXPECT_EQ(*base64_decode(c.unpadded, kBase64UrlNoPad), plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTwoSymbols) {
  // In groups of six bits these bytes read 62, 63, 62, 63, the two values whose symbols differ
  // between the alphabets.
  Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(b, kBase64Standard), "+/+/");
  EXPECT_EQ(base64_encode(b, kBase64UrlNoPad), "-_-_");
  // Alphabet and padding are separate settings, so the two mixed combinations are tested as well.
  Base64Config url_padded{Base64Config::Alphabet::url_safe, true};
  Base64Config std_unpadded{Base64Config::Alphabet::standard, false};
  EXPECT_EQ(base64_encode(Bytes{0xfb}, url_padded), "-w==");
  EXPECT_EQ(base64_encode(Bytes{0xfb}, std_unpadded), "+w");
  EXPECT_EQ(*base64_decode("-w==", url_padded), Bytes{0xfb});
  EXPECT_EQ(*base64_decode("+w", std_unpadded), Bytes{0xfb});
}

TEST(Base64, RoundTripsRandomBytes) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 200; ++len) {
    Bytes b(len);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    for (Base64Config cfg : {kBase64Standard, kBase64UrlNoPad}) {
      std::string text = base64_encode(b, cfg);
      // Padded text rounds up to whole groups of four, unpadded text only to whole symbols: 4
      // bytes give 6 / 3 * 4 = 8 and 18 / 3 = 6.
      EXPECT_EQ(text.size(), cfg.padded ? (len + 2) / 3 * 4 : (len * 4 + 2) / 3);
      auto back = base64_decode(text, cfg);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, b);
    }
  }
  // The 32-byte ticket secret is always 43 characters.
  EXPECT_EQ(base64_encode(Bytes(32, 0xa5), kBase64UrlNoPad).size(), 43u);
}

struct DecodeCase {
  // Both fields are borrowed C strings, so text built at run time must outlive the call that uses
  // it.
  const char* text;
  const char* message;
};

// Each text must fail to decode with exactly the given message; the first one that decodes ends
// the helper, skipping the rest of its list.
void expect_errors(Base64Config cfg, std::initializer_list<DecodeCase> cases) {
  for (const auto& c : cases) {
    auto r = base64_decode(c.text, cfg);
    ASSERT_FALSE(r) << '"' << c.text << '"';
    EXPECT_EQ(r.error().message(), c.message) << '"' << c.text << '"';
  }
}

TEST(Base64, StrictStandardPaddedErrors) {
  // The total is 80 characters, a multiple of four, so the length is acceptable and only the
  // newline at offset 76 is at fault.
  std::string line_break = std::string(76, 'A') + "\nAAA";
  // Messages give the symbol as a decimal byte value and a zero-based offset, so 45 is "-". In
  // "Zh==" the h has value 33, binary 100001; its low four bits carry no data and must be zero, so
  // it is refused.
  expect_errors(kBase64Standard, {
      {"Zm9v-A==", "Invalid symbol 45, offset 4."},      // URL-safe symbol
      {"Zm9v_A==", "Invalid symbol 95, offset 4."},
      {" Zm8=", "Invalid symbol 32, offset 0."},          // white space
      {"Zm8=\n", "Invalid symbol 61, offset 3."},          // "=" inside a full group
      {"Zm=vYg==", "Invalid symbol 61, offset 2."},        // "=" in a group before the last
      {"Z===", "Invalid symbol 61, offset 1."},            // "=" as second character of the last group
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg===", "Invalid symbol 61, offset 2."},           // over-padding spills into an earlier group
      {"Zm9vZg===", "Invalid symbol 61, offset 6."},
      {"Zg=a", "Invalid symbol 61, offset 2."},            // symbol after "=": the first "=" is reported
      {"Zm9vY", "Invalid input length: 5"},               // one symbol left over
      {"Z", "Invalid input length: 1"},
      {"Zg", "Invalid padding"},                          // padding required
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9vZg=", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},     // unused bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm8=Zm8=", "Invalid symbol 61, offset 3."},       // padding in the middle
  });
  expect_errors(kBase64Standard, {{line_break.c_str(), "Invalid symbol 10, offset 76."}});
}

TEST(Base64, StrictUrlSafeUnpaddedErrors) {
  // Without padding, "=" at the end gives the padding error, while other foreign characters are
  // named with their offset.
  expect_errors(kBase64UrlNoPad, {
      {"Zm8=", "Invalid padding"},                        // correct standard padding still refused
      {"Zg==", "Invalid padding"},
      {"+w", "Invalid symbol 43, offset 0."},
      {"ab/w", "Invalid symbol 47, offset 2."},
      {"Zm9v Zg", "Invalid symbol 32, offset 4."},
      {"Zm9vZ", "Invalid input length: 5"},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Zm9", "Invalid last symbol 57, offset 2."},
      {"Zg:", "Invalid symbol 58, offset 2."},
  });
  // A 43-character secret whose last symbol carries set unused bits.
  std::string secret = base64_encode(Bytes(32, 0), kBase64UrlNoPad);
  // 32 bytes are 256 bits: 42 full symbols and 4 bits over, so the last symbol has two unused
  // bits. Changing A (0) to B (1) sets the lowest of them.
  secret.back() = 'B';
  expect_errors(kBase64UrlNoPad, {{secret.c_str(), "Invalid last symbol 66, offset 42."}});
}

TEST(Base64, ErrorFieldsNameSymbolAndOffset) {
  // Seven of the eight symbols are valid, so the error must single out the one at offset 6.
  auto r = base64_decode("Zm9vYm!y", kBase64Standard);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Base64Error::Kind::invalid_symbol);
  EXPECT_EQ(r.error().symbol, '!');
  EXPECT_EQ(r.error().offset, 6u);
}

}  // namespace
}  // namespace vael::crypto
