// The event recorder of the document state: batches by origin and cause,
// composition per container, order of the container events, and paths
// that cannot be resolved.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/state/doc_state/doc_state.hpp"
#include "platform/log/log.hpp"
#include "platform/testing/log_capture.hpp"

namespace vael::crdt {
namespace {

using K = ContainerType::Kind;

// `arena` is declared before `ds` because `ds` is built from it. Recording is on unless a test
// passes false, so commits show up in take_events.
struct Doc {
  SharedArena arena;
  DocState ds{arena};
  explicit Doc(bool recording = true) { ds.set_recording_for_tests(recording); }
  ContainerIdx idx(const ContainerID& id) { return arena.register_container(id); }

  // What a commit does: open or continue the batch, then record.
  void commit(const char* origin, Frontiers to, ContainerIdx c, Diff d, BatchCause cause = BatchCause::LocalCommit) {
    // Must come before record_diff: recording a change whose cause differs from the open batch is
    // fatal, as the death test at the end shows.
    ds.start_event_batch(origin, cause);
    StateDiff sd{origin, std::move(to), {}, cause};
    sd.entries.push_back(ContainerDiffEntry{c, false, DiffRoute::Checkout, DiffSlot::resolved(std::move(d))});
    ds.record_diff(std::move(sd));
  }
};

Frontiers at(Counter c) { return Frontiers(ID{1, c}); }

// Two commits with one origin and cause share a batch: 1.5 and -1.5 compose to 0, and the event
// runs from the empty version to the second commit's.
TEST(DocStateEvents, SameOriginCommitsFormOneEventAndCompose) {
  Doc d;
  auto c = d.idx(ContainerID::root("count", K::Counter));
  d.commit("o", at(1), c, Diff::counter(1.5));
  d.commit("o", at(2), c, Diff::counter(-1.5));
  auto events = d.ds.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].from_version, Frontiers());
  EXPECT_EQ(events[0].to_version, at(2));
  ASSERT_EQ(events[0].container_events.size(), 1u);  // a change to 0 is still reported
  const ContainerEvent& e = events[0].container_events[0];
  EXPECT_EQ(e.target, ContainerID::root("count", K::Counter));
  EXPECT_EQ(e.target_idx, c);
  ASSERT_TRUE(e.diff.as_counter());
  EXPECT_EQ(*e.diff.as_counter(), 0.0);
  EXPECT_TRUE(d.ds.take_events().empty());  // a second take has nothing
}

TEST(DocStateEvents, AnotherOriginOrCauseStartsABatch) {
  struct Case {
    const char* second_origin;
    BatchCause second_cause;
  };
  // Each pair differs from the first commit in one respect, origin "b" or cause Import, so either
  // difference alone must split the batch.
  for (const Case& k : {Case{"b", BatchCause::LocalCommit}, Case{"a", BatchCause::Import}}) {
    Doc d;
    auto c = d.idx(ContainerID::root("count", K::Counter));
    d.commit("a", at(1), c, Diff::counter(1));
    d.commit(k.second_origin, at(2), c, Diff::counter(2), k.second_cause);
    auto events = d.ds.take_events();
    ASSERT_EQ(events.size(), 2u) << k.second_origin;
    EXPECT_EQ(std::string(events[0].origin.as_str()), "a");
    EXPECT_EQ(std::string(events[1].origin.as_str()), k.second_origin);
    EXPECT_EQ(events[1].cause, k.second_cause);
    // Batches join up: the second starts at the version where the first ended, with no gap or
    // overlap.
    EXPECT_EQ(events[1].from_version, events[0].to_version);
  }
}

TEST(DocStateEvents, EmptyChangeOpensNoBatch) {
  Doc d;
  d.ds.start_event_batch("a", BatchCause::Import);
  // A diff without entries. Its target version at(1) is not taken as a batch start either, which
  // is why the start version is still empty at the end.
  d.ds.record_diff(StateDiff{"a", at(1), {}, BatchCause::Import});
  d.ds.start_event_batch("b", BatchCause::Import);
  EXPECT_TRUE(d.ds.take_events().empty());
  EXPECT_EQ(d.ds.batch_start_version(), Frontiers());
}

TEST(DocStateEvents, ShallowerContainersComeFirst) {
  Doc d;
  auto m = d.idx(ContainerID::root("notes", K::Map));
  const ContainerID list_id = ContainerID::normal(1, 3, K::List);
  auto l = d.idx(list_id);
  d.arena.set_parent(l, m);
  // The map has to hold the list's id, not just the parent link set above: the list's path needs
  // the key under which it sits.
  d.ds.store().get_or_create_state_mut(m).as<MapState>()->insert(
      "items", MapValue{RuvoValue::from_container(list_id), 1, 1});
  // The deeper list is committed first, so the expected order, map with path length 1 before list
  // with length 2, cannot come from the order of recording.
  d.commit("o", at(1), l, Diff::list(ListDeltaRope()));
  d.commit("o", at(2), m, Diff::map(ResolvedMapDelta()));
  auto events = d.ds.take_events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].container_events.size(), 2u);
  EXPECT_EQ(events[0].container_events[0].target_idx, m);
  EXPECT_EQ(events[0].container_events[0].path.size(), 1u);
  EXPECT_EQ(events[0].container_events[1].target_idx, l);
  EXPECT_EQ(events[0].container_events[1].path.size(), 2u);
}

TEST(DocStateEvents, ContainerWithoutAParentIsLeftOutAndLogged) {
  Doc d;
  const ContainerID lost = ContainerID::normal(4, 2, K::Counter);
  auto c = d.idx(lost);
  // Records explicitly that the container has no parent, which is what makes its path fail to
  // resolve.
  d.arena.with_registry_mut([&](ContainerRegistry& r) { r.set_parent(c, std::nullopt); });
  // The message is written at debug level, so the filter has to open that level for this log
  // target.
  vael::testing::LogCapture capture("warn,ruvo_internal::state=debug");
  d.commit("o", at(1), c, Diff::counter(1));
  auto events = d.ds.take_events();
  const auto lines = capture.lines();
  ASSERT_EQ(events.size(), 1u);
  // The event itself survives with its versions; just the container whose path cannot be resolved
  // is left out.
  EXPECT_TRUE(events[0].container_events.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" DEBUG ruvo_internal::state: Missing parent - container is deleted id=\"" + lost.to_string() + "\""),
            std::string::npos)
      << lines[0];
}

// A node's metadata map once the node is deleted: warned about at the
// default level.
TEST(DocStateEvents, MetadataMapOfADeletedNodeIsMissingInItsParent) {
  Doc d;
  auto tree = d.idx(ContainerID::root("tree", K::Tree));
  auto* t = d.ds.store().get_or_create_state_mut(tree).as<TreeState>();
  ASSERT_TRUE(t->move_node(TreeID{1, 7}, TreeParentId::root(), IdFull{1, 7, 7}, FractionalIndex(), true));
  auto meta = d.idx(tree_node_meta_id(TreeID{1, 7}));
  d.arena.set_parent(meta, tree);
  // The node goes after its metadata map was linked to the tree. The link still leads to the tree,
  // but the tree no longer lists the child, so resolving fails at the parent.
  ASSERT_TRUE(t->move_node(TreeID{1, 7}, TreeParentId::deleted(), IdFull{1, 8, 8}, std::nullopt, true));
  vael::testing::LogCapture capture(log::Filter::default_filter());
  d.commit("o", at(1), meta, Diff::map(ResolvedMapDelta()));
  auto events = d.ds.take_events();
  const auto lines = capture.lines();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].container_events.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN ruvo_internal::state: Missing in parent's children"), std::string::npos) << lines[0];
}

// Recording off: a commit, an import and a checkout leave nothing behind.
TEST(DocStateEvents, RecordingOffRecordsNothing) {
  Doc d(false);
  auto c = d.idx(ContainerID::root("count", K::Counter));
  d.commit("o", at(1), c, Diff::counter(1));
  for (DiffRoute route : {DiffRoute::Import, DiffRoute::Checkout}) {
    // The cause is matched to the route, so both the import and the checkout run as they would in
    // a document.
    StateDiff sd{"o", at(2), {}, route == DiffRoute::Import ? BatchCause::Import : BatchCause::Checkout};
    sd.entries.push_back(ContainerDiffEntry{c, false, route, DiffSlot::raw(RawDiff::counter(2))});
    ASSERT_TRUE(d.ds.apply_diff(std::move(sd), route));
  }
  EXPECT_TRUE(d.ds.recorded_diffs().empty());
  EXPECT_TRUE(d.ds.take_events().empty());
  // The version moves on although nothing was recorded.
  EXPECT_EQ(d.ds.frontiers(), at(2));
  d.ds.set_recording_for_tests(true);  // nothing was kept to report
  EXPECT_TRUE(d.ds.take_events().empty());
  // Switching recording on starts a batch at the current version at(2), so the earlier changes
  // cannot be reported later as part of it.
  EXPECT_EQ(d.ds.batch_start_version(), at(2));
}

// The test calls no start_event_batch: apply_diff opens the batch and records by itself, and the
// raw counter change of 3 comes out as a resolved diff.
TEST(DocStateEvents, ImportRecordsItsResolvedEntries) {
  Doc d;
  auto c = d.idx(ContainerID::root("count", K::Counter));
  StateDiff sd{"peer", at(5), {}, BatchCause::Import};
  sd.entries.push_back(ContainerDiffEntry{c, false, DiffRoute::Import, DiffSlot::raw(RawDiff::counter(3))});
  ASSERT_TRUE(d.ds.apply_diff(std::move(sd), DiffRoute::Import));
  auto events = d.ds.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].cause, BatchCause::Import);
  EXPECT_EQ(events[0].to_version, at(5));
  ASSERT_EQ(events[0].container_events.size(), 1u);
  EXPECT_EQ(*events[0].container_events[0].diff.as_counter(), 3.0);
}

TEST(DocStateEventsDeathTest, RecordOfAnotherCauseWithoutANewBatchIsFatal) {
  Doc d;
  auto c = d.idx(ContainerID::root("count", K::Counter));
  // Leaves a batch with cause LocalCommit open. The Import diff below goes straight to
  // record_diff, with no start_event_batch to close that batch first.
  d.commit("o", at(1), c, Diff::counter(1));
  StateDiff sd{"o", at(2), {}, BatchCause::Import};
  sd.entries.push_back(ContainerDiffEntry{c, false, DiffRoute::Checkout, DiffSlot::resolved(Diff::counter(1))});
  EXPECT_DEATH(d.ds.record_diff(std::move(sd)), "should call pre_txn before record_diff");
}

}  // namespace
}  // namespace vael::crdt
