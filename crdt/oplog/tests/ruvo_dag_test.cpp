// The causal graph: node slicing and cutting, the run rule, nodes read from
// stored blocks, lazy parsing newest block first, pending dep points, the
// graph update of a new change, Lamport and shallow-root queries, node
// pieces, and what an import records for undo.

#include <gtest/gtest.h>

#include "crdt/oplog/tests/graph_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;

// Peer A typed 15 ops in three stored blocks, Lamport = counter; in the
// middle block the second change starts a new run (Lamport jumps to 20).
struct LoadedFixture : GraphFixture {
  LoadedFixture() {
    store_block({change(kA, 0, 3, 0, {}), change(kA, 3, 2, 3, one(kA, 2))});
    store_block({change(kA, 5, 2, 5, one(kA, 4)), change(kA, 7, 3, 20, Frontiers::from_ids({{kA, 6}, {kB, 0}}))});
    store_block({change(kA, 10, 5, 23, one(kA, 9))});
    VersionVector vv;
    vv.set_max(kA, 15);
    vv.set_max(kB, 1);
    graph.set_unparsed(vv, one(kA, 14));
  }
};

TEST(CausalGraphNode, SliceKeepsLamportDepsAndVersion) {
  CausalGraphNode n = make_node(kA, 10, 6, 40, one(kB, 3), /*has_succ=*/true);
  PersistentVersionVector vv;
  vv.insert(kB, 4);
  n.vv.set(vv);

  const CausalGraphNode whole_front = n.slice(0, 2);
  EXPECT_EQ(view(whole_front), (NodeView{kA, 10, 2, 40, one(kB, 3), true}));
  ASSERT_NE(whole_front.vv.get(), nullptr);
  EXPECT_EQ(whole_front.vv.get()->get(kA), 10);  // the node's own first op is not in its deps' version

  const CausalGraphNode tail = n.slice(2, 6);
  EXPECT_EQ(view(tail), (NodeView{kA, 12, 4, 42, one(kA, 11), true}));
  ASSERT_NE(tail.vv.get(), nullptr);
  EXPECT_EQ(tail.vv.get()->get(kA), 12);
  EXPECT_EQ(tail.vv.get()->get(kB), 4);

  n.has_succ = false;
  EXPECT_FALSE(n.slice(3, 6).has_succ);
  EXPECT_TRUE(n.slice(3, 5).has_succ);  // the rest of the run follows it
  CausalGraphNode bare = make_node(kA, 0, 3, 0, {});
  EXPECT_EQ(bare.slice(1, 3).vv.get(), nullptr);
}

TEST(CausalGraphNode, SplitAfterMarksOrCutsWithoutTouchingSharedCopies) {
  SharedGraphNode n = std::make_shared<CausalGraphNode>(make_node(kB, 5, 8, 50, {}));
  SharedConstGraphNode held = n;  // a walk still holds the old node

  auto tail = CausalGraphNode::split_after(n, {kB, 7});
  ASSERT_TRUE(tail);
  EXPECT_EQ(view(*tail), (NodeView{kB, 8, 5, 53, one(kB, 7), false}));
  EXPECT_EQ(view(*n), (NodeView{kB, 5, 3, 50, {}, true}));
  EXPECT_EQ(view(*held), (NodeView{kB, 5, 8, 50, {}, false}));

  SharedGraphNode last = std::make_shared<CausalGraphNode>(make_node(kB, 8, 5, 53, one(kB, 7)));
  EXPECT_FALSE(CausalGraphNode::split_after(last, {kB, 12}));
  EXPECT_TRUE(last->has_succ);
  EXPECT_EQ(last->len, 5u);
}

TEST(CausalGraph, InsertNodeFollowsTheRunRule) {
  struct Case {
    const char* name;
    CausalGraphNode next;
    bool merged;
  };
  const Case cases[] = {
      {"continues the run", make_node(kA, 4, 2, 14, one(kA, 3), true), true},
      {"other peer", make_node(kB, 4, 2, 14, one(kA, 3)), false},
      {"counter gap", make_node(kA, 5, 2, 15, one(kA, 3)), false},
      {"lamport gap", make_node(kA, 4, 2, 15, one(kA, 3)), false},
      {"dep on another peer", make_node(kA, 4, 2, 14, one(kB, 0)), false},
      {"two deps", make_node(kA, 4, 2, 14, Frontiers::from_ids({{kA, 3}, {kB, 0}})), false},
      {"no deps", make_node(kA, 4, 2, 14, {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SharedGraphNode> list;
    CausalGraph::insert_node(list, make_node(kA, 0, 4, 10, {}));
    CausalGraph::insert_node(list, c.next);
    if (c.merged) {
      EXPECT_EQ(views(list), (std::vector<NodeView>{{kA, 0, 6, 10, {}, true}}));
    } else {
      ASSERT_EQ(list.size(), 2u);
      EXPECT_EQ(view(*list[1]), view(c.next));
    }
  }
  std::vector<SharedGraphNode> list;
  CausalGraph::insert_node(list, make_node(kA, 0, 4, 10, {}, /*has_succ=*/true));
  CausalGraph::insert_node(list, make_node(kA, 4, 2, 14, one(kA, 3)));
  EXPECT_EQ(list.size(), 2u);  // a marked node is never extended
}

TEST(CausalGraphDeathTest, RunMergeWithWrongDepIsFatal) {
  std::vector<SharedGraphNode> list;
  CausalGraph::insert_node(list, make_node(kA, 0, 4, 10, {}));
  EXPECT_DEATH(CausalGraph::insert_node(list, make_node(kA, 4, 2, 14, one(kA, 1))), "not the op before it");
}

TEST(ChangeStoreGraphNodes, SameNodesFromParsedChangesAndFromTheHeader) {
  GraphFixture f;
  const std::vector<Change> changes = {f.change(kA, 0, 3, 0, {}), f.change(kA, 3, 2, 3, one(kA, 2)),
                                       f.change(kA, 5, 1, 9, Frontiers::from_ids({{kA, 4}, {kB, 2}})),
                                       f.change(kA, 6, 4, 10, one(kA, 5))};
  const std::vector<NodeView> expected = {{kA, 0, 5, 0, {}, false},
                                          {kA, 5, 5, 9, Frontiers::from_ids({{kA, 4}, {kB, 2}}), false}};
  for (const Change& c : changes) f.store.insert_change(c, false, false, nullptr);
  auto parsed = f.store.inner_blocks();
  ASSERT_EQ(parsed.size(), 1u);
  ASSERT_TRUE(parsed[0].second->is_parsed());
  EXPECT_EQ(views(parsed[0].second->graph_nodes()), expected);

  auto bytes = ChangeBlock::from_bytes(SharedBytes(encode_block(changes, f.arena)));
  ASSERT_TRUE(bytes);
  ASSERT_FALSE(bytes->is_parsed());
  EXPECT_EQ(views(bytes->graph_nodes()), expected);
  for (const auto& n : bytes->graph_nodes()) EXPECT_EQ(n->vv.get(), nullptr);
}

TEST(ChangeStoreGraphNodes, BlockLookupsForTheGraph) {
  LoadedFixture f;
  auto at = f.store.nodes_of_block_at(kA, 8);
  ASSERT_TRUE(at);
  EXPECT_EQ(views(*at), (std::vector<NodeView>{{kA, 5, 2, 5, one(kA, 4), false},
                                                {kA, 7, 3, 20, Frontiers::from_ids({{kA, 6}, {kB, 0}}), false}}));
  EXPECT_FALSE(f.store.nodes_of_block_at(kA, 15));
  EXPECT_FALSE(f.store.nodes_of_block_at(kB, 0));
  auto last = f.store.nodes_of_last_block(kA);
  ASSERT_TRUE(last);
  EXPECT_EQ(views(*last), (std::vector<NodeView>{{kA, 10, 5, 23, one(kA, 9), false}}));
  EXPECT_FALSE(f.store.nodes_of_last_block(kB));
  // Read from the headers: nothing was parsed.
  for (const auto& [id, b] : f.store.inner_blocks()) EXPECT_FALSE(b->is_parsed());
}

TEST(CausalGraph, LazyParseNewestBlockFirst) {
  LoadedFixture f;
  EXPECT_EQ(f.graph.get_node({kA, 15}), nullptr);  // past the peer's ops: nothing parsed
  EXPECT_EQ(f.blocks_in_memory(), 0u);

  auto newest = f.graph.get_node({kA, 14});
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(view(*newest), (NodeView{kA, 10, 5, 23, one(kA, 9), false}));
  EXPECT_EQ(f.blocks_in_memory(), 1u);
  EXPECT_EQ(f.graph.unparsed_end(kA), 10);
  // Its dep on B points at an op the graph has not parsed (B has no blocks
  // here): the middle block is not loaded yet, so nothing is pending.
  EXPECT_TRUE(f.graph.pending_dep_points().empty());

  auto first = f.graph.get_node({kA, 0});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(view(*first), (NodeView{kA, 0, 5, 0, {}, false}));
  EXPECT_EQ(f.blocks_in_memory(), 3u);
  EXPECT_EQ(f.graph.unparsed_end(kA), std::nullopt);
  EXPECT_EQ(views(f.graph.nodes()),
            (std::vector<NodeView>{{kA, 0, 5, 0, {}, false},
                                   {kA, 5, 2, 5, one(kA, 4), false},
                                   {kA, 7, 3, 20, Frontiers::from_ids({{kA, 6}, {kB, 0}}), false},
                                   {kA, 10, 5, 23, one(kA, 9), false}}));
  // The middle block's dep on B is unparsed: kept as a pending point.
  EXPECT_EQ(f.graph.pending_dep_points(), (std::vector<ID>{{kB, 0}}));
  // Lookups of parsed ops read nothing more.
  EXPECT_EQ(f.graph.get_node({kA, 8})->cnt, 7);
  for (const auto& [id, b] : f.store.inner_blocks()) EXPECT_FALSE(b->is_parsed());
}

TEST(CausalGraph, UnparsedDepPointCutsTheNodeWhenParsed) {
  LoadedFixture f;
  f.graph.start_recording(f.graph.vv());
  // C depends on A's op 8, inside the unparsed middle block.
  f.graph.add_change(f.change(kC, 0, 2, 24, one(kA, 8)));
  EXPECT_EQ(f.graph.pending_dep_points(), (std::vector<ID>{{kA, 8}}));

  auto front = f.graph.get_node({kA, 8});
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(view(*front), (NodeView{kA, 7, 2, 20, Frontiers::from_ids({{kA, 6}, {kB, 0}}), true}));
  auto tail = f.graph.get_node({kA, 9});
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(view(*tail), (NodeView{kA, 9, 1, 22, one(kA, 8), false}));
  EXPECT_EQ(f.graph.pending_dep_points(), (std::vector<ID>{{kB, 0}}));

  auto log = f.graph.rollback_log();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->dep_points, (std::vector<GraphRollbackLog::DepPointChange>{
                                 {true, {kA, 8}}, {false, {kA, 8}}, {true, {kB, 0}}}));
  f.graph.end_recording();
  EXPECT_FALSE(f.graph.recording());
  EXPECT_FALSE(f.graph.rollback_log());
}

TEST(CausalGraph, NewChangesExtendMarkOrCut) {
  GraphFixture f;
  CausalGraph& g = f.graph;
  g.add_change(f.change(kB, 0, 5, 0, {}));
  g.add_change(f.change(kB, 5, 8, 5, one(kB, 4)));  // own run: extended
  EXPECT_EQ(views(g.nodes()), (std::vector<NodeView>{{kB, 0, 13, 0, {}, false}}));

  g.add_change(f.change(kA, 0, 1, 8, one(kB, 7)));  // middle of B's run: cut
  EXPECT_EQ(views(g.nodes()), (std::vector<NodeView>{{kA, 0, 1, 8, one(kB, 7), false},
                                                     {kB, 0, 8, 0, {}, true},
                                                     {kB, 8, 5, 8, one(kB, 7), false}}));
  g.add_change(f.change(kB, 13, 2, 13, one(kB, 12)));  // the tail is still open
  EXPECT_EQ(g.get_node({kB, 14})->cnt, 8);

  g.add_change(f.change(kC, 0, 1, 15, one(kB, 14)));  // the last op: only marked
  g.add_change(f.change(kB, 15, 1, 16, one(kB, 14)));  // so B starts a new node
  EXPECT_EQ(views(g.nodes()), (std::vector<NodeView>{{kA, 0, 1, 8, one(kB, 7), false},
                                                     {kB, 0, 8, 0, {}, true},
                                                     {kB, 8, 7, 8, one(kB, 7), true},
                                                     {kB, 15, 1, 16, one(kB, 14), false},
                                                     {kC, 0, 1, 15, one(kB, 14), false}}));
}

TEST(CausalGraph, RecordingSavesNodesOlderThanTheImport) {
  GraphFixture f;
  CausalGraph& g = f.graph;
  g.add_change(f.change(kB, 0, 10, 0, {}));
  g.add_change(f.change(kC, 0, 3, 0, {}));
  VersionVector start;
  start.set_max(kB, 10);
  start.set_max(kC, 3);
  g.start_recording(start);
  g.add_change(f.change(kA, 0, 1, 5, one(kB, 4)));
  g.add_change(f.change(kC, 3, 1, 3, one(kC, 2)));  // the import's first op of C

  auto log = g.rollback_log();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->saved_nodes.size(), 3u);
  EXPECT_EQ(view(*log->saved_nodes.at({kB, 0})), (NodeView{kB, 0, 10, 0, {}, false}));
  EXPECT_EQ(log->saved_nodes.at({kB, 5}), nullptr);  // the tail's key held nothing
  EXPECT_EQ(view(*log->saved_nodes.at({kC, 0})), (NodeView{kC, 0, 3, 0, {}, false}));
  EXPECT_EQ(g.get_node({kC, 3})->len, 4u);  // the saved copy stayed as it was
}

TEST(CausalGraph, NextLamportAfter) {
  GraphFixture f;
  f.graph.add_change(f.change(kA, 5, 10, 40, {}));
  f.graph.add_change(f.change(kB, 0, 3, 100, {}));
  EXPECT_EQ(f.graph.next_lamport_after({}), 0u);
  EXPECT_EQ(f.graph.next_lamport_after(one(kA, 9)), 45u);
  EXPECT_EQ(f.graph.next_lamport_after(Frontiers::from_ids({{kA, 14}, {kB, 1}})), 102u);
}

TEST(CausalGraphDeathTest, NextLamportOfAnUnknownIdIsFatal) {
  GraphFixture f;
  EXPECT_DEATH(f.graph.next_lamport_after(one(kA, 0)), "has no node");
}

TEST(CausalGraph, ShallowRootQueries) {
  GraphFixture f;
  VersionVector vv;
  vv.set_max(kA, 10);
  vv.set_max(kB, 4);
  f.graph.set_unparsed(vv, Frontiers::from_ids({{kA, 9}, {kB, 3}}));
  EXPECT_FALSE(f.graph.is_before_shallow_root({}));
  EXPECT_FALSE(f.graph.is_before_shallow_root(one(kA, 0)));
  EXPECT_EQ(f.graph.op_count_since_shallow_root(), 14);

  // The start vector holds the counters of the start frontiers: the ops at
  // the start are kept, those below them are trimmed.
  PersistentVersionVector start;
  start.insert(kA, 5);
  start.insert(kB, 1);
  f.graph.set_shallow_root(Frontiers::from_ids({{kA, 5}, {kB, 1}}), start, {});
  struct Case {
    Frontiers f;
    bool before;
  };
  const Case cases[] = {
      {{}, true},
      {one(kA, 3), true},                                // inside the trimmed part
      {Frontiers::from_ids({{kA, 5}, {kB, 1}}), false},  // the start itself
      {one(kA, 5), true},                                // part of the start only
      {Frontiers::from_ids({{kA, 5}, {kB, 3}}), true},
      {one(kA, 7), false},
      {one(kC, 0), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(f.graph.is_before_shallow_root(cases[i].f), cases[i].before) << "case " << i;
  EXPECT_EQ(f.graph.op_count_since_shallow_root(), 8);
  // Ids before the start are never parsed on demand.
  EXPECT_EQ(f.graph.get_node({kA, 2}), nullptr);
  EXPECT_EQ(f.blocks_in_memory(), 0u);
}

TEST(CausalGraph, NodePieces) {
  GraphFixture f;
  CausalGraph& g = f.graph;
  g.add_change(f.change(kA, 0, 6, 0, {}));
  g.add_change(f.change(kB, 0, 4, 3, one(kA, 2)));  // cuts A at 2
  auto pieces = g.node_pieces_for_frontiers(Frontiers::from_ids({{kA, 4}, {kB, 1}}));
  ASSERT_TRUE(pieces);
  auto sorted = *pieces;
  std::sort(sorted.begin(), sorted.end(), [](auto& x, auto& y) { return x.peer < y.peer; });
  EXPECT_EQ(sorted, (std::vector<NodePiece>{{one(kA, 2), kA, 3, 2, 3}, {one(kA, 2), kB, 0, 2, 3}}));
  EXPECT_FALSE(g.node_pieces_for_frontiers(Frontiers::from_ids({{kA, 4}, {kC, 0}})));

  // A's tail piece: its parent is the front of A's run, named by its deps.
  auto parents = g.node_pieces_with_parent({one(kA, 2), kA, 3, 2, 3});
  ASSERT_TRUE(parents);
  EXPECT_EQ(*parents, (std::vector<NodePiece>{{{}, kA, 0, 3, 0}}));
  // B's piece: the front of A's run from its deps; no own parent at counter 0.
  EXPECT_EQ(g.node_pieces_with_parent({one(kA, 2), kB, 0, 2, 3}),
            (std::vector<NodePiece>{{{}, kA, 0, 3, 0}}));
  // A piece in the middle of a node whose deps do not cover the op before it.
  EXPECT_EQ(g.node_pieces_with_parent({{}, kB, 2, 2, 5}),
            (std::vector<NodePiece>{{one(kA, 2), kB, 0, 2, 3}}));
}

TEST(CausalGraph, PendingTransactionNodeIsSeen) {
  GraphFixture f;
  f.graph.add_change(f.change(kA, 0, 3, 0, {}));
  f.graph.set_pending_txn_node(std::make_shared<CausalGraphNode>(make_node(kA, 3, 2, 3, one(kA, 2))));
  EXPECT_EQ(f.graph.get_node({kA, 4})->cnt, 3);
  EXPECT_EQ(f.graph.get_node({kA, 1})->cnt, 0);
  EXPECT_EQ(f.graph.get_node({kB, 0}), nullptr);
  EXPECT_NE(f.graph.take_pending_txn_node(), nullptr);
  EXPECT_EQ(f.graph.get_node({kA, 4}), nullptr);
}

TEST(CausalGraphDeathTest, BrokenInvariantsAreFatal) {
  {
    GraphFixture f;
    VersionVector vv;
    vv.set_max(kA, 3);  // the store has no block of A
    f.graph.set_unparsed(vv, one(kA, 2));
    EXPECT_DEATH(f.graph.get_node({kA, 1}), "unparsed vv don't match with change store. Id:1@1 is not in change store");
  }
  {
    GraphFixture f;
    f.graph.add_change(f.change(kA, 0, 3, 0, {}));
    f.graph.set_pending_txn_node(std::make_shared<CausalGraphNode>(make_node(kA, 3, 2, 3, one(kA, 2))));
    EXPECT_DEATH(f.graph.get_node({kA, 5}), "past the open transaction");
  }
  struct Case {
    const char* name;
    Counter counter;
    Lamport lamport;
    const char* message;
  };
  const Case cases[] = {{"counter gap", 4, 3, "counter is not continuous"},
                        {"lamport gap", 3, 9, "lamport is not continuous"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFixture f;
    f.graph.add_change(f.change(kA, 0, 3, 0, {}));
    EXPECT_DEATH(f.graph.add_change(f.change(kA, c.counter, 1, c.lamport, one(kA, c.counter - 1))), c.message);
  }
}

}  // namespace
}  // namespace vael::crdt
