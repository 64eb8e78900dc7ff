// The tracker: replaying inserts, deletes and moves, checkout to any
// version and the diff between two versions. A model test drives several
// peers editing concurrently and checks each op against what its author
// saw, convergence under another causal order, and diffs against the
// sequences they connect. A move shows as its anchor, named by the move.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "crdt/diff_calc/tracker/tracker.hpp"
#include "crdt/oplog/tests/oplog_fixture.hpp"

namespace vael::crdt {
namespace {

using Item = CrdtRopeDiffItem;

VersionVector vv(std::initializer_list<std::pair<PeerID, Counter>> entries) {
  VersionVector v;
  for (auto [p, c] : entries) v.set_max(p, c);
  return v;
}

std::vector<Item> diff_of(RichtextTracker& t, const VersionVector& a, const VersionVector& b) {
  std::vector<Item> out;
  auto it = t.diff(a, b);
  while (auto x = it.next()) out.push_back(*x);
  return out;
}

// The visible elements as ids, without the unknown root content.
std::vector<ID> visible(const RichtextTracker& t) {
  std::vector<ID> out;
  for (const auto& s : t.rope().spans()) {
    if (!s.status.is_active() || s.id.peer == kPeerIdMax) continue;
    for (std::uint32_t k = 0; k < s.content_len(); ++k) out.push_back(ID{s.id.peer, s.id.counter + Counter(k)});
  }
  return out;
}

// Every element in rope order with its visibility.
std::vector<std::pair<ID, bool>> everything(const RichtextTracker& t) {
  std::vector<std::pair<ID, bool>> out;
  for (const auto& s : t.rope().spans()) {
    if (s.id.peer == kPeerIdMax) continue;
    for (std::uint32_t k = 0; k < s.content_len(); ++k)
      out.push_back({ID{s.id.peer, s.id.counter + Counter(k)}, s.status.is_active()});
  }
  return out;
}

TEST(RichtextTracker, StartsWithTheUnknownRoot) {
  RichtextTracker t;
  EXPECT_EQ(t.rope().len(), kTrackerRootLen);
  t.checkout_to(VersionVector{}, false);
  ASSERT_EQ(t.rope().spans().size(), 1u);
  EXPECT_EQ(t.rope().spans()[0].content, RichtextChunk::unknown(kTrackerRootLen));
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 3)));
  EXPECT_EQ(diff_of(t, VersionVector{}, vv({{1, 3}})),
            (std::vector<Item>{Item{Item::Insert{RichtextChunk::text(0, 3), ID{1, 0}, 0}}}));
  EXPECT_EQ(t.current_vv(), VersionVector{});
  EXPECT_TRUE(visible(t).empty());
}

TEST(RichtextTracker, ReplayingAnInsertAgainOnlyMakesItCurrent) {
  RichtextTracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 4)));
  t.checkout_to(VersionVector{}, false);
  std::uint32_t len = t.rope().len();
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 4)));
  EXPECT_EQ(t.rope().len(), len + 4);
  EXPECT_EQ(visible(t).size(), 4u);
  EXPECT_EQ(t.current_vv(), vv({{1, 4}}));
  // A run partly replayed: the known prefix becomes current, the rest is placed after it.
  t.checkout_to(vv({{1, 2}}), false);
  ASSERT_TRUE(t.insert(IdFull{1, 2, 2}, 2, RichtextChunk::text(2, 4)));  // ops 2..4, known
  ASSERT_TRUE(t.insert(IdFull{1, 2, 2}, 2, RichtextChunk::text(2, 7)));  // ops 2..7, 4..7 new
  EXPECT_EQ(visible(t), (std::vector<ID>{{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}}));
  EXPECT_EQ(t.applied_vv(), vv({{1, 7}}));
}

TEST(RichtextTracker, ConcurrentDeletesCount) {
  RichtextTracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 3)));  // a b c
  VersionVector base = vv({{1, 3}});
  ASSERT_TRUE(t.delete_range(ID{2, 0}, ID{1, 1}, 1, 1, false));  // peer 2 deletes b
  t.checkout_to(base, false);
  ASSERT_TRUE(t.delete_range(ID{3, 0}, ID{1, 1}, 1, 1, false));  // peer 3 too, concurrently
  VersionVector both = vv({{1, 3}, {2, 1}, {3, 1}});
  t.checkout_to(both, false);
  EXPECT_EQ(visible(t), (std::vector<ID>{{1, 0}, {1, 2}}));
  // Removing one of them leaves it deleted; removing both shows it again.
  t.checkout_to(vv({{1, 3}, {2, 1}}), false);
  EXPECT_EQ(visible(t).size(), 2u);
  t.checkout_to(base, false);
  EXPECT_EQ(visible(t).size(), 3u);
  EXPECT_EQ(diff_of(t, base, vv({{1, 3}, {3, 1}})), (std::vector<Item>{Item{Item::Retain{1}}, Item{Item::Delete{1}}}));
  EXPECT_TRUE(diff_of(t, vv({{1, 3}, {3, 1}}), both).empty());

  // A delete over a range partly deleted by a concurrent op records only
  // what it deleted itself.
  RichtextTracker u;
  ASSERT_TRUE(u.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 5)));
  ASSERT_TRUE(u.delete_range(ID{2, 0}, ID{1, 1}, 1, 2, false));  // b c
  u.checkout_to(vv({{1, 5}, {2, 2}}), false);
  ASSERT_TRUE(u.delete_range(ID{3, 0}, ID{1, 0}, 0, 3, false));  // a d e, seeing b c gone
  std::vector<std::string> pieces;
  auto it = u.id_to_cursor().iter_span(IdSpan{3, {0, 3}});
  while (auto p = it.next()) {
    auto& d = std::get<IdToCursor::DeletePiece>(*p);
    pieces.push_back(to_debug(d.ids.counter));
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"0~1", "3~5"}));
  u.checkout_to(vv({{1, 5}, {3, 3}}), false);
  EXPECT_EQ(visible(u), (std::vector<ID>{{1, 1}, {1, 2}}));
}

TEST(RichtextTracker, ReversedDeleteAndItsReplay) {
  RichtextTracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 6)));
  // Backspace three times from position 5: one op of three atoms.
  ASSERT_TRUE(t.delete_range(ID{1, 6}, ID{1, 2}, 2, 3, true));
  EXPECT_EQ(visible(t), (std::vector<ID>{{1, 0}, {1, 1}, {1, 5}}));
  ASSERT_EQ(t.id_to_cursor().fragments(1)->size(), 2u);
  EXPECT_EQ(to_debug(std::get<PeerFragment::Deleted>((*t.id_to_cursor().fragments(1))[1].kind).target.counter), "4~1");
  // Out of the version, its last atom shows element 2 again; replaying
  // that atom makes the recorded deletion current instead of deleting anew.
  t.checkout_to(vv({{1, 8}}), false);
  EXPECT_EQ(visible(t), (std::vector<ID>{{1, 0}, {1, 1}, {1, 2}, {1, 5}}));
  ASSERT_TRUE(t.delete_range(ID{1, 8}, ID{1, 2}, 2, 1, true));
  EXPECT_EQ(visible(t), (std::vector<ID>{{1, 0}, {1, 1}, {1, 5}}));
  EXPECT_EQ(t.current_vv(), vv({{1, 9}}));
}

TEST(RichtextTracker, MovesReplaceTheElementsPlace) {
  RichtextTracker t;
  Change c;
  c.id = ID{1, 0};
  Op ins{0, ContainerIdx{}, OpContent{ListOp{ListOp::Insert{SliceRange{0, 3}, 0}}}};
  RichtextTracker::MovedElements moved;
  ASSERT_TRUE(t.apply_change_ops(moved, nullptr, c, ins));  // a b c
  Change m;
  m.id = ID{2, 0};
  m.lamport = 3;
  Op mv{0, ContainerIdx{}, OpContent{ListOp{ListOp::Move{0, IdLp{1, 0}, 2}}}};
  ASSERT_TRUE(t.apply_change_ops(moved, nullptr, m, mv));  // b c a
  EXPECT_EQ(visible(t), (std::vector<ID>{{1, 1}, {1, 2}, {2, 0}}));
  EXPECT_EQ(moved.at(ID{2, 0}), (IdLp{1, 0}));
  std::uint32_t len = t.rope().len();
  ASSERT_TRUE(t.apply_change_ops(moved, nullptr, m, mv));  // already visible: nothing
  EXPECT_EQ(t.rope().len(), len);
  // Out of the version and back: the move's anchor and the old place swap.
  t.checkout_to(vv({{1, 3}}), false);
  EXPECT_EQ(visible(t), (std::vector<ID>{{1, 0}, {1, 1}, {1, 2}}));
  ASSERT_TRUE(t.apply_change_ops(moved, nullptr, m, mv));  // replayed at its version: made current again
  EXPECT_EQ(visible(t), (std::vector<ID>{{1, 1}, {1, 2}, {2, 0}}));
  EXPECT_EQ(diff_of(t, vv({{1, 3}}), vv({{1, 3}, {2, 1}})),
            (std::vector<Item>{Item{Item::Delete{1}}, Item{Item::Retain{2}},
                               Item{Item::Insert{RichtextChunk::move_anchor(), ID{2, 0}, 3}}}));
  // The source look-up names the deleted place (the real id of root content).
  RichtextTracker u;
  Change root_del;
  root_del.id = ID{5, 0};
  Op del_root{0, ContainerIdx{}, OpContent{ListOp{ListOp::Delete{ID{9, 40}, DeleteSpan{0, 1}}}}};
  ASSERT_TRUE(u.apply_change_ops(moved, nullptr, root_del, del_root));
  RichtextTracker::SourceLookup src = [](IdLp e, const VersionVector&) {
    return e == IdLp{9, 41} ? std::optional<ID>(ID{9, 41}) : std::nullopt;
  };
  Op mv_root{1, ContainerIdx{}, OpContent{ListOp{ListOp::Move{0, IdLp{9, 41}, 1}}}};
  ASSERT_TRUE(u.apply_change_ops(moved, &src, root_del, mv_root));
  auto spans = u.rope().spans();
  // [deleted root 0] [moved-away root 1] [root 2] anchor [rest of the root]
  ASSERT_EQ(spans.size(), 5u);
  EXPECT_EQ(spans[0].real_id, (CompactId{9, 40}));
  EXPECT_EQ(spans[1].real_id, (CompactId{9, 41}));
  EXPECT_FALSE(spans[2].real_id.has_value());
  EXPECT_EQ(spans[3].content, RichtextChunk::move_anchor());
  EXPECT_EQ(spans[3].real_id, (CompactId{5, 1}));
}

// Ops that cannot belong to the history are refused and change nothing.
// A refused run whose prefix was replayed before: what it made current
// stays consistent with the version, so later checkouts count each delete once.
TEST(RichtextTracker, RefusedPartReplayKeepsStatusesAndVersionTogether) {
  RichtextTracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 1)));  // a: op 0
  ASSERT_TRUE(t.delete_range(ID{1, 1}, ID{1, 0}, 0, 1, false));        // op 1 deletes a
  ASSERT_TRUE(t.insert(IdFull{1, 2, 2}, 0, RichtextChunk::text(1, 3)));  // b c: ops 2..3
  t.checkout_to(VersionVector{}, false);
  // Ops 2..5, of which 2..3 are known, at a position no version has.
  ASSERT_FALSE(t.insert(IdFull{1, 2, 2}, kTrackerRootLen + 10, RichtextChunk::text(1, 5)));
  t.checkout_to(vv({{1, 2}}), false);
  EXPECT_TRUE(visible(t).empty());
  t.checkout_to(vv({{1, 1}}), false);
  EXPECT_EQ(visible(t), (std::vector<ID>{{1, 0}}));
  t.checkout_to(vv({{1, 4}}), false);
  EXPECT_EQ(visible(t), (std::vector<ID>{{1, 2}, {1, 3}}));
}

TEST(RichtextTracker, MalformedOpsAreRefused) {
  RichtextTracker t;
  RichtextTracker::MovedElements moved;
  Change c;
  c.id = ID{1, 0};
  ASSERT_TRUE(t.apply_change_ops(moved, nullptr, c, Op{0, {}, OpContent{ListOp{ListOp::Insert{SliceRange{0, 3}, 0}}}}));
  t.checkout_to(vv({{1, 3}}), false);
  std::uint32_t len = t.rope().len();
  Change d;
  d.id = ID{2, 0};
  RichtextTracker::SourceLookup none = [](IdLp, const VersionVector&) { return std::optional<ID>(); };
  struct Case {
    const char* what;
    Op op;
    const RichtextTracker::SourceLookup* lookup;
  };
  std::vector<Case> cases;
  cases.push_back({"insert past the end", Op{0, {}, OpContent{ListOp{ListOp::Insert{SliceRange{0, 1}, len + 1}}}}, nullptr});
  cases.push_back({"delete past the end", Op{0, {}, OpContent{ListOp{ListOp::Delete{ID{1, 0}, DeleteSpan{len - 1, 2}}}}}, nullptr});
  cases.push_back({"delete target at i32::MAX", Op{0, {}, OpContent{ListOp{ListOp::Delete{ID{1, 0x7FFFFFFF}, DeleteSpan{len - 1, 1}}}}}, nullptr});
  cases.push_back({"backward delete before the start", Op{0, {}, OpContent{ListOp{ListOp::Delete{ID{1, 0}, DeleteSpan{0, -2}}}}}, nullptr});
  cases.push_back({"move from past the end", Op{0, {}, OpContent{ListOp{ListOp::Move{len, IdLp{1, 0}, 0}}}}, nullptr});
  cases.push_back({"move to past the end", Op{0, {}, OpContent{ListOp{ListOp::Move{0, IdLp{1, 0}, len}}}}, nullptr});
  cases.push_back({"move without a source", Op{0, {}, OpContent{ListOp{ListOp::Move{0, IdLp{1, 0}, 1}}}}, &none});
  cases.push_back({"map content", Op{0, {}, OpContent{MapSet{}}}, nullptr});
  cases.push_back({"counter run past i32", Op{0x7FFFFFFE, {}, OpContent{ListOp{ListOp::Insert{SliceRange{0, 3}, 0}}}}, nullptr});
  for (const Case& k : cases) {
    auto r = t.apply_change_ops(moved, k.lookup, d, k.op);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().kind(), CrdtError::Kind::DecodeDataCorruptionError) << k.what;
    EXPECT_EQ(t.rope().len(), len) << k.what;
    EXPECT_EQ(t.applied_vv(), vv({{1, 3}})) << k.what;
  }
  EXPECT_EQ(visible(t).size(), 3u);
  auto direct = t.insert(IdFull{2, 0, 0}, len + 1, RichtextChunk::text(0, 1));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), CrdtError::Kind::DecodeDataCorruptionError);
  auto del = t.delete_range(ID{2, 0}, ID{1, 0}, len, 1, false);
  ASSERT_FALSE(del);
  EXPECT_EQ(t.rope().len(), len);
}

// Two peers move the same element concurrently; text ops in between
// belong to another container and are passed over.
struct MovedTwice {
  test::Replica a{1}, b{2};
  MovedTwice() {
    a.commit({a.mov_insert({RuvoValue::from_i64(0), RuvoValue::from_i64(1), RuvoValue::from_i64(2)})});  // 1:0..2
    a.commit({a.text_insert("xy")});                                                                       // 1:3..4
    b.import(a.updates_from({}));
    a.commit({a.mov_move(IdLp{1, 0}, 0, 2)});  // b c a: 1:5
    b.commit({b.mov_move(IdLp{1, 0}, 0, 1)});  // b a c: 2:0
    a.import(b.updates_from({}));
  }
  std::expected<void, CrdtError> rebuild(MovableListTrackerState& state, std::optional<VersionVector> to = {}) {
    auto log = a.oplog->lock();
    return diff_ops_of_container(a.mov, log->graph(), to ? *to : log->vv(), history_source_lookup(log->history_cache()),
                                 state);
  }
};

TEST(RichtextTracker, RebuildsAMovableListFromTheOpLog) {
  MovedTwice h;
  MovableListTrackerState state;
  ASSERT_TRUE(h.rebuild(state));
  ASSERT_TRUE(state.tracker);
  EXPECT_EQ(state.moved, (RichtextTracker::MovedElements{{ID{1, 5}, IdLp{1, 0}}, {ID{2, 0}, IdLp{1, 0}}}));
  RichtextTracker& t = *state.tracker;
  EXPECT_EQ(t.applied_vv(), vv({{1, 6}, {2, 1}}));
  t.checkout_to(h.a.vv(), false);
  // Each move's anchor where its author put it; the element's old place is gone.
  EXPECT_EQ(everything(t), (std::vector<std::pair<ID, bool>>{
                               {{1, 0}, false}, {{1, 1}, true}, {{2, 0}, true}, {{1, 2}, true}, {{1, 5}, true}}));
  // The version before peer 2's move: one move, one anchor.
  t.checkout_to(vv({{1, 6}}), false);
  EXPECT_EQ(visible(t), (std::vector<ID>{{1, 1}, {1, 2}, {1, 5}}));

  // A bound on the version leaves the later ops out.
  MovableListTrackerState early;
  ASSERT_TRUE(h.rebuild(early, vv({{1, 6}})));
  EXPECT_EQ(early.moved, (RichtextTracker::MovedElements{{ID{1, 5}, IdLp{1, 0}}}));
  EXPECT_EQ(early.tracker->applied_vv(), vv({{1, 6}}));
}

// Ops a peer could send that cannot belong to the history: the rebuild
// refuses them and keeps the previous state. (Positions inside the unknown
// root content are the state's to refuse.)
TEST(RichtextTracker, RebuildRefusesAMalformedOpAndKeepsItsState) {
  struct Case {
    const char* what;
    std::function<RawOp(test::Replica&)> op;
  } cases[] = {
      {"move from past the end", [](test::Replica& r) { return r.mov_move(IdLp{1, 1}, kTrackerRootLen + 10, 0); }},
      {"move to past the end", [](test::Replica& r) { return r.mov_move(IdLp{1, 1}, 0, kTrackerRootLen + 10); }},
      {"move of an element never inserted", [](test::Replica& r) { return r.mov_move(IdLp{7, 0}, 0, 1); }},
      {"insert past the end", [](test::Replica& r) { return r.mov_insert({RuvoValue::from_i64(5)}, kTrackerRootLen + 10); }},
  };
  for (const Case& c : cases) {
    MovedTwice h;
    MovableListTrackerState state;
    ASSERT_TRUE(h.rebuild(state)) << c.what;
    const RichtextTracker* before = &*state.tracker;
    h.a.commit({c.op(h.a)});
    auto r = h.rebuild(state);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), CrdtError::Kind::DecodeDataCorruptionError) << c.what;
    EXPECT_EQ(&*state.tracker, before) << c.what;
    EXPECT_EQ(state.moved.size(), 2u) << c.what;
    EXPECT_EQ(state.tracker->applied_vv(), vv({{1, 6}, {2, 1}})) << c.what;
  }
}

// Moves replayed from an op log: the history cache names the op that gives
// the moved element its place at each move's version.
TEST(RichtextTracker, MoveSourcesComeFromTheHistoryCache) {
  test::Replica r(1);
  r.commit({r.mov_insert({RuvoValue::from_i64(0), RuvoValue::from_i64(1), RuvoValue::from_i64(2)})});  // a b c: ops 0..2
  r.commit({r.mov_move(IdLp{1, 0}, 0, 2)});  // b c a: op 3
  r.commit({r.mov_move(IdLp{1, 0}, 2, 0)});  // a b c: op 4
  auto log = r.oplog->lock();
  RichtextTracker::SourceLookup lookup = history_source_lookup(log->history_cache());
  EXPECT_EQ(lookup(IdLp{1, 0}, vv({{1, 3}})), std::optional<ID>(ID{1, 0}));  // placed by its insert
  EXPECT_EQ(lookup(IdLp{1, 0}, vv({{1, 4}})), std::optional<ID>(ID{1, 3}));  // by the first move
  EXPECT_EQ(lookup(IdLp{1, 1}, vv({{1, 5}})), std::optional<ID>(ID{1, 1}));
  EXPECT_FALSE(lookup(IdLp{1, 2}, VersionVector{}).has_value());  // not inserted yet
  EXPECT_FALSE(lookup(IdLp{7, 0}, vv({{1, 5}})).has_value());      // never inserted: a malformed move

  MovableListTrackerState state;
  ASSERT_TRUE(diff_ops_of_container(r.mov, log->graph(), log->vv(), lookup, state));
  EXPECT_EQ(state.moved, (RichtextTracker::MovedElements{{ID{1, 3}, IdLp{1, 0}}, {ID{1, 4}, IdLp{1, 0}}}));
  RichtextTracker& t = *state.tracker;
  t.checkout_to(vv({{1, 5}}), false);
  EXPECT_EQ(visible(t), (std::vector<ID>{{1, 4}, {1, 1}, {1, 2}}));  // a's place is the second move's anchor
  t.checkout_to(vv({{1, 4}}), false);
  EXPECT_EQ(visible(t), (std::vector<ID>{{1, 1}, {1, 2}, {1, 3}}));
  // The diff between the two moves: the anchor at the end goes, one at the front comes.
  EXPECT_EQ(diff_of(t, vv({{1, 4}}), vv({{1, 5}})),
            (std::vector<Item>{Item{Item::Insert{RichtextChunk::move_anchor(), ID{1, 4}, 4}}, Item{Item::Retain{2}},
                               Item{Item::Delete{1}}}));
}

// ---- model ---------------------------------------------------------------------

struct OpRecord {
  enum Kind { Insert, Delete, Move } kind;
  PeerID peer;
  Counter counter;
  Lamport lamport;
  VersionVector deps;  // the author's version, own earlier ops included
  std::uint32_t pos, len;  // a move: from, and to in len
  bool reversed;
  ID target;
};

void replay(RichtextTracker& t, const OpRecord& op) {
  t.checkout_to(op.deps, false);
  if (op.kind == OpRecord::Insert) {
    ASSERT_TRUE(t.insert(IdFull{op.peer, op.lamport, op.counter}, op.pos, RichtextChunk::text(0, op.len)));
  } else if (op.kind == OpRecord::Delete) {
    ASSERT_TRUE(t.delete_range(ID{op.peer, op.counter}, op.target, op.pos, op.len, op.reversed));
  } else {
    RichtextTracker::MovedElements moved;
    Op mv{op.counter, {}, OpContent{ListOp{ListOp::Move{op.pos, IdLp{op.target.peer, 0}, op.len}}}};
    ASSERT_TRUE(t.apply_change_ops(moved, nullptr, op.peer, op.lamport, mv));
  }
}

Counter op_len(const OpRecord& op) { return op.kind == OpRecord::Move ? 1 : Counter(op.len); }

VersionVector with_op(const OpRecord& op) {
  VersionVector v = op.deps;
  v.set_max(op.peer, op.counter + op_len(op));
  return v;
}

TEST(RichtextTracker, ConcurrentEditingModel) {
  for (int seed : {1, 2, 3, 4, 5, 6}) {
    std::mt19937 rng(seed);
    const int peers = 4;
    std::vector<VersionVector> known(peers);
    std::vector<Counter> next(peers, 0);
    Lamport lamport = 0;
    std::vector<OpRecord> ops;
    RichtextTracker gen;
    for (int step = 0; step < 150; ++step) {
      int p = int(rng() % peers);
      if (rng() % 4 == 0) {  // p learns what another peer knows
        known[std::size_t(p)].merge(known[rng() % peers]);
        continue;
      }
      PeerID peer = PeerID(p + 1);
      gen.checkout_to(known[std::size_t(p)], false);
      std::vector<ID> seen = visible(gen);
      OpRecord op{OpRecord::Insert, peer, next[std::size_t(p)], lamport, known[std::size_t(p)], 0, 0, false, {}};
      unsigned dice = rng() % 6;
      if (seen.size() >= 2 && dice == 0) {
        op.kind = OpRecord::Move;
        op.pos = std::uint32_t(rng() % seen.size());
        op.len = std::uint32_t(rng() % seen.size());  // among the others
        op.target = seen[op.pos];
      } else if (!seen.empty() && dice <= 2) {
        op.kind = OpRecord::Delete;
        op.pos = std::uint32_t(rng() % seen.size());
        op.len = 1 + std::uint32_t(rng() % std::min<std::size_t>(3, seen.size() - op.pos));
        op.reversed = rng() % 2;
        op.target = seen[op.pos];
      } else {
        op.pos = std::uint32_t(rng() % (seen.size() + 1));
        op.len = 1 + rng() % 3;
      }
      replay(gen, op);
      std::vector<ID> after = visible(gen);
      std::vector<ID> want = seen;
      if (op.kind == OpRecord::Insert) {
        std::vector<ID> mine;
        for (std::uint32_t k = 0; k < op.len; ++k) mine.push_back(ID{peer, op.counter + Counter(k)});
        want.insert(want.begin() + op.pos, mine.begin(), mine.end());
      } else if (op.kind == OpRecord::Delete) {
        want.erase(want.begin() + op.pos, want.begin() + op.pos + op.len);
      } else {
        want.erase(want.begin() + op.pos);
        want.insert(want.begin() + op.len, ID{peer, op.counter});
      }
      ASSERT_EQ(after, want) << "seed " << seed << " step " << step;
      ASSERT_EQ(gen.rope().tree().check_invariants(false), "");
      next[std::size_t(p)] += op_len(op);
      lamport += Lamport(op_len(op));
      known[std::size_t(p)].set_max(peer, next[std::size_t(p)]);
      ops.push_back(op);
    }
    VersionVector all;
    for (const auto& k : known) all.merge(k);
    for (const auto& op : ops) all.set_max(op.peer, op.counter + op_len(op));

    // Another causal order: repeatedly take a random op whose deps are met.
    RichtextTracker other;
    std::vector<bool> done(ops.size(), false);
    VersionVector have;
    for (std::size_t n = 0; n < ops.size(); ++n) {
      std::vector<std::size_t> ready;
      for (std::size_t i = 0; i < ops.size(); ++i) {
        if (done[i] || have.get(ops[i].peer) != ops[i].counter) continue;
        bool ok = true;
        for (auto [q, c] : ops[i].deps) ok = ok && have.get(q) >= c;
        if (ok) ready.push_back(i);
      }
      ASSERT_FALSE(ready.empty());
      std::size_t i = ready[rng() % ready.size()];
      replay(other, ops[i]);
      done[i] = true;
      have.set_max(ops[i].peer, ops[i].counter + op_len(ops[i]));
    }
    gen.checkout_to(all, false);
    other.checkout_to(all, false);
    ASSERT_EQ(everything(gen), everything(other)) << "seed " << seed;

    // At versions of single ops both agree, and each diff turns one
    // version's sequence into the other's.
    for (int k = 0; k < 12; ++k) {
      VersionVector a = with_op(ops[rng() % ops.size()]), b = with_op(ops[rng() % ops.size()]);
      if (k % 3 == 0) a = VersionVector{};
      gen.checkout_to(a, false);
      other.checkout_to(a, false);
      std::vector<ID> from = visible(gen);
      ASSERT_EQ(from, visible(other));
      other.checkout_to(b, false);
      std::vector<ID> to = visible(other);
      std::vector<ID> got;
      std::size_t at = 0;
      for (const Item& item : diff_of(gen, a, b)) {
        if (auto* r = std::get_if<Item::Retain>(&item.v)) {
          ASSERT_LE(at + r->len, from.size());
          got.insert(got.end(), from.begin() + std::ptrdiff_t(at), from.begin() + std::ptrdiff_t(at + r->len));
          at += r->len;
        } else if (auto* d = std::get_if<Item::Delete>(&item.v)) {
          at += d->len;
        } else {
          auto& i = std::get<Item::Insert>(item.v);
          for (std::uint32_t e = 0; e < i.content.len(); ++e) got.push_back(ID{i.id.peer, i.id.counter + Counter(e)});
        }
      }
      ASSERT_LE(at, from.size());
      got.insert(got.end(), from.begin() + std::ptrdiff_t(at), from.end());
      ASSERT_EQ(got, to) << "seed " << seed << " diff " << k;
      EXPECT_EQ(gen.current_vv(), a);
    }
  }
}

}  // namespace
}  // namespace vael::crdt
