/*
 * Checks the rich-text state on worked examples of insert points, unit conversion, marks, drains
 * and logging, then on random edits against a list of characters with ids. Edits mostly go through
 * Doc: type asks the state for an entity index and inserts there, while insert_entity skips that
 * lookup and can put text where typing would not. Entities count style anchors as well as
 * characters, so a mark shifts the entity indexes after it but no character position. The state
 * also keeps a cursor cache between edits, and lookups must give the same place with or without
 * it.
 */
#include "crdt/container/richtext/richtext_state.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/testing/log_capture.hpp"

namespace vael::crdt {
namespace {

// Peer 9 keeps style ids apart from the text, which Doc writes as peers 1 and 2. The lamport
// doubles as the counter, so a second mark in the same document should pass another value.
StyleOpRef style(const char* key, std::uint8_t info, RuvoValue value = RuvoValue::from_bool(true), Lamport lamport = 1) {
  return std::make_shared<const StyleOp>(StyleOp{lamport, 9, Counter(lamport), InternalString(key), std::move(value), TextStyleInfo{info}});
}

// Types text the way a handler does: find the insertion point, then insert.
struct Doc {
  AppendOnlyBytes buf;
  RichtextState s;
  PeerID peer = 1;
  // One counter serves whichever peer is set. Switching peers doesn't reset it, so a test that
  // needs a peer's ids to continue must set it by hand.
  Counter next = 0;

  void type(std::uint64_t pos, std::string_view text, PosType unit = PosType::Unicode) {
    auto at = s.get_entity_index_for_text_insert(pos, unit);
    insert_entity(at.entity_index, text);
  }
  void insert_entity(std::uint64_t entity, std::string_view text) {
    IdFull id{peer, Lamport(next), next};
    s.insert_at_entity_index(entity, buf.push_str(text), id);
    // Advances by characters, not bytes: an e-acute adds 1 here though it takes two bytes in the
    // buffer.
    next += Counter(count_unicode(text));
  }
  // Text as is, anchors as "[key" and "key]".
  std::string show() const {
    std::string out;
    auto it = s.tree().iter();
    while (const RichtextRopeItem* e = it.next()) {
      // The space separates tree elements, so the result also shows which chunks joined: "abX" is
      // one chunk, "ab X" would be two.
      if (!out.empty()) out += " ";
      if (const TextChunk* t = e->text()) {
        out += t->text();
      } else {
        std::string k(e->anchor()->style->key.as_str());
        out += e->anchor()->is_start() ? "[" + k : k + "]";
      }
    }
    return out;
  }
};

TEST(RichtextState, TypedTextJoinsAStyleOnlyWhenItExpandsTowardIt) {
  // An End that expands holds typed text before it, inside the style, while one that doesn't lets
  // the text pass. A Start works the other way round: expanding lets text move past it into the
  // style, unless its value is null.
  struct Case {
    const char* name;
    std::uint8_t info;
    bool null_value;
    std::uint64_t pos;
    const char* want;
  } cases[] = {
      {"after an End that expands after", 0x05, false, 2, "[b abX b]"},
      {"after an End that does not", 0x01, false, 2, "[b ab b] X"},
      {"before a Start that expands before", 0x03, false, 0, "[b X ab b]"},
      {"before a Start that does not", 0x01, false, 0, "X [b ab b]"},
      {"before a Start whose value is null", 0x03, true, 0, "X [b ab b]"},
  };
  for (const auto& c : cases) {
    for (bool warm : {false, true}) {
      // "b" arrives inside the style after the mark, which leaves the
      // cursor cache on the "ab" run; the cold case forgets it.
      Doc d;
      d.type(0, "a");
      d.s.mark(0, 1, style("b", c.info, c.null_value ? RuvoValue::null() : RuvoValue::from_bool(true)));
      // The entities are Start 0, "a" 1 and End 2, so inserting at 2 lands just before the End,
      // whatever the style's expansion says.
      d.insert_entity(2, "b");
      ASSERT_EQ(d.show(), "[b ab b]");
      ASSERT_TRUE(d.s.cursor_cache().leaf.has_value());
      // An empty style range adds no anchor, so the expected strings stay the same; it is used
      // here just to drop the cache.
      if (!warm) d.s.insert_style_range(0, 0, style("x", 1));
      d.type(c.pos, "X");
      EXPECT_EQ(d.show(), c.want) << c.name << (warm ? " (warm cache)" : " (cold cache)");
    }
  }
  // An End that lets text pass followed by a Start that stops it: in neither.
  for (bool warm : {false, true}) {
    Doc d;
    d.type(0, "ab");
    d.s.mark(0, 1, style("s", 0x01));
    // The first mark put two anchors in front of "b", which moves it from entity 1 to 3.
    d.s.mark(3, 4, style("t", 0x01, RuvoValue::from_bool(true), 2));
    // "Y" has counter 2 while "a" has 0, so the two stay separate chunks.
    d.insert_entity(2, "Y");  // placed inside s, as a remote insert can be
    ASSERT_EQ(d.show(), "[s a Y s] [t b t]");
    if (!warm) d.s.insert_style_range(0, 0, style("x", 1));
    d.type(2, "X");
    EXPECT_EQ(d.show(), "[s a Y s] X [t b t]") << (warm ? "warm cache" : "cold cache");
  }
}

TEST(RichtextState, InsertPointInsideACharacterFallsAfterIt) {
  Doc d;
  // The literal is split before "b" because a hex escape would otherwise take the b as another
  // digit.
  d.type(0, "a\xC3\xA9\xF0\x9F\x98\x80" "b");  // a, e-acute (bytes 1..3), U+1F600 (UTF-16 2..4)
  // No anchors are present, so an entity index is a character index. Byte 2 lies inside the
  // e-acute and gives 2, the place after it; byte 4 and UTF-16 unit 3 lie inside U+1F600 and give
  // 3.
  struct Case {
    PosType unit;
    std::uint64_t pos, entity;
  } cases[] = {{PosType::Bytes, 2, 2}, {PosType::Bytes, 3, 2}, {PosType::Bytes, 4, 3}, {PosType::Utf16, 3, 3},
               {PosType::Utf16, 2, 2}, {PosType::Unicode, 4, 4}, {PosType::Entity, 0, 0}, {PosType::Event, 1, 1}};
  for (const auto& c : cases) {
    d.s.insert_style_range(0, 0, style("x", 1));  // clears the cursor cache
    EXPECT_EQ(d.s.get_entity_index_for_text_insert(c.pos, c.unit).entity_index, c.entity)
        << int(c.unit) << " " << c.pos;
  }
  RichtextState empty;
  // With no leaf to point at, the answer has no cursor, and index 0 is the place for the first
  // insert.
  auto at = empty.get_entity_index_for_text_insert(0, PosType::Utf16);
  EXPECT_FALSE(at.cursor.has_value());
  EXPECT_EQ(at.entity_index, 0u);
}

TEST(RichtextState, ConvertsPositionsBetweenUnits) {
  Doc d;
  d.type(0, "a\xC3\xA9\xF0\x9F\x98\x80" "bc");
  d.s.mark(1, 3, style("b", 1));  // a [ e-acute U+1F600 ] b c
  EXPECT_EQ(d.show(), "a [b \xC3\xA9\xF0\x9F\x98\x80 b] bc");
  EXPECT_EQ(d.s.len(PosType::Entity), 7u);
  EXPECT_EQ(d.s.len(PosType::Bytes), 9u);
  EXPECT_EQ(d.s.len(PosType::Utf16), 6u);
  // The entities are a 0, Start 1, e-acute 2, U+1F600 3, End 4, b 5, c 6. Entity 5 therefore has
  // three characters before it and converts to 3.
  struct Case {
    std::uint64_t pos;
    PosType from;
    std::uint64_t event;
  } to_event[] = {{3, PosType::Bytes, 2}, {7, PosType::Bytes, 3}, {4, PosType::Utf16, 3}, {5, PosType::Entity, 3},
                  {2, PosType::Entity, 1}, {4, PosType::Unicode, 4}, {4, PosType::Event, 4}};
  for (const auto& c : to_event) EXPECT_EQ(d.s.convert_pos(c.pos, c.from), c.event) << int(c.from) << " " << c.pos;
  // Unicode 3 could mean either side of the End anchor; the expected entity 5 is the side after
  // it, at "b" itself.
  struct Fixed {
    std::uint64_t unicode;
    PosType to;
    std::uint64_t want;
  } fixed[] = {{3, PosType::Bytes, 7}, {3, PosType::Utf16, 4}, {3, PosType::Entity, 5}, {5, PosType::Bytes, 9}};
  for (const auto& c : fixed) EXPECT_EQ(d.s.convert_pos_fixed(c.unicode, c.to), c.want) << int(c.to);
  // An empty state gives 0 even for a position beyond its length.
  EXPECT_EQ(RichtextState().convert_pos(3, PosType::Bytes), 0u);
}

TEST(RichtextState, ConvertRangeSkipsAnchors) {
  Doc d;
  d.type(0, "abcd");  // one chunk, counters 0..3
  d.s.mark(1, 3, style("b", 1));  // a [ b c ] d
  auto pieces = d.s.convert_range(0, 4, PosType::Unicode).to_vec();  // three: spills past the inline two
  // Each piece holds the first id, the entity range and the length. "b" and "c" sit at entities 2
  // and 3, so their piece runs from 2 to 4, and the anchors at 1 and 4 break the run.
  EXPECT_EQ(pieces, (std::vector<IdRangePiece>{{ID{1, 0}, 0, 1, 1}, {ID{1, 1}, 2, 4, 2}, {ID{1, 3}, 5, 6, 1}}));
  // The range covers the Start and "b", and only the character yields a piece.
  EXPECT_EQ(d.s.convert_range(1, 2, PosType::Entity).to_vec(), (std::vector<IdRangePiece>{{ID{1, 1}, 2, 3, 1}}));
  EXPECT_EQ(d.s.id_at_pos(2, PosType::Unicode), (std::optional<ID>(ID{1, 2})));
  EXPECT_EQ(d.s.id_at_pos(4, PosType::Unicode), std::nullopt);
  // A range that runs past the end (3 + 2 > 4) gives nothing at all instead of being cut short.
  EXPECT_TRUE(d.s.convert_range(3, 2, PosType::Unicode).empty());
  EXPECT_TRUE(d.s.convert_range(1, 0, PosType::Unicode).empty());
  // Runs of one peer whose counters continue join into one piece.
  Doc j;
  j.type(0, "ab");
  j.peer = 2;
  j.type(2, "x");
  j.peer = 1;
  // Typing "x" moved the counter to 3; setting it back to 2 makes "c" continue peer 1's "ab".
  j.next = 2;
  j.type(3, "c");
  // With "x" gone, "ab" and "c" are neighbours with ids 0 to 2. Their bytes still have the "x"
  // between them in the buffer, yet the ids alone must make one piece.
  j.s.drain_by_entity_index(2, 1);
  EXPECT_EQ(j.s.convert_range(0, 3, PosType::Unicode).to_vec(), (std::vector<IdRangePiece>{{ID{1, 0}, 0, 3, 3}}));
}

TEST(RichtextState, TypingAppendsToOneLeaf) {
  Doc d;
  for (int i = 0; i < 20; ++i) d.type(std::uint64_t(i), "x");
  EXPECT_EQ(d.s.tree().leaf_count(), 1u);
  EXPECT_TRUE(d.s.cursor_cache().leaf.has_value());
  EXPECT_EQ(d.s.to_string(), std::string(20, 'x'));
  // Another peer typing in the middle takes leaves of its own.
  d.peer = 2;
  d.type(5, "yy");
  EXPECT_EQ(d.show(), "xxxxx yy xxxxxxxxxxxxxxx");
}

TEST(RichtextState, MarkPlacesBothAnchors) {
  Doc d;
  d.type(0, "abcdefg");
  d.s.mark(3, 5, style("b", 1));
  EXPECT_EQ(d.show(), "abc [b de b] fg");
  auto c = d.s.tree().root_cache();
  // Seven characters plus two anchors.
  EXPECT_EQ(c.entity_len, 9);
  // Anchors at entities 3 and 6: the styles there hold the mark.
  auto attrs = d.s.style_ranges()->attrs_for_insert(5);
  EXPECT_EQ(attrs.count(InternalString("b")), 1u);
  EXPECT_TRUE(d.s.style_ranges()->attrs_for_insert(8).empty());
  RichtextState empty;
  EXPECT_DEATH(empty.mark(0, 0, style("b", 1)), "Cannot mark an empty tree");
}

TEST(RichtextState, DrainCutsChunksAndReportsRemovedRanges) {
  Doc d;
  // Starting at 10 keeps counters different from positions, so a mix-up of the two would show.
  d.next = 10;
  d.type(0, "abcdef");
  std::vector<std::string> removed;
  auto sink = [&](RichtextRopeItem e) { removed.push_back(e.text() ? std::string(e.text()->text()) : "anchor"); };
  DrainResult r = d.s.drain_by_entity_index(2, 2, sink);
  EXPECT_EQ(d.show(), "ab ef");
  auto items = d.s.tree().to_vec();
  ASSERT_EQ(items.size(), 2u);
  // The "ab" chunk starts at counter 10 and "ef" at 14: a cut must move the right part's id past
  // the removed characters too.
  EXPECT_EQ(items[1].text()->id.counter - items[0].text()->id.counter, 4);  // removed 2 + left 2
  EXPECT_EQ(removed, (std::vector<std::string>{"cd"}));
  EXPECT_EQ(r.event_start, 2u);
  // The event range is given in positions from before the removal, so it spans the two characters
  // taken out.
  EXPECT_EQ(r.event_end, 4u);
  EXPECT_FALSE(r.styles_changed);
  d.s.drain_by_entity_index(0, 2);
  EXPECT_EQ(d.show(), "ef");
  EXPECT_EQ(d.s.tree().leaf_count(), 1u);
  EXPECT_EQ(d.s.tree().check_invariants(), "");
  // Two characters are left, so 1 + 2 reaches past the end and must abort, not shorten the drain.
  EXPECT_DEATH(d.s.drain_by_entity_index(1, 2), "pos=1 len=2 beyond the length 2");
}

// The drain names its range at trace level under the engine's internal
// target: one line per edit is never shown by default.
TEST(RichtextState, DrainLogsItsRange) {
  Doc d;
  d.type(0, "abcdef");
  std::vector<std::string> lines;
  {
    // Each capture lives in its own block, so the first has ended before the second starts with
    // the default filter.
    vael::testing::LogCapture capture("warn,ruvo_internal::container=trace");
    d.s.drain_by_entity_index(2, 3);
    lines = capture.lines();
  }
  {
    vael::testing::LogCapture capture(log::Filter::default_filter());
    d.s.drain_by_entity_index(0, 1);
    for (auto& l : capture.lines()) lines.push_back(l);
  }
  // One line in total proves both halves: the trace filter caught the first drain, and the default
  // filter let nothing through for the second.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" TRACE ruvo_internal::container::richtext::richtext_state: drain_by_entity_index pos=2 len=3"),
            std::string::npos)
      << lines[0];
}

TEST(RichtextState, DrainOfAnEndAnchorReportsChangedStyles) {
  Doc d;
  d.type(0, "abcdef");
  d.s.mark(1, 4, style("b", 1));  // a [ b c d ] e f; entities a0 [1 b2 c3 d4 ]5
  std::vector<std::string> removed;
  DrainResult r = d.s.drain_by_entity_index(4, 2, [&](RichtextRopeItem e) {
    removed.push_back(e.text() ? std::string(e.text()->text()) : e.anchor()->is_start() ? "start" : "end");
  });
  EXPECT_EQ(removed, (std::vector<std::string>{"d", "end"}));
  // The Start anchor stays in the tree although its End is gone, so an anchor on its own doesn't
  // mean the style is in force.
  EXPECT_EQ(d.show(), "a [b bc ef");
  EXPECT_TRUE(r.styles_changed);
  EXPECT_EQ(r.style_entity_start, 1u);  // the style's start, not the unstyled run before it
  // Start, "b" and "c" remain at entities 1 to 3, so the changed range ends at 4. In events it is
  // 1 to 3, because the anchor counts for nothing there.
  EXPECT_EQ(r.style_entity_end, 4u);
  EXPECT_EQ(r.style_event_start, 1u);
  EXPECT_EQ(r.style_event_end, 3u);
  EXPECT_EQ(r.event_start, 3u);
  // Two entities were drained but one was an anchor, so the event range covers just the "d".
  EXPECT_EQ(r.event_end, 4u);
  EXPECT_TRUE(d.s.style_ranges()->attrs_for_insert(3).empty());  // the style left the text
}

// Random typing and deleting, with the cursor cache in play, against a
// list of (character, id) pairs.
TEST(RichtextState, MatchesCharacterModel) {
  // The generator runs on through all rounds, so a later round can't be repeated without the
  // earlier ones.
  std::mt19937 rng(11);
  for (int round = 0; round < 8; ++round) {
    Doc d;
    std::vector<std::pair<char, ID>> model;
    std::uint64_t pos = 0;
    for (int step = 0; step < 300; ++step) {
      if (rng() % 4 == 0) pos = rng() % (model.size() + 1);  // mostly keep typing where we were
      if (rng() % 5 == 0 && !model.empty()) {
        std::uint64_t at = rng() % model.size();
        std::uint64_t n = std::min<std::uint64_t>(rng() % 4 + 1, model.size() - at);
        // This test makes no marks, so model indexes can be passed directly as entity indexes.
        d.s.drain_by_entity_index(at, n);
        model.erase(model.begin() + std::ptrdiff_t(at), model.begin() + std::ptrdiff_t(at + n));
        pos = at;
        continue;
      }
      d.peer = rng() % 8 == 0 ? 2 : 1;
      std::string text(rng() % 3 + 1, char('a' + step % 26));
      // Taken before typing, which moves the counter on; the model gives the k-th typed character
      // this counter plus k.
      ID first{d.peer, d.next};
      d.type(pos, text);
      for (std::size_t k = 0; k < text.size(); ++k)
        model.insert(model.begin() + std::ptrdiff_t(pos + k), {text[k], ID{first.peer, first.counter + Counter(k)}});
      pos += text.size();
    }
    ASSERT_EQ(d.s.tree().check_invariants(), "") << round;
    std::string want;
    for (auto& [c, id] : model) want += c;
    ASSERT_EQ(d.s.to_string(), want) << round;
    for (std::size_t i = 0; i < model.size(); i += 7)
      ASSERT_EQ(d.s.id_at_pos(i, PosType::Unicode), std::optional<ID>(model[i].second)) << round << " @" << i;
    // The piece lengths must add up to the whole text, so no character is lost or counted twice
    // where chunks were split or joined.
    std::uint64_t covered = 0;
    for (const auto& p : d.s.convert_range(0, model.size(), PosType::Entity)) covered += p.len;
    EXPECT_EQ(covered, model.size());
  }
}

}  // namespace
}  // namespace vael::crdt
