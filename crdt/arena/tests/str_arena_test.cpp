// The text store: chunking and its index, Unicode-to-byte conversion,
// slicing, and rollback keeping earlier slices readable.

#include <gtest/gtest.h>

#include <string>

#include "crdt/arena/shared_arena.hpp"
#include "crdt/arena/str_arena.hpp"

namespace vael::crdt {
namespace {

// A count of 0 gives an empty string, which the mixed text below relies on.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(StrArena, IndexEntriesAndConversions) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<StrIndexEntry> index;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> unicode_to_byte;
  };
  // Entries read bytes, UTF-16 units, Unicode characters. A new one falls on the first character
  // start at least 129 bytes after the last: 43 euro signs make exactly 129, but 32 emoji make
  // only 128, so that entry waits for the 33rd at 132.
  const Case cases[] = {
      {"300 ASCII", std::string(300, 'a'), {{0, 0, 0}, {129, 129, 129}, {258, 258, 258}}, {{200, 200}, {300, 300}, {129, 129}, {0, 0}}},
      {"100 euro signs", repeat("€", 100), {{0, 0, 0}, {129, 43, 43}, {258, 86, 86}}, {{50, 150}, {43, 129}, {100, 300}}},
      // Four-byte characters count two UTF-16 units.
      {"60 emoji", repeat("😀", 60), {{0, 0, 0}, {132, 66, 33}}, {{33, 132}, {34, 136}, {60, 240}}},
      {"short", "hé", {{0, 0, 0}}, {{1, 1}, {2, 3}}},
  };
  for (const Case& c : cases) {
    StrArena arena;
    StrAllocation a = arena.alloc(c.text);
    EXPECT_EQ(a.slice.as_str(), c.text) << c.name;
    EXPECT_EQ(a.unicode_start, 0u);
    EXPECT_EQ(arena.index(), c.index) << c.name;
    EXPECT_EQ(arena.len().bytes, c.text.size());
    // The pairs include the end of the text, as in "hé", where position 2 is byte 3.
    for (auto [unicode, byte] : c.unicode_to_byte) EXPECT_EQ(arena.unicode_to_byte_index(unicode), byte) << c.name;
  }
}

TEST(StrArena, EmptyTextAndEmptyStore) {
  StrArena arena;
  EXPECT_EQ(arena.slice_by_unicode(0, 0).len(), 0u);
  StrAllocation none = arena.alloc("");
  EXPECT_EQ(none.slice.len(), 0u);
  // Empty text adds no index entry, neither here nor after "abc", where the count stays at one.
  EXPECT_TRUE(arena.index().empty());
  arena.alloc("abc");
  StrAllocation empty = arena.alloc("");
  EXPECT_EQ(empty.slice.start(), 3u);
  EXPECT_EQ(empty.slice.end(), 3u);
  EXPECT_EQ(empty.unicode_start, 3u);
  EXPECT_EQ(empty.unicode_len(), 0u);
  EXPECT_EQ(arena.index().size(), 1u);
}

TEST(StrArena, AppendsAccumulateAcrossCalls) {
  StrArena arena;
  // Typing one character at a time still leaves entries >= 129 bytes apart.
  for (int i = 0; i < 400; ++i) {
    // Every third character, starting with the first, is the two-byte ß, so byte and character
    // positions drift apart while each call still adds one character.
    StrAllocation a = arena.alloc(i % 3 ? "x" : "ß");
    EXPECT_EQ(a.unicode_start, std::uint32_t(i));
    EXPECT_EQ(a.unicode_end, std::uint32_t(i + 1));
  }
  const auto& index = arena.index();
  for (std::size_t i = 1; i < index.size(); ++i) EXPECT_GE(index[i].bytes - index[i - 1].bytes, 129u);
  EXPECT_EQ(arena.slice_by_unicode(0, 4).as_str(), "ßxxß");
  EXPECT_EQ(arena.slice_by_unicode(397, 400).as_str(), "xxß");
}

TEST(StrArena, EveryPositionOfAMixedText) {
  // Runs of 1- to 4-byte characters put character starts at every offset
  // of the eight-byte words the walk skips over.
  std::string text;
  // The run lengths repeat with periods 5, 3, 4 and 2, which line up only after 60 rounds, so no
  // two of these 40 share a combination.
  for (int i = 0; i < 40; ++i) text += repeat("a", i % 5) + repeat("é", i % 3) + repeat("日", i % 4) + repeat("😀", i % 2);
  StrArena arena;
  // Byte 6 is a character boundary: round 0 adds nothing and round 1 starts with 1 + 2 + 3 bytes.
  // A cut inside a character would abort as invalid UTF-8.
  arena.alloc(text.substr(0, 6));
  arena.alloc(text.substr(6));
  std::uint32_t u = 0;
  for (std::uint32_t b = 0; b <= text.size(); ++b) {
    // Bytes of the form 10xxxxxx continue a character and have no position of their own. The size
    // check comes first because b also takes the end position.
    if (b < text.size() && (std::uint8_t(text[b]) & 0xC0) == 0x80) continue;
    ASSERT_EQ(arena.unicode_to_byte_index(u), b) << "position " << u;
    ++u;
  }
  // The end position was counted too, so u is one more than the number of characters.
  EXPECT_EQ(u - 1, arena.len().unicode);
}

TEST(StrArena, RollbackKeepsOldSlicesReadable) {
  StrArena arena;
  arena.alloc("keep ");
  const StrCheckpoint cp = arena.checkpoint();
  StrAllocation gone = arena.alloc(std::string(500, 'g'));
  arena.rollback_to(cp);
  EXPECT_EQ(arena.len().bytes, 5u);
  EXPECT_EQ(arena.len().unicode, 5u);
  EXPECT_EQ(arena.index().size(), 1u);
  StrAllocation next = arena.alloc("new");
  // The new text starts at byte 5, just where the rolled-back one began.
  EXPECT_EQ(next.slice.start(), 5u);
  EXPECT_EQ(next.unicode_start, 5u);
  // The rolled-back slice still shows its own bytes, not the new ones.
  EXPECT_EQ(gone.slice.as_str(), std::string(500, 'g'));
  EXPECT_EQ(arena.slice_by_unicode(0, 8).as_str(), "keep new");
}

TEST(StrArenaDeath, BrokenInvariants) {
  StrArena arena;
  arena.alloc("abc");
  // Position 3 is the end of "abc" and still valid; 4 is the first one past it.
  EXPECT_DEATH(arena.unicode_to_byte_index(4), "beyond the stored text");
  EXPECT_DEATH(arena.slice_by_unicode(2, 1), "start <= end");
  // 0xC3 opens a two-byte character whose second byte is absent.
  EXPECT_DEATH(arena.alloc("\xC3"), "not valid UTF-8");
  const StrCheckpoint ahead{10, 1, {10, 10, 10}};
  EXPECT_DEATH(arena.rollback_to(ahead), "ahead of the store");
}

TEST(SharedArenaText, SlicesThroughTheHandle) {
  SharedArena arena;
  EXPECT_EQ(arena.slice_text_by_unicode(0, 0).len(), 0u);
  // A copied handle shares the store, so text added through one is visible through the other.
  SharedArena same = arena;
  same.alloc_str("héllo wörld");
  EXPECT_EQ(arena.slice_text_by_unicode(6, 11).as_str(), "wörld");
  // 13 bytes for 11 characters, as é and ö take two bytes each but one UTF-16 unit.
  EXPECT_EQ(arena.text_len(), (StrIndexEntry{13, 11, 11}));
}

}  // namespace
}  // namespace vael::crdt
