// Every warning the change store's lookups log for a block they cannot
// use: its message, target and fields, and that the lookup treats the
// block as absent.

#include <gtest/gtest.h>

#include <functional>

#include "crdt/columnar/column_strings.hpp"
#include "crdt/oplog/change_block/block_encode.hpp"
#include "crdt/oplog/tests/graph_fixture.hpp"
#include "crdt/oplog/tests/warn_capture.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr PeerID kPeer = 5;

struct Store : test::GraphFixture {
  // A change of one text insert of `len` atoms at counter `c`, with Lamport
  // `lamport`, depending on the peer's previous op.
  Change change(Counter c, std::uint32_t len, Lamport lamport) {
    return GraphFixture::change(kPeer, c, len, lamport, c == 0 ? Frontiers() : Frontiers(ID{kPeer, c - 1}));
  }
  Bytes block(Counter c, std::uint32_t len, Lamport lamport) {
    const Change ch = change(c, len, lamport);
    return encode_block(std::span(&ch, 1), arena);
  }
  // The block with its values section emptied: its outer record and header
  // read, its ops do not.
  Bytes broken_body(Counter c, std::uint32_t len, Lamport lamport) {
    const Bytes good = block(c, len, lamport);
    ChangeBlockRecord rec = decode_change_block_record(good).value();
    rec.values = {};
    return encode_change_block_record(rec);
  }
  void put(ID id, Bytes bytes) {
    std::lock_guard g(store.external_kv()->mutex);
    store.external_kv()->store->set(block_key(id), SharedBytes(std::move(bytes)));
  }
};

using test::WarnCapture;

const std::string kCorrupt = " err=DecodeDataCorruptionError";
const std::string kUndecodable = " err=DecodeError(";

TEST(ChangeStoreWarnings, EachUnusableBlockIsReportedAndAbsent) {
  const ID k0{kPeer, 0};
  struct Case {
    const char* name;
    std::function<void(Store&)> setup;
    std::function<bool(Store&)> lookup;  // true when it found something
    std::string_view target;
    std::string line;  // message and fields, the err field up to its kind
    std::size_t cached_after;
  } cases[] = {
      {"cached block does not parse",
       [&](Store& s) {
         s.put(k0, s.broken_body(0, 3, 0));
         s.store.load_block_before(k0);
       },
       [](Store& s) { return bool(s.store.get_block_containing({kPeer, 1})); }, kInnerKvTarget,
       "failed to parse cached change block block_id=0@5" + kCorrupt, 1},
      {"stored block does not decode", [&](Store& s) { s.put(k0, Bytes{1, 2, 3}); },
       [](Store& s) { return bool(s.store.get_block_containing({kPeer, 1})); }, kInnerKvTarget,
       "failed to decode external change block block_id=0@5" + kUndecodable, 0},
      {"stored block does not parse", [&](Store& s) { s.put(k0, s.broken_body(0, 3, 0)); },
       [](Store& s) { return bool(s.store.get_block_containing({kPeer, 1})); }, kInnerKvTarget,
       "failed to parse external change block block_id=0@5" + kCorrupt, 0},
      {"block before an id does not decode", [&](Store& s) { s.put(k0, Bytes{1, 2, 3}); },
       [](Store& s) {
         s.store.load_block_before({kPeer, 2});
         return false;
       },
       kInnerKvTarget, "failed to decode external change block next_back_id=0@5" + kUndecodable, 0},
      {"block of a range does not decode",
       [&](Store& s) {
         s.put(k0, Bytes{1, 2, 3});
         s.put({kPeer, 3}, s.block(3, 2, 3));
       },
       [](Store& s) {
         s.store.load_blocks_in_range(IdBound::included({kPeer, 0}), IdBound::unbounded());
         return false;
       },
       kInnerKvTarget, "failed to decode external change block id=0@5" + kUndecodable, 1},
      {"iterated block does not parse",
       [&](Store& s) {
         s.put(k0, s.broken_body(0, 3, 0));
         s.store.load_block_before(k0);
       },
       [](Store& s) { return bool(s.store.iter_blocks(kPeer, 0, 3).next()); }, kChangeStoreTarget,
       "failed to parse change block block_id=0@5" + kCorrupt, 1},
      {"Lamport search: found cached block does not parse",
       [&](Store& s) {
         s.put(k0, s.broken_body(0, 3, 0));
         s.store.load_block_before(k0);
       },
       [](Store& s) { return bool(s.store.find_change_by_lamport(kPeer, 1)); }, kInnerKvTarget,
       "failed to parse change block block_id=0@5" + kCorrupt, 1},
      {"Lamport search: chosen cached candidate does not parse",
       [&](Store& s) {
         // A hole between the cached blocks 0..3 and 10..12 sends the
         // search to its fallback, which prefers the cached block 0.
         s.put(k0, s.broken_body(0, 3, 0));
         s.put({kPeer, 10}, s.block(10, 3, 10));
         s.store.load_blocks_in_range(IdBound::included(k0), IdBound::unbounded());
       },
       [](Store& s) { return bool(s.store.find_change_by_lamport(kPeer, 1)); }, kInnerKvTarget,
       "failed to parse change block block_id=0@5" + kCorrupt, 2},
      {"Lamport search: stored range fields unreadable", [&](Store& s) { s.put(k0, Bytes{0x80}); },
       [](Store& s) { return bool(s.store.find_change_by_lamport(kPeer, 1)); }, kInnerKvTarget,
       "failed to decode external change block range block_id=0@5 err=DecodeError(\"Failed to read counter start: ", 0},
      {"Lamport search: stored candidate does not decode",
       [&](Store& s) { s.put(k0, Bytes{0, 3, 0, 3}); },  // the four range fields and nothing else
       [](Store& s) { return bool(s.store.find_change_by_lamport(kPeer, 1)); }, kInnerKvTarget,
       "failed to decode external change block block_id=0@5" + kUndecodable, 0},
      {"Lamport search: stored candidate does not parse", [&](Store& s) { s.put(k0, s.broken_body(0, 3, 0)); },
       [](Store& s) { return bool(s.store.find_change_by_lamport(kPeer, 1)); }, kInnerKvTarget,
       "failed to parse external change block block_id=0@5" + kCorrupt, 0},
      {"Lamport search: bisection does not converge",
       // The peer's only block starts far above T: the bisection keeps
       // meeting it until the iteration limit, and the fallback finds none.
       [&](Store& s) { s.store.insert_change(s.change(0, 3, 100000), false, false, nullptr); },
       [](Store& s) { return bool(s.store.find_change_by_lamport(kPeer, 10)); }, kInnerKvTarget,
       "get_change_by_lamport_lte binary search did not converge; falling back to kv scan", 1},
  };
  for (const auto& c : cases) {
    Store s;
    c.setup(s);
    WarnCapture warns;
    EXPECT_FALSE(c.lookup(s)) << c.name;
    const auto lines = warns.lines();
    const std::string want = std::string(c.target) + ": " + c.line;
    std::size_t seen = 0;
    for (const auto& l : lines)
      if (l.find(" WARN ") != std::string::npos && l.find(want) != std::string::npos) ++seen;
    EXPECT_EQ(seen, 1u) << c.name << "\nwant: " << want << "\ngot: " << ::testing::PrintToString(lines);
    EXPECT_EQ(s.store.inner_blocks().size(), c.cached_after) << c.name;
  }
}

TEST(ChangeStoreWarnings, AFailedBlockIsTriedAgainNextTime) {
  Store s;
  s.put({kPeer, 0}, s.broken_body(0, 3, 0));
  for (int i = 0; i < 2; ++i) {
    WarnCapture warns;
    EXPECT_FALSE(s.store.get_block_containing({kPeer, 1}));
    EXPECT_EQ(warns.lines().size(), 1u) << "attempt " << i;
  }
  // Fixed bytes under the same key are then read.
  s.put({kPeer, 0}, s.block(0, 3, 0));
  EXPECT_TRUE(s.store.get_block_containing({kPeer, 1}));
}

}  // namespace
}  // namespace vael::crdt
