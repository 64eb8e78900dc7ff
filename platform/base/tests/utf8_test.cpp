/*
 * Tests the UTF-8 helpers: validation, decoding with replacement, encoding, and Unicode white
 * space. Broken input is written as raw byte escapes, and the expected results state both where a
 * fault is found and how much of the text it covers. Encoding is also checked against decoding by
 * a round trip, and the white space test runs over the whole code point range.
 */
#include "platform/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vael {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string_view text;
    std::optional<Utf8Error> error;
  };
  // An expected error holds the offset where the broken sequence starts and the number of bytes it
  // covers, or no number when the text ends inside the sequence. "ab\xc3(" gives 2 and 1: two good
  // bytes, then a lead byte whose continuation is missing.
  const Case cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"\xc3\xa9t\xc3\xa9", std::nullopt},
      {"\xf0\x9f\x98\x80", std::nullopt},
      {"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", std::nullopt},  // around the surrogates, the last value
      {"\xc3", Utf8Error{0, std::nullopt}},                  // truncated
      {"\xc0\xaf", Utf8Error{0, 1}},                         // overlong
      {"\xe0\x9f\xbf", Utf8Error{0, 1}},                     // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", Utf8Error{0, 1}},                 // overlong four-byte form
      {"\xed\xa0\x80", Utf8Error{0, 1}},                     // surrogate
      {"a\xed\xbf\xbf", Utf8Error{1, 1}},
      {"\xf4\x90\x80\x80", Utf8Error{0, 1}},                 // above U+10FFFF
      {"\xf5\x80\x80\x80", Utf8Error{0, 1}},                 // no such lead byte
      {"\x80", Utf8Error{0, 1}},                             // lone continuation
      {"\xe2\x82", Utf8Error{0, std::nullopt}},              // truncated three-byte form
      {"x\xe2\x82", Utf8Error{1, std::nullopt}},
      {"ab\xc3(", Utf8Error{2, 1}},                          // lead without its continuation
      {"\xf0\x9f\x98(", Utf8Error{0, 3}},                    // broken after three bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_utf8(c.text), c.error) << c.text;
    // Both functions must agree: a text is valid exactly when the check finds no error.
    EXPECT_EQ(is_valid_utf8(c.text), !c.error) << c.text;
  }
}

// How many U+FFFD each reading gives for bad bytes, and what it reads
// after them.
TEST(Utf8, BadBytesByEachReading) {
  struct Case {
    std::string_view text;
    std::u32string per_subpart;
    std::u32string per_byte;
  };
  // A broken start that could have begun a character gives one U+FFFD per subpart but one for each
  // of its bytes per byte, so "a\xe2\x82z" gives one or two. Bytes that cannot begin a character
  // together, such as \xed\xa0, are replaced singly in both readings. Neither reading may swallow
  // the good character that follows.
  const Case cases[] = {
      {"a\xc3\xa9z", U"a\u00e9z", U"a\u00e9z"},
      {"\xff", U"\uFFFD", U"\uFFFD"},
      {"a\xe2\x82z", U"a\uFFFDz", U"a\uFFFD\uFFFDz"},                      // truncated in the middle
      {"\xe2\x82", U"\uFFFD", U"\uFFFD\uFFFD"},                            // truncated at the end
      {"\xf0\x9f\x98", U"\uFFFD", U"\uFFFD\uFFFD\uFFFD"},
      {"\xf0\x9f\x98\xe2\x82\xac", U"\uFFFD\u20ac", U"\uFFFD\uFFFD\uFFFD\u20ac"},
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD"},      // a surrogate has no valid start
      {"\xc0\xaf", U"\uFFFD\uFFFD", U"\uFFFD\uFFFD"},
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\x80\x80", U"\uFFFD\uFFFD", U"\uFFFD\uFFFD"},
      {"\xc3(", U"\uFFFD(", U"\uFFFD("},
      {"\xe1\x80\xc3\xa9", U"\uFFFD\u00e9", U"\uFFFD\uFFFD\u00e9"},
  };
  // Collects the scalars into a u32string so that they compare directly with the literals above.
  const auto read = [](std::string_view text, BadUtf8 bad) {
    std::u32string out;
    for (std::uint32_t c : utf8_scalars(text, bad)) out.push_back(char32_t(c));
    return out;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.text, BadUtf8::PerMaximalSubpart), c.per_subpart) << c.text;
    EXPECT_EQ(read(c.text, BadUtf8::PerByte), c.per_byte) << c.text;
  }
}

TEST(Utf8, EncodesEveryLengthAndReplacesWhatIsNoScalar) {
  // The values sit on both sides of each change of length, such as 0x7FF with two bytes and 0x800
  // with three. Surrogates and values above 0x10FFFF come out as the three bytes of U+FFFD.
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'A', "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& [scalar, bytes] : cases) {
    // The leading character shows that the bytes are appended and what was there is kept.
    std::string out = "<";
    append_utf8(out, scalar);
    EXPECT_EQ(out, "<" + std::string(bytes)) << std::hex << std::uint32_t(scalar);
  }
  // Every scalar value reads back as itself.
  std::string all;
  std::vector<std::uint32_t> want;
  // Steps by 1 through the one-byte and two-byte forms, then by 61 from 0x800 on, so 0x83D comes
  // next.
  for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x800 ? 1 : 61)) {
    // Surrogates would be encoded as U+FFFD and so not read back as themselves.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    append_utf8(all, c);
    want.push_back(c);
  }
  ASSERT_TRUE(is_valid_utf8(all));
  EXPECT_EQ(utf8_scalars(all, BadUtf8::PerByte), want);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_white_space("\u2003\u00A0 x y\u2029\n"), "x y");
  EXPECT_EQ(trim_unicode_white_space(" \t "), "");
  EXPECT_EQ(trim_unicode_white_space(""), "");
  EXPECT_EQ(trim_unicode_white_space("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode_white_space(" \xC3 "), "\xC3");      // broken UTF-8 stays
  // E2 80 also begins the encoding of real spaces (U+2003 is E2 80 83), but an ordinary space
  // follows it here, so the two bytes are kept.
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80 \u3000"), "\xE2\x80");
  // White space between other characters stays, here U+1680; only the ends are trimmed.
  EXPECT_EQ(trim_unicode_white_space("\u0085a\u1680b\u202F\u205F"), "a\u1680b");
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  const std::u32string white = U"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
                               U"\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
  std::size_t count = 0;
  // Each match adds 1. An equal count, together with every listed character passing below, leaves
  // no room for a character outside the list.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_white_space(c);
  EXPECT_EQ(count, white.size());
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << std::uint32_t(c);
}

}  // namespace
}  // namespace vael
