// The arena's handle: values, emptiness, checkpoint and rollback of all
// three stores, converting local ops and finding the child containers an op
// brings into being.

#include <gtest/gtest.h>

#include "crdt/arena/shared_arena.hpp"
#include "crdt/utils/string_slice.hpp"

namespace vael::crdt {
namespace {

using Kind = ContainerType::Kind;

// Peer 7 is fixed, so ids made here differ only by counter and kind.
ContainerID normal(Counter c, ContainerType kind = Kind::Map) { return ContainerID::normal(7, c, kind); }

TEST(SharedArena, EmptyMeansNoTextAndNoValues) {
  SharedArena arena;
  EXPECT_TRUE(arena.is_empty());
  // Registered containers, root or normal, do not count as content, so is_empty still holds after
  // both calls.
  arena.register_container(ContainerID::root("meta", Kind::Map));
  arena.register_container(normal(1));
  EXPECT_TRUE(arena.is_empty());
  SharedArena with_text;
  with_text.alloc_str("x");
  EXPECT_FALSE(with_text.is_empty());
  SharedArena with_value;
  // A null takes a slot like any other value, so a single one ends emptiness.
  with_value.alloc_values({RuvoValue::null()});
  EXPECT_FALSE(with_value.is_empty());
}

TEST(SharedArena, ValuesByRange) {
  SharedArena arena;
  // Ranges are half-open and follow on from each other: two values take 0 and 1, so the next call
  // starts at 2.
  EXPECT_EQ(arena.alloc_values({RuvoValue::from_i64(1), RuvoValue::from_i64(2)}), (SliceRange{0, 2}));
  EXPECT_EQ(arena.alloc_values({RuvoValue::from_string("c")}), (SliceRange{2, 3}));
  // A range may span several allocations: 1 to 3 joins the last value of the first call to the
  // only one of the second.
  EXPECT_EQ(arena.get_values(1, 3), (std::vector{RuvoValue::from_i64(2), RuvoValue::from_string("c")}));
  EXPECT_EQ(arena.get_value(0), RuvoValue::from_i64(1));
  // Index 3 equals the length. A single lookup there gives nullopt and the empty range 3 to 3 is
  // allowed, while a range ending at 4 aborts.
  EXPECT_EQ(arena.get_value(3), std::nullopt);
  EXPECT_TRUE(arena.get_values(3, 3).empty());
  EXPECT_DEATH(arena.get_values(2, 4), "beyond the value arena");
}

TEST(SharedArena, RollbackToAnEmptyCheckpoint) {
  SharedArena arena;
  const auto meta = arena.register_container(ContainerID::root("meta", Kind::Map));
  // Taken after meta is registered, so the checkpoint is empty for text and values but holds one
  // container.
  const ArenaCheckpoint cp = arena.checkpoint();
  // 300 bytes are enough for several index entries, so the rollback has more than the first one to
  // drop.
  const StrAllocation text = arena.alloc_str(std::string(300, 'z'));
  arena.alloc_values({RuvoValue::from_i64(5)});
  const auto child = arena.register_container(normal(1));
  arena.set_parent(child, meta);
  arena.rollback_to(cp);

  EXPECT_TRUE(arena.is_empty());
  EXPECT_TRUE(arena.text_index().empty());
  EXPECT_EQ(arena.text_len(), StrIndexEntry{});
  EXPECT_EQ(arena.values_len(), 0u);
  EXPECT_EQ(arena.registry_len(), 1u);
  // The lookup by id has to be undone along with the registry entry, or it would hand out an index
  // past the registry's end.
  EXPECT_EQ(arena.id_to_idx(normal(1)), std::nullopt);
  // An allocation taken before the rollback keeps its bytes readable, though the store no longer
  // counts them.
  EXPECT_EQ(text.slice.as_str(), std::string(300, 'z'));
  // The store starts over at byte 0.
  EXPECT_EQ(arena.alloc_str("a").slice.start(), 0u);
  // Text and registry come from a valid checkpoint, so only the value count can fail: 9 is asked
  // for and none are stored.
  EXPECT_DEATH(arena.rollback_to(ArenaCheckpoint{cp.text, cp.registry, 9}), "ahead of the value arena");
}

TEST(SharedArena, ConvertRawOp) {
  SharedArena arena;
  const auto list = arena.register_container(normal(1, Kind::List));
  const auto text = arena.register_container(normal(2, Kind::Text));
  arena.alloc_str("ab");  // the text below starts at Unicode position 2

  // The values move into the arena and the converted op keeps only their range, here 0 to 2, next
  // to position 3.
  Op ins = arena.convert_raw_op(RawOp{5, list, RawListInsert{{RuvoValue::from_i64(1), RuvoValue::from_bool(true)}, 3}});
  EXPECT_EQ(ins.counter, 5);
  EXPECT_EQ(ins.container, list);
  const auto* li = ins.content.as_list()->get_if<ListOp::Insert>();
  ASSERT_NE(li, nullptr);
  EXPECT_EQ(li->slice, (SliceRange{0, 2}));
  EXPECT_EQ(li->pos, 3u);
  EXPECT_EQ(arena.get_values(0, 2)[1], RuvoValue::from_bool(true));

  // The text is given with its character count, 5, and then the insert position, 4.
  Op txt = arena.convert_raw_op(RawOp{7, text, RawTextInsert{"wörld", 5, 4}});
  const auto* ti = txt.content.as_list()->get_if<ListOp::InsertText>();
  ASSERT_NE(ti, nullptr);
  EXPECT_EQ(ti->slice.as_str(), "wörld");
  EXPECT_EQ(ti->unicode_start, 2u);
  EXPECT_EQ(ti->unicode_len, 5u);
  EXPECT_EQ(ti->pos, 4u);
  // The length counts characters: "wörld" is 5 long although it takes 6 bytes.
  EXPECT_EQ(txt.atom_len(), 5);
  EXPECT_EQ(StringSlice::from_bytes_slice(ti->slice).as_str(), "wörld");

  // Everything else passes through unchanged.
  const OpContent unchanged[] = {
      MapSet{InternalString("k"), RuvoValue::from_i64(3)},
      ListOp(DeleteSpanWithId{{7, 1}, {2, -3}}),
      ListOp(ListOp::Move{1, {7, 4}, 2}),
      ListOp(ListOp::StyleEnd{}),
      TreeOp::create({7, 9}, std::nullopt, FractionalIndex()),
      FutureContent{FutureContent::Counter{2.5}},
      FutureContent{FutureContent::Unknown(4, OpValue{OpValue::I32{9}})},
  };
  for (const OpContent& c : unchanged) {
    // The visit rewraps the held alternative as raw content, so one loop covers all the kinds
    // listed.
    RawOpContent raw = std::visit([](const auto& v) -> RawOpContent { return v; }, c.variant());
    EXPECT_EQ(arena.convert_raw_op(RawOp{1, list, std::move(raw)}).content, c) << to_debug(c);
  }
  // The stated count must match the text: "ab" has 2 characters, not 3.
  EXPECT_DEATH(arena.convert_raw_op(RawOp{1, text, RawTextInsert{"ab", 3, 0}}), "character count");
}

TEST(SharedArena, ChildContainersOfOps) {
  SharedArena arena;
  const RuvoValue child_a = RuvoValue::from_container(normal(10, Kind::Text));
  const RuvoValue child_b = RuvoValue::from_container(normal(11, Kind::List));
  // The plain 1 sits in the same range as both containers, so the list insert below must skip it.
  const SliceRange values = arena.alloc_values({RuvoValue::from_i64(1), child_a, child_b});
  struct Case {
    const char* name;
    OpContent content;
    std::vector<ContainerID> children;
  };
  // Creating tree node {42, 5} brings a map with the same peer and counter into being, while
  // moving or deleting that node reports nothing. An unknown range names no stored values and so
  // yields no children.
  const Case cases[] = {
      {"map set of a container", MapSet{InternalString("k"), child_a}, {normal(10, Kind::Text)}},
      {"map set of a plain value", MapSet{InternalString("k"), RuvoValue::from_i64(1)}, {}},
      {"map delete", MapSet{InternalString("k"), std::nullopt}, {}},
      {"list insert", ListOp(ListOp::Insert{values, 0}), {normal(10, Kind::Text), normal(11, Kind::List)}},
      {"list insert of an unknown range", ListOp(ListOp::Insert{SliceRange::unknown(3), 0}), {}},
      {"movable-list set", ListOp(ListOp::Set{{7, 1}, child_b}), {normal(11, Kind::List)}},
      {"tree create", TreeOp::create({42, 5}, std::nullopt, FractionalIndex()), {ContainerID::normal(42, 5, Kind::Map)}},
      {"tree move", TreeOp::move({42, 5}, TreeID{42, 1}, FractionalIndex()), {}},
      {"tree delete", TreeOp::remove({42, 5}), {}},
      {"delete", ListOp(DeleteSpanWithId{{7, 1}, {0, 1}}), {}},
      {"counter", FutureContent{FutureContent::Counter{1}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<ContainerID> seen;
    arena.visit_op_child_containers(c.content, [&](const ContainerID& id) { seen.push_back(id); });
    // Comparing vectors checks the order of the visits as well as the ids.
    EXPECT_EQ(seen, c.children) << c.name;
  }
  // The range ends at 9 but only 3 values are stored, so the visit aborts instead of reporting the
  // part that exists.
  EXPECT_DEATH(arena.visit_op_child_containers(ListOp(ListOp::Insert{{2, 9}, 0}), [](const ContainerID&) {}),
               "beyond the value arena");
}

TEST(SharedArena, ChildContainersGetTheOpsContainerAsParent) {
  SharedArena arena;
  const auto top = arena.register_container(ContainerID::root("doc", Kind::List));
  const SliceRange values = arena.alloc_values({RuvoValue::from_container(normal(10)), RuvoValue::from_container(normal(11))});
  // The parent is taken from the op's own container, so both children are linked to top without a
  // set_parent call.
  arena.register_child_containers(Op{0, top, ListOp(ListOp::Insert{values, 0})});
  for (Counter c : {10, 11}) {
    const auto idx = *arena.id_to_idx(normal(c));
    EXPECT_EQ(arena.get_parent(idx), top);
    // Depth counts the containers from the root down: top is 1 and its children are 2.
    EXPECT_EQ(arena.get_depth(idx), 2);
  }
  const auto tree = arena.register_container(normal(20, Kind::Tree));
  // The tree was registered directly rather than through an op, so it is linked by hand; the depth
  // of 3 below counts top, the tree and the node's map.
  arena.set_parent(tree, top);
  // ASSERT stops the test on failure, before the next line dereferences a lookup that might be
  // empty.
  ASSERT_TRUE(arena.try_register_child_containers(Op{3, tree, TreeOp::create({9, 3}, std::nullopt, FractionalIndex())}));
  EXPECT_EQ(arena.get_depth(*arena.id_to_idx(ContainerID::normal(9, 3, Kind::Map))), 3);
}

}  // namespace
}  // namespace vael::crdt
