// Frontiers: the three forms and their transitions, copy-on-write sharing,
// the sorted byte form, and how a log's frontiers advance on append.

#include <gtest/gtest.h>

#include "crdt/version/frontiers.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Frontiers, PushAndRemoveMoveBetweenForms) {
  Frontiers f(ID{1, 5});
  // Peer 1 is already held at 5, so pushing 3 changes nothing: push keeps the larger counter of a
  // peer, not the latest one.
  f.push({1, 3});
  EXPECT_EQ(f.as_single(), (ID{1, 5}));
  // A second peer turns the single form into the many form.
  f.push({2, 1});
  EXPECT_TRUE(f.is_many());
  EXPECT_EQ(f.sorted_ids(), (std::vector<ID>{{1, 5}, {2, 1}}));
  f.remove({1, 4});  // a different counter: kept
  EXPECT_EQ(f.size(), 2u);
  // Dropping to one id has to bring back the single form, because equality tells forms apart.
  f.remove({2, 1});
  EXPECT_TRUE(f.is_one());
  EXPECT_EQ(f.as_single(), (ID{1, 5}));
  // The single form compares the counter too: 1@4 does not remove 1@5, and only the exact id
  // empties the frontiers.
  f.remove({1, 4});
  EXPECT_TRUE(f.is_one());
  f.remove({1, 5});
  EXPECT_TRUE(f.is_empty());
  f.push({3, 0});
  EXPECT_EQ(f, Frontiers(ID{3, 0}));

  // Going from three ids to two keeps the many form; the next two removals pass through one id to
  // none.
  Frontiers three = Frontiers::from_ids({{1, 1}, {2, 2}, {3, 3}});
  three.remove({3, 3});
  EXPECT_TRUE(three.is_many());
  three.remove({2, 2});
  three.remove({1, 1});
  EXPECT_TRUE(three.is_empty());
}

TEST(Frontiers, FromIdsCollapsesPeers) {
  EXPECT_TRUE(Frontiers::from_ids(std::span<const ID>{}).is_empty());
  // Both ids belong to peer 1 and leave one entry, 1@7. The form follows the number of distinct
  // peers, not the number of ids given.
  Frontiers one = Frontiers::from_ids({{1, 3}, {1, 7}});
  EXPECT_TRUE(one.is_one());
  EXPECT_EQ(one.as_single(), (ID{1, 7}));
  // Peer 1 is collapsed although another peer stands between its ids. Afterwards contains matches
  // the whole id, so 1@3 is gone while 1@9 is found.
  Frontiers many = Frontiers::from_ids({{1, 3}, {2, 0}, {1, 9}});
  EXPECT_TRUE(many.is_many());
  EXPECT_EQ(many.sorted_ids(), (std::vector<ID>{{1, 9}, {2, 0}}));
  EXPECT_TRUE(many.contains({1, 9}));
  EXPECT_FALSE(many.contains({1, 3}));
}

TEST(Frontiers, CopiesShareUntilChanged) {
  Frontiers a = Frontiers::from_ids({{1, 1}, {2, 2}});
  Frontiers b = a;
  EXPECT_EQ(a, b);
  // The copy gains peer 3 and loses peer 1 while it still shares with the source, so both an
  // insertion and a removal must leave the source at peers 1 and 2.
  b.push({3, 3});
  b.remove({1, 1});
  EXPECT_EQ(a.sorted_ids(), (std::vector<ID>{{1, 1}, {2, 2}}));
  EXPECT_EQ(b.sorted_ids(), (std::vector<ID>{{2, 2}, {3, 3}}));
  EXPECT_NE(a, b);
  // Equal content in separate maps is equal; different forms are not.
  EXPECT_EQ(a, Frontiers::from_ids({{2, 2}, {1, 1}}));
  EXPECT_NE(Frontiers(ID{1, 1}), Frontiers());
  EXPECT_NE(Frontiers(ID{1, 1}), Frontiers(ID{1, 2}));
}

TEST(Frontiers, ByteFormIsSortedAndDecodes) {
  // The bytes are the count, then peer and zigzag counter for each id. Peer 300 is 2 * 128 + 44,
  // so AC 02; counter -1 becomes 01 and counter 4 becomes 08. The last two cases give the same ids
  // in opposite orders and must yield the same bytes.
  struct Case {
    Frontiers f;
    Bytes bytes;
  } cases[] = {
      {Frontiers(), {0x00}},
      {Frontiers(ID{300, -1}), {0x01, 0xAC, 0x02, 0x01}},
      {Frontiers::from_ids({{2, 4}, {1, 0}}), {0x02, 0x01, 0x00, 0x02, 0x08}},
      {Frontiers::from_ids({{1, 0}, {2, 4}}), {0x02, 0x01, 0x00, 0x02, 0x08}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.f.encode(), c.bytes);
    auto back = Frontiers::decode(c.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.f);
  }
  // Repeated peers collapse on reading, as from_ids does.
  auto collapsed = Frontiers::decode(Bytes{0x02, 0x01, 0x02, 0x01, 0x06});
  // The bytes hold 1@1 and 1@3, as zigzag 02 and 06. One peer is left, so the result must equal
  // the single form.
  ASSERT_TRUE(collapsed);
  EXPECT_EQ(*collapsed, Frontiers(ID{1, 3}));
}

TEST(Frontiers, DecodeErrors) {
  // In order: no count, a peer without its counter, a fifth counter byte beyond 32 bits, and a
  // tenth peer byte beyond 64 bits. The last two announce 1,000,000 and u64 max ids with almost no
  // bytes behind them, so the count cannot serve as an allocation size.
  const Bytes bad[] = {
      {},
      {0x01, 0x01},
      {0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x10},
      {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00},
      {0xC0, 0x84, 0x3D, 0x01, 0x02},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // u64::MAX ids, none there
  };
  for (const auto& b : bad) {
    auto r = Frontiers::decode(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CrdtError::decode_error("Decode Frontiers error"));
  }
}

// A new change takes the ids it depends on out of the frontiers and puts its own last id in. In
// "one branch of two", b@2 gives way to c@0 while a@4 stays; in "concurrent" there are no deps, so
// a@4 stays beside b@0.
TEST(Frontiers, AdvancesOnNewChange) {
  const PeerID a = 1, b = 2, c = 3;
  struct Case {
    const char* name;
    Frontiers before;
    ID last;
    Frontiers deps;
    Frontiers after;
  } cases[] = {
      {"linear", Frontiers(ID{a, 4}), {a, 9}, Frontiers(ID{a, 4}), Frontiers(ID{a, 9})},
      {"first change", Frontiers(), {a, 0}, Frontiers(), Frontiers(ID{a, 0})},
      {"one branch of two", Frontiers::from_ids({{a, 4}, {b, 2}}), {c, 0}, Frontiers(ID{b, 2}),
       Frontiers::from_ids({{a, 4}, {c, 0}})},
      {"joins both", Frontiers::from_ids({{a, 4}, {b, 2}}), {c, 0}, Frontiers::from_ids({{a, 4}, {b, 2}}),
       Frontiers(ID{c, 0})},
      {"concurrent", Frontiers(ID{a, 4}), {b, 0}, Frontiers(), Frontiers::from_ids({{a, 4}, {b, 0}})},
  };
  for (const auto& k : cases) {
    Frontiers f = k.before;
    f.update_on_new_change(k.last, k.deps);
    EXPECT_EQ(f, k.after) << k.name;
  }
  // Past eight ids the deps are removed one by one; the result is the same.
  std::vector<ID> wide;
  // Ten ids, from 10@10 to 19@19, exceed the eight. All of them are deps of the new change, so
  // only its own id may be left.
  for (PeerID p = 10; p < 20; ++p) wide.push_back({p, Counter(p)});
  Frontiers f = Frontiers::from_ids(wide);
  f.update_on_new_change({30, 0}, Frontiers::from_ids(wide));
  EXPECT_EQ(f, Frontiers(ID{30, 0}));
}

}  // namespace
}  // namespace vael::crdt
