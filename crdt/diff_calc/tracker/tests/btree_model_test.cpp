// Every tree instance against a std::vector model: random push, insert_at,
// remove and drain, with the whole structure checked after each step.

#include <gtest/gtest.h>

#include <random>

#include "crdt/container/list/list_tree.hpp"
#include "crdt/container/movable_list/movable_list_tree.hpp"
#include "crdt/container/richtext/richtext_delta.hpp"
#include "crdt/container/richtext/richtext_rope.hpp"
#include "crdt/container/richtext/style_range_tree.hpp"
#include "crdt/container/tests/style_tags.hpp"
#include "crdt/container/tree/children_tree.hpp"
#include "crdt/delta/delta_rope.hpp"
#include "crdt/diff_calc/tracker/fugue_span.hpp"
#include "crdt/diff_calc/tracker/id_index.hpp"

namespace vael::crdt {
namespace {

// Chunks cut from buffers of their own never merge with each other.
TextChunk lone_chunk(int i) {
  AppendOnlyBytes buf;
  // Counters lie 1000 apart while the text has three characters, so the ids of two chunks do not
  // run on from each other either, and key() can get i back by dividing the counter by 1000.
  return TextChunk::from_slice(buf.push_str("ab" + std::to_string(i % 10)), IdFull{7, std::uint32_t(i * 1000), i * 1000});
}

// Allocates a new map per call, so two calls with the same i give distinct pointers to equal
// contents.
std::shared_ptr<const ValueMap> key_attr(int i) {
  return std::make_shared<const ValueMap>(ValueMap{{"k", RuvoValue::from_i64(i)}});
}

// Needs a non-null map with an integer under "k", as key_attr builds it.
std::int64_t attr_key(const std::shared_ptr<const ValueMap>& a) { return *a->at("k").as_i64(); }

// A generator names a tree kind and supplies make(i), which builds element i, and key(), which
// reads i back. Two rules hold for a new generator: key(make(i)) equals i, and elements placed
// side by side do not merge, because the random test keeps one model entry per leaf.
struct ListStateGen {
  using Kind = ListStateKind;
  static ListStateElem make(int i) { return {RuvoValue::from_i64(i), IdFull{1, 0, i}}; }
  static std::int64_t key(const ListStateElem& e) { return e.id.counter; }
};
struct MovableListGen {
  using Kind = MovableListKind;
  static MovableListItem make(int i) {
    MovableListItem m{std::nullopt, IdFull{1, 0, i}};
    // Multiples of 3 go without pointed_by, so both forms of item mix in one tree. An item without
    // it is cached as {1, 0}.
    if (i % 3) m.pointed_by = CompactIdLp{1, std::uint32_t(i)};
    return m;
  }
  static std::int64_t key(const MovableListItem& e) { return e.id.counter; }
};
struct TreeChildrenGen {
  using Kind = TreeChildrenKind;
  static NodePosition make(int i) {
    // The high byte comes first, so byte order follows i: 300 becomes {1, 44}. The random test
    // places elements by index, not by position, so positions in its tree are not sorted.
    return {FractionalIndex::from_vec({std::uint8_t(i >> 8), std::uint8_t(i)}), IdLp{1, std::uint32_t(i)}};
  }
  static std::int64_t key(const NodePosition& e) { return e.idlp.lamport; }
};
struct RichtextGen {
  using Kind = RichtextKind;
  static RichtextRopeItem make(int i) {
    // One item in five is a style anchor, with Start for even i and End for odd i: 10 is a Start,
    // 5 an End. This mixes items of no text length with chunks of three characters.
    if (i % 5 == 0) {
      return {StyleAnchor{tag_style("bold", i), i % 2 == 0 ? AnchorType::Start : AnchorType::End}};
    }
    return {lone_chunk(i)};
  }
  static std::int64_t key(const RichtextRopeItem& e) {
    // Chunk 3 starts at counter 3000, which gives 3 again. An anchor has no id of its own here, so
    // its i comes from the integer in its style's value.
    if (auto* t = e.text()) return t->id.counter / 1000;
    return *std::get<StyleAnchor>(e.v).style->value.as_i64();
  }
};
struct StyleRangesGen {
  using Kind = StyleRangesKind;
  static StyleRangeElem make(int i) {
    // Lengths run from 1 to 3 (i = 3 gives 1, i = 5 gives 3), so a cursor at the end of a leaf
    // cannot assume an offset of 1.
    return {tagged_styles(i), i % 3 + 1};
  }
  static std::int64_t key(const StyleRangeElem& e) { return style_tag(e.styles); }
};
struct CrdtRopeGen {
  using Kind = CrdtRopeKind;
  // Spans i and i + 3 can have counters and contents that adjoin, such as 2..5 and 5..8. They
  // still differ: one of the two has an even i and so no diff status, and the lamport stays 0
  // instead of running on.
  static FugueSpan make(int i) {
    FugueSpan s;
    s.id = IdFull{3, 0, i};
    s.content = i % 4 == 0 ? RichtextChunk{RichtextChunk::kMoveAnchor, 0} : RichtextChunk{i, i + 3};
    // Spans with i divisible by 7 are deleted and add 0 to the live length, so the tree also has
    // to carry leaves that its length cache does not show.
    s.status.delete_times = i % 7 == 0 ? 1 : 0;
    if (i % 2) s.diff_status = SpanStatus{};
    return s;
  }
  static std::int64_t key(const FugueSpan& e) { return e.id.counter; }
};
struct IdToCursorGen {
  using Kind = IdToCursorKind;
  // The slot of the stored leaf index holds i, which key() reads back. It is a plain number here
  // and points into no tree. Lengths run from 1 to 4.
  static IdToCursorFragment make(int i) {
    return {IdToCursorFragment::Insert{Index{std::uint32_t(i), 1}}, std::uint32_t(i % 4 + 1)};
  }
  static std::int64_t key(const IdToCursorFragment& e) {
    return std::get<IdToCursorFragment::Insert>(e.payload).leaf.slot;
  }
};
struct ListDeltaGen {
  using Kind = ListDeltaKind;
  // Full replaces (8 elements) keyed by their first element: they never
  // merge or take an insert, so every one stays its own leaf.
  static ListDeltaKind::Elem make(int i) {
    std::vector<HandlerOrValue> v(kListDeltaCap, RuvoValue::from_i64(i));
    // The number of deleted elements cycles through 0, 1 and 2, so replaces with and without a
    // deletion both occur.
    return {ListDeltaKind::Elem::Replace{ListDeltaValue{std::move(v)}, {}, i % 3}};
  }
  static std::int64_t key(const ListDeltaKind::Elem& e) {
    return *std::get<ListDeltaKind::Elem::Replace>(e.v).value.values.front().as_value()->as_i64();
  }
};
struct TextDeltaGen {
  using Kind = TextDeltaKind;
  // Odd i gives a retain of 1 to 3, even i a text replace that also deletes 1. The text starts
  // with a two-byte character, so its character and byte counts differ. The attributes hold i,
  // which keeps neighbours unequal and lets key() work for both forms.
  static TextDeltaKind::Elem make(int i) {
    if (i % 2) return {TextDeltaKind::Elem::Retain{i % 3 + 1, key_attr(i)}};
    return {TextDeltaKind::Elem::Replace{TextDeltaValue::from("é" + std::to_string(i)), key_attr(i), 1}};
  }
  static std::int64_t key(const TextDeltaKind::Elem& e) {
    if (auto* r = std::get_if<TextDeltaKind::Elem::Retain>(&e.v)) return attr_key(r->attr);
    return attr_key(std::get<TextDeltaKind::Elem::Replace>(e.v).attr);
  }
};
struct RichtextDeltaGen {
  using Kind = RichtextDeltaKind;
  // Retains merge and absorb by design, so this model holds replaces only.
  static RichtextDeltaKind::Elem make(int i) {
    return {RichtextDeltaKind::Elem::Replace{RichDeltaValue{RichtextRopeItem{lone_chunk(i)}}, nullptr, 1}};
  }
  // Expects a replace that holds a text chunk; std::get throws on a retain.
  static std::int64_t key(const RichtextDeltaKind::Elem& e) {
    return std::get<RichtextDeltaKind::Elem::Replace>(e.v).value.item.text()->id.counter / 1000;
  }
};

template <class G>
class BTreeModel : public ::testing::Test {};

using Gens = ::testing::Types<ListStateGen, MovableListGen, TreeChildrenGen, RichtextGen, StyleRangesGen, CrdtRopeGen,
                              IdToCursorGen, ListDeltaGen, TextDeltaGen, RichtextDeltaGen>;
TYPED_TEST_SUITE(BTreeModel, Gens);

// Applies one random edit at a time to the tree and to a vector of keys and leaf handles. Since
// one leaf stands for one entry, an index into the vector is also the rank of a leaf, and the
// stored handles must stay valid through later splits, merges and borrows of nodes.
TYPED_TEST(BTreeModel, RandomEditsMatchVector) {
  using G = TypeParam;
  using K = typename G::Kind;
  using Tree = BTree<K>;
  // Fixed seeds make a failure repeatable; the message of the invariant check prints the seed and
  // step to go back to.
  for (int seed : {1, 2, 3}) {
    std::mt19937 rng(seed);
    Tree t;
    struct Entry {
      std::int64_t key;
      LeafIndex leaf;
    };
    std::vector<Entry> model;
    int next = 1;
    // n must not be 0. Callers add 1 to the bound or skip the step first when the model is empty.
    auto rnd = [&](std::size_t n) { return std::size_t(rng() % n); };
    // Points just past the last unit of the last leaf. It dereferences last_leaf(), so the tree
    // must not be empty, and it takes rle_len because leaves of several kinds are longer than 1.
    auto end_cursor = [&]() {
      LeafIndex last = *t.last_leaf();
      return Cursor{last, K::rle_len(*t.get_elem(last))};
    };
    std::size_t max_height = 0;
    for (int step = 0; step < 900; ++step) {
      // Grow to a tree of several levels first, then shrink it with wide drains.
      bool growing = step < 500;
      int r100 = int(rng() % 100);
      // Rescales the draw to the ranges tested below. While growing, 0..74 spread over push and
      // insert, 15 percent remove and 10 percent drain. Later it is 40, 30 and 30. A draw of 50
      // becomes 50 * 60 / 75 = 40, an insert, in the first phase, but 60, a removal, in the
      // second.
      int op = growing ? (r100 < 75 ? r100 * 60 / 75 : r100 < 90 ? 60 : 85)
                       : (r100 < 40 ? r100 * 60 / 40 : r100 < 70 ? 60 : 85);
      std::size_t drain_width = growing ? 4 : 40;
      if (op < 30) {
        int i = next++;
        auto c = t.push(G::make(i));
        // A merge into the last leaf would return the offset where the new part begins, so 0 shows
        // that the element got a leaf of its own.
        ASSERT_EQ(c.offset, 0u);
        model.push_back({i, c.leaf});
      } else if (op < 60) {
        int i = next++;
        std::size_t k = rnd(model.size() + 1);
        // A cursor needs a leaf to point at, so the first element of an empty tree goes in through
        // push.
        if (model.empty()) {
          model.push_back({i, t.push(G::make(i)).leaf});
        } else {
          // k may equal the model size, which means appending. The cursor then sits at the end of
          // the last leaf instead of the start of leaf k.
          Cursor at = k < model.size() ? Cursor{model[k].leaf, 0} : end_cursor();
          auto [c, split] = t.insert_at(at, G::make(i));
          // The cursor lies on a leaf's edge, so no leaf has to be cut in two.
          ASSERT_FALSE(split.has_value());
          model.insert(model.begin() + std::ptrdiff_t(k), {i, c.leaf});
        }
      } else if (op < 85) {
        if (model.empty()) continue;
        std::size_t k = rnd(model.size());
        auto e = t.remove_leaf(model[k].leaf);
        ASSERT_TRUE(e.has_value());
        ASSERT_EQ(G::key(*e), model[k].key);
        // The handle is stale after the first removal, and a second try must return nothing
        // instead of taking out some other leaf.
        ASSERT_FALSE(t.remove_leaf(model[k].leaf).has_value());
        model.erase(model.begin() + std::ptrdiff_t(k));
      } else {
        if (model.empty()) continue;
        // The range may be empty and may reach the end. With 10 entries, a = 8 and a width of 40,
        // the bound is min(2, 40) + 1 = 3, so b is 8, 9 or 10.
        std::size_t a = rnd(model.size()), b = a + rnd(std::min<std::size_t>(model.size() - a, drain_width) + 1);
        Cursor start{model[a].leaf, 0};
        Cursor end = b < model.size() ? Cursor{model[b].leaf, 0} : end_cursor();
        auto out = t.drain(start, end);
        // Both cursors lie on leaf edges, so whole leaves come out, in order, and their number
        // equals the number of model entries in the range.
        ASSERT_EQ(out.size(), b - a);
        for (std::size_t j = 0; j < out.size(); ++j) ASSERT_EQ(G::key(out[j]), model[a + j].key);
        model.erase(model.begin() + std::ptrdiff_t(a), model.begin() + std::ptrdiff_t(b));
      }
      ASSERT_EQ(t.check_invariants(), "") << "seed " << seed << " step " << step;
      ASSERT_EQ(t.leaf_count(), model.size());
      std::size_t j = 0;
      t.for_each([&](const typename K::Elem& e) {
        // ASSERT_LT returns from the lambda alone, which is enough to keep the model lookups below
        // it in range. The comparison of j after the walk catches a tree with too few leaves.
        ASSERT_LT(j, model.size());
        ASSERT_EQ(G::key(e), model[j].key);
        ASSERT_EQ(t.get_elem(model[j].leaf), &e);  // handles survive rebalancing
        ++j;
      });
      ASSERT_EQ(j, model.size());
      max_height = std::max(max_height, t.height());
    }
    // Guards the test itself: without three levels, splits and merges of inner nodes below the
    // root would go untried.
    EXPECT_GE(max_height, 3u);
  }
}

// Queries by each unit land on the leaf a prefix sum over the model gives.
TEST(BTreeQuery, ByUnitMatchesPrefixSums) {
  // The items do not merge, so leaf k of the rope is item k of the vector and a plain linear walk
  // can serve as the reference for the tree's descent.
  std::mt19937 rng(9);
  RichtextRope t;
  std::vector<RichtextRopeItem> model;
  for (int i = 1; i < 400; ++i) {
    model.push_back(RichtextGen::make(i));
    t.push(model.back());
  }
  struct Unit {
    PosType unit;
    // The pointer to member picks the cache field that belongs to the unit, so one loop body
    // serves the four units.
    std::int32_t PosCache::*lane;
  } units[] = {{PosType::Unicode, &PosCache::unicode_len},
               {PosType::Bytes, &PosCache::bytes},
               {PosType::Utf16, &PosCache::utf16_len},
               {PosType::Entity, &PosCache::entity_len}};
  for (const auto& u : units) {
    std::int64_t total = t.root_cache().*u.lane;
    for (int trial = 0; trial < 200; ++trial) {
      // p stays below the total, so some leaf does contain it and found must be true.
      std::int64_t p = std::int64_t(rng() % std::uint64_t(total));
      auto f = richtext_finder(p, u.unit);
      auto r = t.query(f);
      ASSERT_TRUE(r.has_value());
      std::int64_t acc = 0;
      std::size_t k = 0;
      for (; k < model.size(); ++k) {
        std::int64_t v = RichtextKind::leaf_cache(model[k]).*u.lane;
        // The strict comparison passes over leaves of length 0 in this unit. By Unicode, items 1
        // to 4 cover 0..11; at p = 12 the anchor, item 5, adds 0 and 12 < 12 fails, so item 6 is
        // the answer.
        if (p < acc + v) break;
        acc += v;
      }
      ASSERT_EQ(RichtextGen::key(*t.get_elem(r->leaf)), RichtextGen::key(model[k]));
      EXPECT_TRUE(r->found);
    }
  }
}

TEST(BTreeQuery, EdgeCases) {
  // With no leaf to land on, a query gives no result at all, unlike a position past the end of a
  // filled tree. Finders are passed as named variables because a query may change them.
  ListStateTree empty;
  auto f0 = list_index_finder(0);
  EXPECT_FALSE(empty.query(f0).has_value());

  StyleRangeTree one;
  one.push({Styles{}, 5});
  // Position 5 equals the length of the tree: the query still returns the last leaf, with the full
  // length as offset, and reports by found = false that no unit lies there.
  auto at5 = style_range_finder(5);
  auto r5 = one.query(at5);
  EXPECT_EQ(r5->offset, 5u);
  EXPECT_FALSE(r5->found);
  auto at4 = style_range_finder(4);
  auto r4 = one.query(at4);
  EXPECT_EQ(r4->offset, 4u);
  EXPECT_TRUE(r4->found);

  // Boundary positions: right-biased go right, left-biased stay left.
  TextDeltaRope d;
  d.push({TextDeltaKind::Elem::Retain{3, key_attr(1)}});
  auto second = d.push({TextDeltaKind::Elem::Retain{4, key_attr(2)}});
  // Position 3 is both the end of the first retain and the start of the second; this finder
  // settles on the start.
  auto q3 = delta_finder<TextDeltaKind>(3);
  auto r = d.query(q3);
  EXPECT_EQ(r->leaf, second.leaf);
  EXPECT_EQ(r->offset, 0u);

  CrdtRopeTree rope;
  FugueSpan a;
  a.content = {0, 3};
  FugueSpan gap;
  gap.content = {3, 5};
  // Deleting the middle span makes its live length 0, so live position 3 is at once the end of a,
  // both sides of the gap and the start of b. The flag of the finder decides between a and b.
  gap.status.delete_times = 1;
  FugueSpan b;
  b.content = {5, 9};
  auto la = rope.push(a).leaf;
  auto lgap = rope.push(gap).leaf;
  auto lb = rope.push(b).leaf;
  auto left = crdt_rope_finder(3, true);
  auto rl = rope.query(left);
  EXPECT_EQ(rl->leaf, la);
  EXPECT_EQ(rl->offset, 3u);
  EXPECT_FALSE(rl->found);
  auto right = crdt_rope_finder(3, false);
  EXPECT_EQ(rope.query(right)->leaf, lb);  // the zero-length span is passed over
  (void)lgap;

  MovableListTree ml;
  for (int i = 0; i < 3; ++i) ml.push(MovableListGen::make(i));
  // Index 3 lies just past three items of length 1, hence offset 1 on the last one.
  auto end = movable_list_finder(3, false);
  auto re = ml.query(end);
  EXPECT_EQ(re->offset, 1u);
  EXPECT_FALSE(re->found);

  // Rich text at the end lands on the last item; an anchor by entity at 0.
  RichtextRope rt;
  rt.push(RichtextGen::make(1));
  auto anchor = rt.push(RichtextGen::make(5)).leaf;
  auto by_uni = richtext_finder(3, PosType::Unicode);
  auto ru = rt.query(by_uni);
  EXPECT_FALSE(ru->found);
  // The text "ab1" takes entities 0 to 2, so entity 3 is the anchor. By Unicode the anchor has no
  // length and 3 is already the end.
  auto by_entity = richtext_finder(3, PosType::Entity);
  auto ren = rt.query(by_entity);
  EXPECT_EQ(ren->leaf, anchor);
  EXPECT_EQ(ren->offset, 0u);
  EXPECT_TRUE(ren->found);
  EntityToUnicodeFinder conv{2};
  // The leaf found does not matter here; the result is what the finder has gathered on its way
  // down. Entity 2 lies within the text, before the anchor, so both counts agree.
  rt.query(conv);
  EXPECT_EQ(conv.unicode_pos, 2);
}

TEST(BTreeKinds, LeafCaches) {
  // A style anchor counts only as an entity; a chunk counts in every lane.
  EXPECT_EQ(RichtextKind::leaf_cache(RichtextGen::make(5)), (PosCache{0, 0, 0, 1}));
  AppendOnlyBytes buf;
  auto chunk = TextChunk::from_slice(buf.push_str("a😀é"), IdFull{1, 0, 0});
  // Three characters take 1 + 4 + 2 = 7 bytes and 1 + 2 + 1 = 4 UTF-16 units, because the emoji
  // needs a surrogate pair.
  EXPECT_EQ(RichtextKind::leaf_cache({chunk}), (PosCache{3, 7, 4, 3}));
  // A deleted span counts 0 in len but still counts a diff status, and its
  // elements stay inside the version; a future span's do not.
  FugueSpan s;
  s.content = {0, 4};
  s.status.delete_times = 1;
  s.diff_status = SpanStatus{1, false};
  EXPECT_EQ(CrdtRopeKind::leaf_cache(s), (SpanCache{0, 1, 4}));
  // This also resets delete_times to 0, so the length of 0 now comes from the future flag alone.
  s.status = {0, true};
  EXPECT_EQ(CrdtRopeKind::leaf_cache(s), (SpanCache{0, 1, 0}));
  s.status = {};
  // For unknown content the second field is the length, whereas a style start counts 1 although
  // its second field is 0.
  s.content = {RichtextChunk::kUnknown, 5};
  EXPECT_EQ(CrdtRopeKind::leaf_cache(s).len, 5);
  s.content = {RichtextChunk::kStyleStart, 0};
  EXPECT_EQ(CrdtRopeKind::leaf_cache(s).len, 1);
  EXPECT_EQ(MovableListKind::leaf_cache({std::nullopt, {}}), (DualLenCache{1, 0}));
  // A text replace of five characters in six bytes deleting 2: (5, 7).
  TextDeltaKind::Elem rep{TextDeltaKind::Elem::Replace{TextDeltaValue::from("héllo"), nullptr, 2}};
  // The first number counts the 5 inserted characters; the second adds the 2 deleted ones. A
  // retain counts the same in both.
  EXPECT_EQ(TextDeltaKind::leaf_cache(rep), (Len{5, 7}));
  EXPECT_EQ(TextDeltaKind::leaf_cache({TextDeltaKind::Elem::Retain{4, nullptr}}), (Len{4, 4}));
  NodeChildrenTree empty;
  EXPECT_FALSE(empty.root_cache().range.has_value());
  EXPECT_EQ(empty.root_cache().len, 0u);
}

TEST(BTreeKinds, TreeChildrenRangeSpansFirstToLast) {
  NodeChildrenTree t;
  // Thirty children do not fit in one node, so the root's range has to be joined from several
  // nodes: the first position of the first and the last position of the last.
  for (int i = 0; i < 30; ++i) t.push(TreeChildrenGen::make(i));
  ASSERT_TRUE(t.root_cache().range.has_value());
  EXPECT_EQ(t.root_cache().range->first, TreeChildrenGen::make(0).position);
  EXPECT_EQ(t.root_cache().range->second, TreeChildrenGen::make(29).position);
  EXPECT_EQ(t.root_cache().len, 30u);
}

TEST(BTreeKinds, RichtextMergesContinuingChunks) {
  AppendOnlyBytes buf;
  auto a = TextChunk::from_slice(buf.push_str("abc"), IdFull{1, 10, 10});
  auto b = TextChunk::from_slice(buf.push_str("de"), IdFull{1, 13, 13});
  // Bytes and counter do continue here (13 + 2 = 15), so the lamport of 20 instead of 15 is what
  // keeps this chunk apart.
  auto c = TextChunk::from_slice(buf.push_str("f"), IdFull{1, 20, 15});  // Lamport jumps
  RichtextRope t;
  auto first = t.push({a});
  auto second = t.push({b});
  EXPECT_EQ(second.leaf, first.leaf);
  // The returned offset is where the pushed text begins in the joined leaf: after the three
  // characters of "abc".
  EXPECT_EQ(second.offset, 3u);
  EXPECT_NE(t.push({c}).leaf, first.leaf);
  EXPECT_EQ(t.get_elem(first.leaf)->text()->text(), "abcde");
  // insert_at joins a chunk that continues into the target at its front.
  AppendOnlyBytes buf2;
  auto x = TextChunk::from_slice(buf2.push_str("xy"), IdFull{2, 0, 0});
  auto y = TextChunk::from_slice(buf2.push_str("z"), IdFull{2, 2, 2});
  RichtextRope u;
  auto zc = u.push({y});
  // "xy" has ids 0 and 1 and "z" has id 2, so the new chunk goes in front within the same leaf.
  // The handle stays valid, and the cursor points at the new text, at offset 0.
  auto [cur, split] = u.insert_at({zc.leaf, 0}, {x});
  EXPECT_EQ(cur.leaf, zc.leaf);
  EXPECT_EQ(cur.offset, 0u);
  EXPECT_EQ(u.get_elem(zc.leaf)->text()->text(), "xyz");
  EXPECT_EQ(u.root_cache().unicode_len, 3);
}

TEST(BTreeKinds, RichtextDeltaAbsorption) {
  RichtextDeltaRope t;
  auto r = t.push({RichtextDeltaKind::Elem::Retain{5, nullptr}});
  // A retain put inside an equal retain just lengthens it, 5 + 3 = 8, with no split and no new
  // leaf.
  auto [c, s] = t.insert_at({r.leaf, 2}, {RichtextDeltaKind::Elem::Retain{3, nullptr}});
  EXPECT_EQ(c.leaf, r.leaf);
  EXPECT_EQ(t.root_cache(), (Len{8, 8}));
  EXPECT_EQ(t.leaf_count(), 1u);
  // A replace cannot be absorbed, so the retain of 8 is cut at 2 and the part after the cursor
  // becomes a leaf of its own, reported in s2.
  auto [c2, s2] = t.insert_at({r.leaf, 2}, RichtextDeltaGen::make(1));
  EXPECT_NE(c2.leaf, r.leaf);
  EXPECT_TRUE(s2.has_value());
  EXPECT_EQ(t.check_invariants(), "");
}

TEST(BTreeKinds, TextDeltaPushMergesRetainsWithEqualAttrs) {
  TextDeltaRope t;
  auto a = t.push({TextDeltaKind::Elem::Retain{3, key_attr(1)}});
  // This map is a separate allocation with the same contents, so the merge must compare attributes
  // by value, not by pointer.
  auto b = t.push({TextDeltaKind::Elem::Retain{2, key_attr(1)}});
  EXPECT_EQ(b.leaf, a.leaf);
  EXPECT_EQ(b.offset, 3u);
  auto c = t.push({TextDeltaKind::Elem::Retain{2, key_attr(2)}});
  EXPECT_NE(c.leaf, a.leaf);
  EXPECT_EQ(c.offset, 0u);
}

TEST(BTreeKinds, SplitsKeepContent) {
  // Text delta split inside a multi-byte text and inside the deletion.
  TextDeltaKind::Elem rep{TextDeltaKind::Elem::Replace{TextDeltaValue::from("héllo"), nullptr, 3}};
  // split shortens its argument to the left part and returns the right one. Positions count
  // inserted characters first, then deletions: cutting 5 + 3 at 2 leaves 2 on the left and moves 3
  // + 3 to the right.
  auto right = TextDeltaKind::split(rep, 2);
  EXPECT_EQ(std::get<TextDeltaKind::Elem::Replace>(rep.v).value.text.as_str(), "hé");
  EXPECT_EQ(std::get<TextDeltaKind::Elem::Replace>(right.v).value.text.as_str(), "llo");
  EXPECT_EQ(TextDeltaKind::leaf_cache(rep).delta_len + TextDeltaKind::leaf_cache(right).delta_len, 8);
  // The right part has 3 characters and 3 deletions, so 4 falls inside the deletion: one deletion
  // stays with the text, and two go to a tail without text.
  auto tail = TextDeltaKind::split(right, 4);
  EXPECT_EQ(TextDeltaKind::leaf_cache(right), (Len{3, 4}));
  EXPECT_EQ(TextDeltaKind::leaf_cache(tail), (Len{0, 2}));
  // Fugue span split continues ids and content.
  FugueSpan s;
  s.id = IdFull{1, 10, 20};
  s.content = {100, 110};
  auto r = CrdtRopeKind::split(s, 4);
  EXPECT_EQ(s.content, (RichtextChunk{100, 104}));
  EXPECT_EQ(r.content, (RichtextChunk{104, 110}));
  EXPECT_EQ(r.id, (IdFull{1, 14, 24}));
  // Rich text chunk split by characters.
  AppendOnlyBytes buf;
  RichtextRopeItem item{TextChunk::from_slice(buf.push_str("aé😀b"), IdFull{1, 0, 0})};
  // The position counts characters, so the cut falls after 3 bytes. The right part starts at
  // counter 0 + 2, and its UTF-16 length is counted anew as 2 + 1.
  auto rr = RichtextKind::split(item, 2);
  EXPECT_EQ(item.text()->text(), "aé");
  EXPECT_EQ(rr.text()->text(), "😀b");
  EXPECT_EQ(rr.text()->utf16_len, 3);
  EXPECT_EQ(rr.text()->id.counter, 2);
}

}  // namespace
}  // namespace vael::crdt

namespace vael::crdt {
namespace {

// Unit-level model: elements split at arbitrary positions. The vector holds
// the style key of every unit.
TEST(BTreeModelUnits, StyleRangesSplitAndDrainByPosition) {
  std::mt19937 rng(5);
  StyleRangeTree t;
  std::vector<int> units;
  // Valid for p below the total length; the end position needs the cursor built from the last
  // leaf, as below.
  auto cursor_at = [&](std::int64_t p) {
    auto f = style_range_finder(p);
    auto r = t.query(f);
    return Cursor{r->leaf, r->offset};
  };
  for (int step = 0; step < 1500; ++step) {
    int op = int(rng() % 100);
    bool growing = step < 900;
    if (units.empty() || op < (growing ? 70 : 45)) {
      // The step number serves as a fresh key, so leaves with equal styles can only stem from the
      // same insert.
      int key = step;
      std::int64_t len = std::int64_t(rng() % 5 + 1);
      StyleRangeElem e{tagged_styles(key), len};
      if (units.empty()) {
        t.push(e);
        units.assign(std::size_t(len), key);
      } else {
        std::int64_t p = std::int64_t(rng() % (units.size() + 1));
        Cursor at = p < std::int64_t(units.size()) ? cursor_at(p) : Cursor{*t.last_leaf(), std::uint64_t(t.get_elem(*t.last_leaf())->len)};
        // A position inside a leaf cuts it in two pieces with the same key, which in the vector is
        // just an insert between equal numbers.
        t.insert_at(at, e);
        units.insert(units.begin() + p, std::size_t(len), key);
      }
    } else {
      std::int64_t a = std::int64_t(rng() % units.size());
      std::int64_t b = std::min<std::int64_t>(std::int64_t(units.size()), a + std::int64_t(rng() % 30));
      Cursor start = cursor_at(a);
      Cursor end = b < std::int64_t(units.size()) ? cursor_at(b)
                                                  : Cursor{*t.last_leaf(), std::uint64_t(t.get_elem(*t.last_leaf())->len)};
      // Both cursors are taken before the drain, and both may fall inside a leaf, even the same
      // one.
      auto out = t.drain(start, end);
      std::int64_t removed = 0;
      // Cut leaves make the number of returned elements useless as a check, so lengths are added
      // up instead.
      for (const auto& e : out) removed += e.len;
      ASSERT_EQ(removed, b - a) << step;
      units.erase(units.begin() + a, units.begin() + b);
    }
    ASSERT_EQ(t.check_invariants(), "") << step;
    ASSERT_EQ(t.root_cache(), std::int64_t(units.size()));
    std::vector<int> flat;
    t.for_each([&](const StyleRangeElem& e) {
      // Spreads a leaf into one entry per unit, so the comparison does not depend on how the units
      // are divided into leaves.
      for (std::int64_t k = 0; k < e.len; ++k) flat.push_back(int(style_tag(e.styles)));
    });
    ASSERT_EQ(flat, units) << step;
  }
}

}  // namespace
}  // namespace vael::crdt
