// The change store: filing changes (merge, append, new block, cutting large
// changes), lookups through the in-memory map and the byte store, range
// loading and iteration, the length-prefixed writer, and undoing an import.

#include <gtest/gtest.h>

#include <mutex>

#include "crdt/columnar/varint.hpp"
#include "crdt/arena/shared_arena.hpp"
#include "crdt/oplog/change_store/change_store.hpp"
#include "crdt/oplog/tests/warn_capture.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// StoredFixture writes a stray key by hand whose eighth byte is this value, so a change here has
// to be made there too.
constexpr PeerID kPeer = 5;
const ContainerID kTextId = ContainerID::root("t", ContainerType(ContainerType::Kind::Text));
const ContainerID kListId = ContainerID::root("l", ContainerType(ContainerType::Kind::List));

// The store is built from the arena and the interval, and members are initialised in the order
// they are declared, so both must stay above it. Both containers are registered up front so that
// ops can name them by index.
struct Fixture {
  SharedArena arena;
  // This is the merge interval for local changes. MergesLocalTypingWithinTheInterval picks its
  // timestamps, 10 and 2000, to fall on either side of it.
  std::shared_ptr<std::atomic<std::int64_t>> interval = std::make_shared<std::atomic<std::int64_t>>(1000);
  ChangeStore store{arena, interval};
  ContainerIdx text = arena.register_container(kTextId);
  ContainerIdx list = arena.register_container(kListId);
  // Room up front: text slices only melt within one buffer block.


  // A change of one text insert of `s` at counter `c`, Lamport = counter.
  Change text_change(Counter c, std::string_view s, Frontiers deps, std::int64_t ts = 0) {
    // The text goes into the shared arena and the op keeps only a slice of it. Ops melt only when
    // their slices adjoin, so the order in which a test builds its changes matters as well as the
    // order in which it inserts them.
    StrAllocation a = arena.alloc_str(s);
    ListOp::InsertText t;
    t.slice = a.slice;
    t.unicode_start = a.unicode_start;
    t.unicode_len = a.unicode_len();
    t.pos = std::uint32_t(c);  // typing at the end
    Change ch;
    ch.id = {kPeer, c};
    // With Lamport equal to counter, one number serves for both in most expectations. A test that
    // must tell the two apart overwrites the field before inserting the change.
    ch.lamport = Lamport(c);
    ch.deps = std::move(deps);
    ch.timestamp = ts;
    ch.ops.push(Op{c, text, ListOp(t)});
    return ch;
  }
  // Depending on just the peer's previous op is what lets a change continue the one before it:
  // after(2, ...) depends on op 1. Tests that want two changes kept apart call text_change with an
  // extra dependency instead.
  Change after(Counter c, std::string_view s, std::int64_t ts = 0) {
    return text_change(c, s, c == 0 ? Frontiers() : Frontiers(ID{kPeer, c - 1}), ts);
  }
  // Lengths are listed across block boundaries, so {2, 1} does not tell whether the two changes
  // share a block. It reads changes(), so it is meant for parsed blocks, such as those made by
  // insert_change.
  std::vector<std::size_t> change_lens() const {
    std::vector<std::size_t> out;
    for (const auto& [id, b] : store.inner_blocks())
      for (const Change& c : *b->changes()) out.push_back(c.atom_len());
    return out;
  }
};

// The peer takes the first eight bytes and the counter the last four, most significant byte first,
// so byte order equals (peer, counter) order. The backwards scan in lamport_fallback depends on
// that to meet one peer's blocks from the newest down.
TEST(ChangeBlockKeys, BigEndianAndOnlyTwelveBytes) {
  const BlockKey k = block_key({0x0102030405060708ULL, 0x0A0B0C0D});
  EXPECT_EQ(Bytes(k.begin(), k.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(id_from_block_key(k), (ID{0x0102030405060708ULL, 0x0A0B0C0D}));
  EXPECT_EQ(id_from_block_key(block_key({1, -1})), (ID{1, -1}));
  const Bytes vv{'v', 'v'};
  EXPECT_EQ(id_from_block_key(vv), std::nullopt);
  EXPECT_LT(block_key({1, 9}), block_key({1, 10}));
  // The peer outweighs the counter: all of peer 1 sorts before peer 2, even when its counter is
  // the larger.
  EXPECT_LT(block_key({1, 300}), block_key({2, 0}));
}

TEST(ChangeStore, ChangeIndexSearches) {
  Fixture f;
  f.store.insert_change(f.after(0, "abc"), true, false, nullptr);
  // The second dependency, on peer 9, stops this change from merging into the first. The block
  // therefore holds two changes, counters 0..3 and 3..10.
  f.store.insert_change(f.text_change(3, "defghij", Frontiers::from_ids({{kPeer, 2}, {9, 0}})), true, false, nullptr);
  auto blocks = f.store.inner_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  const ChangeBlock& b = *blocks[0].second;
  ASSERT_EQ(b.changes()->size(), 2u);
  EXPECT_EQ(b.change_index_by_counter(0), 0u);
  EXPECT_EQ(b.change_index_by_counter(3), 1u);
  EXPECT_EQ(b.change_index_by_counter(9), 1u);
  // A counter outside the block comes back as an error carrying the index where it would belong: 2
  // after both changes, 0 before them.
  EXPECT_EQ(b.change_index_by_counter(10), std::unexpected(std::size_t(2)));
  EXPECT_EQ(b.change_index_by_counter(-1), std::unexpected(std::size_t(0)));
  // The Lamport search asks for the last change starting at or below the value, so unlike the
  // counter search it has no upper limit. Callers must check the change's end themselves, as
  // find_change_by_lamport does.
  EXPECT_EQ(b.change_index_by_lamport(2), 0u);
  EXPECT_EQ(b.change_index_by_lamport(500), 1u) << "past the end: the last change";
  Fixture g;
  g.store.insert_change(g.text_change(5, "x", Frontiers()), true, false, nullptr);
  EXPECT_EQ(g.store.inner_blocks()[0].second->change_index_by_lamport(4), std::nullopt);
}

TEST(ChangeStore, FirstChangeMakesABlock) {
  Fixture f;
  f.store.insert_change(f.after(0, "hello"), true, true, nullptr);
  auto blocks = f.store.inner_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].first, (ID{kPeer, 0}));
  const ChangeBlock& b = *blocks[0].second;
  EXPECT_TRUE(b.is_parsed());
  // A new block exists only as parsed changes. Its bytes are made when it is written out, as
  // WritesLengthPrefixedBlocks shows.
  EXPECT_FALSE(b.encoded());
  EXPECT_FALSE(b.flushed());
  // Five bytes of text plus four for the op. The same sum gives 4044 for the 4040 letters in
  // BlockSizeLimit.
  EXPECT_EQ(b.estimated_size(), 5u + 4u);
  EXPECT_EQ(b.counter_end(), 5);
  EXPECT_EQ(b.lamport_end(), 5u);
}

TEST(ChangeStore, MergesLocalTypingWithinTheInterval) {
  struct Case {
    const char* name;
    // A local change merges when it falls within the interval, while an imported one merges only
    // when its timestamp equals that of the change before it.
    bool local;
    std::int64_t ts2;
    std::vector<std::size_t> lens;
  } cases[] = {
      {"local, 10 s apart", true, 10, {3}},
      {"local, past the interval", true, 2000, {2, 1}},
      {"imported, later", false, 10, {2, 1}},
      {"imported, same second", false, 0, {3}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.store.insert_change(f.after(0, "ab", 0), true, c.local, nullptr);
    f.store.insert_change(f.after(2, "c", c.ts2), true, c.local, nullptr);
    EXPECT_EQ(f.change_lens(), c.lens) << c.name;
    if (c.lens.size() == 1) {
      const Change& merged = (*f.store.inner_blocks()[0].second->changes())[0];
      EXPECT_EQ(merged.ops.size(), 1u) << c.name << ": the ops melt too";
      // The merged change keeps the earlier timestamp, which the first case shows, since its
      // second change came at 10.
      EXPECT_EQ(merged.timestamp, 0) << c.name;
    }
  }
  // Other deps, or another message, keep changes apart.
  Fixture f;
  f.store.insert_change(f.after(0, "ab"), true, true, nullptr);
  f.store.insert_change(f.text_change(2, "c", Frontiers::from_ids({{kPeer, 1}, {9, 3}})), true, true, nullptr);
  // This change follows op 2 directly and has the same timestamp, so the message alone keeps it
  // separate.
  Change msg = f.after(3, "d");
  msg.commit_msg = std::make_shared<const std::string>("note");
  f.store.insert_change(std::move(msg), true, true, nullptr);
  EXPECT_EQ(f.change_lens(), (std::vector<std::size_t>{2, 1, 1}));
}

TEST(ChangeStore, BlockSizeLimit) {
  Fixture f;
  f.store.insert_change(f.after(0, std::string(4040, 'a')), true, true, nullptr);  // 4044
  // Mergeable but too large together (58 more), and not one op: a new block.
  Change two_ops = f.after(4040, std::string(50, 'b'));
  // The list op takes the counter after the 50 letters, 4040 + 50 = 4090. Its presence makes this
  // a two-op change, which rules out the single-op melt tested below; 4044 + 58 = 4102 is then too
  // much for one block.
  two_ops.ops.push(Op{4090, f.list, ListOp(ListOp::Insert{f.arena.alloc_values({RuvoValue::null()}), 0})});
  f.store.insert_change(std::move(two_ops), true, true, nullptr);
  EXPECT_EQ(f.store.inner_blocks().size(), 2u);
  // One op that melts into the last op of the last change joins it whatever the size.
  Fixture g;
  // Text only melts within one buffer: 7000 bytes first, so that the two
  // texts below land together in the next buffer (16 KiB).
  g.arena.alloc_str(std::string(7000, '.'));
  g.store.insert_change(g.after(0, std::string(4000, 'a')), true, true, nullptr);
  g.store.insert_change(g.after(4000, std::string(2000, 'b')), true, true, nullptr);
  auto blocks = g.store.inner_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].second->changes()->size(), 1u);
  EXPECT_EQ((*blocks[0].second->changes())[0].ops.size(), 1u);
  EXPECT_EQ(blocks[0].second->counter_end(), 6000);
}

TEST(ChangeStore, CutsLargeLocalChanges) {
  {
    Fixture f;
    f.store.insert_change(f.text_change(0, std::string(10000, 'x'), Frontiers(ID{9, 1})), true, true, nullptr);
    EXPECT_EQ(f.change_lens(), (std::vector<std::size_t>{4092, 4092, 1816}));
    std::vector<Change> all;
    for (const auto& [id, b] : f.store.inner_blocks())
      for (const Change& c : *b->changes()) all.push_back(c);
    // The first piece keeps the original dependencies. Each later piece depends on the last op of
    // the piece before it and continues its counters and Lamports without a gap, so the pieces
    // together cover the same ops as the whole.
    EXPECT_EQ(all[0].deps, Frontiers(ID{9, 1}));
    for (std::size_t i = 1; i < all.size(); ++i) {
      EXPECT_EQ(all[i].id.counter, all[i - 1].ctr_end());
      EXPECT_EQ(all[i].lamport, all[i - 1].lamport_end());
      EXPECT_EQ(all[i].deps, Frontiers(all[i - 1].id_last()));
    }
  }
  {
    Fixture f;
    std::vector<RuvoValue> values(5000, RuvoValue::from_i64(1));
    Change c;
    c.id = {kPeer, 0};
    c.deps = Frontiers(ID{9, 1});
    c.ops.push(Op{0, f.list, ListOp(ListOp::Insert{f.arena.alloc_values(std::move(values)), 0})});
    f.store.insert_change(std::move(c), true, true, nullptr);
    // The cut counts list values as well as text: four pieces of 1023 make 4092, and the remaining
    // 908 complete the 5000.
    EXPECT_EQ(f.change_lens(), (std::vector<std::size_t>{1023, 1023, 1023, 1023, 908}));
  }
}

TEST(ChangeStoreDeathTest, CounterMustContinueTheBlock) {
  Fixture f;
  f.store.insert_change(f.after(0, "ab"), true, true, nullptr);
  // The block ends at counter 2, so a change at 5 would leave 2..5 unaccounted for. The store
  // aborts instead of filing it. The death test runs the insert in a child process.
  EXPECT_DEATH(f.store.insert_change(f.after(5, "c"), true, true, nullptr), "counter should be continuous");
}

// A store whose byte store holds the blocks of `changes`, one per change,
// plus a version key between them.
struct StoredFixture : Fixture {
  std::vector<Change> stored;
  explicit StoredFixture(bool corrupt_second = false) {
    // The blocks cover counters 0..3, 3..5 and 10..12. The gap 5..10 is deliberate: the lookup and
    // range tests aim at it.
    stored = {after(0, "abc"), text_change(3, "de", Frontiers::from_ids({{kPeer, 2}, {9, 0}})),
              text_change(10, "fg", Frontiers::from_ids({{kPeer, 4}, {9, 1}}))};
    std::lock_guard g(store.external_kv()->mutex);
    auto& kv = *store.external_kv()->store;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      Bytes bytes = encode_block(std::span(&stored[i], 1), arena);
      // Half the bytes stay under the right key, so the block is still found by its key and fails
      // only when it is decoded.
      if (corrupt_second && i == 1) bytes.resize(bytes.size() / 2);
      const BlockKey k = block_key(stored[i].id);
      kv.set(k, SharedBytes(std::move(bytes)));
    }
    // Neither this key nor the next has twelve bytes, so scans must pass over them and not try to
    // read their values as blocks.
    kv.set(Bytes{0, 0, 0, 0, 0, 0, 0, 5, 0}, SharedBytes::from_text("not a block"));  // 9-byte key
    kv.set(Bytes{'v', 'v'}, SharedBytes::from_text("x"));
  }
};

TEST(ChangeStore, LookupsLoadAndCacheStoredBlocks) {
  StoredFixture f;
  EXPECT_TRUE(f.store.inner_blocks().empty());
  auto r = f.store.get_block_containing({kPeer, 4});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first->counter_start(), 3);
  EXPECT_EQ(r->second, 0u);
  ASSERT_EQ(f.store.inner_blocks().size(), 1u);
  EXPECT_TRUE(f.store.inner_blocks()[0].second->is_parsed());
  // The second lookup finds the same block in memory.
  auto again = f.store.get_block_containing({kPeer, 3});
  ASSERT_TRUE(again);
  // Comparing the pointers proves that the block was reused. A second decode would give an equal
  // block at another address.
  EXPECT_EQ(again->first.get(), r->first.get());

  // In the gap after a block, and past the last one: none, nothing cached.
  EXPECT_FALSE(f.store.get_block_containing({kPeer, 7}));
  EXPECT_FALSE(f.store.get_block_containing({kPeer, 50}));
  EXPECT_FALSE(f.store.get_block_containing({kPeer + 1, 0}));
  EXPECT_EQ(f.store.inner_blocks().size(), 1u);

  auto op = f.store.find_change_containing({kPeer, 11});
  ASSERT_TRUE(op);
  EXPECT_EQ(op->block->counter_start(), 10);
  EXPECT_EQ(op->op_index, 0u);
}

TEST(ChangeStore, UndecodableStoredBlocksAreAbsent) {
  StoredFixture f(/*corrupt_second=*/true);
  // Counter 3 is where the damaged block starts. The lookup reports nothing and does not settle
  // for the intact block below, which ends at 3.
  EXPECT_FALSE(f.store.get_block_containing({kPeer, 3}));
  EXPECT_TRUE(f.store.get_block_containing({kPeer, 0}));
  f.store.load_blocks_in_range(IdBound::included({kPeer, 0}), IdBound::unbounded());
  std::vector<ID> ids;
  for (const auto& [id, b] : f.store.inner_blocks()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<ID>{{kPeer, 0}, {kPeer, 10}})) << "the bad block is skipped, the scan goes on";
}

// A byte store from a damaged file: the block of counters 3..5 filed under
// the key of counter 1. It is absent to every lookup and load.
TEST(ChangeStore, BlockUnderAnotherKeyIsAbsent) {
  Fixture f;
  const Change c = f.text_change(3, "de", Frontiers::from_ids({{kPeer, 2}}));
  {
    std::lock_guard g(f.store.external_kv()->mutex);
    f.store.external_kv()->store->set(block_key({kPeer, 1}), SharedBytes(encode_block(std::span(&c, 1), f.arena)));
  }
  EXPECT_FALSE(f.store.get_block_containing({kPeer, 2}));
  // Counter 3 does lie within the block's own range, but the key says 1. A block whose header
  // disagrees with its key is not used, even for ids it really holds.
  EXPECT_FALSE(f.store.get_block_containing({kPeer, 3}));
  f.store.load_block_before({kPeer, 2});
  f.store.load_blocks_in_range(IdBound::unbounded(), IdBound::unbounded());
  EXPECT_TRUE(f.store.inner_blocks().empty());
}

TEST(ChangeStore, RangeLoadingTakesTheBlockBeforeTheRange) {
  StoredFixture f;
  // No block starts at counter 4: the one holding it (from 3) is loaded too.
  f.store.load_blocks_in_range(IdBound::excluded({kPeer, 3}), IdBound::included({kPeer, 10}));
  std::vector<ID> ids;
  for (const auto& [id, b] : f.store.inner_blocks()) {
    ids.push_back(id);
    EXPECT_FALSE(b->is_parsed()) << "loading reads only the header";
  }
  EXPECT_EQ(ids, (std::vector<ID>{{kPeer, 3}, {kPeer, 10}}));

  StoredFixture g;
  // Loading takes the nearest block starting at or before the id without asking whether it reaches
  // the id: the block from 3 ends at 5, yet it is loaded for 8.
  g.store.load_block_before({kPeer, 8});
  ASSERT_EQ(g.store.inner_blocks().size(), 1u);
  EXPECT_EQ(g.store.inner_blocks()[0].first, (ID{kPeer, 3}));
  g.store.load_block_before({kPeer + 1, 8});  // the block before is another peer's
  EXPECT_EQ(g.store.inner_blocks().size(), 1u);
}

TEST(ChangeStore, IteratesBlocksOverACounterRange) {
  Fixture f;
  f.store.insert_change(f.after(0, "abc"), true, false, nullptr);
  f.store.insert_change(f.text_change(3, "de", Frontiers::from_ids({{kPeer, 2}, {9, 0}})), true, false, nullptr);
  f.store.insert_change(f.text_change(5, "fgh", Frontiers::from_ids({{kPeer, 4}, {9, 1}})), true, false, nullptr);
  // The three changes share one block and cover 0..3, 3..5 and 5..8. An item gives the half-open
  // range of change indices that touch the counters: 4..7 touches the second and third, hence
  // 1..3, while 8..9 lies past the end and yields nothing.
  struct Case {
    Counter start, end;
    std::size_t first, last;
    bool yields;
  } cases[] = {{0, 8, 0, 3, true}, {1, 4, 0, 2, true}, {3, 5, 1, 2, true}, {4, 7, 1, 3, true}, {8, 9, 0, 0, false}};
  for (const auto& c : cases) {
    auto it = f.store.iter_blocks(kPeer, c.start, c.end);
    auto item = it.next();
    ASSERT_EQ(item.has_value(), c.yields) << c.start << ".." << c.end;
    if (item) {
      EXPECT_EQ(item->first, c.first) << c.start << ".." << c.end;
      EXPECT_EQ(item->end, c.last) << c.start << ".." << c.end;
      EXPECT_FALSE(it.next());
    }
  }
}

TEST(ChangeStore, WritesLengthPrefixedBlocks) {
  Fixture f;
  // 300 letters push the encoded length past 127, the most a one-byte LEB128 prefix can hold.
  f.store.insert_change(f.after(0, std::string(300, 'a')), true, true, nullptr);
  Change other = f.text_change(0, "zz", Frontiers());
  other.id.peer = kPeer + 1;
  f.store.insert_change(std::move(other), true, true, nullptr);
  std::vector<std::uint8_t> out;
  ChangeStore::write_blocks_with_lengths(f.store, out);
  ColumnCursor cur(out);
  std::vector<std::size_t> lens;
  while (!cur.at_end()) {
    const auto len = read_varint_u64(cur).value();
    auto bytes = cur.read_bytes(std::size_t(len)).value();
    lens.push_back(bytes.size());
    auto block = ChangeBlock::from_bytes(SharedBytes::copy_of(bytes));
    ASSERT_TRUE(block);
  }
  ASSERT_EQ(lens.size(), 2u);
  EXPECT_GT(lens[0], 300u) << "a two-byte length prefix was read";
  const auto blocks = f.store.inner_blocks();
  const auto& first = blocks[0].second;
  EXPECT_TRUE(first->is_parsed() && first->encoded()) << "encoding keeps the parsed changes beside the bytes";

  // Exactly: each block's LEB128 length, then its bytes, in key order.
  Bytes expected;
  for (const auto& [id, b] : blocks) {
    ASSERT_TRUE(b->encoded());
    const auto bytes = b->encoded()->bytes();
    write_varint_u64(expected, bytes.size());
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(out, expected);
  // The low seven bits come first with the continuation bit set, then the rest. A length of 300
  // would give 0xAC, 0x02. Two bytes suffice for lengths below 16384.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), (Bytes{std::uint8_t(0x80 | (lens[0] & 0x7F)), std::uint8_t(lens[0] >> 7)}));
}

TEST(ChangeStore, RollbackPutsBlocksBack) {
  StoredFixture f;
  f.store.load_block_before({kPeer, 10});
  BlockRollbackLog log;
  // The peer's end counter before the import, where the block from 10 stops. It is set before the
  // first insert so that the log describes the state to return to.
  log.vv.set_max(kPeer, 12);
  f.store.insert_change(f.after(12, "h"), true, false, &log);
  f.store.insert_change(f.after(13, "i"), true, false, &log);
  ASSERT_EQ(log.saved_blocks.size(), 1u) << "saved once, before the first change";
  // The saved block still ends at 12 while the live one has grown to 14, so later inserts do not
  // reach the saved copy.
  EXPECT_EQ(log.saved_blocks.begin()->second->counter_end(), 12);
  EXPECT_EQ(f.store.inner_blocks()[0].second->counter_end(), 14);
  f.store.rollback(log);
  ASSERT_EQ(f.store.inner_blocks().size(), 1u);
  EXPECT_EQ(f.store.inner_blocks()[0].second->counter_end(), 12);
}

}  // namespace
}  // namespace vael::crdt

namespace vael::crdt {
namespace {

using test::WarnCapture;

TEST(ChangeStoreLamport, FindsTheOpOfALamportInACachedBlock) {
  Fixture f;
  Change c = f.text_change(10, "abcdefghij", Frontiers());
  // Moving the Lamports away from the counters exposes any mix-up of the two. Lamport 105 is five
  // past the start, so the op is counter 10 + 5 = 15.
  c.lamport = 100;
  f.store.insert_change(std::move(c), false, false, nullptr);
  EXPECT_EQ(f.store.find_change_by_lamport(kPeer, 105), (std::optional<ID>{{kPeer, 15}}));
  EXPECT_EQ(f.store.find_change_by_lamport(kPeer, 100), (std::optional<ID>{{kPeer, 10}}));
  // Past the newest block: its last change, but no op carries that Lamport.
  auto past = f.store.get_change_by_lamport_lte(kPeer, 150);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->second, 0u);
  // The search still returns the last change for 150, but that change covers Lamports 100..110, so
  // find_change_by_lamport rejects it.
  EXPECT_FALSE(f.store.find_change_by_lamport(kPeer, 150));
  EXPECT_FALSE(f.store.find_change_by_lamport(kPeer, 99)) << "below the first change";
  EXPECT_FALSE(f.store.find_change_by_lamport(kPeer + 1, 105)) << "another peer";
}

// StoredFixture: blocks at counters 0 (Lamports 0..3), 3 (3..5), 10 (10..12).
TEST(ChangeStoreLamport, FallsBackToTheByteStoreAndCachesTheBlock) {
  StoredFixture f;
  // With nothing cached the search goes straight to the byte store, newest block first. The block
  // from 10 starts above Lamport 4, the one from 3 does not, and only the latter is decoded and
  // kept.
  EXPECT_EQ(f.store.find_change_by_lamport(kPeer, 4), (std::optional<ID>{{kPeer, 4}}));
  ASSERT_EQ(f.store.inner_blocks().size(), 1u);
  EXPECT_EQ(f.store.inner_blocks()[0].first, (ID{kPeer, 3}));
  EXPECT_TRUE(f.store.inner_blocks()[0].second->is_parsed());
  EXPECT_EQ(f.store.find_change_by_lamport(kPeer, 3), (std::optional<ID>{{kPeer, 3}}));
  EXPECT_EQ(f.store.inner_blocks().size(), 1u) << "found in memory the second time";
}

TEST(ChangeStoreLamport, AHoleBetweenCachedBlocksChoosesBetweenCacheAndStore) {
  struct Case {
    Lamport t;
    ID expect;
    std::size_t cached_after;  // blocks in memory afterwards
  } cases[] = {
      {1, {kPeer, 1}, 2},  // cached block 0 and stored block 0: the cached one
      {4, {kPeer, 4}, 3},  // stored block 3 lies above cached block 0: the stored one, now cached
  };
  for (const auto& c : cases) {
    StoredFixture f;
    // Only the blocks from 0 and 10 are brought into memory. Walking down from 10, the search
    // reaches the block from 0, which ends at 3 and not at 10, so it cannot know what lies between
    // and asks the byte store.
    f.store.load_blocks_in_range(IdBound::included({kPeer, 0}), IdBound::included({kPeer, 0}));
    ASSERT_TRUE(f.store.get_block_containing({kPeer, 10}));
    ASSERT_EQ(f.store.inner_blocks().size(), 2u);
    // The capture starts after the setup, so the warning it sees must come from the Lamport
    // lookup.
    WarnCapture warns;
    EXPECT_EQ(f.store.find_change_by_lamport(kPeer, c.t), std::optional<ID>(c.expect)) << c.t;
    EXPECT_TRUE(warns.saw(std::string(kInnerKvTarget) + ": There is a hole between the last block and the current block"))
        << c.t;
    EXPECT_EQ(f.store.inner_blocks().size(), c.cached_after) << c.t;
  }
}

}  // namespace
}  // namespace vael::crdt
