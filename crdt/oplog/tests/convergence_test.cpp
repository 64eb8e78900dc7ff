// Two op logs that edit apart and exchange update blobs converge: equal
// versions, equal change sets, nothing pending, whatever the order of the
// blobs and of the blocks inside them; their snapshots reload to the same.

#include <gtest/gtest.h>

#include <random>

#include "crdt/oplog/tests/oplog_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;

// A few random commits of text, list, map, tree and movable-list ops, each
// by one of the replica's two peers.
void edit(Replica& r, std::mt19937& rng, int commits, PeerID p1, PeerID p2) {
  for (int i = 0; i < commits; ++i) {
    r.peer = rng() % 2 ? p1 : p2;
    r.now += std::int64_t(rng() % 3);
    std::vector<RawOp> ops;
    const int n = 1 + int(rng() % 3);
    for (int k = 0; k < n; ++k) {
      switch (rng() % 5) {
        case 0: ops.push_back(r.text_insert(std::string(1 + rng() % 5, char('a' + rng() % 26)), rng() % 4)); break;
        case 1: ops.push_back(r.list_insert({RuvoValue::from_i64(rng() % 100), RuvoValue::from_string("v")})); break;
        case 2: ops.push_back(r.map_set("k" + std::to_string(rng() % 4), RuvoValue::from_i64(rng() % 9))); break;
        case 3: ops.push_back(r.tree_create(Counter(rng() % 1000))); break;
        default: ops.push_back(r.mov_insert({RuvoValue::from_bool(rng() % 2)})); break;
      }
    }
    r.commit(std::move(ops));
  }
}

// The blocks of an update blob, each as a blob of its own.
std::vector<std::vector<std::uint8_t>> pieces(const std::vector<std::uint8_t>& blob) {
  std::vector<std::vector<std::uint8_t>> out;
  ColumnCursor cur(blob);
  while (!cur.at_end()) {
    const auto len = read_varint_u64(cur).value();
    auto bytes = cur.read_bytes(std::size_t(len)).value();
    std::vector<std::uint8_t> one;
    write_varint_u64(one, len);
    one.insert(one.end(), bytes.begin(), bytes.end());
    out.push_back(std::move(one));
  }
  return out;
}

void expect_converged(Replica& a, Replica& b) {
  EXPECT_EQ(a.vv(), b.vv());
  EXPECT_EQ(a.frontiers(), b.frontiers());
  EXPECT_EQ(a.atoms(), b.atoms());
  EXPECT_TRUE(a.oplog->lock()->pending_changes().empty());
  EXPECT_TRUE(b.oplog->lock()->pending_changes().empty());
}

enum class Delivery { Whole, PiecesReversed, PiecesShuffled };

TEST(OpLogConvergence, ExchangedUpdatesConverge) {
  for (Delivery delivery : {Delivery::Whole, Delivery::PiecesReversed, Delivery::PiecesShuffled}) {
    for (bool a_first : {true, false}) {
      for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(::testing::Message() << "delivery " << int(delivery) << " a_first " << a_first << " seed " << seed);
        std::mt19937 rng(seed);
        Replica a(11), b(22);
        // Apart, then a partial exchange that makes merges, then apart again.
        edit(a, rng, 30, 11, 13);
        edit(b, rng, 30, 22, 24);
        ASSERT_FALSE(b.import(a.updates_from(b.vv())).depends_on_outdated);
        edit(a, rng, 20, 11, 13);
        edit(b, rng, 40, 22, 24);

        auto deliver = [&](Replica& to, Replica& from) {
          const auto blob = from.updates_from(to.vv());
          if (delivery == Delivery::Whole) {
            to.import(blob);
            return;
          }
          auto parts = pieces(blob);
          if (delivery == Delivery::PiecesReversed)
            std::reverse(parts.begin(), parts.end());
          else
            std::shuffle(parts.begin(), parts.end(), rng);
          for (const auto& p : parts) to.import(p);
        };
        const auto a_vv = a.vv(), b_vv = b.vv();
        if (a_first) {
          deliver(b, a);
          deliver(a, b);
        } else {
          deliver(a, b);
          deliver(b, a);
        }
        expect_converged(a, b);
        VersionVector both = a_vv;
        both.merge(b_vv);
        EXPECT_EQ(a.vv(), both);

        // Snapshots reload to the same history.
        Replica ra(11), rb(22);
        ASSERT_TRUE(ra.oplog->lock()->load_from_change_store(SharedBytes(a.oplog->lock()->encode_snapshot())));
        ASSERT_TRUE(rb.oplog->lock()->load_from_change_store(SharedBytes(b.oplog->lock()->encode_snapshot())));
        EXPECT_EQ(ra.vv(), a.vv());
        EXPECT_EQ(ra.frontiers(), a.frontiers());
        EXPECT_EQ(ra.atoms(), rb.atoms());
        EXPECT_EQ(ra.atoms(), a.atoms());
      }
    }
  }
}

}  // namespace
}  // namespace vael::crdt
