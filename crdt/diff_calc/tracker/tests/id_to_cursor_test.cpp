// The id index: fragment merging and cutting on push, lookups, span walks,
// and rewriting insertions when the rope moves elements to new leaves.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crdt/diff_calc/tracker/id_to_cursor.hpp"

namespace vael::crdt {
namespace {

LeafIndex leaf(std::uint32_t slot) { return LeafIndex{Index{slot, 1}}; }

std::string describe(const IdToCursor::Piece& p) {
  if (auto* i = std::get_if<IdToCursor::InsertPiece>(&p))
    return "ins " + std::to_string(i->ids.counter.start) + ".." + std::to_string(i->ids.counter.end) + "@" +
           std::to_string(i->leaf.index.slot);
  if (auto* d = std::get_if<IdToCursor::DeletePiece>(&p))
    return "del " + std::to_string(d->ids.counter.start) + ">" + std::to_string(d->ids.counter.end);
  auto& m = std::get<IdToCursor::MovePiece>(p);
  return "move " + m.from.to_string() + "->" + std::to_string(m.to.index.slot) + " by " + m.op.to_string();
}

std::vector<std::string> walk(const IdToCursor& idx, IdSpan s) {
  std::vector<std::string> out;
  auto it = idx.iter_span(s);
  while (auto p = it.next()) out.push_back(describe(*p));
  return out;
}

TEST(IdToCursor, PushMergesTypingAndCutsLongInserts) {
  IdToCursor idx;
  for (Counter c = 0; c < 10; ++c) idx.push(1, c, IdToCursor::insert_cursor(leaf(4), 1));
  ASSERT_EQ(idx.fragments(1)->size(), 1u);
  const PeerFragment& f = idx.fragments(1)->front();
  EXPECT_EQ(f.len, 10u);
  const auto& list = std::get<std::vector<IdToCursorFragment>>(std::get<PeerFragment::Inserted>(f.kind).pieces);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].len, 10u);
  // Another leaf, a gap, or a longer insert start a new fragment.
  idx.push(1, 10, IdToCursor::insert_cursor(leaf(5), 1));
  idx.push(1, 12, IdToCursor::insert_cursor(leaf(5), 1));
  idx.push(1, 13, IdToCursor::insert_cursor(leaf(5), 2));
  EXPECT_EQ(idx.fragments(1)->size(), 4u);
  // Merging stops at 255.
  IdToCursor cap;
  for (Counter c = 0; c < 300; ++c) cap.push(2, c, IdToCursor::insert_cursor(leaf(1), 1));
  ASSERT_EQ(cap.fragments(2)->size(), 2u);
  EXPECT_EQ((*cap.fragments(2))[0].len, 255u);
  EXPECT_EQ((*cap.fragments(2))[1].len, 45u);

  IdToCursor big;
  big.push(3, 10, IdToCursor::insert_cursor(leaf(7), 600));
  std::vector<std::pair<Counter, std::uint32_t>> got;
  for (const auto& g : *big.fragments(3)) got.push_back({g.counter, g.len});
  EXPECT_EQ(got, (std::vector<std::pair<Counter, std::uint32_t>>{{10, 256}, {266, 256}, {522, 88}}));
  EXPECT_EQ(big.leaf_of(3, 609), leaf(7));
  EXPECT_EQ(big.leaf_of(3, 610), std::nullopt);
  EXPECT_EQ(big.leaf_of(3, 9), std::nullopt);
  EXPECT_EQ(big.leaf_of(4, 10), std::nullopt);
  // The root content is one fragment however long.
  IdToCursor root;
  root.push(kPeerIdMax, 0, IdToCursor::insert_cursor(leaf(0), 0x3FFFFFFF), false);
  EXPECT_EQ(root.fragments(kPeerIdMax)->size(), 1u);
  EXPECT_EQ(root.leaf_of(kPeerIdMax, 0x3FFFFFFE), leaf(0));
}

TEST(IdToCursor, DeleteSpansMergeInTheirDirection) {
  struct Case {
    CounterSpan first, second;
    std::vector<std::string> want;  // the delete fragments after both pushes
  };
  auto sp = [](Counter a, Counter b) { return CounterSpan{a, b}; };
  for (const Case& k : std::vector<Case>{
           {sp(5, 6), sp(6, 7), {"del 5>7"}},        // delete forward twice
           {sp(5, 4), sp(4, 3), {"del 5>3"}},        // backspace twice
           {sp(5, 6), sp(4, 5), {"del 5>3"}},        // one element then the one before
           {sp(5, 6), sp(6, 9), {"del 5>9"}},        // one then a forward run
           {sp(5, 4), sp(4, 1), {"del 5>1"}},        // one then a backward run
           {sp(5, 8), sp(8, 9), {"del 5>9"}},        // a run then one more
           {sp(8, 5), sp(5, 4), {"del 8>4"}},        // a backward run then one more
           {sp(5, 8), sp(8, 10), {"del 5>10"}},      // runs in one direction
           {sp(5, 8), sp(9, 10), {"del 5>8", "del 9>10"}},  // a gap
           {sp(5, 8), sp(8, 6), {"del 5>8", "del 8>6"}},    // directions differ
           {sp(5, 6), sp(7, 8), {"del 5>6", "del 7>8"}},
       }) {
    IdToCursor idx;
    idx.push(1, 0, IdSpan{9, k.first});
    idx.push(1, Counter(k.first.content_len()), IdSpan{9, k.second});
    EXPECT_EQ(walk(idx, IdSpan{1, {0, 100}}), k.want) << to_debug(k.first) << " " << to_debug(k.second);
  }
  // Deletes of another peer's elements, or at a counter gap, do not merge.
  IdToCursor idx;
  idx.push(1, 0, IdSpan{9, sp(5, 6)});
  idx.push(1, 1, IdSpan{8, sp(6, 7)});
  idx.push(1, 3, IdSpan{8, sp(7, 8)});
  EXPECT_EQ(idx.fragments(1)->size(), 3u);
  EXPECT_DEATH(idx.leaf_of(1, 0), "names a deleting operation");
}

TEST(IdToCursor, SpanWalkCutsEveryKind) {
  IdToCursor idx;
  idx.push(1, 0, IdToCursor::insert_cursor(leaf(3), 4));        // 0..4
  idx.push(1, 4, IdSpan{2, {20, 15}});                           // 4..9, backward
  idx.push(1, 9, IdToCursor::MoveCursor{leaf(8), ID{2, 7}});      // 9
  idx.push(1, 10, IdToCursor::insert_cursor(leaf(5), 3));       // 10..13
  idx.update_insert(IdSpan{1, {1, 3}}, leaf(6));
  EXPECT_EQ(walk(idx, IdSpan{1, {0, 13}}),
            (std::vector<std::string>{"ins 0..1@3", "ins 1..3@6", "ins 3..4@3", "del 20>15", "move 7@2->8 by 9@1",
                                      "ins 10..13@5"}));
  EXPECT_EQ(walk(idx, IdSpan{1, {2, 6}}), (std::vector<std::string>{"ins 2..3@6", "ins 3..4@3", "del 20>18"}));
  // A backward span {11, 6} walks the counters 7..12 forward.
  EXPECT_EQ(walk(idx, IdSpan{1, {11, 6}}), (std::vector<std::string>{"del 17>15", "move 7@2->8 by 9@1", "ins 10..12@5"}));
  EXPECT_TRUE(walk(idx, IdSpan{3, {0, 5}}).empty());
  EXPECT_EQ(idx.leaf_of(1, 9), leaf(8));
  EXPECT_DEATH(idx.update_insert(IdSpan{1, {8, 10}}, leaf(1)), "update_insert on Delete");
  EXPECT_DEATH(idx.update_insert(IdSpan{1, {9, 10}}, leaf(1)), "update_insert on Move");
  EXPECT_DEATH(idx.update_insert(IdSpan{1, {12, 14}}, leaf(1)), "not covered");
  EXPECT_DEATH(idx.update_insert(IdSpan{7, {0, 1}}, leaf(1)), "without fragments");
}

// Random rewrites of one long insertion against a counter -> leaf array,
// crossing the switch from the list to the tree form.
TEST(IdToCursor, UpdatesMatchAModel) {
  for (int seed : {1, 2, 3}) {
    std::mt19937 rng(seed);
    IdToCursor idx;
    const std::uint32_t n = 250;
    idx.push(1, 100, IdToCursor::insert_cursor(leaf(0), n));
    std::vector<std::uint32_t> model(n, 0);
    for (int step = 0; step < 300; ++step) {
      std::uint32_t a = rng() % n, len = 1 + rng() % 12;
      std::uint32_t b = std::min(n, a + len);
      auto target = std::uint32_t(1 + rng() % 40);
      idx.update_insert(IdSpan{1, {Counter(100 + a), Counter(100 + b)}}, leaf(target));
      for (std::uint32_t k = a; k < b; ++k) model[k] = target;
      if (step % 25 == 0 || step == 299) {
        for (std::uint32_t k = 0; k < n; ++k) ASSERT_EQ(idx.leaf_of(1, Counter(100 + k)), leaf(model[k])) << seed << " " << k;
        // The walk yields the same leaves piece by piece.
        std::uint32_t at = 0;
        auto it = idx.iter_span(IdSpan{1, {100, Counter(100 + n)}});
        while (auto p = it.next()) {
          auto& ins = std::get<IdToCursor::InsertPiece>(*p);
          ASSERT_EQ(ins.ids.counter.start, Counter(100 + at));
          for (Counter c = ins.ids.counter.start; c < ins.ids.counter.end; ++c, ++at) ASSERT_EQ(ins.leaf, leaf(model[at]));
        }
        ASSERT_EQ(at, n);
      }
    }
    const auto& pieces = std::get<PeerFragment::Inserted>(idx.fragments(1)->front().kind).pieces;
    EXPECT_TRUE(std::holds_alternative<IdToCursorTree>(pieces)) << seed;
  }
}

TEST(IdToCursor, FollowsRopeSplits) {
  CrdtRope rope;
  IdToCursor idx;
  auto finder = [&](ID id) { return idx.leaf_of(id); };
  auto r = rope.insert(0, RichtextChunk::text(0, 10), IdFull{1, 0, 0}, finder);
  idx.push(1, 0, IdToCursor::insert_cursor(r.leaf, 10));
  auto x = rope.insert(4, RichtextChunk::text(10, 12), IdFull{2, 10, 0}, finder);
  idx.push(2, 0, IdToCursor::insert_cursor(x.leaf, 2));
  ASSERT_EQ(x.split.size(), 1u);
  idx.update_leaves(rope, x.split);
  EXPECT_EQ(idx.leaf_of(1, 3), r.leaf);
  EXPECT_EQ(idx.leaf_of(1, 4), x.split[0]);
  EXPECT_EQ(idx.leaf_of(1, 9), x.split[0]);
  EXPECT_EQ(idx.leaf_of(2, 1), x.leaf);
  // A delete cutting twice reports both pieces.
  auto split = rope.delete_range(ID{1, 6}, 7, 2, false, [](const FugueSpan&) {});
  idx.update_leaves(rope, split);
  for (Counter c = 0; c < 10; ++c) {
    auto l = idx.leaf_of(1, c);
    ASSERT_TRUE(l);
    const FugueSpan& s = rope.span(*l);
    EXPECT_TRUE(s.id.counter <= c && c < s.id.counter + Counter(s.content_len())) << c;
  }
}

}  // namespace
}  // namespace vael::crdt
