/*
 * Tests text chunks, which are slices of UTF-8 bytes in an append-only buffer with their character
 * count, UTF-16 length and id, and the rope and delta items built on them. The inputs mix
 * characters of one, two and four bytes, so that offsets in bytes, UTF-16 units and characters
 * differ and a mix-up shows. Splits, slices and merges must keep the text, the counts and the id
 * in step. Whether two chunks may merge depends on both their ids and their place in the buffer,
 * so the tests choose with care which buffer a chunk is pushed to.
 */
#include "crdt/container/richtext/text_chunk.hpp"

#include <gtest/gtest.h>

#include "crdt/container/richtext/richtext_delta.hpp"
#include "crdt/container/richtext/richtext_rope.hpp"

namespace vael::crdt {
namespace {

// Successive calls on one buffer give slices that touch, which the merge tests need. The id lists
// peer, Lamport and counter.
TextChunk chunk(AppendOnlyBytes& buf, std::string_view s, IdFull id = {1, 0, 0}) {
  return TextChunk::from_slice(buf.push_str(s), id);
}

using P = std::pair<bool, std::uint32_t>;

TEST(TextChunk, CountsAndConvertsOffsets) {
  AppendOnlyBytes buf;
  TextChunk ae = chunk(buf, "a\xC3\xA9");  // a, e-acute
  EXPECT_EQ(ae.unicode_len, 2);
  EXPECT_EQ(ae.utf16_len, 2);
  struct {
    std::uint32_t b;
    // The flag is true when the offset is not on a character boundary. "a" takes byte 0 and
    // e-acute bytes 1 and 2, so offset 2 is inside character 1, and offset 4 is past the end at 3
    // and reports the character count.
    P want;
  } utf8[] = {{0, {false, 0}}, {1, {false, 1}}, {2, {true, 1}}, {3, {false, 2}}, {4, {true, 2}}};
  for (const auto& c : utf8) EXPECT_EQ(ae.utf8_to_unicode_index(c.b), c.want) << c.b;
  EXPECT_EQ(ae.utf16_to_unicode_index(2), (P{false, 2}));  // no pairs: unchanged

  TextChunk emoji = chunk(buf, "\xF0\x9F\x98\x80");  // U+1F600
  EXPECT_EQ(emoji.unicode_len, 1);
  EXPECT_EQ(emoji.utf16_len, 2);
  EXPECT_EQ(emoji.utf16_to_unicode_index(0), (P{false, 0}));
  // Unit 1 lies between the two halves of the surrogate pair, so it belongs to character 0.
  EXPECT_EQ(emoji.utf16_to_unicode_index(1), (P{true, 0}));
  EXPECT_EQ(emoji.utf16_to_unicode_index(2), (P{false, 1}));
  EXPECT_EQ(emoji.utf16_to_unicode_index(3), (P{true, 1}));
  EXPECT_EQ(emoji.utf8_to_unicode_index(2), (P{true, 0}));

  TextChunk ascii = chunk(buf, "abc");  // both return the offset, even past the end
  EXPECT_EQ(ascii.utf8_to_unicode_index(7), (P{false, 7}));
  EXPECT_EQ(ascii.utf16_to_unicode_index(9), (P{false, 9}));
  EXPECT_EQ(ascii.unicode_to_utf8(2), 2u);
  // One unit for "a" and two for the emoji make 3. The literal is split before "b" because b is a
  // hex digit and would be read as part of the \x80 escape.
  EXPECT_EQ(chunk(buf, "a\xF0\x9F\x98\x80" "b").unicode_to_utf16(2), 3u);
}

TEST(TextChunk, RejectsInvalidUtf8) {
  AppendOnlyBytes buf;
  // 0xC3 opens a two-byte sequence and "(" can't continue it: two bytes are valid and the faulty
  // part is one byte long.
  auto bad = TextChunk::try_from_bytes(buf.push_str("ab\xC3("), {1, 0, 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (Utf8Error{2, 1}));
  // The input ends in the middle of a three-byte sequence, so there is no error length to report,
  // only the one valid byte before it.
  auto cut = TextChunk::try_from_bytes(buf.push_str("x\xE2\x82"), {1, 0, 0});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), (Utf8Error{1, std::nullopt}));
  struct {
    const char* bytes;
    bool ok;
  } cases[] = {{"\xED\xA0\x80", false} /* surrogate */, {"\xC0\xAF", false} /* overlong */,
               {"\xF4\x90\x80\x80", false} /* above U+10FFFF */, {"\xE2\x82\xAC", true}, {"", true}};
  for (const auto& c : cases) EXPECT_EQ(TextChunk::try_from_bytes(buf.push_str(c.bytes), {}).has_value(), c.ok);
  EXPECT_DEATH(TextChunk::from_slice(buf.push_str("\xFF"), {}), "Utf8Error");
}

TEST(TextChunk, SplitSliceAndMerge) {
  AppendOnlyBytes buf;
  TextChunk c = chunk(buf, "a\xC3\xA9" "cde", {1, 20, 10});
  TextChunk right = c.split(2);
  EXPECT_EQ(c.text(), "a\xC3\xA9");
  EXPECT_EQ(c.byte_len(), 3u);
  EXPECT_EQ(c.unicode_len, 2);
  EXPECT_EQ(c.utf16_len, 2);
  EXPECT_EQ(right.text(), "cde");
  // Two characters stay on the left, so Lamport and counter both move on by 2, from 20 and 10 to
  // 22 and 12.
  EXPECT_EQ(right.id, (IdFull{1, 22, 12}));
  EXPECT_TRUE(c.can_merge(right));
  c.merge(right);
  EXPECT_EQ(c.text(), "a\xC3\xA9" "cde");
  EXPECT_EQ(c.unicode_len, 5);

  // Characters 1 and 2 are e-acute and "c", three bytes in all; the id moves on by the one
  // character skipped.
  TextChunk mid = c.slice_by_unicode(1, 3);
  EXPECT_EQ(mid.text(), "\xC3\xA9" "c");
  EXPECT_EQ(mid.id, (IdFull{1, 21, 11}));
  EXPECT_EQ(c.slice_by_unicode(0, 5).text(), c.text());
  // An empty range is refused, unlike a split at either end, which leaves one part empty.
  EXPECT_DEATH(c.slice_by_unicode(3, 3), "slice 3..3");
  EXPECT_DEATH(c.split(6), "beyond the chunk");

  // merge_left takes the left part's id.
  TextChunk head = c;
  TextChunk tail = head.split(3);
  // The tail starts with Lamport 23 and counter 13 and goes back to 20 and 10, because the joined
  // text begins where the head does.
  tail.merge_left(head);
  EXPECT_EQ(tail.text(), c.text());
  EXPECT_EQ(tail.id, c.id);
  AppendOnlyBytes other;
  TextChunk far = chunk(other, "zz");
  EXPECT_DEATH(far.merge_left(c), "MergeFailed");
}

TEST(TextChunk, MergeRule) {
  // "ab" by {1, 5, 5}, then "c" written right after it in the same buffer
  // (or in another one) with the given id.
  struct Case {
    const char* name;
    IdFull next;
    bool same_buffer;
    bool merges;
  } cases[] = {
      {"typed right after", {1, 7, 7}, true, true},
      {"another peer", {2, 7, 7}, true, false},
      {"lamport gap", {1, 9, 7}, true, false},
      {"counter gap", {1, 7, 8}, true, false},
      {"another buffer", {1, 7, 7}, false, false},
  };
  for (const auto& c : cases) {
    AppendOnlyBytes buf, other;
    // Two characters from Lamport 5 and counter 5, so the next chunk must start at 7 and 7 by the
    // same peer. Each failing row breaks one condition and keeps the others.
    TextChunk a = chunk(buf, "ab", {1, 5, 5});
    TextChunk next = chunk(c.same_buffer ? buf : other, "c", c.next);
    EXPECT_EQ(a.can_merge(next), c.merges) << c.name;
  }
  TextChunk e = TextChunk::empty();
  EXPECT_EQ(e.id, (IdFull{kPeerIdMax, 0, 0}));
  EXPECT_EQ(e.unicode_len, 0);
  EXPECT_EQ(e.text(), "");
}

TEST(RichtextRopeItem, OffsetsAndSlices) {
  AppendOnlyBytes buf;
  RichtextRopeItem text{chunk(buf, "a\xC3\xA9\xF0\x9F\x98\x80")};  // a, e-acute, U+1F600
  // A null style will do here, since the lengths and offsets of an anchor don't depend on it.
  RichtextRopeItem anchor{StyleAnchor{nullptr, AnchorType::End}};
  struct Case {
    PosType unit;
    std::uint32_t o;
    P text, anchor;
  } cases[] = {
      {PosType::Bytes, 3, {true, 2}, {false, 0}},  {PosType::Bytes, 2, {false, 1}, {false, 0}},
      {PosType::Bytes, 0, {true, 0}, {true, 0}},   {PosType::Utf16, 3, {false, 2}, {false, 0}},
      {PosType::Utf16, 4, {true, 3}, {false, 0}},  {PosType::Unicode, 2, {true, 2}, {true, 2}},
      {PosType::Event, 2, {true, 2}, {false, 0}},  {PosType::Event, 3, {false, 3}, {false, 0}},
      {PosType::Entity, 3, {true, 3}, {false, 3}}, {PosType::Entity, 1, {true, 1}, {true, 1}},
  };
  // The flag here means a usable offset, the reverse of the chunk's own conversions. Event 3 is
  // refused at the end of the text while Entity 3 is accepted, and Unicode offsets come back
  // unchecked even for an anchor, which has no characters.
  for (const auto& c : cases) {
    EXPECT_EQ(text.to_unicode_offset(c.unit, c.o), c.text) << int(c.unit) << " " << c.o;
    EXPECT_EQ(anchor.to_unicode_offset(c.unit, c.o), c.anchor) << int(c.unit) << " " << c.o;
  }
  EXPECT_EQ(text.len_in(PosType::Bytes), 7u);
  EXPECT_EQ(text.len_in(PosType::Utf16), 4u);
  EXPECT_EQ(anchor.len_in(PosType::Entity), 1u);
  EXPECT_EQ(anchor.len_in(PosType::Unicode), 0u);
  EXPECT_EQ(text.slice(1, 2).text()->text(), "\xC3\xA9");
  EXPECT_FALSE(anchor.slice(0, 1).is_text());
  EXPECT_DEATH(anchor.slice(0, 0), "style anchor sliced");
  // The fields are characters, bytes, UTF-16 units and entities. An anchor counts only in the
  // last.
  EXPECT_EQ(RichtextKind::leaf_cache(text), (PosCache{3, 7, 4, 3}));
  EXPECT_EQ(RichtextKind::leaf_cache(anchor), (PosCache{0, 0, 0, 1}));
}

// Splitting a delta item past its value keeps the value and moves the rest
// of the deletion right.
TEST(DeltaItemSplit, PastTheValueMovesTheDeletion) {
  AppendOnlyBytes buf;
  RichtextDeltaKind::Elem rich{RichtextDeltaKind::Elem::Replace{RichDeltaValue{RichtextRopeItem{chunk(buf, "abc")}}, nullptr, 5}};
  // The item is 8 long, 3 of value and 5 of deletion. Cutting at 4 leaves "abc" with 1 deleted on
  // the left and an empty value with the other 4 on the right.
  auto right = RichtextDeltaKind::split(rich, 4);
  const auto& l = std::get<RichtextDeltaKind::Elem::Replace>(rich.v);
  const auto& r = std::get<RichtextDeltaKind::Elem::Replace>(right.v);
  EXPECT_EQ(l.value.item.text()->text(), "abc");
  EXPECT_EQ(l.del, 1);
  EXPECT_EQ(r.value.item.text()->unicode_len, 0);
  EXPECT_EQ(r.value.item.text()->id, (IdFull{kPeerIdMax, 0, 0}));
  EXPECT_EQ(r.del, 4);
  // Inside the value: the value splits, the right part takes the deletion.
  RichtextDeltaKind::Elem inside{RichtextDeltaKind::Elem::Replace{RichDeltaValue{RichtextRopeItem{chunk(buf, "xyz", {3, 0, 0})}}, nullptr, 2}};
  // The cut falls after "x": the left part deletes nothing, and "yz" carries the whole deletion
  // with an id moved on by 1.
  auto r2 = RichtextDeltaKind::split(inside, 1);
  EXPECT_EQ(std::get<RichtextDeltaKind::Elem::Replace>(inside.v).del, 0);
  EXPECT_EQ(std::get<RichtextDeltaKind::Elem::Replace>(r2.v).del, 2);
  EXPECT_EQ(std::get<RichtextDeltaKind::Elem::Replace>(r2.v).value.item.text()->id, (IdFull{3, 1, 1}));
}

}  // namespace
}  // namespace vael::crdt
