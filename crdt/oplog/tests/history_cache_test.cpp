// The history cache: the winning map op and list set at a version, deleted
// keys, the op that placed a movable-list element, records with Lamports
// past 2^31, and changes appended after the fill.

#include <gtest/gtest.h>

#include "crdt/oplog/tests/graph_fixture.hpp"
#include "crdt/oplog/tests/oplog_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;

constexpr PeerID kP = 1, kQ = 2;

// The map's entries at `v` from a freshly filled cache.
std::unordered_map<InternalString, MapValueAt> map_at(Replica& r, const VersionVector& v) {
  auto log = r.oplog->lock();
  auto cache = log->history_cache().lock_for_diff();
  if (!cache->has_map_and_list()) {
    cache->create_map_and_list();
    cache->ensure_loaded(true, false);
  }
  return cache->map_state_at(r.map, v);
}

TEST(HistoryCache, MapStateTakesTheGreaterLamportThenPeer) {
  Replica p(kP), q(kQ);
  p.commit({p.map_set("a", RuvoValue::from_i64(1)), p.map_set("b", RuvoValue::from_i64(1))});
  q.import(p.updates_from(q.vv()));
  // Concurrent sets of "a" at equal Lamports; "b" deleted by P.
  p.commit({p.map_set("a", RuvoValue::from_i64(10)), p.map_set("b", std::nullopt)});
  q.commit({q.map_set("a", RuvoValue::from_i64(20))});
  q.import(p.updates_from(q.vv()));

  const auto all = map_at(q, q.vv());
  const auto a = InternalString::intern("a"), b = InternalString::intern("b");
  ASSERT_TRUE(all.contains(a) && all.contains(b));
  EXPECT_EQ(all.at(a).value, RuvoValue::from_i64(20)) << "equal Lamports: the greater peer";
  EXPECT_EQ(all.at(a).peer, kQ);
  EXPECT_FALSE(all.at(b).value) << "deleted by its visible op: present without a value";

  const auto old = map_at(q, vv_of({{kP, 2}}));
  EXPECT_EQ(old.at(a).value, RuvoValue::from_i64(1));
  EXPECT_EQ(old.at(b).value, RuvoValue::from_i64(1));
  EXPECT_TRUE(map_at(q, {}).empty());

  // Appended after the fill: seen without filling again.
  q.commit({q.map_set("c", RuvoValue::from_bool(true))});
  EXPECT_TRUE(map_at(q, q.vv()).contains(InternalString::intern("c")));
}

TEST(HistoryCache, MovableListRecords) {
  Replica r(kP);
  r.commit({r.mov_insert({RuvoValue::from_i64(1)})});  // element L0@P
  const IdLp elem{kP, 0};
  r.commit({r.mov_set(elem, RuvoValue::from_i64(5))});  // P:1
  auto log = r.oplog->lock();
  auto cache = log->history_cache().lock_for_diff();
  cache->create_map_and_list();
  cache->ensure_loaded(true, false);
  EXPECT_EQ(cache->find_op(elem, log->vv(), 4294967295u), (std::optional<IdFull>{{kP, 0, 0}})) << "never moved: its insert";
  EXPECT_FALSE(cache->find_op(elem, {}, 4294967295u));
  // An element no stored op inserted, as a peer's move may name it.
  const IdLp stranger{kP + 7, 3};
  auto refused = cache->try_find_op(stranger, log->vv(), 4294967295u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CrdtError::Kind::DecodeDataCorruptionError);
  auto found = cache->try_find_op(elem, log->vv(), 4294967295u);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::optional<IdFull>{{kP, 0, 0}}));
  auto v = cache->elem_value_at(elem, log->vv());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, RuvoValue::from_i64(5));
  EXPECT_EQ(v->lamport, 1u);
  EXPECT_FALSE(cache->elem_value_at(elem, vv_of({{kP, 1}})));
}

TEST(HistoryCache, RecordsPastTwoToTheThirtyFirstAreFound) {
  Replica r(kP);
  constexpr Lamport kHigh = 0x80000005u;
  {
    auto log = r.oplog->lock();
    Change ins;
    ins.id = {kQ, 0};
    ins.lamport = kHigh;
    ins.ops.push(r.arena.convert_raw_op(RawOp{0, r.mov, RawListInsert{{RuvoValue::from_i64(1)}, 0}}));
    log->insert_new_change(std::move(ins), false);
    Change mv;
    mv.id = {kQ, 1};
    mv.lamport = kHigh + 1;
    mv.deps = one(kQ, 0);
    mv.ops.push(Op{1, r.mov, ListOp(ListOp::Move{0, IdLp{kQ, kHigh}, 0})});
    mv.ops.push(Op{2, r.mov, ListOp(ListOp::Set{IdLp{kQ, kHigh}, RuvoValue::from_i64(7)})});
    log->insert_new_change(std::move(mv), false);
  }
  auto log = r.oplog->lock();
  auto cache = log->history_cache().lock_for_diff();
  cache->create_map_and_list();
  cache->ensure_loaded(true, false);
  const IdLp elem{kQ, kHigh};
  EXPECT_EQ(cache->find_op(elem, log->vv(), 4294967295u), (std::optional<IdFull>{{kQ, kHigh + 1, 1}}));
  auto v = cache->elem_value_at(elem, log->vv());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, RuvoValue::from_i64(7));
  EXPECT_EQ(v->lamport, kHigh + 2);
}

}  // namespace
}  // namespace vael::crdt
