/*
 * Pins the text forms, slicing and merging of the id types, the growth of the append-only byte
 * buffer and the nested layout of diagnostic output. The cases build their values in place and
 * compare them with exact strings or spans, so they share no state. Broken preconditions go
 * through death tests, which expect the process to die with the quoted message.
 */
#include <gtest/gtest.h>

#include "crdt/common/append_only_bytes.hpp"
#include "crdt/common/debug_fmt.hpp"
#include "crdt/common/ids.hpp"

namespace vael::crdt {
namespace {

TEST(Ids, TextForms) {
  EXPECT_EQ(ID({0, 0}).to_string(), "0@0");
  EXPECT_EQ(ID({42, -3}).to_string(), "-3@42");
  EXPECT_EQ(IdLp({42, 15}).to_string(), "L15@42");
  EXPECT_EQ(TreeID({42, 7}).to_string(), "7@42");
  EXPECT_EQ(to_debug(TreeID{42, 7}), "TreeID { peer: 42, counter: 7 }");
  EXPECT_EQ(to_debug(IdFull{7, 3, 2}), "IdFull { peer: 7, lamport: 3, counter: 2 }");
  EXPECT_EQ(to_debug(CompactId{1, 0}), "CompactId { peer: 1, counter: 0 }");
  EXPECT_EQ(to_debug(CompactIdLp{1, 0}), "CompactIdLp { peer: 1, lamport: 0 }");
  EXPECT_EQ(to_debug(CounterSpan{5, 0}), "5~0");
}

TEST(Ids, OwnFormsIgnoreOptions) {
  // ID, IdLp and CounterSpan print the same under both options, while the struct-like forms obey
  // them: peer 255 becomes ff and counter -1 its 32-bit two's complement, ffffffff.
  FmtOptions alt_hex{true, HexMode::Lower};
  EXPECT_EQ(to_debug(ID{255, 10}, alt_hex), "10@255");
  EXPECT_EQ(to_debug(IdLp{255, 10}, alt_hex), "L10@255");
  EXPECT_EQ(to_debug(CounterSpan{0, 5}, alt_hex), "0~5");
  EXPECT_EQ(to_debug(IdFull{255, 1, -1}, FmtOptions{false, HexMode::Lower}),
            "IdFull { peer: ff, lamport: 1, counter: ffffffff }");
  EXPECT_EQ(to_debug(IdSpan{1, {0, 5}}, FmtOptions{true}), "IdSpan {\n    peer: 1,\n    counter: 0~5,\n}");
}

TEST(Ids, CounterSpanSlices) {
  // A span whose start lies above its end runs downwards, so offsets are subtracted: slice(1, 3)
  // gives 10-1=9 and 10-3=7.
  CounterSpan rev{10, 5};
  EXPECT_EQ(rev.content_len(), 5u);
  EXPECT_EQ(rev.slice(1, 3), (CounterSpan{9, 7}));
  EXPECT_EQ(rev.slice(0, 0).content_len(), 0u);
  EXPECT_EQ((CounterSpan{5, 10}).slice(2, 5), (CounterSpan{7, 10}));
}

TEST(IdsDeathTest, SliceBrokenPreconditions) {
  EXPECT_DEATH((CounterSpan{0, 5}).slice(3, 2), "from <= to");
  EXPECT_DEATH((CounterSpan{0, 5}).slice(0, 6), "len <= self.content_len");
}

TEST(Ids, MergeContiguous) {
  IdSpan a{1, {0, 5}};
  EXPECT_FALSE(a.can_merge({2, {5, 9}}));
  // The end is exclusive, so 0~5 can only be continued at counter 5; starting at 6 leaves a gap.
  EXPECT_FALSE(a.can_merge({1, {6, 9}}));
  ASSERT_TRUE(a.can_merge({1, {5, 9}}));
  a.merge_contiguous({1, {5, 9}});
  EXPECT_EQ(a, (IdSpan{1, {0, 9}}));
  // Counter 9 does continue the merged span, so the differing peer alone makes this fail.
  EXPECT_DEATH(a.merge_contiguous({2, {9, 10}}), "MergeFailed");
}

TEST(AppendOnlyBytes, GrowthRule) {
  AppendOnlyBytes b;
  b.reserve(1);
  EXPECT_EQ(b.capacity(), 32u);
  std::string thirty(30, 'x');
  b.push_str(thirty);
  // 30 bytes held plus 40 asked for make 70; doubling 32 once gives only 64, hence 128.
  b.reserve(40);
  EXPECT_EQ(b.capacity(), 128u);
}

TEST(AppendOnlyBytes, SlicesSurviveGrowth) {
  AppendOnlyBytes b;
  BytesSlice hi = b.push_str("hi");
  // These 2600 bytes outgrow the earlier storage, yet the slice taken before must still read its
  // own two bytes.
  for (int i = 0; i < 100; ++i) b.push_str("more bytes to force growth");
  EXPECT_EQ(hi.as_str(), "hi");
  EXPECT_EQ(b.slice(0, 2).as_str(), "hi");
  EXPECT_EQ(to_debug(hi), "BytesSlice { data: [104, 105], start: 0, end: 2 }");
}

}  // namespace
}  // namespace vael::crdt

namespace vael::crdt {
namespace {
TEST(DebugLayout, NestedAlternateIndents) {
  std::vector<ID> ids{{12, 5}};
  auto frontiers = [&](Formatter& f) { return DebugTuple(f, "Frontiers").field(ids).finish(); };
  EXPECT_EQ(to_debug(frontiers, FmtOptions{true}), "Frontiers(\n    [\n        5@12,\n    ],\n)");
  EXPECT_EQ(to_debug(frontiers), "Frontiers([5@12])");
  std::vector<ID> none;
  auto empty = [&](Formatter& f) { return DebugTuple(f, "Frontiers").field(none).finish(); };
  EXPECT_EQ(to_debug(empty), "Frontiers([])");
  EXPECT_EQ(to_debug(std::optional<int>{}), "None");
  EXPECT_EQ(to_debug(std::optional<int>{3}), "Some(3)");
}
}  // namespace
}  // namespace vael::crdt
