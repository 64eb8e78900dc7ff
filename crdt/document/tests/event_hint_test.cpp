// Event hints of an open transaction: typing and deleting melt into one
// hint per run; style changes and the single-op kinds keep hints apart.

#include <gtest/gtest.h>

#include <tuple>

#include "crdt/document/event_hint.hpp"

namespace vael::crdt {
namespace {

// Both lengths of the hint are set to `len`. The bold style is built from the same constants each
// time, so two bold hints have equal styles and differ only in their position and length.
EventHint text(std::uint32_t pos, std::uint32_t len, bool bold = false) {
  EventHint::InsertText t{pos, len, len, {}};
  if (bold) t.styles[InternalString("bold")] = StyleAttr{RuvoValue::from_bool(true), 1, 2};
  return t;
}

TEST(EventHint, MergesRunsOnly) {
  // A run goes on where the last hint ended: text of 2 at 0 ends at 2, so an insert at 2 joins and
  // one at 3 does not; 3 list items at 1 end at 4. For deletions the next one may be at the same
  // position, since the rest closes up (5, then 5), or one lower for backspace (5, then 4).
  struct Case {
    const char* name;
    EventHint a, b;
    bool mergeable;
  } cases[] = {
      {"typing", text(0, 2), text(2, 1), true},
      {"cursor jump", text(0, 2), text(3, 1), false},
      {"styled after plain", text(0, 2), text(2, 1, true), false},
      {"both styled", text(0, 2, true), text(2, 1, true), true},
      {"delete then backspace", EventHint::DeleteText{1, {5, 1}}, EventHint::DeleteText{1, {4, 1}}, true},
      {"delete forward", EventHint::DeleteList{{5, 2}}, EventHint::DeleteList{{5, 1}}, true},
      {"delete elsewhere", EventHint::DeleteList{{5, 1}}, EventHint::DeleteList{{7, 1}}, false},
      {"list insert", EventHint::InsertList{3, 1}, EventHint::InsertList{1, 4}, true},
      {"text then list", text(0, 1), EventHint::InsertList{1, 1}, false},
  };
  for (auto& c : cases) EXPECT_EQ(c.a.can_merge(c.b), c.mergeable) << c.name;

  EventHint t = text(0, 2, true);
  t.merge(text(2, 3, true));
  EXPECT_EQ(std::get<EventHint::InsertText>(t.variant()).event_len, 5u);
  EventHint d = EventHint::DeleteText{1, {5, 1}};
  // The code point count and the span add up separately: 1 + 2 gives 3, while two spans of one
  // atom at 5 and 4 become a backward span of two, {5, -2}.
  d.merge(EventHint::DeleteText{2, {4, 1}});
  EXPECT_EQ(std::get<EventHint::DeleteText>(d.variant()).unicode_len, 3u);
  EXPECT_EQ(std::get<EventHint::DeleteText>(d.variant()).span, (DeleteSpan{5, -2}));
}

// The kinds that stand for one op each: never merged, even with an equal
// hint, and one atom long, whatever their data.
TEST(EventHint, SingleOpKindsCarryTheirDataAndStandAlone) {
  const auto v = RuvoValue::from_string("v");
  const std::vector<EventHint> hints{
      EventHint::MarkStart{2, 5, InternalString("bold"), RuvoValue::from_bool(true)},
      EventHint::MarkEnd{},
      EventHint::SetList{3, v},
      EventHint::MoveList{4, 0, v},
      EventHint::SetMap{InternalString("k"), v},
      EventHint::SetMap{InternalString("k"), std::nullopt},
      EventHint::Tree{{TreeDiffItem{TreeID{1, 2}, TreeDiffAction{TreeDiffAction::Delete{TreeParentId::root(), 0}}}}},
      EventHint::IncrementCounter{2.5},
  };
  for (std::size_t i = 0; i < hints.size(); ++i) {
    EXPECT_EQ(hints[i].atom_len(), 1u) << i;
    EXPECT_FALSE(hints[i].can_merge(hints[i])) << i;
    // Tried in both directions, because either side could wrongly accept the other.
    for (const EventHint& run : {text(0, 1), EventHint(EventHint::DeleteList{{0, 1}})})
      EXPECT_FALSE(hints[i].can_merge(run) || run.can_merge(hints[i])) << i;
  }
  // The indices 3 and 7 refer to the order of the list above and have to be adjusted if it
  // changes.
  const auto& mv = std::get<EventHint::MoveList>(hints[3].variant());
  EXPECT_EQ(std::tuple(mv.from, mv.to, mv.value), std::tuple(4u, 0u, v));
  EXPECT_EQ(std::get<EventHint::IncrementCounter>(hints[7].variant()).increment, 2.5);

  // The merging kinds are as long as what they insert or delete.
  EXPECT_EQ(text(0, 3).atom_len(), 3u);
  // A backward span has a negative length, but the hint's length is its absolute value.
  EXPECT_EQ(EventHint(EventHint::DeleteText{2, {5, -2}}).atom_len(), 2u);
  EXPECT_EQ(EventHint(EventHint::InsertList{4, 1}).atom_len(), 4u);
  EXPECT_EQ(EventHint(EventHint::DeleteList{{5, -3}}).atom_len(), 3u);
}

TEST(EventHintDeathTest, DifferentKindsDoNotMerge) {
  EventHint a = text(0, 1);
  // merge does not report a refusal, it ends the process, so callers must ask can_merge first.
  // Different kinds and a kind that never merges die with different messages.
  EXPECT_DEATH(a.merge(EventHint::InsertList{1, 1}), "different kinds");
  EventHint m = EventHint::MarkEnd{};
  EXPECT_DEATH(m.merge(EventHint::MarkEnd{}), "does not merge");
}

}  // namespace
}  // namespace vael::crdt
