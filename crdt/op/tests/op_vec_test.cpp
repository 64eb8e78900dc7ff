// The op vector's run merging and op slicing that keep borrowed ops borrowed.

#include <gtest/gtest.h>

#include "crdt/op/op.hpp"

namespace vael::crdt {
namespace {

// The merge test puts its other-container op at index 4 with the same kind, so there the index
// alone differs.
const ContainerIdx kText = ContainerIdx::from_index_and_type(3, ContainerType::Kind::Text);

// Pushes the text to the end of buf, so two calls on one buffer give adjacent bytes; that
// adjacency lets "abc" and "de" join into one slice. Byte counts stand in for character counts, so
// s and all text already in buf must be ASCII.
Op text_insert(AppendOnlyBytes& buf, Counter counter, std::string_view s, std::uint32_t pos,
               ContainerIdx c = kText) {
  ListOp::InsertText t;
  t.slice = buf.push_str(s);
  t.unicode_start = t.slice.start();
  t.unicode_len = std::uint32_t(s.size());
  t.pos = pos;
  return Op{counter, c, ListOp(t)};
}

TEST(OpVec, PushOrMergeJoinsOnlyContinuingRuns) {
  // The first op covers counters 10 to 12, so a second op at 13 continues it and one at 14 leaves
  // a gap.
  struct Case {
    const char* name;
    Counter second_counter;
    bool other_container;
    bool merges;
  } cases[] = {
      {"counter continues the run", 13, false, true},
      {"counter gap", 14, false, false},
      {"another container", 13, true, false},
  };
  for (const auto& c : cases) {
    AppendOnlyBytes buf;
    OpVec v;
    EXPECT_FALSE(v.push_or_merge(text_insert(buf, 10, "abc", 0))) << c.name;
    ContainerIdx where = c.other_container ? ContainerIdx::from_index_and_type(4, ContainerType::Kind::Text) : kText;
    // Position 3 is the end of "abc" and the bytes are adjacent in each case, so only the counter
    // or the container can prevent the merge.
    EXPECT_EQ(v.push_or_merge(text_insert(buf, c.second_counter, "de", 3, where)), c.merges) << c.name;
    ASSERT_EQ(v.size(), c.merges ? 1u : 2u) << c.name;
    if (c.merges) {
      EXPECT_EQ(v[0].atom_len(), 5);
      EXPECT_EQ(v[0].content.as_list()->get_if<ListOp::InsertText>()->slice.as_str(), "abcde");
    }
  }
  // Map sets never melt, even with continuing counters.
  OpVec m;
  m.push_or_merge(Op{0, kText, MapSet{InternalString::intern("k"), std::nullopt}});
  EXPECT_FALSE(m.push_or_merge(Op{1, kText, MapSet{InternalString::intern("k"), std::nullopt}}));
  EXPECT_EQ(m.size(), 2u);
}

TEST(OpRef, GetSlicedBorrowsTheWholeAndCopiesParts) {
  AppendOnlyBytes buf;
  Op op = text_insert(buf, 10, "abcd", 0);

  OpRef whole = OpRef::borrowed(op).get_sliced(0, 4);
  EXPECT_TRUE(whole.is_borrowed());
  EXPECT_EQ(&whole.get(), &op);

  // Atoms 1 and 2 of "abcd" are "bc", and the counter moves with the start: 10 + 1 = 11.
  OpRef part = OpRef::borrowed(op).get_sliced(1, 3);
  EXPECT_FALSE(part.is_borrowed());
  EXPECT_EQ(part->counter, 11);
  EXPECT_EQ(part->content.as_list()->get_if<ListOp::InsertText>()->slice.as_str(), "bc");

  OpRef owned_whole = OpRef::owned(op).get_sliced(0, 4);
  EXPECT_FALSE(owned_whole.is_borrowed());
  EXPECT_EQ(owned_whole.get(), op);
  EXPECT_DEATH(OpRef::borrowed(op).get_sliced(2, 5), "");
}

TEST(OpDeathTest, SliceEndsWithinTheOp) {
  AppendOnlyBytes buf;
  Op op = text_insert(buf, 10, "abc", 0);
  EXPECT_EQ(op.slice(1, 3).counter, 11);
  EXPECT_DEATH((void)op.slice(1, 4), "assertion failed: to <= self\\.atom_len\\(\\)");
}

}  // namespace
}  // namespace vael::crdt
