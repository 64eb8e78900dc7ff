/*
 * Exercises the container-state dispatcher: an empty state is made from an index that carries its
 * type, diffs or local ops go through the common interface, and the results are read back as
 * values or events. The StateDoc used here has a null document pointer and supplies just an arena.
 * Mismatched and unknown kinds are expected to end the process rather than return an error.
 */
#include "crdt/state/container_state.hpp"

#include <gtest/gtest.h>

namespace vael::crdt {
namespace {

ContainerIdx idx_of(ContainerType t, std::uint32_t i = 0) { return ContainerIdx::from_index_and_type(i, t); }

// Each row pairs a container type with the tag and emptiness a new state must show. The value
// check leaves out the unknown kind.
TEST(ContainerState, EmptyStateByKind) {
  struct Case {
    ContainerType type;
    ContainerState::Tag tag;
    bool empty;
  };
  const Case cases[] = {
      {ContainerType::Kind::List, ContainerState::Tag::List, true},
      {ContainerType::Kind::MovableList, ContainerState::Tag::MovableList, true},
      {ContainerType::Kind::Map, ContainerState::Tag::Map, true},
      {ContainerType::Kind::Text, ContainerState::Tag::Richtext, true},
      {ContainerType::Kind::Tree, ContainerState::Tag::Tree, true},
      {ContainerType::Kind::Counter, ContainerState::Tag::Counter, false},  // a counter never counts as empty
      {ContainerType::unknown(9), ContainerState::Tag::Unknown, false},
  };
  for (const auto& c : cases) {
    ContainerState s = ContainerState::new_empty(idx_of(c.type));
    EXPECT_EQ(s.tag(), c.tag) << c.type.name();
    EXPECT_EQ(s.is_state_empty(), c.empty) << c.type.name();
    if (c.tag != ContainerState::Tag::Unknown) {
      EXPECT_EQ(s.get_value(), c.type.default_value()) << c.type.name();
    }
  }
}

// Imported diffs and local ops add to the same total: 2.5 from the diff and -1.0 from the op give
// 1.5.
TEST(ContainerState, CounterAddsIncrements) {
  StateDoc doc;
  ContainerState s = ContainerState::new_empty(idx_of(ContainerType::Kind::Counter));
  ASSERT_TRUE(s.apply_diff(RawDiff::counter(2.5), doc, DiffMode::Import));
  Op dec{1, s.idx(), FutureContent{FutureContent::Counter{-1.0}}};
  ASSERT_TRUE(s.apply_local_op(dec, IdFull{1, 1, 1}, doc));
  EXPECT_EQ(s.get_value(), RuvoValue::from_double(1.5));
  // Adding 0.0 succeeds, but the event it yields counts as empty and the total stays as it was.
  auto d = s.apply_diff_and_convert(RawDiff::counter(0.0), doc, DiffMode::Import);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_empty());
  EXPECT_EQ(s.get_value(), RuvoValue::from_double(1.5));
  // The full diff of a counter carries its whole total, not the last increment.
  EXPECT_EQ(*s.full_diff(doc).as_counter(), 1.5);
  EXPECT_DEATH((void)s.apply_diff(RawDiff::map({}), doc, DiffMode::Import), "another kind");
}

// Death tests run their statement in a child process, so the same state can be used again for the
// next expectation.
TEST(ContainerState, UnknownAndMismatchedKindsAreFatal) {
  StateDoc doc;
  ContainerState u = ContainerState::new_empty(idx_of(ContainerType::unknown(9)));
  EXPECT_DEATH((void)u.apply_diff(RawDiff::counter(1.0), doc, DiffMode::Import), "unknown kind");
  EXPECT_DEATH((void)u.apply_diff_and_convert(RawDiff::unknown(), doc, DiffMode::Import), "unknown kind");
  // The content is a counter increment, yet the failure must name the unknown kind of the state,
  // not the content.
  Op op{1, u.idx(), FutureContent{FutureContent::Counter{1.0}}};
  EXPECT_DEATH((void)u.apply_local_op(op, IdFull{}, doc), "unknown kind");
  ContainerState list = ContainerState::new_empty(idx_of(ContainerType::Kind::List));
  EXPECT_DEATH((void)list.apply_diff(RawDiff::map({}), doc, DiffMode::Import), "another kind");
}

// Kinds are reached through the common interface, and the typed view or the event kind then shows
// that the right state handled the diff.
TEST(ContainerState, DispatchReachesEachKind) {
  StateDoc doc;
  // Map: a diff through the dispatcher, with and without its event.
  ContainerState m = ContainerState::new_empty(doc.arena.register_container(ContainerID::root("m", ContainerType::Kind::Map)));
  MapDelta md;
  md.updated[InternalString("k")] = MapValue{RuvoValue::from_i64(1), 1, 1};
  ASSERT_TRUE(m.apply_diff(RawDiff::map(std::move(md)), doc, DiffMode::Import));
  EXPECT_EQ(*m.as<MapState>()->get("k")->as_i64(), 1);
  // List: an insert diff.
  ContainerState l = ContainerState::new_empty(doc.arena.register_container(ContainerID::root("l", ContainerType::Kind::List)));
  SeqDelta sd;
  // The insert carries its value inline, so nothing has to be allocated in the arena first.
  sd.push({SeqDeltaItem::Insert{SliceWithId{RuvoValue::from_i64(7), std::nullopt, IdFull{1, 0, 0}}}});
  auto ev = l.apply_diff_and_convert(RawDiff::list(std::move(sd)), doc, DiffMode::Import);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind(), Diff::Kind::List);
  EXPECT_EQ(l.get_value(), RuvoValue::from_list({RuvoValue::from_i64(7)}));
  // Tree: a create, then the value.
  ContainerState t = ContainerState::new_empty(doc.arena.register_container(ContainerID::root("t", ContainerType::Kind::Tree)));
  // One node is created under the root. It must make the state non-empty and appear as the single
  // item of the full diff.
  TreeDelta td{{{TreeID{1, 0}, {TreeDeltaAction::Create{TreeParentId::root(), FractionalIndex()}}, IdFull{1, 0, 0}}}};
  ASSERT_TRUE(t.apply_diff(RawDiff::tree(std::move(td)), doc, DiffMode::Linear));
  EXPECT_FALSE(t.is_state_empty());
  EXPECT_EQ(t.full_diff(doc).as_tree()->diff.size(), 1u);
}

}  // namespace
}  // namespace vael::crdt
