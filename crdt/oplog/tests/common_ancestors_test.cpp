// Versions over the causal graph: lowest common ancestors with the diff
// mode, shrinking id sets to frontiers, and the conversions between version
// vectors and frontiers, with and without trimmed history.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "crdt/oplog/common_ancestors.hpp"
#include "crdt/oplog/tests/graph_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;

Frontiers many(std::initializer_list<ID> ids) { return Frontiers::from_ids(ids); }

// Entries are exclusive ends: {kA, 5} stands for A:0 to A:4.
VersionVector vv_of(std::initializer_list<std::pair<PeerID, Counter>> entries) {
  VersionVector v;
  for (auto [p, c] : entries) v.set_max(p, c);
  return v;
}

// Adds a change and advances the graph's version as the op log does.
void add(GraphFixture& f, PeerID peer, Counter c, std::uint32_t len, Lamport lamport, Frontiers deps) {
  Change ch = f.change(peer, c, len, lamport, std::move(deps));
  // The change is not moved into the graph, because its end, last id and deps are still needed to
  // advance the version and the frontiers.
  f.graph.add_change(ch);
  f.graph.vv_mut().set_max(peer, ch.ctr_end());
  f.graph.frontiers_mut().update_on_new_change(ch.id_last(), ch.deps);
}

TEST(CommonAncestors, FastPaths) {
  // A:0..5 is a root with B:0..1 on its end; C:0 is a second root, and C:1 merges it with B:1. B:1
  // has lamport 7, so C:1 gets 8.
  GraphFixture f;
  add(f, kA, 0, 6, 0, {});
  add(f, kB, 0, 2, 6, one(kA, 5));
  add(f, kC, 0, 1, 0, {});
  add(f, kC, 1, 1, 8, many({{kC, 0}, {kB, 1}}));
  struct Case {
    const char* name;
    Frontiers from, to;
    Frontiers lca;
    DiffMode mode;
  };
  // Direction matters as well as shape: A:1 to A:4 is Linear, while the same stretch backwards is
  // Checkout. From empty, B:1 is still Linear because each step down has a single parent, but C:1
  // has two.
  const Case cases[] = {
      {"same node, forward", one(kA, 1), one(kA, 4), one(kA, 1), DiffMode::Linear},
      {"same node, backward", one(kA, 4), one(kA, 1), one(kA, 1), DiffMode::Checkout},
      {"to empty", one(kB, 1), {}, {}, DiffMode::Checkout},
      {"from empty, one chain", {}, one(kB, 1), {}, DiffMode::Linear},
      {"from empty, merge in the chain", {}, one(kC, 1), {}, DiffMode::ImportGreaterUpdates},
      {"from empty, many ids", {}, many({{kB, 1}, {kC, 0}}), {}, DiffMode::ImportGreaterUpdates},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [lca, mode] = find_common_ancestors(f.graph, c.from, c.to);
    EXPECT_EQ(lca, c.lca);
    EXPECT_EQ(mode, c.mode);
  }
}

TEST(CommonAncestors, WalksFromBothSides) {
  struct Case {
    const char* name;
    PeerID p, q;
    bool p_continues;
    Frontiers lca;
    DiffMode mode;
  };
  // p wrote p:0..3, q wrote q:0 on p:3; optionally p wrote p:4 on p:3.
  const Case cases[] = {
      {"to descends from from", kA, kB, false, one(kA, 3), DiffMode::ImportGreaterUpdates},
      {"concurrent, p smaller", kA, kB, true, one(kA, 3), DiffMode::Checkout},
      {"concurrent, p larger", kB, kA, true, one(kB, 3), DiffMode::Checkout},
  };
  // When both sides continue, p:4 and q:0 share lamport 4. Swapping the peer ids reverses any
  // tie-break by peer, and the answer must stay p:3 with the same mode.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFixture f;
    add(f, c.p, 0, 4, 0, {});
    add(f, c.q, 0, 1, 4, one(c.p, 3));
    if (c.p_continues) add(f, c.p, 4, 1, 4, one(c.p, 3));
    auto [lca, mode] = find_common_ancestors(f.graph, one(c.p, c.p_continues ? 4 : 3), one(c.q, 0));
    EXPECT_EQ(lca, c.lca);
    EXPECT_EQ(mode, c.mode);
  }
}

TEST(CommonAncestors, UncleanWalksAndDisjointHistories) {
  {
    // A to-side parent below the shared p:3 stays single-sided.
    GraphFixture f;
    add(f, kA, 0, 3, 0, {});
    add(f, kB, 0, 5, 3, one(kA, 2));
    add(f, kA, 3, 1, 8, one(kB, 4));
    add(f, kA, 4, 1, 9, one(kA, 3));
    add(f, kB, 5, 1, 9, one(kA, 3));
    // A:3 is an ancestor of both sides, yet the expected answer is empty with Checkout. An empty
    // result therefore does not prove that two histories are disjoint; it only means that the diff
    // starts from the empty version.
    auto [lca, mode] = find_common_ancestors(f.graph, one(kA, 4), one(kB, 5));
    EXPECT_EQ(lca, Frontiers());
    EXPECT_EQ(mode, DiffMode::Checkout);
  }
  {
    GraphFixture f;
    add(f, kA, 0, 3, 0, {});
    add(f, kB, 0, 3, 0, {});
    EXPECT_EQ(find_common_ancestors(f.graph, one(kA, 2), one(kB, 2)).first, Frontiers());
  }
  {
    // Two concurrent merges of the same two ops: both are the ancestors.
    GraphFixture f;
    add(f, kA, 0, 1, 0, {});
    add(f, kB, 0, 1, 0, {});
    // Neither root descends from the other, so no single id can stand for the shared history and
    // the result has to keep both.
    add(f, kA, 1, 1, 1, many({{kA, 0}, {kB, 0}}));
    add(f, kB, 1, 1, 1, many({{kA, 0}, {kB, 0}}));
    auto [lca, mode] = find_common_ancestors(f.graph, one(kA, 1), one(kB, 1));
    EXPECT_EQ(lca, many({{kA, 0}, {kB, 0}}));
    EXPECT_EQ(mode, DiffMode::Checkout);
  }
}

TEST(CommonAncestorsDeathTest, UnknownIdIsFatal) {
  GraphFixture f;
  // Only A is in the graph, so B:0 cannot be resolved. The call must abort with this message and
  // not return an empty ancestor.
  add(f, kA, 0, 3, 0, {});
  EXPECT_DEATH(find_common_ancestors(f.graph, one(kA, 1), one(kB, 0)), "not in the graph");
}

TEST(ShrinkFrontiers, KeepsOnlyIdsNoOtherDescendsFrom) {
  GraphFixture f;
  add(f, kA, 0, 3, 0, {});
  add(f, kB, 0, 2, 3, one(kA, 1));  // A:1 is an ancestor of B:1
  add(f, kC, 0, 1, 0, {});
  EXPECT_EQ(shrink_frontiers(many({{kA, 1}, {kB, 1}}), f.graph), one(kB, 1));
  // B forked from A:1, so A:2 is concurrent with B:1 and both stay. A:0 in the next case lies
  // below the fork and goes.
  EXPECT_EQ(shrink_frontiers(many({{kA, 2}, {kB, 1}}), f.graph), many({{kA, 2}, {kB, 1}}));
  EXPECT_EQ(shrink_frontiers(many({{kA, 0}, {kB, 1}, {kC, 0}}), f.graph), many({{kB, 1}, {kC, 0}}));
  EXPECT_EQ(shrink_frontiers(one(kA, 9), f.graph), one(kA, 9));  // one id: as it is
  // With two ids the graph has to be consulted, and the error carries the id that was not found.
  EXPECT_EQ(shrink_frontiers(many({{kA, 1}, {kB, 7}}), f.graph), std::unexpected(ID{kB, 7}));
}

TEST(VersionConversion, BetweenVectorsAndFrontiers) {
  GraphFixture f;
  CausalGraph& g = f.graph;
  // B:0..1 forks from A:1, in the middle of A's first change, and A:3..4 merges A:2 with B:1.
  add(f, kA, 0, 3, 0, {});
  add(f, kB, 0, 2, 3, one(kA, 1));
  add(f, kA, 3, 2, 5, many({{kA, 2}, {kB, 1}}));

  EXPECT_EQ(g.frontiers_to_vv({}), VersionVector());
  // B:0 sees only A:0 and A:1, so A's entry is 2 although that change runs on to A:2.
  EXPECT_EQ(g.frontiers_to_vv(one(kB, 0)), vv_of({{kA, 2}, {kB, 1}}));
  EXPECT_EQ(g.frontiers_to_vv(one(kA, 4)), vv_of({{kA, 5}, {kB, 2}}));
  EXPECT_EQ(g.frontiers_to_vv(many({{kA, 2}, {kB, 0}})), vv_of({{kA, 3}, {kB, 1}}));
  EXPECT_EQ(g.frontiers_to_vv(one(kC, 0)), std::nullopt);

  EXPECT_EQ(g.vv_to_frontiers(vv_of({{kA, 5}, {kB, 2}})), one(kA, 4));
  EXPECT_EQ(g.vv_to_frontiers(vv_of({{kA, 3}, {kB, 2}})), many({{kA, 2}, {kB, 1}}));
  // The last ops in this vector are A:1 and B:0. B:0 was written on A:1, so it alone remains.
  EXPECT_EQ(g.vv_to_frontiers(vv_of({{kA, 2}, {kB, 1}})), one(kB, 0));
  EXPECT_EQ(g.vv_to_frontiers(VersionVector()), Frontiers());
  EXPECT_EQ(g.vv_to_frontiers(g.vv()), g.frontiers());

  // The version of an id includes the op itself, hence 4 for A:3. The node version checked further
  // down stops before the node's first op, hence 3.
  auto at = g.vv_of_id({kA, 3});
  ASSERT_TRUE(at);
  EXPECT_EQ(VersionVector::from_persistent_map(*at), vv_of({{kA, 4}, {kB, 2}}));
  EXPECT_FALSE(g.vv_of_id({kA, 5}));

  // The change starts at A:3 with lamport 5, so A:4 has 5 + 1 = 6. The next line asks for A:5, one
  // past the last op, which has none.
  EXPECT_EQ(g.lamport_of({kA, 4}), 6u);
  EXPECT_EQ(g.lamport_of({kA, 5}), std::nullopt);
  // A:2 has lamport 2 and B:1 has 4, so the ends are 3 and 5 and the larger counts. Empty
  // frontiers give 0, and one unknown id leaves the whole query without an answer.
  EXPECT_EQ(g.lamport_end_of_frontiers(many({{kA, 2}, {kB, 1}})), 5u);
  EXPECT_EQ(g.lamport_end_of_frontiers({}), 0u);
  EXPECT_EQ(g.lamport_end_of_frontiers(many({{kA, 2}, {kC, 0}})), std::nullopt);

  EXPECT_FALSE(g.has_unknown_deps({kA, 4}));
  EXPECT_TRUE(g.has_unknown_deps({kC, 0}));
  add(f, kC, 0, 1, 9, one(kD, 0));  // D is not in the graph
  EXPECT_TRUE(g.has_unknown_deps({kC, 0}));

  // The node's version is computed once and then shared.
  auto node = g.get_node({kA, 3});
  const PersistentVersionVector& first = g.node_vv(node);
  EXPECT_TRUE(first.shares_with(g.node_vv(node)));
  EXPECT_EQ(VersionVector::from_persistent_map(first), vv_of({{kA, 3}, {kB, 2}}));
}

TEST(VersionConversion, LongChainsNeedNoRecursion) {
  GraphFixture f;
  // Alternating peers: every change is its own node.
  constexpr Counter kSteps = 20000;
  // Step 5 is B:2 on A:2 and step 6 is A:3 on B:2. No node version has been asked for before the
  // final conversion, so a recursive computation would go 20000 calls deep and could exhaust the
  // stack.
  for (Counter i = 0; i < kSteps; ++i) {
    const PeerID p = i % 2 == 0 ? kA : kB;
    const Counter c = i / 2;
    add(f, p, c, 1, Lamport(i), i == 0 ? Frontiers() : one(i % 2 == 0 ? kB : kA, (i - 1) / 2));
  }
  EXPECT_EQ(f.graph.frontiers_to_vv(f.graph.frontiers()), vv_of({{kA, kSteps / 2}, {kB, kSteps / 2}}));
}

TEST(VersionConversion, ShallowHistory) {
  GraphFixture f;
  CausalGraph& g = f.graph;
  // Ops below A:5 and B:2 are trimmed; the kept history starts at A:5, B:2.
  PersistentVersionVector start;
  // Entries count the trimmed ops, so 5 for A matches the frontier id A:4, and 2 for B matches
  // B:1.
  start.insert(kA, 5);
  start.insert(kB, 2);
  g.set_shallow_root(many({{kA, 4}, {kB, 1}}), start, many({{kA, 4}, {kB, 1}}));
  add(f, kA, 5, 2, 10, many({{kA, 4}, {kB, 1}}));
  add(f, kB, 2, 1, 12, one(kA, 6));

  // These ids have no node in the graph; their version comes from the recorded start.
  EXPECT_EQ(g.frontiers_to_vv(many({{kA, 4}, {kB, 1}})), vv_of({{kA, 5}, {kB, 2}}));
  EXPECT_EQ(g.frontiers_to_vv(one(kB, 2)), vv_of({{kA, 7}, {kB, 3}}));
  // A vector with A at 3 reaches below the kept history, where no finer frontiers can be found, so
  // the start's frontiers are the answer.
  EXPECT_EQ(g.vv_to_frontiers(vv_of({{kA, 3}, {kB, 2}})), many({{kA, 4}, {kB, 1}}));
  EXPECT_EQ(g.vv_to_frontiers(vv_of({{kA, 7}, {kB, 2}})), one(kA, 6));

  struct Case {
    const char* name;
    Frontiers deps;
    bool before;
  };
  // A:4 is the last trimmed op but belongs to the start, so even alone it is not before it, while
  // A:2 is. Empty deps count as before the start, and a peer that the start does not list does
  // not.
  const Case cases[] = {
      {"empty", {}, true},
      {"kept history", one(kA, 6), false},
      {"the start", many({{kA, 4}, {kB, 1}}), false},
      {"part of the start", one(kA, 4), false},
      {"trimmed", one(kA, 2), true},
      {"unknown peer", one(kC, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(g.deps_before_shallow_root(c.deps), c.before);
  }
}

// Random histories of three peers checked against ancestor sets computed
// op by op: conversions round-trip, shrinking gives the brute-force
// frontiers, and common ancestors are ancestors of both sides.
TEST(VersionConversion, RandomHistoriesMatchABruteForceModel) {
  // The fixed seed makes each run build the same four histories, so a failing round and sample can
  // be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    GraphFixture f;
    const PeerID peers[] = {kA, kB, kC};
    std::map<ID, VersionVector> anc;  // each op: itself and all its ancestors
    std::map<ID, Lamport> lamport;
    std::vector<ID> all;
    // Only the smaller version's entries are checked, because extra peers in the larger one cannot
    // break coverage.
    auto covers = [](const VersionVector& big, const VersionVector& small) {
      return std::all_of(small.begin(), small.end(), [&](const auto& e) { return big.get(e.first) >= e.second; });
    };
    auto model_vv = [&](const std::vector<ID>& ids) {
      VersionVector v;
      for (const ID& id : ids) v.merge(anc.at(id));
      return v;
    };
    // One id per peer (the largest), then drop those another id descends from.
    auto model_frontiers = [&](std::vector<ID> ids) {
      std::map<PeerID, Counter> top;
      for (const ID& id : ids) top[id.peer] = std::max(top.contains(id.peer) ? top[id.peer] : -1, id.counter);
      std::vector<ID> out;
      for (auto [p, c] : top) {
        bool below = false;
        // Entries are exclusive ends, so p:2 is below q's id once that id's version holds 3 or
        // more for p.
        for (auto [q, d] : top)
          if (q != p && anc.at({q, d}).get(p) > c) below = true;
        if (!below) out.push_back({p, c});
      }
      return out;
    };
    std::map<PeerID, Counter> next;
    for (int i = 0; i < 60; ++i) {
      const PeerID p = peers[rng() % 3];
      std::vector<ID> picked;
      // A peer's last op is always among the candidates, which keeps its own ops in one causal
      // chain.
      if (next[p] > 0) picked.push_back({p, next[p] - 1});
      for (int k = 0; k < 2 && !all.empty(); ++k)
        if (rng() % 2) picked.push_back(all[rng() % all.size()]);
      // Rounds 0 and 1 keep one root, so that most pairs of versions share history.
      if (round < 2 && picked.empty() && !all.empty()) picked.push_back(all[rng() % all.size()]);
      // The picks may repeat a peer or hold an ancestor of another pick, and deps must be reduced
      // to real frontiers first.
      const std::vector<ID> deps = model_frontiers(picked);
      Lamport lp = 0;
      // One past the largest lamport among the deps: 4 and 7 give 8, and a root starts at 0.
      for (const ID& d : deps) lp = std::max(lp, lamport.at(d) + 1);
      const auto len = std::uint32_t(1 + rng() % 3);
      VersionVector start = model_vv(deps);
      add(f, p, next[p], len, lp, Frontiers::from_ids(deps));
      for (std::uint32_t j = 0; j < len; ++j) {
        const ID id{p, next[p] + Counter(j)};
        // Each op sees the change's start version plus its own peer up to itself: in a change from
        // p:4, op p:5 has the entry 6 for p.
        VersionVector v = start;
        v.set_max(p, id.counter + 1);
        anc[id] = v;
        lamport[id] = lp + j;
        all.push_back(id);
      }
      // Advanced only after the loop, which numbers the ops from the old value.
      next[p] += Counter(len);
    }
    auto random_version = [&] {
      std::vector<ID> ids;
      // Mostly recent ops, so that the two versions share history.
      for (int k = 0, n = int(rng() % 4); k < n; ++k) ids.push_back(all[all.size() / 2 + rng() % (all.size() / 2)]);
      return ids;
    };
    for (int sample = 0; sample < 60; ++sample) {
      const std::vector<ID> raw1 = random_version(), raw2 = random_version();
      const Frontiers f1 = Frontiers::from_ids(model_frontiers(raw1));
      const Frontiers f2 = Frontiers::from_ids(model_frontiers(raw2));
      // The raw ids give the same version as their frontiers, since merging in an ancestor adds
      // nothing.
      const VersionVector v1 = model_vv(raw1), v2 = model_vv(raw2);
      ASSERT_EQ(f.graph.frontiers_to_vv(f1), v1);
      ASSERT_EQ(f.graph.vv_to_frontiers(v1), f1);
      ASSERT_EQ(shrink_frontiers(Frontiers::from_ids(raw1), f.graph), f1);

      auto [lca, mode] = find_common_ancestors(f.graph, f1, f2);
      const VersionVector lca_vv = model_vv(lca.ids());
      EXPECT_TRUE(covers(v1, lca_vv) && covers(v2, lca_vv)) << "round " << round << " sample " << sample;
      // A walk that found ancestors found all of them.
      if (!lca.is_empty()) {
        // A version holds every ancestor of its ops, so what two versions share is the smaller
        // entry for each peer: 5 and 3 give 3. Zeros are left out so that the map compares equal
        // to one without that peer. An empty result is skipped, as it may come from a walk that
        // settled for the empty version.
        VersionVector both;
        for (const auto& [p, c] : v1)
          if (std::min(c, v2.get(p)) > 0) both.set_max(p, std::min(c, v2.get(p)));
        EXPECT_EQ(lca_vv, both) << "round " << round << " sample " << sample;
      }
      // Any mode but Checkout promises that the target holds everything in the source.
      if (mode != DiffMode::Checkout) {
        EXPECT_TRUE(covers(v2, v1)) << "round " << round << " sample " << sample;
      }
      if (mode == DiffMode::Linear || mode == DiffMode::ImportGreaterUpdates) {
        EXPECT_EQ(lca, f1) << "round " << round << " sample " << sample;
      }
    }
  }
}

TEST(VersionConversionDeathTest, DependencyOutsideTheGraphIsFatal) {
  GraphFixture f;
  // Adding a change with a missing dependency must succeed, because it runs outside the death
  // check; only the conversion, which has to follow the dependency, aborts.
  add(f, kA, 0, 1, 0, one(kB, 3));
  EXPECT_DEATH(f.graph.frontiers_to_vv(one(kA, 0)), "deps should be in the dag");
}

}  // namespace
}  // namespace vael::crdt
