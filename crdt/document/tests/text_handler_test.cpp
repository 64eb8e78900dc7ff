// The text handle over a document and on its own: lengths and positions in
// every unit, the bound and boundary checks in their order, what an edit
// records, cursors, and the whole-text update.

#include <gtest/gtest.h>

#include "crdt/document/tests/handler_fixture.hpp"

namespace vael::crdt {
namespace {

using test::DocFixture;

// One, two and four UTF-8 bytes: the code points start at bytes 0, 1 and 3 and the text ends at 7.
// In UTF-16 they start at 0, 1 and 2 and the text ends at 4, because the emoji takes a surrogate
// pair.
const std::string kMixed = "a\xC3\xA9\xF0\x9F\x98\x80";  // U+0061 U+00E9 U+1F600

// The same questions of an attached text, a detached one and the plain
// string the reads fall back on before a stored text is loaded.
TEST(TextHandler, UnitsAndBoundariesOfAMixedText) {
  DocFixture f;
  TextHandler attached = f.text();
  TextHandler detached = TextHandler::new_detached();
  ASSERT_TRUE(attached.insert(0, kMixed, PosType::Unicode).has_value());
  ASSERT_TRUE(detached.insert(0, kMixed, PosType::Unicode).has_value());
  for (const TextHandler* t : {&attached, &detached}) {
    SCOPED_TRACE(t->is_attached() ? "attached" : "detached");
    EXPECT_EQ(t->to_string(), kMixed);
    EXPECT_EQ(t->len_unicode(), 3u);
    EXPECT_EQ(t->len_utf8(), 7u);
    EXPECT_EQ(t->len_utf16(), 4u);
    // Byte 3 is where the emoji starts, with two code points before it.
    EXPECT_EQ(t->convert_pos(3, PosType::Bytes, PosType::Unicode), 2u);
    EXPECT_EQ(t->convert_pos(2, PosType::Unicode, PosType::Utf16), 2u);
    EXPECT_EQ(t->convert_pos(1, PosType::Entity, PosType::Unicode), std::nullopt);
    // With the same unit on both sides the index comes back untouched and unbounded: 99 passes
    // although the text has 7 bytes, while 8 on the next line needs a real conversion and is
    // refused.
    EXPECT_EQ(t->convert_pos(99, PosType::Bytes, PosType::Bytes), 99u);
    EXPECT_EQ(t->convert_pos(8, PosType::Bytes, PosType::Unicode), std::nullopt);
    // Byte 2 is the second byte of U+00E9, and UTF-16 unit 3 is the second half of the emoji's
    // pair. The error carries the offending position in the unit it was asked in.
    EXPECT_EQ(t->check_char_boundary(2, PosType::Bytes), std::unexpected(CrdtError::utf8_in_unicode_code_point(2)));
    EXPECT_EQ(t->check_char_boundary(3, PosType::Utf16), std::unexpected(CrdtError::utf16_in_unicode_code_point(3)));
    // The end of the text counts as a boundary, so an append passes this check.
    EXPECT_TRUE(t->check_char_boundary(4, PosType::Utf16).has_value());
    EXPECT_TRUE(t->check_char_boundary(3, PosType::Bytes).has_value());
  }
  // A position inside a code point is not an error here; it rounds down to the code point that
  // holds it. Byte 2 lies in U+00E9 and gives 1, UTF-16 unit 3 lies in the emoji and gives 2. A
  // position past the end, such as code point 4 of 3 or byte 8 of 7, gives nothing.
  struct Case {
    std::uint64_t index;
    PosType from, to;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {3, PosType::Bytes, PosType::Unicode, 2},  {2, PosType::Bytes, PosType::Unicode, 1},
      {3, PosType::Utf16, PosType::Unicode, 2},  {2, PosType::Unicode, PosType::Bytes, 3},
      {3, PosType::Unicode, PosType::Utf16, 4},  {4, PosType::Unicode, PosType::Bytes, std::nullopt},
      {8, PosType::Bytes, PosType::Utf16, std::nullopt}, {1, PosType::Unicode, PosType::Entity, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(convert_pos_in_str(kMixed, c.index, c.from, c.to), c.want) << c.index << " " << int(c.from) << "->" << int(c.to);
}

TEST(TextHandler, BoundsAndEmptyEdits) {
  DocFixture f;
  TextHandler t = f.text();
  ASSERT_TRUE(t.insert(0, "abc", PosType::Unicode).has_value());
  // Closes the setup edit, so that the op counts below start from zero.
  f.doc.commit();

  auto oob = t.insert(4, "x", PosType::Unicode);
  ASSERT_FALSE(oob.has_value());
  EXPECT_EQ(oob.error().kind(), CrdtError::Kind::OutOfBound);
  EXPECT_EQ(oob.error().payload<crdt_error::OutOfBound>()->pos, 4u);
  EXPECT_EQ(oob.error().payload<crdt_error::OutOfBound>()->len, 3u);
  // An empty insert checks the position and records nothing.
  EXPECT_EQ(t.insert(9, "", PosType::Unicode).error().kind(), CrdtError::Kind::OutOfBound);
  EXPECT_TRUE(t.insert(1, "", PosType::Unicode).has_value());
  // Unlike the empty insert, an empty removal succeeds even at position 10 of a three-character
  // text.
  EXPECT_TRUE(t.remove(10, 0, PosType::Unicode).has_value());
  EXPECT_EQ(f.op_count(), 0u);

  // The start is in range but the end is not; the error reports the end, 2 + 2 = 4, rather than
  // the start.
  auto past = t.remove(2, 2, PosType::Unicode);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().payload<crdt_error::OutOfBound>()->pos, 4u);
  EXPECT_EQ(f.op_count(), 0u);

  ASSERT_TRUE(t.insert(3, "d", PosType::Unicode).has_value());  // at the end: appends
  EXPECT_EQ(t.to_string(), "abcd");
  // An out-of-range position inside a code point is reported as out of range.
  TextHandler m = f.text("m");
  ASSERT_TRUE(m.insert(0, kMixed, PosType::Unicode).has_value());
  EXPECT_EQ(m.insert(9, "x", PosType::Bytes).error().kind(), CrdtError::Kind::OutOfBound);
  EXPECT_EQ(m.insert(2, "x", PosType::Bytes).error(), CrdtError::utf8_in_unicode_code_point(2));
  // Unit 1 is a boundary, but the end, 1 + 2 = 3, splits the emoji's pair. Both ends of a removal
  // are checked, and the error names the one that failed.
  EXPECT_EQ(m.remove(1, 2, PosType::Utf16).error(), CrdtError::utf16_in_unicode_code_point(3));
}

TEST(TextHandler, EditsInOtherUnitsLandOnTheirCodePoints) {
  DocFixture f;
  TextHandler t = f.text();
  ASSERT_TRUE(t.insert(0, kMixed, PosType::Unicode).has_value());
  ASSERT_TRUE(t.insert(3, "-", PosType::Bytes).has_value());   // after U+00E9
  // The text now has 1 + 1 + 1 + 2 = 5 UTF-16 units, so this is an append.
  ASSERT_TRUE(t.insert(5, "+", PosType::Utf16).has_value());   // after the emoji
  EXPECT_EQ(t.to_string(), "a\xC3\xA9-\xF0\x9F\x98\x80+");
  // In bytes the text is now a at 0, U+00E9 at 1, the dash at 3, the emoji at 4 to 7 and the plus
  // at 8, so four bytes from 4 are exactly the emoji.
  ASSERT_TRUE(t.remove(4, 4, PosType::Bytes).has_value());    // the emoji
  ASSERT_TRUE(t.remove(1, 1, PosType::Utf16).has_value());    // U+00E9
  EXPECT_EQ(t.to_string(), "a-+");
  EXPECT_EQ(t.len_utf16(), 3u);
}

TEST(TextHandler, TypingAndBackspacingRecordOneHintPerRun) {
  DocFixture f;
  TextHandler t = f.text();
  // Each letter goes in where the last one ended, which is what lets the three inserts share one
  // hint.
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(t.insert(i, std::string(1, char('a' + i)), PosType::Unicode).has_value());
  std::vector<EventHint> hints = f.hints(t.handler());
  ASSERT_EQ(hints.size(), 1u);
  const auto& ins = std::get<EventHint::InsertText>(hints[0].variant());
  EXPECT_EQ(ins.pos, 0u);
  EXPECT_EQ(ins.event_len, 3u);
  EXPECT_EQ(ins.unicode_len, 3u);
  // Starts a new hint list; otherwise the insertion's hint would still stand beside the
  // deletion's.
  f.doc.commit();

  ASSERT_TRUE(t.remove(2, 1, PosType::Unicode).has_value());
  ASSERT_TRUE(t.remove(1, 1, PosType::Unicode).has_value());
  hints = f.hints(t.handler());
  ASSERT_EQ(hints.size(), 1u);
  // A negative length marks a run that went backwards: it starts at 2 and covers characters 2 and
  // 1.
  EXPECT_EQ(std::get<EventHint::DeleteText>(hints[0].variant()).span, (DeleteSpan{2, -2}));
  EXPECT_EQ(t.to_string(), "a");
}

TEST(TextHandler, DetachedTextEditsItselfAndRecordsNothing) {
  TextHandler t = TextHandler::new_detached();
  // With no document to give it an identity, a detached text reports the greatest peer id with
  // counter 0.
  EXPECT_EQ(t.id(), ContainerID::normal(std::numeric_limits<PeerID>::max(), 0, ContainerType::Kind::Text));
  ASSERT_TRUE(t.insert(0, "hello", PosType::Unicode).has_value());
  ASSERT_TRUE(t.insert(5, " world", PosType::Bytes).has_value());
  ASSERT_TRUE(t.remove(0, 6, PosType::Unicode).has_value());
  EXPECT_EQ(t.to_string(), "world");
  EXPECT_EQ(get_deep_value(t.handler()), RuvoValue::from_string("world"));
  // No cursor is given even though the text has a character at 0.
  EXPECT_EQ(t.get_cursor(0, Side::Left), std::nullopt);
}

TEST(TextHandler, Cursors) {
  DocFixture f;
  TextHandler t = f.text();
  // An empty text has no character to anchor to, so the id is absent and the side becomes Left
  // whatever was asked.
  EXPECT_EQ(t.get_cursor(0, Side::Middle), (TextCursor{std::nullopt, t.id(), Side::Left, 0}));
  ASSERT_TRUE(t.insert(0, "abc", PosType::Unicode).has_value());
  // No character stands at the end either, so the side turns to Right. A position past the end is
  // clamped to it: 7 becomes 3 on the next line.
  EXPECT_EQ(t.get_cursor(3, Side::Left), (TextCursor{std::nullopt, t.id(), Side::Right, 3}));
  EXPECT_EQ(t.get_cursor(7, Side::Middle), (TextCursor{std::nullopt, t.id(), Side::Right, 3}));
  auto c = t.get_cursor(1, Side::Middle);
  ASSERT_TRUE(c && c->id);
  // The three letters took counters 0 to 2, so the character at position 1 is counter 1 of this
  // peer.
  EXPECT_EQ(*c->id, (ID{f.doc.peer_id(), 1}));
  EXPECT_EQ(c->origin_pos, 1u);
}

// update: one contiguous run per edit, positions in code points.
TEST(TextUpdate, RecordsOnlyTheDifference) {
  struct Case {
    const char* name;
    std::string from, to;
    std::vector<std::string> hints;  // "+pos:len" / "-pos:len"
  } cases[] = {
      {"equal", "abc", "abc", {}},
      {"insert before the last", "abc", "abxc", {"+2:1"}},
      {"delete the middle", "abc", "ac", {"-1:1"}},
      {"into empty", "", "hello", {"+0:5"}},
      {"to empty", "hello", "", {"-0:5"}},
      {"emoji", "ab", "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80" "b", {"+1:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocFixture f;
    TextHandler t = f.text();
    ASSERT_TRUE(t.insert(0, c.from, PosType::Unicode).has_value());
    // Keeps the hint of the setup insert out of the list compared below.
    f.doc.commit();
    const std::uint64_t utf16_before = t.len_utf16();
    ASSERT_EQ(t.update(c.to, UpdateOptions{std::nullopt, true}), UpdateOutcome::Done);
    EXPECT_EQ(t.to_string(), c.to);
    std::vector<std::string> got;
    for (const EventHint& h : f.hints(t.handler())) {
      if (const auto* i = std::get_if<EventHint::InsertText>(&h.variant()))
        got.push_back("+" + std::to_string(i->pos) + ":" + std::to_string(i->unicode_len));
      else if (const auto* d = std::get_if<EventHint::DeleteText>(&h.variant()))
        got.push_back("-" + std::to_string(d->span.pos) + ":" + std::to_string(d->span.atom_len()));
    }
    EXPECT_EQ(got, c.hints);
    // The hint counts two code points, but each emoji is a surrogate pair, so the UTF-16 length
    // grows by 4.
    if (std::string(c.name) == "emoji") {
      EXPECT_EQ(t.len_utf16(), utf16_before + 4);
    }
  }
}

TEST(TextUpdate, DisjointTextsAndTimeLimit) {
  DocFixture f;
  TextHandler t = f.text();
  ASSERT_TRUE(t.insert(0, "abcdef", PosType::Unicode).has_value());
  ASSERT_EQ(t.update("uvwxyz"), UpdateOutcome::Done);
  EXPECT_EQ(t.to_string(), "uvwxyz");

  // Elapsed equal to the limit goes on; past it stops.
  double now = 1000;
  // A frozen clock makes the elapsed time 0, equal to the limit of 0.0 passed with it.
  auto clock = [&] { return now; };
  ASSERT_EQ(t.update("uvQwxyz", UpdateOptions{0.0, true}, clock), UpdateOutcome::Done);
  // The first reading is 1000 and later ones 1001, so any later check sees 1 elapsed against a
  // limit of 0.5.
  auto late = [&, calls = 0]() mutable { return calls++ == 0 ? 1000.0 : 1001.0; };
  // Two texts of 200 characters that agree only at every seventh place, so the comparison has
  // enough work to reach a time check.
  std::string long_a(200, 'a'), long_b;
  for (int i = 0; i < 200; ++i) long_b += char('a' + i % 7);
  ASSERT_EQ(t.update(long_a), UpdateOutcome::Done);
  EXPECT_EQ(t.update(long_b, UpdateOptions{0.5, false}, late), UpdateOutcome::TimedOut);
  // The byte 0xFF cannot occur in UTF-8, so the new text is refused as an argument error.
  EXPECT_TRUE(t.update("\xFF", {}).error().kind() == CrdtError::Kind::ArgErr);
}

TEST(TextUpdate, DetachedTextToo) {
  TextHandler t = TextHandler::new_detached();
  ASSERT_TRUE(t.insert(0, "note body", PosType::Unicode).has_value());
  // Needs insertions at two separate places, "a " in front and "'s" in the middle, and a detached
  // text has no transaction to carry them.
  ASSERT_EQ(t.update("a note's body"), UpdateOutcome::Done);
  EXPECT_EQ(t.to_string(), "a note's body");
}

}  // namespace
}  // namespace vael::crdt
