/*
 * Checks the counting helpers against each other and against known totals, then splitting, joining
 * and in-place insertion for both forms of StringSlice. The texts mix characters of different byte
 * lengths, so that a mix-up of bytes, scalar values and UTF-16 units changes the result.
 */
#include "crdt/utils/string_slice.hpp"

#include <gtest/gtest.h>

#include "crdt/utils/utf16.hpp"

namespace vael::crdt {
namespace {

TEST(Utf16Helpers, CountsAgreeOnLongAndShortText) {
  std::string mixed;
  for (int i = 0; i < 20; ++i) mixed += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1, 2, 3 and 4 bytes
  // Lengths below 32 stay in count_unicode's byte loop, while 33 takes four eight-byte words and
  // one tail byte. Length 5 falls inside the three-byte character and is cut back to 3.
  for (std::size_t n : {std::size_t(0), std::size_t(5), std::size_t(31), std::size_t(33), mixed.size()}) {
    std::string_view s(mixed.data(), n);
    // Cut on a character boundary.
    while (!s.empty() && (std::uint8_t(mixed[s.size()]) & 0xC0) == 0x80 && s.size() < mixed.size()) s.remove_suffix(1);
    TextLens l = count_unicode_and_utf16(s);
    EXPECT_EQ(std::int32_t(count_unicode(s)), l.unicode) << n;
  }
  // Twenty groups of four characters make 80. The four-byte character takes two UTF-16 units, so a
  // group has 5 and the whole text 100.
  EXPECT_EQ(count_unicode(mixed), 80u);
  EXPECT_EQ(count_unicode_and_utf16(mixed).utf16, 100);
  EXPECT_EQ(unicode_to_utf8_offset(mixed, 4), std::optional<std::size_t>(10));
  EXPECT_EQ(unicode_to_utf8_offset("ab", 3), std::nullopt);
  EXPECT_EQ(utf16_units_before(mixed, 4), 5u);
}

TEST(StringSlice, SplitBothForms) {
  AppendOnlyBytes buf;
  StringSlice shared = StringSlice::shared(buf.push_str("h\xC3\xA9llo"));
  StringSlice rest = shared.split(2);
  EXPECT_EQ(shared.as_str(), "h\xC3\xA9");
  EXPECT_EQ(rest.as_str(), "llo");
  EXPECT_TRUE(rest.is_shared());
  shared.append(rest);  // touching views of one buffer join in place
  EXPECT_TRUE(shared.is_shared());
  EXPECT_EQ(shared.as_str(), "h\xC3\xA9llo");
  EXPECT_EQ(shared.unicode_len(), 5u);
  AppendOnlyBytes other;
  StringSlice apart = StringSlice::shared(other.push_str("-"));
  apart.append(StringSlice::shared(buf.push_str("!")));  // another buffer: becomes an owned copy
  EXPECT_FALSE(apart.is_shared());
  EXPECT_EQ(apart.as_str(), "-!");

  StringSlice owned = StringSlice::owned("ab\xC3\xA9");
  StringSlice all = owned.split(0);
  EXPECT_EQ(owned.as_str(), "");
  EXPECT_EQ(all.as_str(), "ab\xC3\xA9");
  // all holds three characters in four bytes, so splitting at 3 leaves an empty rest and splitting
  // at 4 dies.
  StringSlice none = all.split(3);
  EXPECT_EQ(none.as_str(), "");
  EXPECT_DEATH(all.split(4), "beyond");
  EXPECT_EQ(StringSlice::owned("x\xC3\xA9").to_string(), "x\xC3\xA9");
}

TEST(StringSlice, InsertsInPlaceOnlyWithinItsRoom) {
  StringSlice s = StringSlice::owned(std::string(30, 'a'), 32);
  StringSlice three = StringSlice::owned("xyz");
  // 30 of the 32 bytes are used: three more do not fit, while the two-byte character below fills
  // the room exactly.
  EXPECT_FALSE(s.try_insert_at(3, three));
  EXPECT_EQ(three.as_str(), "xyz");  // handed back unchanged
  StringSlice two = StringSlice::owned("\xC3\xA9");
  EXPECT_TRUE(s.try_insert_at(3, two));
  EXPECT_EQ(s.as_str(), "aaa\xC3\xA9" + std::string(27, 'a'));
  EXPECT_EQ(s.spare_capacity(), 0u);
  AppendOnlyBytes buf;
  StringSlice view = StringSlice::shared(buf.push_str("q"));
  StringSlice one = StringSlice::owned("z");
  // A view refuses even one byte and leaves one intact, which the insert into room below relies
  // on.
  EXPECT_FALSE(view.try_insert_at(0, one));
  StringSlice room = StringSlice::empty_with_room();
  EXPECT_EQ(room.spare_capacity(), 32u);
  EXPECT_TRUE(room.try_insert_at(0, one));
  EXPECT_EQ(room.as_str(), "z");
}

}  // namespace
}  // namespace vael::crdt
