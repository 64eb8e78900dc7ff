// What the states build on the tree: the movable list's filtered walk and
// lookups, positions of list and movable-tree children, the tracker's
// id-index walks, and the rich-text loader with its chunk-and-style walk.

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "crdt/btree/filtered_walk.hpp"
#include "crdt/container/list/list_tree.hpp"
#include "crdt/container/movable_list/movable_list_tree.hpp"
#include "crdt/container/richtext/richtext_trees.hpp"
#include "crdt/container/tests/style_tags.hpp"
#include "crdt/container/tree/children_tree.hpp"
#include "crdt/diff_calc/tracker/id_index.hpp"

namespace vael::crdt {
namespace {

// 300 slots; every third shows an element, and the table lacks one of them.
struct MovableList {
  MovableListTree tree;
  std::map<CompactIdLp, std::string> elements;
  std::vector<LeafIndex> leaves;
  std::vector<std::string> shown;  // in order
  MovableList() {
    for (int i = 0; i < 300; ++i) {
      MovableListItem it{std::nullopt, IdFull{1, std::uint32_t(i), i}};
      if (i % 3 == 0) {
        it.pointed_by = CompactIdLp{2, std::uint32_t(i)};
        if (i != 99) {
          elements[*it.pointed_by] = "e" + std::to_string(i);
          shown.push_back("e" + std::to_string(i));
        }
      }
      leaves.push_back(tree.push(it).leaf);
    }
  }
};

TEST(FilteredWalk, MovableListYieldsShownElementsOnly) {
  MovableList m;
  FilteredWalk<MovableListKind> walk(m.tree);
  std::vector<std::string> got;
  while (const std::string* e = movable_list_walk_next(walk, m.elements)) got.push_back(*e);
  EXPECT_EQ(got, m.shown);
  EXPECT_EQ(movable_list_walk_next(walk, m.elements), nullptr);
  // Subtrees without a shown element are never entered.
  MovableListTree dead;
  for (int i = 0; i < 100; ++i) dead.push(MovableListItem{std::nullopt, {}});
  dead.push(MovableListItem{CompactIdLp{2, 0}, {}});
  FilteredWalk<MovableListKind> w2(dead);
  std::size_t looked = 0;
  auto pass = [&](const DualLenCache& c) {
    ++looked;
    return c.user_len >= 1;
  };
  auto leaf = w2.next_leaf(pass);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_TRUE(dead.get_elem(LeafIndex{leaf->node.index})->pointed_by.has_value());
  EXPECT_FALSE(w2.next_leaf(pass).has_value());
  EXPECT_LT(looked, 40u);  // a root-to-leaf chain of child arrays, not 101 leaves
  MovableListTree empty;
  FilteredWalk<MovableListKind> w3(empty);
  EXPECT_EQ(movable_list_walk_next(w3, m.elements), nullptr);
}

TEST(LeafLookups, MovableListPositionsAndElements) {
  MovableList m;
  EXPECT_EQ(movable_list_leaf_position(m.tree, m.leaves[0]), 0);
  EXPECT_EQ(movable_list_leaf_position(m.tree, m.leaves[4]), 2);  // slots 0 and 3 shown before it
  EXPECT_EQ(m.tree.leaf_position(m.leaves[4], [](const DualLenCache& c) { return std::int64_t(c.include_dead_len); }), 4);
  struct Case {
    std::int64_t pos;
    bool by_visible;
    const char* want;  // null: none
  } cases[] = {
      {0, true, "e0"},    {1, true, "e3"},   {33, true, nullptr},  // slot 99: not in the table
      {34, true, "e102"}, {3, false, "e3"},  {4, false, nullptr},  // a slot without an element
      {99, true, "e297"}, {100, true, nullptr}, {-1, true, nullptr},
      {150, false, nullptr},  // below every slot but not below the shown ones
  };
  for (const auto& c : cases) {
    const std::string* e = movable_list_elem_at(m.tree, m.elements, c.pos, c.by_visible);
    if (!c.want) {
      EXPECT_EQ(e, nullptr) << c.pos;
    } else {
      ASSERT_NE(e, nullptr) << c.pos;
      EXPECT_EQ(*e, c.want) << c.pos;
    }
  }
}

TEST(LeafLookups, ListAndTreeChildIndexes) {
  ListStateTree list;
  std::unordered_map<ContainerID, LeafIndex> leaf_of;
  std::unordered_map<ContainerID, std::size_t> index_of;
  std::vector<ContainerID> ids;
  for (int i = 0; i < 80; ++i) {
    ContainerID id = ContainerID::normal(7, i, ContainerType::Kind::Map);
    ids.push_back(id);
    leaf_of[id] = list.push({RuvoValue::from_container(id), IdFull{7, 0, i}}).leaf;
    index_of[id] = std::size_t(i);
  }
  ContainerID stranger = ContainerID::normal(8, 0, ContainerType::Kind::List);
  EXPECT_EQ(list_child_index_in_tree(list, leaf_of, ids[57]), 57);
  EXPECT_EQ(list_child_index_in_tree(list, leaf_of, stranger), std::nullopt);
  EXPECT_EQ(list_child_index_in_vector(index_of, 80, ids[57]), 57);
  EXPECT_EQ(list_child_index_in_vector(index_of, 50, ids[57]), std::nullopt);  // beyond the list's length
  EXPECT_EQ(list_child_index_in_vector(index_of, 80, stranger), std::nullopt);
  list.remove_leaf(leaf_of[ids[10]]);
  EXPECT_EQ(list_child_index_in_tree(list, leaf_of, ids[10]), std::nullopt);  // dead leaf
  EXPECT_EQ(list_child_index_in_tree(list, leaf_of, ids[57]), 56);

  NodeChildrenTree children;
  std::map<TreeID, LeafIndex> child_leaf;
  std::vector<TreeID> plain;
  for (int i = 0; i < 40; ++i) {
    TreeID id{3, i};
    plain.push_back(id);
    child_leaf[id] = children.push({FractionalIndex::from_vec({std::uint8_t(i + 1)}), IdLp{3, std::uint32_t(i)}}).leaf;
  }
  EXPECT_EQ(tree_child_index_in_tree(children, child_leaf, TreeID{3, 33}), 33);
  EXPECT_EQ(tree_child_index_in_tree(children, child_leaf, TreeID{4, 0}), std::nullopt);
  EXPECT_EQ(tree_child_index_in_vector(plain, TreeID{3, 5}), 5);
  EXPECT_EQ(tree_child_index_in_vector(plain, TreeID{4, 5}), std::nullopt);
  // Removal: later children move up; an unknown id changes nothing.
  tree_child_remove_in_tree(children, child_leaf, TreeID{3, 5});
  tree_child_remove_in_tree(children, child_leaf, TreeID{4, 0});
  EXPECT_EQ(tree_child_index_in_tree(children, child_leaf, TreeID{3, 5}), std::nullopt);
  EXPECT_EQ(tree_child_index_in_tree(children, child_leaf, TreeID{3, 33}), 32);
  EXPECT_EQ(children.root_cache().len, 39u);
  EXPECT_EQ(children.check_invariants(), "");
  plain.push_back(TreeID{3, 7});
  tree_child_remove_in_vector(plain, TreeID{3, 7});
  tree_child_remove_in_vector(plain, TreeID{4, 0});
  EXPECT_EQ(plain.size(), 39u);
  EXPECT_EQ(tree_child_index_in_vector(plain, TreeID{3, 8}), 7);
}

IdToCursorFragment insert_of(std::uint32_t leaf, std::uint32_t len) {
  return {IdToCursorFragment::Insert{Index{leaf, 1}}, len};
}

std::uint32_t leaf_of(const IdToCursorFragment* f) { return std::get<IdToCursorFragment::Insert>(f->payload).leaf.slot; }

TEST(IdIndex, CounterRangeWalk) {
  IdToCursorTree t;
  for (std::uint32_t len : {3u, 4u, 5u}) t.push(insert_of(len, len));
  CounterRangeWalk w(t, 2, 8, 9);
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  while (auto it = w.next()) {
    EXPECT_EQ(it->value, 9u);
    got.push_back({it->start, it->end});
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 3}, {3, 7}, {7, 8}}));
  EXPECT_EQ(w.size_hint(), (std::pair<std::size_t, std::optional<std::size_t>>{0, 0}));
  EXPECT_FALSE(w.next().has_value());
  // A range beyond the fragments, and an empty tree, yield nothing.
  CounterRangeWalk past(t, 20, 30, 0);
  EXPECT_FALSE(past.next().has_value());
  IdToCursorTree empty;
  CounterRangeWalk none(empty, 0, 5, 0);
  EXPECT_FALSE(none.next().has_value());
  // Over many fragments it starts inside the right one.
  IdToCursorTree big;
  for (std::uint32_t i = 0; i < 500; ++i) big.push(insert_of(i, 2));
  CounterRangeWalk mid(big, 601, 606, 0);
  std::vector<std::uint32_t> leaves;
  while (auto it = mid.next()) leaves.push_back(leaf_of(it->fragment));
  EXPECT_EQ(leaves, (std::vector<std::uint32_t>{300, 301, 302}));
}

TEST(IdIndex, SlicedSpanWalk) {
  // A peer's fragments: 100..110 inserted (vector pieces 4+6), 110..115 a
  // deletion of a backwards span, 115 a move, 116..136 inserted (tree pieces).
  IdToCursorTree tree_pieces;
  for (std::uint32_t i = 0; i < 10; ++i) tree_pieces.push(insert_of(50 + i, 2));
  std::vector<PeerFragment> frags;
  frags.push_back({100, 10, PeerFragment::Inserted{std::vector<IdToCursorFragment>{insert_of(1, 4), insert_of(2, 6)}}});
  frags.push_back({110, 5, PeerFragment::Deleted{IdSpan{9, CounterSpan{20, 15}}}});
  frags.push_back({115, 1, PeerFragment::Single{IdToCursorFragment{IdToCursorFragment::Other{}, 1}}});
  frags.push_back({116, 20, PeerFragment::Inserted{std::move(tree_pieces)}});

  auto walk = [&](Counter a, Counter b) {
    std::vector<std::string> out;
    SlicedSpanIter it(frags, a, b);
    while (auto p = it.sliced_span_iter_next()) {
      if (auto* s = std::get_if<IdSpan>(&*p)) {
        out.push_back("del " + std::to_string(s->counter.start) + ">" + std::to_string(s->counter.end));
      } else if (std::holds_alternative<const PeerFragment*>(*p)) {
        out.push_back("single");
      } else {
        auto& ins = std::get<InsertedPiece>(*p);
        out.push_back("ins " + std::to_string(leaf_of(ins.fragment)) + " " + std::to_string(ins.start) + ".." +
                      std::to_string(ins.end));
      }
    }
    return out;
  };
  struct Case {
    Counter a, b;
    std::vector<std::string> want;
  } cases[] = {
      {0, 100, {}},
      {102, 106, {"ins 1 102..104", "ins 2 104..106"}},
      {112, 116, {"del 18>15", "single"}},  // starts inside the backwards span: its remainder only
      {109, 111, {"ins 2 109..110", "del 20>19"}},
      {115, 116, {"single"}},
      {117, 122, {"ins 50 117..118", "ins 51 118..120", "ins 52 120..122"}},
      {135, 500, {"ins 59 135..136"}},
      {136, 500, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.a, c.b), c.want) << c.a << ".." << c.b;
}

StyleOpRef style(const char* key, int v) { return tag_style(key, v); }

std::vector<std::string> runs(const RichtextState& t) {
  std::vector<std::string> out;
  auto it = iter_chunks_with_styles(t);
  while (auto c = it.next()) {
    std::string s(c->chunk.text());
    std::map<std::string, std::int64_t> attrs;  // keys in text order
    for (const auto& [k, a] : c->styles->to_value_map()) attrs[std::string(k.as_str())] = *a.value.as_i64();
    for (const auto& [k, v] : attrs) s += " " + k + "=" + std::to_string(v);
    out.push_back(s);
  }
  return out;
}

TEST(RichtextTrees, LoadWithStylesAndStepChunks) {
  AppendOnlyBytes buf;
  // Two chunks of their own ids (no merging), an anchor between them.
  std::vector<RichtextRopeItem> items{
      {TextChunk::from_slice(buf.push_str("héllo"), IdFull{1, 0, 0})},
      {StyleAnchor{style("bold", 1), AnchorType::Start}},
      {TextChunk::from_slice(buf.push_str("world"), IdFull{2, 0, 0})},
  };
  auto plain = from_elems_with_styles(items, {});
  EXPECT_FALSE(plain.style_ranges().has_value());
  EXPECT_EQ(runs(plain), (std::vector<std::string>{"héllo", "world"}));
  EXPECT_EQ(rope_to_string(plain.tree()), "hélloworld");

  // Entity positions: h é l l o = 0..5, anchor = 5, w o r l d = 6..11.
  auto styled = from_elems_with_styles(items, {{1, 8, style("bold", 1)}, {3, 100, style("size", 2)}, {4, 4, style("x", 3)}});
  ASSERT_TRUE(styled.style_ranges().has_value());
  EXPECT_EQ(styled.style_ranges()->total_len(), std::uint64_t(StyleRangeMap::kInitialLen));  // covers any real text
  EXPECT_EQ(styled.style_ranges()->tree().check_invariants(), "");
  EXPECT_EQ(runs(styled), (std::vector<std::string>{"h", "él bold=1", "lo bold=1 size=2", "wo bold=1 size=2",
                                                    "rld size=2"}));
  EXPECT_EQ(styled.tree().root_cache(), (PosCache{10, 11, 10, 11}));
  // The rope's text can be walked until the visitor stops it.
  std::string seen;
  auto r = try_for_each_leaf(styled.tree(), [&](std::string_view s) -> std::expected<void, std::string> {
    if (!seen.empty()) return std::unexpected(std::string("stop"));
    seen.append(s);
    return {};
  });
  EXPECT_EQ(seen, "héllo");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "stop");
  // A chunk whose bytes lie outside its buffer is a broken invariant.
  auto block = std::make_shared<const detail::ByteBlock>();
  RichtextRope broken;
  broken.push({TextChunk{BytesSlice(block, 0, 4), 4, 4, IdFull{}}});
  EXPECT_DEATH(rope_to_string(broken), "assertion failed: end <= max_len");
  // An empty state walks nothing.
  EXPECT_TRUE(runs(from_elems_with_styles({}, {{0, 5, style("bold", 1)}})).empty());
}

// Positional insertion into the rope: chunks that continue each other join,
// anything else takes a leaf of its own, splitting the target when inside it.
TEST(RichtextTrees, InsertAtJoinsOrSplits) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    bool continues;  // the new text continues the target (ids and bytes)
    bool same_peer;
    std::string text;
    bool same_leaf;
    bool split;
  } cases[] = {
      {"behind, continuing", 3, true, true, "abcdef", true, false},
      {"behind, other peer", 3, true, false, "abcdef", false, false},
      {"inside", 1, false, true, "aXYZbc", false, true},
      {"front, not preceding", 0, false, true, "XYZabc", false, false},
  };
  for (const auto& c : cases) {
    AppendOnlyBytes buf;
    RichtextRope t;
    t.push({TextChunk::from_slice(buf.push_str("q"), IdFull{5, 0, 0})});
    auto target = t.push({TextChunk::from_slice(buf.push_str("abc"), IdFull{1, 10, 10})}).leaf;
    std::string add = c.continues ? "def" : "XYZ";
    IdFull id{c.same_peer ? 1u : 2u, c.continues ? 13u : 50u, c.continues ? 13 : 50};
    if (!c.continues) buf.push_str("-");  // a gap in the bytes
    TextChunk chunk = TextChunk::from_slice(buf.push_str(add), id);
    PosCache before = t.root_cache();
    auto [cur, split] = t.insert_at({target, c.offset}, {chunk});
    EXPECT_EQ(cur.leaf == target, c.same_leaf) << c.name;
    EXPECT_EQ(cur.offset, c.same_leaf ? c.offset : 0u) << c.name;
    EXPECT_EQ(split.has_value(), c.split) << c.name;
    EXPECT_EQ(rope_to_string(t), "q" + c.text) << c.name;
    PosCache grown = before;
    RichtextKind::accumulate(grown, RichtextKind::leaf_cache({chunk}));
    EXPECT_EQ(t.root_cache(), grown) << c.name;
    EXPECT_EQ(t.check_invariants(), "") << c.name;
  }
}

}  // namespace
}  // namespace vael::crdt
