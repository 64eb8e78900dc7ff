// Version vectors: merging, spans beyond another vector, diffs, the byte
// form with its varint limits, and the persistent vector against a model.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "crdt/version/persistent_version_vector.hpp"
#include "crdt/version/version_vector.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the vector straight from a map, without set_max or merge, so zero and negative counters
// stay in it exactly as a test lists them.
VersionVector vv(std::initializer_list<std::pair<const PeerID, Counter>> entries) {
  return VersionVector(PeerCounterMap(entries));
}

// The cases hold at most one entry, because the order of an unordered map, and so the bytes of a
// longer vector, is not fixed. Zigzag turns 3 into 6, the smallest i32 into FFFFFFFF and the
// largest into FFFFFFFE; both extremes take five varint bytes.
TEST(VersionVector, ByteFormKnownAnswers) {
  struct Case {
    const char* name;
    VersionVector v;
    Bytes bytes;
  } cases[] = {
      {"empty", vv({}), {0x00}},
      {"one entry", vv({{1, 3}}), {0x01, 0x01, 0x06}},
      {"i32 min counter", vv({{2, INT32_MIN}}), {0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"i32 max counter", vv({{2, INT32_MAX}}), {0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"u64 max peer", vv({{UINT64_MAX, 0}}),
       {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.encode(), c.bytes) << c.name;
    auto back = VersionVector::decode(c.bytes);
    ASSERT_TRUE(back) << c.name;
    // This equality compares the maps themselves, so an entry with counter 0 must come back as an
    // entry, which equals() would not notice.
    EXPECT_EQ(*back, c.v) << c.name;
  }
}

TEST(VersionVector, DecodeRefusesBadInput) {
  const Bytes bad[] = {
      {},                                                   // no count
      {0x01, 0x01},                                         // entry without counter
      {0x02, 0x01, 0x06},                                   // fewer entries than counted
      {0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x10},           // fifth counter byte too big
      {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00},  // tenth peer byte > 1
      {0xC0, 0x84, 0x3D, 0x01, 0x02},                       // 1,000,000 entries, two bytes of them
  };
  // The case with 1,000,000 entries reads its single pair, 1 and 02, and fails when the second
  // peer finds no bytes. The bytes left after the count allow a reservation of one entry at most.
  for (const auto& b : bad) {
    auto r = VersionVector::decode(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CrdtError::Kind::DecodeVersionVectorError);
  }
  // A repeated peer keeps its last value; trailing bytes are not read.
  auto r = VersionVector::decode(Bytes{0x02, 0x01, 0x06, 0x01, 0x02, 0xAA});
  // Peer 1 is read as 3 (zigzag 06) and then as 1 (zigzag 02). The smaller, later value must win,
  // so decoding cannot go through set_max.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, vv({{1, 1}}));
}

TEST(VersionVector, RoundTripsRandomVectors) {
  // The fixed seed makes each run test the same vectors.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 50; ++round) {
    VersionVector v;
    const int n = int(rng() % 20);
    // Shifting by 0 to 63 bits varies the size of the peers, which gives varints from one byte up
    // to ten. Counters take any i32 value, and a peer drawn twice merely leaves a smaller vector.
    for (int i = 0; i < n; ++i) v.set_max(rng() >> (rng() % 64), Counter(std::int32_t(rng())));
    auto back = VersionVector::decode(v.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
}

TEST(VersionVector, MergeSkipsEmptyEntriesAndKeepsMaxima) {
  VersionVector a;
  // set_max alone would insert these entries; merge has to skip counters of 0 and below before
  // calling it.
  a.merge(vv({{1, 0}}));
  a.merge(vv({{1, -3}}));
  EXPECT_TRUE(a.empty());

  VersionVector b = vv({{1, 7}});
  b.merge(vv({{1, 5}, {2, 4}}));
  EXPECT_EQ(b, vv({{1, 7}, {2, 4}}));

  VersionVector c;
  // Unlike merge, extend_from clamps -2 to 0 and still inserts the peer. The second item of peer 2
  // must not lower its 3 to 1.
  const std::pair<PeerID, Counter> items[] = {{1, -2}, {2, 3}, {2, 1}};
  c.extend_from(items);
  EXPECT_EQ(c, vv({{1, 0}, {2, 3}}));
}

TEST(VersionVector, SpansBeyondAndDiff) {
  auto spans = vv({{1, 5}, {2, 1}}).sub_spans(vv({{1, 2}}));
  // Spans come out in map order, which is not fixed, so they are sorted before the comparison.
  std::sort(spans.begin(), spans.end());
  EXPECT_EQ(spans, (std::vector<IdSpan>{{1, {2, 5}}, {2, {0, 1}}}));
  // A negative counter on the other side counts as 0; no span where other is ahead.
  EXPECT_EQ(vv({{1, 3}}).sub_spans(vv({{1, -4}})), (std::vector<IdSpan>{{1, {0, 3}}}));
  EXPECT_TRUE(vv({{1, 3}}).sub_spans(vv({{1, 9}})).empty());

  // Peer 1 is ahead here by 3..5 and peer 2 ahead there by 2..6. Peer 3 clamps from -1 to 0 and
  // peer 5 is 0, so both equal an absent peer and give no span; peer 4 exists only there and gives
  // 0..2.
  VersionDiff d = vv({{1, 5}, {2, 2}, {3, -1}}).diff(vv({{1, 3}, {2, 6}, {4, 2}, {5, 0}}));
  // The sizes are checked before the lookups, because operator[] would add an empty span for a
  // missing peer.
  EXPECT_EQ(d.only_in_self.size(), 1u);
  EXPECT_EQ(d.only_in_self[1], (CounterSpan{3, 5}));
  EXPECT_EQ(d.only_in_other.size(), 2u);
  EXPECT_EQ(d.only_in_other[2], (CounterSpan{2, 6}));
  EXPECT_EQ(d.only_in_other[4], (CounterSpan{0, 2}));
}

TEST(VersionVector, PartialOrderTreatsMissingAndNonPositiveAsZero) {
  constexpr PeerID A = 1, B = 2;
  struct Case {
    VersionVector a, b;
    VersionOrder want;
  };
  // Concurrent needs a peer ahead on each side: in the last case A is behind, 3 to 4, while B is
  // ahead, 1 to 0. Entries such as B at 0 or -5 must not tip the result.
  const Case cases[] = {
      {vv({{A, 3}}), vv({{B, 1}}), VersionOrder::Concurrent},
      {vv({{A, 3}}), vv({{A, 3}, {B, 0}}), VersionOrder::Equal},
      {vv({}), vv({{A, -2}}), VersionOrder::Equal},
      {vv({{A, -2}}), vv({}), VersionOrder::Equal},
      {vv({}), vv({{A, 1}}), VersionOrder::Less},
      {vv({{A, 1}}), vv({}), VersionOrder::Greater},
      {vv({{A, 3}, {B, 1}}), vv({{A, 2}}), VersionOrder::Greater},
      {vv({{A, 2}}), vv({{A, 3}, {B, -5}}), VersionOrder::Less},
      {vv({{A, 3}, {B, 1}}), vv({{A, 4}, {B, 0}}), VersionOrder::Concurrent},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a.partial_cmp(cases[i].b), cases[i].want) << "case " << i;
    EXPECT_EQ(cases[i].a.equals(cases[i].b), cases[i].want == VersionOrder::Equal) << "case " << i;
  }
}

// Runs the same updates on the trie and on a std::map, then compares them. Snapshots taken on the
// way pair a copy of the trie with the model of that moment, so an update that wrote into a shared
// node would show up there.
TEST(PersistentVersionVector, MatchesAModelAndSharesCopies) {
  std::mt19937_64 rng(11);
  PersistentVersionVector p;
  std::map<PeerID, Counter> model;
  std::vector<std::pair<PersistentVersionVector, std::map<PeerID, Counter>>> snapshots;
  // Every third step draws a peer below 64, so about 1000 steps fall on 64 peers and hit existing
  // entries again and again, while the other steps mostly add new ones. As 3 is odd, the small
  // peers meet both insert and set_max.
  for (int step = 0; step < 3000; ++step) {
    // Small peers collide in low nibbles of nothing in particular; large ones are random.
    const PeerID peer = step % 3 == 0 ? rng() % 64 : rng();
    // Counters run from -100 to 899; neither insert nor set_max clamps the negative ones.
    const Counter c = Counter(rng() % 1000) - 100;
    if (step % 2) {
      p.insert(peer, c);
      model[peer] = c;
    } else {
      p.set_max(peer, c);
      auto [it, inserted] = model.try_emplace(peer, c);
      if (!inserted) it->second = std::max(it->second, c);
    }
    if (step % 500 == 0) snapshots.emplace_back(p, model);
  }
  ASSERT_EQ(p.size(), model.size());
  for (const auto& [peer, c] : model) ASSERT_EQ(p.find(peer), c);
  EXPECT_EQ(p.find(123456789), std::nullopt);
  // Older copies are untouched by later updates.
  for (const auto& [snap, snap_model] : snapshots) {
    ASSERT_EQ(snap.size(), snap_model.size());
    for (const auto& [peer, c] : snap_model) ASSERT_EQ(snap.get(peer), c);
  }

  VersionVector flat = VersionVector::from_persistent_map(p);
  ASSERT_EQ(flat.size(), model.size());
  for (const auto& [peer, c] : model) EXPECT_EQ(flat.get(peer), c);

  PersistentVersionVector copy = p;
  EXPECT_TRUE(copy.shares_with(p));
  copy.set_max(model.begin()->first, INT32_MIN);  // no change: stays shared
  EXPECT_TRUE(copy.shares_with(p));
  // The model holds nothing above 899, so this does raise the entry. The copy must then part from
  // the original, whose value is checked last.
  copy.set_max(model.begin()->first, INT32_MAX);
  EXPECT_FALSE(copy.shares_with(p));
  EXPECT_NE(copy, p);
  EXPECT_EQ(p.get(model.begin()->first), model.begin()->second);

  PersistentVersionVector q;
  const std::pair<PeerID, Counter> items[] = {{1, -5}, {2, 4}};
  q.extend_from(items);
  // The item with -5 still becomes an entry with counter 0. The count of entries shows this, as
  // get also returns 0 for an absent peer.
  EXPECT_EQ(q.entries().size(), 2u);
  EXPECT_EQ(q.get(1), 0);
  EXPECT_EQ(q.get(2), 4);
}

}  // namespace
}  // namespace vael::crdt
