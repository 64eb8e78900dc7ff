// Taking a flat list delta a bounded number of units at a time.

#include <gtest/gtest.h>

#include <limits>

#include "crdt/delta/delta_item_stack.hpp"

namespace vael::crdt {
namespace {

using Item = SeqDeltaItem;

// Each take cuts the front item and leaves the remainder in front: retain 10 gives 3 then 7,
// delete 4 gives 1 then 3.
TEST(DeltaItemStack, TakeSplitsTheNextItem) {
  DeltaItemStack s({Item{Item::Retain{10}}, Item{Item::Delete{4}}});
  EXPECT_EQ(std::get<Item::Retain>(s.take(3).v).retain, 3u);
  EXPECT_EQ(std::get<Item::Retain>(s.take(10).v).retain, 7u);  // a limit past the item takes the rest
  EXPECT_EQ(std::get<Item::Delete>(s.take(1).v).del, 1u);
  EXPECT_EQ(std::get<Item::Delete>(s.take().v).del, 3u);
  EXPECT_TRUE(s.empty());
  // An emptied stack keeps answering with a retain of the largest uint64 and does not cut it to
  // the limit of 5. Asking twice shows that the answer does not use anything up.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(std::get<Item::Retain>(s.take(5).v).retain, std::numeric_limits<std::uint64_t>::max());
}

TEST(DeltaItemStack, SplitInsertAdvancesTheRestsIds) {
  struct Case {
    const char* name;
    SliceRange range;
    SliceRange head, rest;
  } cases[] = {
      {"arena range", {5, 9}, {5, 7}, {7, 9}},
      {"unknown range", SliceRange::unknown(4), SliceRange::unknown(2), SliceRange::unknown(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four units are cut after two, so the rest must start two further on in both id counters: 40
    // becomes 42 and 20 becomes 22. An unknown range has no positions to advance and only its
    // length is divided.
    SliceWithId ins{c.range, CompactId{3, 20}, IdFull{3, 40, 20}};
    DeltaItemStack s({Item{Item::Insert{ins}}});
    const SliceWithId head = std::get<Item::Insert>(s.take(2).v).insert;
    EXPECT_EQ(std::get<SliceRange>(head.values), c.head);
    EXPECT_EQ(head.id, (IdFull{3, 40, 20}));
    const SliceWithId rest = std::get<Item::Insert>(s.take().v).insert;
    EXPECT_EQ(std::get<SliceRange>(rest.values), c.rest);
    EXPECT_EQ(rest.id, (IdFull{3, 42, 22}));
    EXPECT_EQ(rest.elem_id, (CompactId{3, 22}));
  }
}

TEST(DeltaItemStackDeathTest, OnlyRangesSplit) {
  // A single value has no range to cut. A limit of 1 takes it whole, while a limit of 0 would have
  // to split it and aborts.
  const Item one{Item::Insert{SliceWithId{RuvoValue::from_i64(1), std::nullopt, IdFull{}}}};
  DeltaItemStack whole({one});
  EXPECT_EQ(std::get<RuvoValue>(std::get<Item::Insert>(whole.take(1).v).insert.values), RuvoValue::from_i64(1));
  DeltaItemStack cut({one});
  EXPECT_DEATH(cut.take(0), "not implemented");
}

}  // namespace
}  // namespace vael::crdt
