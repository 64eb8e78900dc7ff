// The op log: the graph as appends shape it, the start of a transaction,
// the import of pending changes, and the undo of an import.

#include <gtest/gtest.h>

#include "crdt/oplog/tests/graph_fixture.hpp"
#include "crdt/oplog/tests/oplog_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;

constexpr PeerID kP = 1, kQ = 2, kR = 3;

// A NodeView lists peer, first counter, length, first Lamport, deps and has_succ, in that order.
std::vector<NodeView> graph_views(Replica& r) { return views(r.oplog->lock()->graph().nodes()); }

TEST(OpLogGraph, DepsMarkOrCutTheNodesTheyNameAndRunsExtend) {
  // B:5..12 is one node (its first op depends on C:0 too).
  auto setup = [](Replica& r) {
    // kQ plays B and kR plays C. The second dep stops Q:5 from joining the run Q:0..4, although
    // its counter and Lamport continue it.
    r.append({r.text_change(kR, 0, 1, 0, {}), r.text_change(kQ, 0, 5, 0, {}),
              r.text_change(kQ, 5, 8, 5, Frontiers::from_ids({{kQ, 4}, {kR, 0}}))});
  };
  {
    Replica r(kP);
    setup(r);
    // Q:7 lies inside the node 5..12, which is cut into 5..7, now marked has_succ, and 8..12. The
    // tail starts at Lamport 5 + 3 = 8 and depends on Q:7.
    r.append({r.text_change(kP, 0, 1, 8, one(kQ, 7))});
    const auto v = graph_views(r);
    EXPECT_NE(std::find(v.begin(), v.end(), NodeView{kQ, 5, 3, 5, Frontiers::from_ids({{kQ, 4}, {kR, 0}}), true}), v.end());
    EXPECT_NE(std::find(v.begin(), v.end(), NodeView{kQ, 8, 5, 8, one(kQ, 7), false}), v.end()) << "the tail keeps has_succ";
  }
  {
    Replica r(kP);
    setup(r);
    // Q:12 is the node's last op, so there is nothing to cut and the node is only marked. A marked
    // node is not extended, hence Q:13 starts a new one even though its counter, Lamport and dep
    // all continue the run.
    r.append({r.text_change(kP, 0, 1, 13, one(kQ, 12)), r.text_change(kQ, 13, 2, 13, one(kQ, 12))});
    const auto v = graph_views(r);
    EXPECT_NE(std::find(v.begin(), v.end(), NodeView{kQ, 5, 8, 5, Frontiers::from_ids({{kQ, 4}, {kR, 0}}), true}), v.end());
    EXPECT_NE(std::find(v.begin(), v.end(), NodeView{kQ, 13, 2, 13, one(kQ, 12), false}), v.end()) << "a node of its own";
    // Nothing depends on P:0 or Q:14, so both are heads.
    EXPECT_EQ(r.frontiers(), Frontiers::from_ids({{kP, 0}, {kQ, 14}}));
  }
  {
    // Local typing is one run.
    Replica r(kP);
    r.commit({r.text_insert("ab")});
    r.commit({r.text_insert("cd", 2)});
    // The second commit starts at P:2 and depends on P:1, so it extends the open node to four
    // atoms.
    EXPECT_EQ(graph_views(r), (std::vector<NodeView>{{kP, 0, 4, 0, {}, false}}));
    EXPECT_EQ(r.frontiers(), one(kP, 3));
  }
}

TEST(OpLogGraph, NextLamportAfterCountsFromTheNodeStart) {
  Replica r(kP);
  r.append({r.text_change(kQ, 0, 40, 0, {}), r.text_change(kP, 0, 5, 0, {}),
            r.text_change(kP, 5, 8, 40, Frontiers::from_ids({{kP, 4}, {kQ, 39}}))});
  auto log = r.oplog->lock();
  // P:9 is in the node that starts at counter 5 with Lamport 40, so its own Lamport is 40 + (9 -
  // 5) = 44 and the next is 45. Counting from P's first op would give 10.
  EXPECT_EQ(log->graph().next_lamport_after(one(kP, 9)), 45u);
  EXPECT_EQ(log->graph().next_lamport_after({}), 0u);
}

// Peer P typed 12 commits of 1000 characters: several stored blocks.
struct Loaded {
  // Both replicas use peer P, so the loaded log continues the same peer's history.
  Replica source{kP};
  Replica r{kP};
  Loaded() {
    // At the start each time: typing at the end would melt into one op.
    for (int i = 0; i < 12; ++i) source.commit({source.text_insert(std::string(1000, 'a' + i), 0)});
    // Checked with EXPECT because gtest's ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(r.oplog->lock()->load_from_change_store(SharedBytes(source.snapshot())));
  }
  // Counts the blocks held in memory, not those stored. It takes the lock, so tests that already
  // hold it ask the store directly.
  std::size_t blocks_in_memory() { return r.oplog->lock()->change_store().inner_blocks().size(); }
};

TEST(OpLogGraph, ASnapshotLoadParsesOnDemandNewestBlockFirst) {
  Loaded f;
  ASSERT_EQ(f.blocks_in_memory(), 0u);
  auto log = f.r.oplog->lock();
  const std::size_t stored = f.source.oplog->lock()->change_store().inner_blocks().size();
  // With fewer blocks the counts below could not tell reading one block from reading them all.
  ASSERT_GE(stored, 3u);
  ASSERT_TRUE(log->graph().get_node({kP, 11999}));
  EXPECT_EQ(log->change_store().inner_blocks().size(), 1u) << "the newest op: one block";
  // Parsing runs from the newest block down to the one asked for, so op 0, the oldest, brings in
  // the whole history and leaves no unparsed end.
  ASSERT_TRUE(log->graph().get_node({kP, 0}));
  EXPECT_EQ(log->change_store().inner_blocks().size(), stored) << "op 0: every block";
  EXPECT_FALSE(log->graph().unparsed_end(kP));
}

TEST(OpLogGraph, ADepInsideAnUnparsedBlockCutsTheNodeWhenParsed) {
  Loaded f;
  auto log = f.r.oplog->lock();
  // P:5 has Lamport 5, so its dependent gets 6. No block of P has been parsed yet, so there is no
  // node to cut and the dep is kept as a pending point.
  Change c = f.r.text_change(kQ, 0, 1, 6, one(kP, 5));
  log->insert_new_change(std::move(c), false);
  EXPECT_EQ(log->graph().pending_dep_points(), (std::vector<ID>{{kP, 5}}));
  auto node = log->graph().get_node({kP, 0});
  ASSERT_TRUE(node);
  // Parsing down to op 0 applies the point: ops 0..5 become a marked node of length 6, and the
  // point is used up.
  EXPECT_EQ(view(*node), (NodeView{kP, 0, 6, 0, {}, true}));
  EXPECT_TRUE(log->graph().pending_dep_points().empty());
}

TEST(OpLogGraph, AppendAfterASnapshotLoadThatCachedAnOlderBlock) {
  // The peer's last block must be in memory before the store files the
  // change, or the store sees a gap after the older block it cached.
  Loaded f;
  {
    auto log = f.r.oplog->lock();
    // Puts only the oldest block in memory, which sets up the gap described above.
    ASSERT_TRUE(log->change_store().get_block_containing({kP, 0}));
    ASSERT_EQ(log->change_store().inner_blocks().size(), 1u);
  }
  Replica& r = f.r;
  // The deps name P:0 and Q:0 and neither is in P's last block, so the append of P:12000 itself
  // has to bring that block in.
  r.append({r.text_change(kQ, 0, 1, 1, one(kP, 0)), r.text_change(kP, 12000, 3, 2, one(kQ, 0))});
  EXPECT_EQ(r.vv().get(kP), 12003);
}

TEST(OpLogTransaction, StartOnEmptyDuplicatedAndDetachedVersions) {
  OpLogConfig config;
  config.detached_editing->store(true);
  Replica r(kP, config);
  {
    auto log = r.oplog->lock();
    bool in_txn = false;
    auto t = log->begin_transaction(kP, {}, in_txn);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->start_counter, 0);
    EXPECT_EQ(t->start_lamport, 0u);
    EXPECT_EQ(t->timestamp_base, 0);
    EXPECT_TRUE(in_txn);
    // The flag is still set from the first start, and that alone makes this one a duplicate.
    auto again = log->begin_transaction(kP, {}, in_txn);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), CrdtError::Kind::DuplicatedTransactionError);
  }
  r.now = 50;
  r.commit({r.text_insert("abc")});
  r.now = 20;
  // The clock goes back from 50 to 20 between the two commits, so the timestamp base below shows
  // which of the two was kept.
  r.commit({r.text_insert("d", 3)});
  // A detached state at P:1 does not hold P's latest op.
  bool in_txn = false;
  auto log = r.oplog->lock();
  // The log holds P:0..3. A start at P:1 would issue P:4 without having seen P:2 and P:3, so P's
  // ops would be concurrent with each other.
  auto refused = log->begin_transaction(kP, one(kP, 1), in_txn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CrdtError::Kind::ConcurrentOpsWithSamePeerID);
  EXPECT_FALSE(in_txn) << "a refused start leaves the state free";
  auto next = log->begin_transaction(kP, log->frontiers(), in_txn);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->start_counter, 4);
  EXPECT_EQ(next->start_lamport, 4u);
  EXPECT_EQ(next->timestamp_base, 50) << "the merged change keeps its first timestamp";
}

TEST(PendingChanges, PartlyKnownChangesAreCutAndWaitersReleased) {
  Replica r(kP);
  r.append({r.text_change(kP, 0, 5, 0, {})});
  // A later timestamp keeps it a change of its own in the store.
  auto res = r.import_changes_now({r.text_change(kP, 2, 8, 2, one(kP, 1), /*ts=*/1)});
  // Ranges end exclusively. The change covers 2..9 and 0..4 are known, so 5..9 are applied.
  EXPECT_EQ(res.status.applied, (PeerRangeMap{{kP, {5, 10}}}));
  EXPECT_FALSE(res.status.pending);
  {
    auto log = r.oplog->lock();
    auto found = log->change_store().get_block_containing({kP, 5});
    ASSERT_TRUE(found);
    const auto& changes = *found->first->changes();
    const Change& c = changes.back();
    EXPECT_EQ(c.id, (ID{kP, 5}));
    // The cut moves the start by three: the dep becomes the op just before it, P:4, and the
    // Lamport goes from 2 to 5.
    EXPECT_EQ(c.deps, one(kP, 4));
    EXPECT_EQ(c.lamport, 5u);
  }

  // Q:0 waits for P:10, Q:1 for Q:0 (its own predecessor, although its
  // dep on R:0 is missing too), R:0 for nothing.
  res = r.import_changes_now({r.text_change(kQ, 0, 1, 11, one(kP, 10)),
                              r.text_change(kQ, 1, 1, 12, Frontiers::from_ids({ID{kQ, 0}, ID{kR, 0}}))});
  EXPECT_TRUE(res.status.applied.empty());
  EXPECT_EQ(res.status.pending, (PeerRangeMap{{kQ, {0, 2}}}));
  EXPECT_EQ(r.oplog->lock()->pending_changes().len(), 2u);
  res = r.import_changes_now({r.text_change(kR, 0, 1, 0, {})});
  EXPECT_EQ(r.oplog->lock()->pending_changes().len(), 2u) << "Q:1 now waits for Q:0";
  res = r.import_changes_now({r.text_change(kP, 10, 1, 10, one(kP, 9))});
  // One arrival sets off a chain: P:10 releases Q:0, which in turn releases Q:1. Released changes
  // are reported as applied by the import that freed them.
  EXPECT_EQ(res.status.applied, (PeerRangeMap{{kP, {10, 11}}, {kQ, {0, 2}}}));
  EXPECT_TRUE(r.oplog->lock()->pending_changes().empty());
  EXPECT_EQ(r.vv(), vv_of({{kP, 11}, {kQ, 2}, {kR, 1}}));
}

TEST(PendingChanges, AnInflatedLamportIsDerivedInEveryArrivalOrder) {
  for (bool in_order : {true, false}) {
    Replica r(kP);
    // The second change claims Lamport 900, but its only dep, Q:1, has Lamport 1, so the derived
    // value is 2.
    std::vector<Change> batch{r.text_change(kQ, 0, 2, 0, {}), r.text_change(kQ, 2, 1, 900, one(kQ, 1))};
    if (!in_order) std::swap(batch[0], batch[1]);
    // Each change is an import of its own. In swapped order Q:2 has to wait for Q:1, so the
    // release path must derive the Lamport as well.
    for (Change& c : batch) r.import_changes_now({std::move(c)});
    EXPECT_EQ(r.oplog->lock()->graph().lamport_of({kQ, 2}), 2u) << in_order;
    // With Lamport 2 the change continues the run. Keeping 900 would leave a gap and a second
    // node.
    EXPECT_EQ(graph_views(r).size(), 1u) << "one run";
  }
}

TEST(PendingChanges, TrimmedHistoryRefusesChangesBuiltOnIt) {
  Replica source(kP);
  source.commit({source.text_insert("abcdef")});
  source.commit({source.text_insert("gh", 6)});
  Replica r(kP);
  {
    auto log = source.oplog->lock();
    // Exports from P:6 on, so ops 0..5 are missing from the loaded log and its history starts at
    // P:6.
    const auto bytes = log->change_store().export_from(vv_of({{kP, 6}}), one(kP, 6), log->vv(), log->frontiers());
    ASSERT_TRUE(r.oplog->lock()->load_from_change_store(SharedBytes(bytes)));
  }
  // A change without deps builds on the empty version, which lies before the trimmed start.
  auto res = r.import_changes_now({r.text_change(kQ, 0, 1, 0, {})});
  EXPECT_TRUE(res.depends_on_outdated);
  EXPECT_EQ(CrdtError::of(CrdtError::Kind::ImportUpdatesThatDependsOnOutdatedVersion).message(),
            "Import Failed: The dependencies of the importing updates are not included in the shallow history of the doc.");
  // The same id Q:0 is accepted once it depends on the kept op P:7, so the refused change has left
  // nothing behind.
  res = r.import_changes_now({r.text_change(kQ, 0, 1, 8, one(kP, 7))});
  EXPECT_FALSE(res.depends_on_outdated);
  EXPECT_EQ(res.status.applied, (PeerRangeMap{{kQ, {0, 1}}}));
}

TEST(ImportRecord, UndoRestoresGraphPendingChangesStoreAndArena) {
  Replica r(kP);
  r.commit({r.text_insert("abcdef")});
  r.append({r.text_change(kQ, 0, 3, 6, one(kP, 5))});
  r.import_changes_now({r.text_change(kR, 1, 1, 9, one(kR, 0))});  // waits for R:0
  {
    auto log = r.oplog->lock();
    log->change_store().flush_to_kv(log->vv(), log->frontiers());
  }

  const auto vv = r.vv();
  const auto frontiers = r.frontiers();
  const auto nodes = graph_views(r);
  const auto atoms = r.atoms();
  const auto text_len = r.arena.text_len().bytes;
  // Built anew for each import: the changes are moved into the log, and the rollback drops the
  // arena text of the first batch.
  auto batch = [&] {
    // Cuts P's node, extends Q, releases R:1, files S:0.
    return std::vector<Change>{r.text_change(kR, 0, 1, 3, one(kP, 2)), r.text_change(kQ, 3, 2, 9, one(kQ, 2)),
                               r.text_change(4, 0, 1, 20, one(9, 0))};
  };
  {
    auto log = r.oplog->lock();
    log->begin_import_record(r.arena.checkpoint());
    // batch() runs after the checkpoint is taken, so the text it allocates is rolled back too.
    // Built earlier, it would stay in the arena and the text length below would differ.
    auto res = import_changes(*log, batch());
    EXPECT_EQ(res.status.applied, (PeerRangeMap{{kR, {0, 2}}, {kQ, {3, 5}}}));
    // The one change left is S:0, whose dep on peer 9 is unknown. R:1 has left the queue because
    // R:0 arrived.
    EXPECT_EQ(log->pending_changes().len(), 1u);
    // A lookup during the import parses a stored block into the arena.
    ASSERT_TRUE(log->change_store().get_block_containing({kP, 0}));
    log->rollback_import();
    EXPECT_FALSE(log->import_record());
  }
  EXPECT_EQ(r.vv(), vv);
  EXPECT_EQ(r.frontiers(), frontiers);
  EXPECT_EQ(graph_views(r), nodes);
  EXPECT_EQ(r.atoms(), atoms);
  EXPECT_EQ(r.arena.text_len().bytes, text_len);
  {
    auto log = r.oplog->lock();
    EXPECT_EQ(log->pending_changes().len(), 1u);
    // The count was also 1 before the rollback, so the content is checked: R:1 is back, keyed by
    // the op it waits for, and S:0 is gone.
    log->pending_changes().for_each([](ID key, const Change& c) {
      EXPECT_EQ(key, (ID{kR, 0}));
      EXPECT_EQ(c.id, (ID{kR, 1}));
    });
    // A block parsed during the import holds ranges into arena text that the rollback cut off, so
    // no block may keep such parsed contents.
    for (const auto& [id, block] : log->change_store().inner_blocks())
      EXPECT_FALSE(block->parsed_since(r.arena.checkpoint())) << "parsed ranges past the rolled-back arena";
  }
  // The same import again goes through.
  auto res = r.import_changes_now(batch());
  EXPECT_EQ(res.status.applied, (PeerRangeMap{{kR, {0, 2}}, {kQ, {3, 5}}}));
  EXPECT_EQ(r.vv(), vv_of({{kP, 6}, {kQ, 5}, {kR, 2}}));
  auto log = r.oplog->lock();
  auto found = log->change_store().find_change_containing({kP, 0});
  ASSERT_TRUE(found);
  // Reads the text through the arena after the second import has filled it again. A stale range
  // would show other characters than "abcdef".
  const Op& op = (*found->block->changes())[found->change_index].ops[found->op_index];
  EXPECT_EQ(op.content.as_list()->get_if<ListOp::InsertText>()->slice.as_str(), "abcdef");
}

}  // namespace
}  // namespace vael::crdt
