// Batch status updates of the tracker rope and the diff walk over the
// recorded statuses.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crdt/diff_calc/tracker/crdt_rope.hpp"

namespace vael::crdt {
namespace {

using Item = CrdtRopeDiffItem;
}  // namespace
void PrintTo(const CrdtRopeDiffItem& item, std::ostream* os) { *os << to_debug(item); }
namespace {
Item retain(std::uint32_t n) { return Item{Item::Retain{n}}; }
Item del(std::uint32_t n) { return Item{Item::Delete{n}}; }

// One span per insert, each of its own peer so none merge.
struct Rope {
  CrdtRope rope;
  std::vector<LeafIndex> leaves;
  std::uint32_t next = 0;
  LeafIndex push(std::uint32_t len, PeerID peer) {
    auto r = rope.insert(rope.len(), RichtextChunk::text(next, next + len), IdFull{peer, next, Counter(next)},
                         [](ID) -> std::optional<LeafIndex> { return std::nullopt; });
    next += len;
    leaves.push_back(r.leaf);
    return r.leaf;
  }
  StatusUpdate whole(std::size_t i, std::int16_t delta, std::optional<bool> future = std::nullopt) const {
    const FugueSpan& s = rope.span(leaves[i]);
    return {leaves[i], IdSpan{s.id.peer, {s.id.counter, Counter(s.id.counter + Counter(s.content_len()))}}, delta, future};
  }
  std::vector<Item> diff() const {
    std::vector<Item> out;
    auto it = rope.diff_iter();
    while (auto x = it.next()) out.push_back(*x);
    return out;
  }
  void check() const { ASSERT_EQ(rope.tree().check_invariants(false), ""); }
};

TEST(RopeStatus, UpdatesCutASpanOnceForAllOfThem) {
  Rope r;
  LeafIndex l = r.push(9, 1);
  StatusUpdate all{l, IdSpan{1, {0, 9}}, 0, true};
  StatusUpdate middle{l, IdSpan{1, {3, 6}}, 1, std::nullopt};
  auto created = r.rope.apply_status_updates({middle, all}, false);
  EXPECT_EQ(created.size(), 2u);
  auto spans = r.rope.spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].status, (SpanStatus{0, true}));
  EXPECT_EQ(spans[1].status, (SpanStatus{1, true}));
  EXPECT_EQ(spans[2].status, (SpanStatus{0, true}));
  EXPECT_EQ(spans[1].content, RichtextChunk::text(3, 6));
  EXPECT_EQ(r.rope.len(), 0u);
  r.check();
  // Updates covering whole spans keep them whole; equal pieces merge back.
  auto back = r.rope.apply_status_updates({StatusUpdate{l, IdSpan{1, {0, 3}}, 0, false},
                                           StatusUpdate{created[0], IdSpan{1, {3, 6}}, -1, false},
                                           StatusUpdate{created[1], IdSpan{1, {6, 9}}, 0, false}},
                                          false);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(r.rope.len(), 9u);
  auto s2 = r.rope.spans();
  EXPECT_EQ(s2.size(), 3u);  // the rope does not merge across leaves
  auto one = r.rope.apply_status_updates({StatusUpdate{l, IdSpan{1, {0, 3}}, 1, std::nullopt}}, false);
  EXPECT_TRUE(one.empty());
  EXPECT_EQ(r.rope.len(), 6u);
  // A backward id span names the same elements.
  Rope b;
  LeafIndex bl = b.push(6, 1);
  b.rope.apply_status_updates({StatusUpdate{bl, IdSpan{1, {3, 0}}, 1, std::nullopt}}, false);
  auto bs = b.rope.spans();
  ASSERT_EQ(bs.size(), 3u);
  EXPECT_EQ(bs[1].content, RichtextChunk::text(1, 4));
  EXPECT_EQ(bs[1].status.delete_times, 1);

  EXPECT_DEATH(r.rope.apply_status_updates({StatusUpdate{l, IdSpan{1, {2, 4}}, 1, std::nullopt}}, false),
               "outside its span");
  EXPECT_DEATH(r.rope.apply_status_updates({StatusUpdate{LeafIndex{Index{999, 3}}, IdSpan{1, {0, 1}}, 1, std::nullopt}}, false),
               "stale tracker leaf");
}

TEST(RopeStatus, RecordingLeavesPositionsAndDiffsInSourceCoordinates) {
  Rope r;
  for (std::uint32_t i = 0; i < 6; ++i) r.push(i == 3 ? 2 : 1, 10 + i);
  // Leaf 5 is future in the source; source positions by leaf: 0 1 2 [3 4] 5 (6) 6.
  r.rope.apply_status_updates({r.whole(5, 0, true)}, false);
  r.push(1, 30);
  EXPECT_EQ(r.rope.len(), 7u);
  // Target: leaf 3 (two elements at 3) deleted, leaf 5 visible.
  r.rope.apply_status_updates({r.whole(3, 1), r.whole(5, 0, false)}, true);
  EXPECT_EQ(r.rope.len(), 7u);
  EXPECT_EQ(r.rope.tree().root_cache().changed_num, 2);
  r.check();
  EXPECT_EQ(r.diff(),
            (std::vector<Item>{retain(3), del(2), retain(1), Item{Item::Insert{RichtextChunk::text(6, 7), ID{15, 6}, 6}}}));
  // A span deleted and restored within the recording yields nothing.
  r.rope.apply_status_updates({r.whole(3, -1)}, true);
  EXPECT_EQ(r.diff(), (std::vector<Item>{retain(6), Item{Item::Insert{RichtextChunk::text(6, 7), ID{15, 6}, 6}}}));
  r.rope.clear_diff_status();
  EXPECT_EQ(r.rope.tree().root_cache().changed_num, 0);
  EXPECT_TRUE(r.diff().empty());
  r.check();

  // An insert at position 0 comes first, without a retain; the unknown
  // root content has no Lamport.
  Rope z;
  z.push(3, 1);
  CrdtRope& rope = z.rope;
  auto root = rope.insert(0, RichtextChunk::unknown(4), IdFull{kPeerIdMax, 0, 0}, [](ID) { return std::optional<LeafIndex>(); });
  z.leaves.insert(z.leaves.begin(), root.leaf);
  rope.apply_status_updates({z.whole(0, 1)}, false);
  // The root span without a real id cannot be shown as an insert.
  rope.apply_status_updates({z.whole(0, -1)}, true);
  EXPECT_DEATH(z.diff(), "without a real id");
  rope.clear_diff_status();
  rope.apply_status_updates({z.whole(1, 0, true)}, false);
  rope.apply_status_updates({z.whole(1, 0, false)}, true);
  EXPECT_EQ(z.diff(), (std::vector<Item>{Item{Item::Insert{RichtextChunk::text(0, 3), ID{1, 0}, 0}}}));
}

// Random recordings over a deep rope against a diff computed span by span.
TEST(RopeStatus, DiffWalkMatchesAScanOfAllSpans) {
  for (int seed : {1, 2, 3}) {
    std::mt19937 rng(seed);
    Rope r;
    for (int i = 0; i < 400; ++i) r.push(1 + rng() % 3, PeerID(100 + i));
    // Some spans start out deleted or future.
    std::vector<StatusUpdate> start;
    for (std::size_t i = 0; i < r.leaves.size(); ++i)
      if (rng() % 4 == 0) start.push_back(rng() % 2 ? r.whole(i, 1) : r.whole(i, 0, true));
    r.rope.apply_status_updates(start, false);
    for (int round = 0; round < 4; ++round) {
      r.rope.clear_diff_status();
      std::vector<StatusUpdate> rec;
      for (std::size_t i = 0; i < r.leaves.size(); ++i) {
        if (rng() % 13 != 0) continue;
        const FugueSpan& s = r.rope.span(r.leaves[i]);
        if (s.status.future) rec.push_back(r.whole(i, 0, false));
        else if (s.status.delete_times > 0) rec.push_back(r.whole(i, -1));
        else rec.push_back(r.whole(i, 1));
      }
      std::uint32_t len_before = r.rope.len();
      r.rope.apply_status_updates(rec, true);
      ASSERT_EQ(r.rope.len(), len_before);
      r.check();
      std::vector<Item> want;
      std::uint32_t pos = 0, last = 0;
      for (const auto& s : r.rope.spans()) {
        bool was = s.status.is_active();
        if (s.diff_status && was != s.diff_status->is_active()) {
          if (pos > last) want.push_back(retain(pos - last));
          if (was) {
            want.push_back(del(s.content_len()));
            last = pos + s.content_len();
          } else {
            want.push_back(Item{Item::Insert{s.content, ID{s.id.peer, s.id.counter}, s.id.lamport}});
            last = pos;
          }
        }
        if (was) pos += s.content_len();
      }
      ASSERT_EQ(r.diff(), want) << seed << " " << round;
    }
  }
}

}  // namespace
}  // namespace vael::crdt
