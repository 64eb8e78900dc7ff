// Causal iteration: empty and backward walks, the tie-break after a slice,
// and, over random histories of five peers, every change after its deps
// and every op between the versions exactly once.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "crdt/oplog/dag/iter.hpp"
#include "crdt/oplog/tests/graph_fixture.hpp"
#include "crdt/oplog/tests/oplog_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;

constexpr PeerID kP = 1, kQ = 2;

// Drains the iterator into half-open counter spans. The bounds come from the slice, not from its
// change, so a change that is entered halfway shows only the part that was yielded.
std::vector<IdSpan> slices(CausalIter& it) {
  std::vector<IdSpan> out;
  while (auto c = it.next_change()) out.push_back({c->change().id.peer, {c->start, c->end}});
  return out;
}

TEST(CausalIter, EqualVersionsAndBackwardWalks) {
  Replica r(kP);
  r.commit({r.text_insert("abc")});
  const auto vv1 = r.vv();
  const auto f1 = r.frontiers();
  r.commit({r.text_insert("de", 3)});
  auto log = r.oplog->lock();
  const CausalGraph& g = log->graph();
  {
    CausalIter it = iter_causal(g, log->vv(), log->frontiers(), log->vv(), log->frontiers());
    EXPECT_FALSE(it.next_change());
    // Asking again after the end must still give nothing.
    EXPECT_TRUE(slices(it).empty());
  }
  // The walk covers the ops above the common ancestor on either side, so going back from 5 ops to
  // 3 still yields 3..5, with to_newer false.
  CausalIter back = iter_causal(g, log->vv(), log->frontiers(), vv1, f1);
  EXPECT_EQ(back.lca, f1);
  EXPECT_FALSE(back.to_newer);
  auto c = back.next_change();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->start, 3);
  EXPECT_EQ(c->end, 5);
  EXPECT_EQ(c->current_vv->get(kP), 0) << "the merged change starts at 0";
  EXPECT_FALSE(back.next_change());
  CausalIter forward = iter_causal(g, vv1, f1, log->vv(), log->frontiers());
  EXPECT_TRUE(forward.to_newer);
  EXPECT_EQ(forward.mode, DiffMode::Linear);
}

TEST(CausalIter, ASlicesOwnPeerComesNext) {
  // P:0..1; Q:0 and P:2 both on P:1, so P:0..1 readies both.
  Replica r(kP);
  // P:0..1 takes lamports 0 and 1, so both successors have lamport 2 and lamport alone cannot
  // order them. The peer that was just yielded must win the tie.
  r.append({r.text_change(kP, 0, 2, 0, {}), r.text_change(kQ, 0, 1, 2, one(kP, 1)), r.text_change(kP, 2, 1, 2, one(kP, 1))});
  auto log = r.oplog->lock();
  CausalIter it = iter_causal(log->graph(), {}, {}, log->vv(), log->frontiers());
  EXPECT_EQ(slices(it), (std::vector<IdSpan>{{kP, {0, 2}}, {kP, {2, 3}}, {kQ, {0, 1}}}));
}

TEST(CausalIter, RandomHistoriesComeInCausalOrder) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Replica r(1);
    std::vector<Frontiers> versions{Frontiers()};
    for (int i = 0; i < 60; ++i) {
      // Edit on a random earlier version, or the latest, by a peer whose
      // own latest op that version holds.
      Frontiers at = rng() % 3 ? r.frontiers() : versions[rng() % versions.size()];
      std::vector<PeerID> peers;
      {
        auto log = r.oplog->lock();
        const VersionVector at_vv = *log->graph().frontiers_to_vv(at);
        // A peer may commit on `at` only if `at` holds all of its ops; otherwise its new op would
        // not descend from its own last one. Peers that have written nothing pass as 0 == 0.
        for (PeerID p = 1; p <= 5; ++p)
          if (at_vv.get(p) == log->vv().get(p)) peers.push_back(p);
      }
      // An old version can lack the newest op of all five peers. The latest version holds
      // everything, so there any peer will do.
      if (peers.empty()) {
        at = r.frontiers();
        peers = {1, 2, 3, 4, 5};
      }
      r.peer = peers[rng() % peers.size()];
      r.commit({r.text_insert(std::string(1 + rng() % 3, 'x'))}, at);
      versions.push_back(r.frontiers());
    }
    auto log = r.oplog->lock();
    const CausalGraph& g = log->graph();
    const Frontiers& from = versions[rng() % versions.size()];
    const VersionVector from_vv = *g.frontiers_to_vv(from);
    CausalIter it = iter_causal(g, from_vv, from, log->vv(), log->frontiers());
    // Ops below the common ancestor are not yielded, so they count as seen from the start.
    VersionVector seen = it.lca_vv;
    std::size_t ops = 0;
    while (auto c = it.next_change()) {
      const Change& ch = c->change();
      // Everything the first yielded op depends on is already seen.
      const Frontiers deps = c->start == ch.id.counter ? ch.deps : one(ch.id.peer, c->start - 1);
      // Version entries are exclusive ends, so a dependency on counter 5 needs an entry of at
      // least 6.
      for (const ID& d : deps.ids()) EXPECT_GT(seen.get(d.peer), d.counter) << ch.id.to_string();
      EXPECT_EQ(seen.get(ch.id.peer), c->start) << "each op once, in order";
      seen.set_max(ch.id.peer, c->end);
      ops += std::size_t(c->end - c->start);
    }
    VersionVector merged = from_vv;
    merged.merge(log->vv());
    EXPECT_EQ(seen, merged);
    std::size_t expected = 0;
    for (const auto& [p, span] : it.lca_vv.diff(merged).only_in_other) expected += std::size_t(span.end - span.start);
    EXPECT_EQ(ops, expected);
  }
}

TEST(CausalIter, VisitsTheOpsOfOneContainer) {
  Replica r(kP);
  r.commit({r.text_insert("ab"), r.map_set("k", RuvoValue::from_i64(1))});
  r.peer = kQ;
  r.commit({r.map_set("k", RuvoValue::from_i64(2)), r.text_insert("c", 2)});
  std::vector<std::pair<Counter, Counter>> seen;  // op counter, version's own-peer entry
  auto log = r.oplog->lock();
  // The map ops are P:2, after the two text atoms, and Q:0. The version passed in excludes the op
  // itself, so its own-peer entry equals the op's counter.
  visit_ops_in_causal_order(r.map, log->graph(), log->vv(), [&](const VersionVector& vv, const RichOp& op) {
    seen.emplace_back(op.op.counter, vv.get(op.peer));
    EXPECT_EQ(op.end, 1u);
  });
  EXPECT_EQ(seen, (std::vector<std::pair<Counter, Counter>>{{2, 2}, {0, 0}}));
}

}  // namespace
}  // namespace vael::crdt
