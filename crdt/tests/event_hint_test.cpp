// Event hints of an open transaction: typing and deleting melt into one
// hint per run; style changes and other kinds keep hints apart.

#include <gtest/gtest.h>

#include "crdt/event_hint.hpp"

namespace vael::crdt {
namespace {

// Both lengths are `len`. The bold style is built from the same constants each time, so two bold
// hints carry equal styles.
EventHint text(std::uint32_t pos, std::uint32_t len, bool bold = false) {
  EventHint::InsertText t{pos, len, len, {}};
  if (bold) t.styles[InternalString("bold")] = StyleAttr{RuvoValue::from_bool(true), 1, 2};
  return t;
}

// A pair merges when the second edit carries on where the first ended. Typing 2 at 0 ends at 2, so
// an insert at 2 joins and one at 3 does not. InsertList takes its length first: 3 items at 1 end
// at 4. Forward deletes repeat position 5, since later items slide into the gap, while a backspace
// steps from 5 to 4.
TEST(EventHint, MergesRunsOnly) {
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
      {"others", EventHint::Other{}, EventHint::Other{}, false},
  };
  for (auto& c : cases) EXPECT_EQ(c.a.can_merge(c.b), c.mergeable) << c.name;

  EventHint t = text(0, 2, true);
  t.merge(text(2, 3, true));
  EXPECT_EQ(std::get<EventHint::InsertText>(t.variant()).event_len, 5u);
  EventHint d = EventHint::DeleteText{1, {5, 1}};
  // The unicode length of 2 differs from the span's 1 on purpose: lengths add to 3 by themselves,
  // while the spans at 5 and 4 become one backward run of 2 from 5.
  d.merge(EventHint::DeleteText{2, {4, 1}});
  EXPECT_EQ(std::get<EventHint::DeleteText>(d.variant()).unicode_len, 3u);
  EXPECT_EQ(std::get<EventHint::DeleteText>(d.variant()).span, (DeleteSpan{5, -2}));
}

TEST(EventHintDeathTest, DifferentKindsDoNotMerge) {
  EventHint a = text(0, 1);
  EXPECT_DEATH(a.merge(EventHint::InsertList{1, 1}), "different kinds");
}

}  // namespace
}  // namespace vael::crdt
