/*
 * Pins down how resolved diffs compose and when resolved and raw diffs count as empty, plus the
 * conversion of an op's parent into a TreeParentId. Map cases are built by map_diff and read back
 * through value_of, while the other tests build their ropes and items directly. Each test makes
 * its own values and shares no state. compose yields either the joined diff or an error carrying
 * the first operand, so tests check the result before reading it, or dereference it where success
 * is expected.
 */
#include "crdt/diff/diff.hpp"

#include <gtest/gtest.h>

#include "crdt/diff/raw_diff.hpp"

namespace vael::crdt {
namespace {

// A negative number encodes a deletion: {"k", -1, {1, 2}} becomes an entry with no value that
// still carries its id. A key listed twice keeps the last tuple, because the assignment
// overwrites.
Diff map_diff(std::initializer_list<std::tuple<const char*, std::int64_t, IdLp>> entries) {
  ResolvedMapDelta d;
  for (auto& [k, v, id] : entries)
    d.updated[InternalString(k)] =
        ResolvedMapValue{v < 0 ? std::nullopt : std::optional<HandlerOrValue>(RuvoValue::from_i64(v)), id};
  return Diff::map(std::move(d));
}

// An absent key and a deleted key both give nullopt, so a test that must tell them apart also has
// to look at the size of the map. REQUIRES: d is a map diff and a present value is an i64.
std::optional<std::int64_t> value_of(const Diff& d, const char* key) {
  const auto& m = d.as_map()->updated;
  auto it = m.find(InternalString(key));
  if (it == m.end() || !it->second.value) return std::nullopt;
  return *it->second.value->as_value()->as_i64();
}

TEST(ResolvedDiff, MapComposeKeepsTheGreaterIdInEitherOrder) {
  struct Case {
    IdLp a, b;
    std::int64_t want;  // the value of the survivor (1 = a, 2 = b)
  };
  const Case cases[] = {
      {{1, 5}, {2, 4}, 1},  // larger Lamport wins whatever the peer
      {{1, 4}, {2, 5}, 2},
      {{9, 5}, {2, 5}, 1},  // equal Lamport: larger peer
      {{2, 5}, {9, 5}, 2},
  };
  for (const auto& c : cases) {
    // The number travels with its id, so the same winner is expected in both orders. In the first
    // row Lamport 5 beats 4, and both ab and ba must read 1.
    auto ab = map_diff({{"k", 1, c.a}}).compose(map_diff({{"k", 2, c.b}}));
    auto ba = map_diff({{"k", 2, c.b}}).compose(map_diff({{"k", 1, c.a}}));
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(value_of(*ab, "k"), c.want);
    EXPECT_EQ(value_of(*ba, "k"), c.want);
  }
  // An identical id keeps the first diff's value; other keys join.
  auto same = map_diff({{"k", 1, {3, 3}}}).compose(map_diff({{"k", 2, {3, 3}}, {"j", 7, {1, 1}}}));
  EXPECT_EQ(value_of(*same, "k"), 1);
  EXPECT_EQ(value_of(*same, "j"), 7);
  // A newer deletion beats an older update.
  auto del = map_diff({{"k", 1, {1, 1}}}).compose(map_diff({{"k", -1, {1, 2}}}));
  // The single remaining entry shows that the nullopt below comes from a recorded deletion and not
  // from the key being dropped.
  EXPECT_EQ(del->as_map()->updated.size(), 1u);
  EXPECT_EQ(value_of(*del, "k"), std::nullopt);
}

TEST(ResolvedDiff, CounterSumsAndSmallIncrementsAreEmpty) {
  auto z = Diff::counter(1.5).compose(Diff::counter(-1.5));
  ASSERT_TRUE(z);
  // Exact comparison is sound here, since 1.5 and its negation are exactly representable and sum
  // to 0.0.
  EXPECT_EQ(*z->as_counter(), 0.0);
  EXPECT_TRUE(z->is_empty());
  // Emptiness uses a tolerance on the magnitude: 1e-17 counts as nothing, while 1e-15 of either
  // sign is a change. The exact bound between the two is left open.
  EXPECT_TRUE(Diff::counter(1e-17).is_empty());
  EXPECT_FALSE(Diff::counter(1e-15).is_empty());
  EXPECT_FALSE(Diff::counter(-1e-15).is_empty());
  EXPECT_TRUE(RawDiff::counter(1e-17).is_empty());
  EXPECT_FALSE(RawDiff::counter(1e-15).is_empty());
}

// A failed compose must not lose the first diff, even though it was passed as a temporary. The one
// pushed element is counted in the error to show that the content came back as well as the kind.
TEST(ResolvedDiff, MismatchedKindsHandTheFirstBack) {
  ListDeltaRope l;
  ListDeltaValue v;
  v.values.push_back(RuvoValue::from_i64(4));
  l.push(ListDeltaKind::Elem{ListDeltaKind::Elem::Replace{std::move(v), {}, 0}});
  auto r = Diff::list(std::move(l)).compose(Diff::text(TextDeltaRope()));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), Diff::Kind::List);
  EXPECT_EQ(r.error().as_list()->leaf_count(), 1u);
  // Being empty does not make a diff composable: two unknown diffs are refused although each
  // reports itself empty.
  EXPECT_FALSE(Diff::unknown().compose(Diff::unknown()));
  EXPECT_TRUE(Diff::unknown().is_empty());
}

TEST(ResolvedDiff, TreeItemsFollowInOrder) {
  auto tree = [](std::initializer_list<Counter> targets) {
    TreeDiff t;
    for (Counter c : targets) t.diff.push_back({TreeID{1, c}, {TreeDiffAction::Delete{TreeParentId::root(), 0}}});
    return Diff::tree(std::move(t));
  };
  auto r = tree({1, 2}).compose(tree({3, 4, 5}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->as_tree()->diff.size(), 5u);
  // Targets 1, 2 followed by 3, 4, 5 must read 1 to 5. Index 2 is the first item of the second
  // diff, so a swapped or interleaved join fails here.
  for (Counter i = 0; i < 5; ++i) EXPECT_EQ(r->as_tree()->diff[std::size_t(i)].target.counter, i + 1);
  EXPECT_TRUE(Diff::tree({}).is_empty());
}

// Emptiness of a rope is about its elements and not their effect: a lone retain alters no content,
// yet the diff is not empty.
TEST(ResolvedDiff, RopeOfRetainsIsNotEmpty) {
  TextDeltaRope t;
  EXPECT_TRUE(Diff::text(TextDeltaRope()).is_empty());
  t.push(TextDeltaKind::Elem{TextDeltaKind::Elem::Retain{3, nullptr}});
  EXPECT_FALSE(Diff::text(std::move(t)).is_empty());
  ListDeltaRope l;
  l.push(ListDeltaKind::Elem{ListDeltaKind::Elem::Retain{2, {}}});
  EXPECT_FALSE(Diff::list(std::move(l)).is_empty());
}

TEST(RawDiffVocabulary, EmptinessAndMovableListRuns) {
  EXPECT_TRUE(RawDiff::list(SeqDelta()).is_empty());
  EXPECT_TRUE(RawDiff::map({}).is_empty());
  EXPECT_TRUE(RawDiff::unknown().is_empty());
  MovableListInnerDelta d;
  EXPECT_TRUE(RawDiff::movable_list(MovableListInnerDelta{}).is_empty());
  // Adjacent items of one type merge: retains 2 and 3 become 5, and the two inserts become one
  // item with two ids. del(0) adds nothing and del(1) adds one item, which gives three in total.
  d.list.retain(2);
  d.list.retain(3);
  d.list.insert({IdFull{1, 1, 1}});
  d.list.insert({IdFull{2, 4, 0}});
  d.list.del(0);
  d.list.del(1);
  ASSERT_EQ(d.list.items().size(), 3u);
  EXPECT_EQ(std::get<MovableListSeqItem::Retain>(d.list.items()[0].v).retain, 5u);
  EXPECT_EQ(std::get<MovableListSeqItem::Insert>(d.list.items()[1].v).ids.size(), 2u);
  EXPECT_FALSE(RawDiff::movable_list(std::move(d)).is_empty());
  // The sequence part stays empty here, so this shows that an entry in elements is enough to make
  // the diff non-empty.
  MovableListInnerDelta only_elements;
  only_elements.elements[CompactIdLp{1, 1}] = ElementDelta{};
  EXPECT_FALSE(RawDiff::movable_list(std::move(only_elements)).is_empty());
}

TEST(RawDiffVocabulary, TreeParentFromOpParent) {
  EXPECT_TRUE(TreeParentId::from_op_parent(std::nullopt).is_root());
  EXPECT_TRUE(TreeParentId::from_op_parent(kDeletedTreeRoot).is_deleted());
  EXPECT_EQ(TreeParentId::from_op_parent(TreeID{3, 4}), TreeParentId::node(TreeID{3, 4}));
  // Same peer, different counter: both halves of the id take part in the comparison.
  EXPECT_NE(TreeParentId::node(TreeID{3, 4}), TreeParentId::node(TreeID{3, 5}));
  EXPECT_EQ(to_debug(TreeParentId::node(TreeID{3, 4})), "Node(" + to_debug(TreeID{3, 4}) + ")");
}

}  // namespace
}  // namespace vael::crdt
