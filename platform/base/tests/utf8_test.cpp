#include "platform/base/utf8.hpp"

#include <gtest/gtest.h>

namespace vael {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},                // truncated
      {"\xc0\xaf", false},            // overlong
      {"\xed\xa0\x80", false},        // surrogate
      {"\xf4\x90\x80\x80", false},    // above U+10FFFF
      {"\x80", false},                // lone continuation
      {"\xe2\x82", false},            // truncated three-byte form
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_white_space("\u2003\u00A0 x y\u2029\n"), "x y");
  EXPECT_EQ(trim_unicode_white_space(" \t "), "");
  EXPECT_EQ(trim_unicode_white_space("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode_white_space(" \xC3 "), "\xC3");      // broken UTF-8 stays
}

}  // namespace
}  // namespace vael
