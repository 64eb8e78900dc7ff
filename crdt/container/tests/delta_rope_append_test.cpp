/*
 * Exercises the append helpers for delta ropes, then two features of the underlying trees: leaf
 * positions and batch cache updates. The append tests push items at the end of a rope and check
 * the leaf count, which shows whether an item joined the last leaf, along with the root cache,
 * which must give the same total either way. The later tests keep the leaf handles returned by
 * push and use them to ask for positions or to edit elements in place.
 */
#include <gtest/gtest.h>

#include "crdt/container/list/list_tree.hpp"
#include "crdt/container/movable_list/movable_list_tree.hpp"
#include "crdt/container/richtext/richtext_delta.hpp"
#include "crdt/container/richtext/style_range_tree.hpp"
#include "crdt/container/tests/style_tags.hpp"
#include "crdt/delta/delta_rope_append.hpp"

namespace vael::crdt {
namespace {

std::shared_ptr<const ValueMap> bold() {
  return std::make_shared<const ValueMap>(ValueMap{{"bold", RuvoValue::from_bool(true)}});
}

// A retain of 0 adds no leaf, and 3 then 2 fold into one retain of 5. The bold retain has other
// attributes, so it needs its own leaf.
TEST(DeltaRopeAppend, RetainsFoldByAttributes) {
  TextDeltaRope t;
  push_retain(t, 0);
  EXPECT_TRUE(t.is_empty());
  push_retain(t, 3);
  push_retain(t, 2);
  EXPECT_EQ(t.leaf_count(), 1u);
  EXPECT_EQ(t.root_cache(), (Len{5, 5}));
  push_retain(t, 2, bold());
  EXPECT_EQ(t.leaf_count(), 2u);
}

TEST(DeltaRopeAppend, EmptyLastItemGivesWay) {
  TextDeltaRope t;
  // Pushed straight into the tree because push_insert drops empty text. With no value and no
  // deletion the item has length 0, and the retain that follows takes its place instead of
  // standing after it.
  t.push({TextDeltaKind::Elem::Replace{TextDeltaValue::from(""), nullptr, 0}});
  push_retain(t, 4);
  ASSERT_EQ(t.leaf_count(), 1u);
  EXPECT_TRUE(t.get_elem(*t.last_leaf())->is_retain());
  EXPECT_EQ(t.check_invariants(), "");
}

TEST(DeltaRopeAppend, InsertsFoldOnlyWithoutGrowing) {
  TextDeltaRope t;
  push_insert(t, "");
  EXPECT_TRUE(t.is_empty());
  // An owned string takes more text only within the room it already has.
  push_insert(t, StringSlice::owned("ab", 5));
  // Two bytes are in use and this text needs three, as é takes two, so the room of 5 is filled
  // exactly. The cache counts characters, hence 4.
  push_insert(t, "cé");
  EXPECT_EQ(t.leaf_count(), 1u);
  EXPECT_EQ(t.root_cache(), (Len{4, 4}));
  // A sixth byte would not fit, so the text starts a new leaf and the first stays as it was.
  push_insert(t, "d");
  EXPECT_EQ(t.leaf_count(), 2u);
  EXPECT_EQ(std::get<TextDeltaKind::Elem::Replace>(t.get_elem(*t.first_leaf())->v).value.text.as_str(), "abcé");
  push_insert(t, "x", bold());
  EXPECT_EQ(t.leaf_count(), 3u);
  // Touching views of one buffer join without a copy.
  AppendOnlyBytes buf;
  TextDeltaRope shared;
  push_insert(shared, StringSlice::shared(buf.push_str("ab")));
  push_insert(shared, StringSlice::shared(buf.push_str("c")));
  EXPECT_EQ(shared.leaf_count(), 1u);
  EXPECT_TRUE(std::get<TextDeltaKind::Elem::Replace>(shared.get_elem(*shared.last_leaf())->v).value.text.is_shared());
  EXPECT_EQ(t.check_invariants(), "");
}

TEST(DeltaRopeAppend, DropTrailingPlainRetain) {
  TextDeltaRope t;
  push_retain(t, 3);
  push_retain(t, 2, bold());
  push_retain(t, 4);
  // Only the last retain of 4 goes, taking the length from 9 to 5. The bold retain now at the end
  // stays because it carries attributes.
  drop_trailing_plain_retain(t);
  EXPECT_EQ(t.leaf_count(), 2u);
  EXPECT_EQ(t.root_cache(), (Len{5, 5}));
  TextDeltaRope plain;
  push_retain(plain, 3);
  drop_trailing_plain_retain(plain);
  EXPECT_TRUE(plain.is_empty());
}

TEST(DeltaRopeAppend, RichtextChunksContinue) {
  AppendOnlyBytes buf;
  RichtextDeltaRope t;
  push_insert(t, RichtextRopeItem{TextChunk::from_slice(buf.push_str("ab"), IdFull{1, 0, 0})});
  // The run "ab" covers counters 0 and 1, so a run starting at Lamport 2 and counter 2 continues
  // it.
  push_insert(t, RichtextRopeItem{TextChunk::from_slice(buf.push_str("c"), IdFull{1, 2, 2})});
  EXPECT_EQ(t.leaf_count(), 1u);
  push_insert(t, RichtextRopeItem{TextChunk::from_slice(buf.push_str("d"), IdFull{1, 3, 9})});  // counter gap
  EXPECT_EQ(t.leaf_count(), 2u);
  push_retain(t, 2);
  push_retain(t, 3);
  EXPECT_EQ(t.leaf_count(), 3u);
  // Three characters, one character and a retain of 5 make 9.
  EXPECT_EQ(t.root_cache(), (Len{9, 9}));
}

TEST(LeafPositions, ListAndMovableList) {
  ListStateTree t;
  std::vector<LeafIndex> h;
  for (int i = 0; i < 200; ++i) h.push_back(t.push({RuvoValue::from_i64(i), IdFull{1, 0, i}}).leaf);
  for (int i = 0; i < 200; i += 17) EXPECT_EQ(t.leaf_position(h[i], [](std::int64_t c) { return c; }), i);

  MovableListTree m;
  std::vector<LeafIndex> mh;
  for (int i = 0; i < 50; ++i) {
    MovableListItem it{std::nullopt, IdFull{1, 0, i}};
    // Odd items alone get a pointer, and user_len counts just those: before item 11 stand 1, 3, 5,
    // 7 and 9, which gives position 5.
    if (i % 2) it.pointed_by = CompactIdLp{1, std::uint32_t(i)};
    mh.push_back(m.push(it).leaf);
  }
  auto user = [](const DualLenCache& c) { return std::int64_t(c.user_len); };
  EXPECT_EQ(m.leaf_position(mh[0], user), 0);
  EXPECT_EQ(m.leaf_position(mh[11], user), 5);
  insert_item(m, 0, IdFull{2, 0, 0});
  // An index past the end appends.
  insert_item(m, 1000, IdFull{2, 0, 1});
  auto v = m.to_vec();
  EXPECT_EQ(v.front().id.peer, 2u);
  EXPECT_EQ(v.back().id, (IdFull{2, 0, 1}));
  // All 52 items count in the first length, but the two inserted ones have no pointer, so the
  // second stays at 25.
  EXPECT_EQ(m.root_cache(), (DualLenCache{52, 25}));
}

TEST(BatchUpdate, ManyLeavesAtOnce) {
  StyleRangeTree t;
  std::vector<LeafIndex> h;
  for (int i = 0; i < 300; ++i)
    h.push_back(t.push({tagged_styles(i), 1}).leaf);
  std::vector<LeafIndex> changed;
  for (int i = 0; i < 300; i += 7) {
    // Writing through the element leaves the cached lengths above it stale until
    // update_leaves_and_caches runs on the changed leaves.
    t.get_elem_mut(h[i])->len = 3;
    changed.push_back(h[i]);
  }
  t.update_leaves_and_caches(changed);
  EXPECT_EQ(t.check_invariants(), "");
  // Each changed leaf grew from 1 to 3, adding 2.
  EXPECT_EQ(t.root_cache(), 300 + 2 * std::int64_t(changed.size()));
  t.update_leaves_and_caches(std::vector<LeafIndex>{});
  EXPECT_EQ(t.check_invariants(), "");
}

}  // namespace
}  // namespace vael::crdt
