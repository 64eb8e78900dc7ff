// The sorted-table format, its builders and its reader's rejections.

#include <gtest/gtest.h>
#include <lz4frame.h>

#include <random>
#include <thread>

#include "crdt/kv_store/block_iter.hpp"
#include "crdt/kv_store/table_builder.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pins down a sorted-table format byte by byte and then checks its builders, iterator and block
// cache. build encodes pairs into a table, bytes_of copies its bytes out so that a test can damage
// them, and import reads them back as a table or an error. A table is a 5-byte header, blocks each
// followed by a checksum, a meta section with a count, entries and its own checksum, and finally
// the offset of that section. The rejection tests patch fixed positions in one 56-byte example, so
// a change to that example moves their indices.
SharedBytes sb(std::string_view s) { return SharedBytes::from_text(s); }
std::string str(const SharedBytes& b) { return std::string(b.view()); }

// Pairs are added in the order given, and the callers pass them sorted by key. finish consumes the
// builder, and value throws if the table could not be built.
SsTable build(const std::vector<std::pair<std::string, std::string>>& kvs, std::size_t block_size = 4096,
              CompressionType c = CompressionType::LZ4, bool keep_empty = false) {
  SsTableBuilder b(block_size, c, keep_empty);
  for (const auto& [k, v] : kvs) b.add(sb(k), sb(v));
  return std::move(b).finish().value();
}

Bytes bytes_of(const SsTable& t) { return Bytes(t.data().span().begin(), t.data().span().end()); }

// With check off, damage inside a block body goes unnoticed here and surfaces only when the block
// is read.
std::expected<SsTable, TableError> import(const Bytes& b, bool check = true) {
  return SsTable::import_all(SharedBytes(b), check);
}

TEST(SsTableFormat, WorkedExampleIs56Bytes) {
  auto t = build({{"ab", "x"}, {"abc", "yy"}, {"ax", "z"}});
  // The first entry is just its value, "x", since its key "ab" stands in the meta entry. The
  // others are a shared-prefix length, a two-byte suffix length, suffix and value: 0, 3, "abc",
  // "yy", then 1, 1, "x", "z", where the 1 borrows "a" from "ab". "abc" stores 0 although it
  // begins with the whole first key. The entry offsets 0, 1 and 9 and the count 3 close the body.
  Bytes body{0x78, 0x00, 0x03, 0x00, 0x61, 0x62, 0x63, 0x79, 0x79, 0x01, 0x01,
             0x00, 0x78, 0x7A, 0x00, 0x00, 0x01, 0x00, 0x09, 0x00, 0x03, 0x00};
  Bytes expect{'R', 'U', 'V', 'O', 0};
  expect.insert(expect.end(), body.begin(), body.end());
  append_le32(expect, table_checksum(body));
  // Block offset 5, key length 2, "ab", flags 0, then length 2 and the last key "ax". The checksum
  // appended below covers these 13 bytes and not the count in front of them.
  Bytes meta_entry{0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x61, 0x62, 0x00, 0x02, 0x00, 0x61, 0x78};
  append_le32(expect, 1);
  expect.insert(expect.end(), meta_entry.begin(), meta_entry.end());
  append_le32(expect, table_checksum(meta_entry));
  // 0x1F is 31, where the meta section starts: 5 header bytes, 22 of body and 4 of checksum. The
  // meta section adds 4 + 13 + 4 and this offset 4 more, which makes 56.
  expect.insert(expect.end(), {0x1F, 0x00, 0x00, 0x00});
  EXPECT_EQ(expect.size(), 56u);
  EXPECT_EQ(bytes_of(t), expect);
  EXPECT_EQ(t.meta_offset(), 31u);

  auto back = import(expect).value();
  EXPECT_EQ(str(back.get(sb("abc").span()).value()), "yy");
  EXPECT_EQ(str(back.get(sb("ax").span()).value()), "z");
  EXPECT_FALSE(back.get(sb("aa").span()));
  EXPECT_EQ(str(back.first_key()), "ab");
  EXPECT_EQ(str(back.last_key()), "ax");
}

TEST(SsTableFormat, LargeBlocksAndCompressionChoice) {
  std::string big(100000, '\0');
  auto t = build({{"k", big}});
  ASSERT_EQ(t.block_count(), 1u);
  EXPECT_TRUE(t.meta()[0].is_large);
  EXPECT_EQ(t.meta()[0].compression_type, CompressionType::LZ4);
  // Meta entry of a large LZ4 block: offset, key "k", flags 0x81, nothing more.
  Bytes d = bytes_of(t);
  std::size_t M = t.meta_offset();
  // Skips the 4-byte count to reach the entry. Flags 0x81 combine the large bit 0x80 with
  // compression code 1, and no last key follows, because a large block holds a single key.
  EXPECT_EQ(Bytes(d.begin() + M + 4, d.begin() + M + 12), (Bytes{0x05, 0, 0, 0, 0x01, 0x00, 0x6B, 0x81}));
  // The frame uses a 256 KiB maximum block size: descriptor bytes 0x60 0x50.
  EXPECT_EQ(d[5 + 4], 0x60);
  // Index 5 passes the table header, and the LZ4 frame's 4-byte magic number comes before its
  // descriptor.
  EXPECT_EQ(d[5 + 5], 0x50);
  EXPECT_LT(d.size(), 2000u);
  auto back = import(d).value();
  EXPECT_EQ(back.get(sb("k").span())->size(), 100000u);

  // LZ4 was requested by default, yet this tiny body is stored raw; the meta entry records the
  // form actually stored.
  auto small = build({{"ab", "x"}, {"abc", "yy"}, {"ax", "z"}});
  EXPECT_EQ(small.meta()[0].compression_type, CompressionType::None);
  auto none = build({{"a", std::string(3000, 'q')}, {"b", "c"}}, 4096, CompressionType::None);
  for (const auto& m : none.meta()) EXPECT_EQ(m.compression_type, CompressionType::None);
}

TEST(BlockBuilder, Thresholds) {
  {
    // A value exactly as long as the block size still makes a normal block, and one byte more
    // makes a large one.
    BlockBuilder b(4096);
    ASSERT_TRUE(b.add(sb("k").span(), Bytes(4096, 1)));
    EXPECT_FALSE(std::move(b).build().is_large());
  }
  {
    BlockBuilder b(4096);
    ASSERT_TRUE(b.add(sb("k").span(), Bytes(4097, 1)));
    EXPECT_TRUE(std::move(b).build().is_large());
  }
  {
    // With a block size of 100000 a second limit decides: 65535 value bytes are still normal, and
    // 65536 are large whatever the block size allows.
    BlockBuilder b(100000);
    ASSERT_TRUE(b.add(sb("k").span(), Bytes(65535, 1)));
    EXPECT_FALSE(std::move(b).build().is_large());
    BlockBuilder c(100000);
    ASSERT_TRUE(c.add(sb("k").span(), Bytes(65536, 1)));
    EXPECT_TRUE(std::move(c).build().is_large());
  }
  {
    // After "k" + 10 bytes: data 10, one entry. A second entry "l" takes
    // 3 + 1 + v bytes and needs 10 + 2*1 + 6 + 4 + v <= 100.
    BlockBuilder b(100);
    ASSERT_TRUE(b.add(sb("k").span(), Bytes(10, 0)));
    // 79 value bytes bring the sum to 101 and are refused; 78 bring it to exactly 100 and are
    // accepted. The refused add must leave the builder as it was, since the next one goes to the
    // same builder.
    EXPECT_FALSE(b.add(sb("l").span(), Bytes(79, 0)));
    EXPECT_TRUE(b.add(sb("l").span(), Bytes(78, 0)));
  }
  {
    // Shared prefixes: "abc" after "ab" -> p 0; "ax" -> p 1; 300 common bytes -> 255.
    BlockBuilder b(4096);
    std::string a300(300, 'a');
    ASSERT_TRUE(b.add(sb(a300 + "1").span(), sb("v").span()));
    ASSERT_TRUE(b.add(sb(a300 + "2").span(), sb("w").span()));
    Block blk = std::move(b).build();
    // The first entry is the single byte "v", so index 1 holds the prefix length of the second. It
    // is one byte wide, so 300 shared bytes are recorded as 255 and the other 46 bytes of the key
    // go into the suffix.
    EXPECT_EQ(blk.as_normal()->data.span()[1], 255);
    EXPECT_EQ(str(blk.key_at(1)), a300 + "2");
  }
}

TEST(SsTableBuilder, DropsEmptyAndRefusesOversizedKeys) {
  SsTableBuilder b(4096, CompressionType::LZ4, false);
  // An empty key is dropped, and with markers off so is an empty value, so the builder still
  // counts as empty after both.
  b.add(sb(""), sb("x"));
  b.add(sb("a"), sb(""));
  EXPECT_TRUE(b.is_empty());
  b.add(sb("b"), sb("1"));
  EXPECT_FALSE(b.is_empty());
  EXPECT_TRUE(std::move(b).finish().has_value());

  SsTableBuilder big(4096, CompressionType::LZ4, false);
  // add returns no error for the oversized key; it is kept until finish reports it. 65535 is the
  // largest length that the two-byte field can hold, and the next builder shows that it survives a
  // round trip.
  big.add(SharedBytes(Bytes(65536, 'k')), sb("v"));
  EXPECT_EQ(std::move(big).finish().error(), "key longer than 65535 bytes");
  SsTableBuilder max(4096, CompressionType::LZ4, false);
  max.add(SharedBytes(Bytes(65535, 'k')), sb("v"));
  auto t = std::move(max).finish();
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(import(bytes_of(*t)).has_value());

  SsTableBuilder limited(4096, CompressionType::None, false);
  // Lowers the limit so that ten 50-byte values are enough to cross it. The message is a fixed
  // text and names 4 GiB even then.
  limited.set_max_table_size(200);
  for (int i = 0; i < 10; ++i) limited.add(sb("key" + std::to_string(i)), SharedBytes(Bytes(50, 1)));
  EXPECT_EQ(std::move(limited).finish().error(), "table larger than 4 GiB");
}

std::vector<std::pair<std::string, std::string>> numbered_small() {
  std::vector<std::pair<std::string, std::string>> out;
  // Values repeat one letter chosen by i % 3, so they compress well. key120 has i = 20 and so
  // holds "c", which a later test expects.
  for (int i = 0; i < 60; ++i) out.emplace_back("key" + std::to_string(100 + i), std::string(60, char('a' + i % 3)));
  return out;
}

TEST(SsTableBuilder, ExistingBlocksCopiedOrReadded) {
  // A block of 4,000 data bytes: re-added with 11 entries, copied with 12.
  auto block_with = [](int entries) {
    BlockBuilder b(8192);
    for (int i = 0; i < entries; ++i) {
      std::string key = "k" + std::string(1, char('a' + i));
      // Keeps the data at 4,000 bytes for either count. Each later entry takes 3 + 1 + 20 = 24
      // bytes, so the first value gets 4000 - 240 = 3760 with 11 entries and 4000 - 264 = 3736
      // with 12.
      std::size_t vlen = i == 0 ? 4000 - 24 * (entries - 1) : 20;
      EXPECT_TRUE(b.add(sb(key).span(), Bytes(vlen, 7)));
    }
    return std::make_shared<const Block>(std::move(b).build());
  };
  for (int n : {11, 12}) {
    auto blk = block_with(n);
    ASSERT_EQ(blk->data_len(), 4000u) << n;
    SsTableBuilder b(4096, CompressionType::None, false);
    b.add_existing_block(blk);
    b.add(sb("z"), sb("1"));
    // With 12 entries the sum is 6 + 4,000 + 8 x 12 = 4,102, past 4,096, so the block is copied
    // whole and "z" starts a second one.
    auto t = std::move(b).finish().value();
    // 6 + 4,000 + 8 x 11 = 4,094 < 4,096: re-added, and "z" joins the block.
    EXPECT_EQ(t.block_count(), n == 12 ? 2u : 1u) << n;
    auto back = import(bytes_of(t)).value();
    EXPECT_EQ(back.get(sb("kb").span())->size(), 20u);
    EXPECT_EQ(str(back.get(sb("z").span()).value()), "1");
  }
  // A stored block is copied byte for byte, old checksum included.
  auto src = build(numbered_small());
  // The 60 entries take 3,886 data bytes and fit in one block. Copying block 0 therefore carries
  // the whole table, and the comparison up to the meta offset covers the header, the block and its
  // checksum.
  auto blk = src.read_block_cached(0);
  SsTableBuilder b(4096, src.meta()[0].compression_type, false);
  b.add_existing_block(blk);
  auto t = std::move(b).finish().value();
  EXPECT_EQ(Bytes(t.data().span().begin(), t.data().span().begin() + src.meta_offset()),
            Bytes(src.data().span().begin(), src.data().span().begin() + src.meta_offset()));
}

Bytes valid_table() { return bytes_of(build({{"ab", "x"}, {"abc", "yy"}, {"ax", "z"}})); }

// Rewrites the meta checksum so that a meta edit reaches the later checks.
void fix_meta_checksum(Bytes& t) {
  // The last 4 bytes give the start of the meta section, and the 4 before them are its checksum.
  // For the 56-byte table M is 31 and end is 48, so the sum covers the 13 entry bytes from 35 to
  // 47 and leaves out the count at M.
  std::size_t M = load_le32(t.data() + t.size() - 4);
  std::size_t end = t.size() - 8;
  std::uint32_t c = table_checksum({t.data() + M + 4, end - M - 4});
  store_le32(t.data() + end, c);
}

TEST(SsTableReader, Rejections) {
  auto err = [](const Bytes& b) { return import(b).error(); };
  EXPECT_EQ(err(Bytes(8, 0)), TableError::decode("Invalid sstable bytes"));
  // Nine bytes with a valid header get past the size check that refuses eight, and fail on what
  // should follow.
  EXPECT_EQ(err(Bytes{'R', 'U', 'V', 'O', 0, 0, 0, 0, 0}), TableError::decode("Invalid bytes"));
  Bytes t = valid_table();
  Bytes bad_magic = t;
  bad_magic[0] = 'X';
  EXPECT_EQ(err(bad_magic), TableError::decode("Invalid magic number"));
  Bytes ver = t;
  ver[4] = 7;
  EXPECT_EQ(err(ver), TableError::decode("Invalid schema version 7"));
  EXPECT_EQ(err(ver).message(), "Decode error: (Invalid schema version 7)");

  // Zero blocks with a correct checksum over zero bytes.
  Bytes zero{'R', 'U', 'V', 'O', 0, 0, 0, 0, 0};
  append_le32(zero, table_checksum({}));
  // The meta section begins at 5, right after the header, so the checksum and the offset are both
  // right and the zero count is what remains to refuse.
  append_le32(zero, 5);
  EXPECT_EQ(zero.size(), 17u);
  EXPECT_EQ(err(zero), TableError::decode("Invalid bytes"));

  // Counts: 10,000,001 is refused before any entry.
  Bytes many = t;
  std::size_t M = 31;
  // The count lies outside the meta checksum, so this edit needs no repaired checksum.
  store_le32(many.data() + M, 10'000'001u);
  EXPECT_EQ(err(many), TableError::decode("Invalid bytes"));

  // Flags: 0x02 and 0x82 are invalid compression codes.
  Bytes flags = t;
  // Inside the entry the flags follow a 4-byte offset, a 2-byte length and the 2-byte key, hence
  // 8. The checksum is then recomputed, because otherwise the mismatch would be reported in place
  // of the compression type.
  flags[M + 4 + 8] = 0x02;
  fix_meta_checksum(flags);
  EXPECT_EQ(err(flags), TableError::decode("Invalid compression type: 2"));

  // A meta key bit flip is a checksum mismatch.
  Bytes key = t;
  // Index 6 of the entry is the "a" of the first key. The checksum is left stale on purpose, so
  // the mismatch is the expected result.
  key[M + 4 + 6] ^= 1;
  EXPECT_EQ(err(key), TableError::checksum_mismatch());
  EXPECT_EQ(err(key).message(), "Decode error: Checksum mismatch. The data is corrupted.");

  // A block starting at offset 4 or an extent of 3 bytes.
  Bytes off4 = t;
  // Offset 4 would put the block inside the 5-byte header.
  off4[M + 4] = 4;
  fix_meta_checksum(off4);
  EXPECT_EQ(err(off4), TableError::decode("Invalid bytes"));
  Bytes off28 = t;
  // The extent would run from 28 to 31, too short even for the 4-byte checksum.
  off28[M + 4] = 28;
  fix_meta_checksum(off28);
  EXPECT_EQ(err(off28), TableError::decode("Invalid bytes"));

  // A flipped bit in a block body: only the checked import notices.
  Bytes body = t;
  body[7] ^= 0x10;
  EXPECT_EQ(err(body), TableError::checksum_mismatch());
  EXPECT_TRUE(import(body, false).has_value());
}

TEST(SsTableReader, DamagedBlocksReadAsEmptyWithoutCrashing) {
  Bytes t = valid_table();
  // The body starts at 5 and is 22 bytes long, so its count sits at bytes 20 and 21. Import runs
  // with the block check off, since the stale checksum would otherwise stop the test before any
  // read.
  t[5 + 20] = 0x09;  // the entry count: 9 entries cannot fit the body
  auto table = import(t, false).value();
  // The damage shows as an absent key and an ended scan; neither call reports an error.
  EXPECT_FALSE(table.get(sb("ab").span()));
  auto it = SsTableIter::new_scan(table, Bound::unbounded(), Bound::unbounded());
  EXPECT_FALSE(it.next());
}

TEST(BlockValidation, Rules) {
  Bytes fk{'a', 'b'};
  // data: entry0 "x", entry1 p=0 s=3 "abc" "yy"
  Bytes data{0x78, 0x00, 0x03, 0x00, 0x61, 0x62, 0x63, 0x79, 0x79};
  // Entry 0 is the one-byte value, so entry 1 starts at 1. Its key must sort after the first key,
  // which is passed separately because the data does not hold it.
  std::vector<std::uint16_t> ok{0, 1};
  EXPECT_TRUE(validate_block_entries(data, ok, fk).has_value());
  struct Case {
    std::vector<std::uint16_t> offsets;
    Bytes data;
  } bad[] = {
      {{}, data},
      {{1, 1}, data},
      {{0, 10}, data},
      {{0, 1, 1}, data},                                                // a zero-byte entry
      {{0, 1}, {0x78, 0x03, 0x03, 0x00, 0x61, 0x62, 0x63, 0x79, 0x79}},  // p beyond the first key
      {{0, 1}, {0x78, 0x00, 0x09, 0x00, 0x61, 0x62, 0x63, 0x79, 0x79}},  // suffix past the entry
      {{0, 1}, {0x78, 0x00, 0x01, 0x00, 0x61, 0x79, 0x79}},              // "a" is not greater than "ab"
      {{0, 1}, {0x78, 0x00, 0x00, 0x00}},                                // empty key
  };
  // In the first three cases the offsets are at fault: none at all, a first offset other than 0,
  // and 10 in 9 bytes of data. In the last four the offsets fit and the entry itself breaks a
  // rule, such as borrowing 3 bytes from the two-byte "ab".
  for (const auto& c : bad) EXPECT_FALSE(validate_block_entries(c.data, c.offsets, fk).has_value());
}

std::vector<std::pair<std::string, std::string>> numbered(int n, std::size_t vlen = 40) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < n; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "key%05d", i);
    out.emplace_back(k, std::string(vlen, char('a' + i % 26)));
  }
  return out;
}

// Takes the iterator by value and runs it dry from one end; from the back the keys come out in
// descending order.
std::vector<std::string> drain(SsTableIter it, bool from_back = false) {
  std::vector<std::string> keys;
  while (auto kv = from_back ? it.next_back() : it.next()) keys.push_back(str(kv->first));
  return keys;
}

TEST(SsTableIter, RangesFromBothEnds) {
  auto kvs = numbered(120);
  // Small uncompressed blocks spread 120 entries over more than eight blocks, so ranges start and
  // end in different ones.
  auto t = build(kvs, 512, CompressionType::None);
  ASSERT_GT(t.block_count(), 8u);
  std::vector<std::string> all;
  for (auto& [k, v] : kvs) all.push_back(k);
  EXPECT_EQ(drain(SsTableIter::new_scan(t, Bound::unbounded(), Bound::unbounded())), all);
  auto rev = drain(SsTableIter::new_scan(t, Bound::unbounded(), Bound::unbounded()), true);
  EXPECT_EQ(std::vector<std::string>(rev.rbegin(), rev.rend()), all);

  // Computes the expected keys by testing each against both bounds, with no notion of blocks, so a
  // mistake at a block edge cannot hide in both results.
  auto model = [&](const Bound& s, const Bound& e) {
    std::vector<std::string> out;
    for (auto& k : all) {
      auto kb = sb(k);
      bool after_start = s.kind == Bound::Kind::Unbounded || (s.kind == Bound::Kind::Included ? kb >= s.key : kb > s.key);
      bool before_end = e.kind == Bound::Kind::Unbounded || (e.kind == Bound::Kind::Included ? kb <= e.key : kb < e.key);
      if (after_start && before_end) out.push_back(k);
    }
    return out;
  };
  // Bounds on block edges, between blocks, inside blocks, outside the table.
  std::vector<SharedBytes> probes{sb("a"), sb("key00000"), sb("key00005"), sb("key000055"), sb("key00060"),
                                  sb("key00119"), sb("zzz")};
  for (std::size_t b : {std::size_t(0), std::size_t(1), std::size_t(4), t.block_count() - 1}) {
    probes.push_back(t.meta()[b].first_key);
    // last_key is optional and missing for large blocks. These 40-byte values stay in normal
    // blocks, so it can be dereferenced.
    probes.push_back(*t.meta()[b].last_key);
  }
  int checked = 0;
  for (const auto& s : probes)
    for (const auto& e : probes) {
      if (s > e) continue;
      for (auto sk : {Bound::Kind::Included, Bound::Kind::Excluded, Bound::Kind::Unbounded})
        for (auto ek : {Bound::Kind::Included, Bound::Kind::Excluded, Bound::Kind::Unbounded}) {
          Bound sbd{sk, sk == Bound::Kind::Unbounded ? SharedBytes() : s};
          Bound ebd{ek, ek == Bound::Kind::Unbounded ? SharedBytes() : e};
          if (s == e && (sk == Bound::Kind::Excluded || ek == Bound::Kind::Excluded)) continue;
          auto want = model(sbd, ebd);
          ASSERT_EQ(drain(SsTableIter::new_scan(t, sbd, ebd)), want);
          // Alternate ends.
          auto it = SsTableIter::new_scan(t, sbd, ebd);
          std::vector<std::string> front, back;
          for (bool f = true;; f = !f) {
            auto kv = f ? it.next() : it.next_back();
            // If the end whose turn it is has run dry, the other is asked, and its key goes into
            // that other end's list. The loop ends only when both are dry in the same step.
            if (!kv) {
              kv = f ? it.next_back() : it.next();
              if (!kv) break;
              (f ? back : front).push_back(str(kv->first));
              continue;
            }
            (f ? front : back).push_back(str(kv->first));
          }
          front.insert(front.end(), back.rbegin(), back.rend());
          ASSERT_EQ(front, want);
          EXPECT_FALSE(it.next());
          EXPECT_FALSE(it.next_back());
          ++checked;
        }
    }
  // Makes sure that the skips above did not leave the loops with next to nothing to check.
  EXPECT_GT(checked, 100);
  // A start after the end yields nothing and does not crash.
  EXPECT_TRUE(drain(SsTableIter::new_scan(t, Bound::included(sb("key00100")), Bound::included(sb("key00050")))).empty());
}

TEST(SsTableIter, NextBlockAndLargeBlocks) {
  std::vector<std::pair<std::string, std::string>> kvs{
      {"a", "1"}, {"b", std::string(5000, 'x')}, {"c", "3"}, {"d", "4"}};
  // The 5000-byte value exceeds the block size and gets a block of its own, so the blocks hold a,
  // then b, then c and d.
  auto t = build(kvs);
  ASSERT_EQ(t.block_count(), 3u);
  EXPECT_TRUE(t.meta()[1].is_large);
  EXPECT_FALSE(t.meta()[1].last_key);
  auto it = SsTableIter::new_scan(t, Bound::unbounded(), Bound::unbounded());
  // Leaves block 0 without returning its "a", so the next key is "b".
  it.next_block();
  EXPECT_EQ(str(it.next()->first), "b");
  // Returning the single entry of the large block has already moved the front to block 2, where
  // the back stands as well. Leaving that one ends the scan, and "c" and "d" are never returned.
  it.next_block();  // from the back block: exhausted
  EXPECT_FALSE(it.next());
  EXPECT_FALSE(it.next_back());
  EXPECT_EQ(drain(SsTableIter::new_scan(t, Bound::excluded(sb("b")), Bound::unbounded())),
            (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(drain(SsTableIter::new_scan(t, Bound::included(sb("b")), Bound::included(sb("b")))),
            (std::vector<std::string>{"b"}));
  EXPECT_EQ(t.get(sb("b").span())->size(), 5000u);
  // Keys outside the table give the nearest block, the last for "zzz" and the first for "0", so
  // the result can be used as an index.
  EXPECT_EQ(t.end_block_idx(sb("zzz").span()), 2u);
  EXPECT_EQ(t.end_block_idx(sb("0").span()), 0u);
  EXPECT_EQ(t.start_block_idx(sb("0").span()), 0u);
}

TEST(SsTableCache, ConcurrentMissesDecodeOnce) {
  auto kvs = numbered(2000);
  auto src = build(kvs);
  for (int round = 0; round < 20; ++round) {
    // A clone starts with an empty cache and a decode count of 0, so each round has a real miss.
    // Twenty rounds give the two threads more chances to collide.
    auto t = src.clone();
    EXPECT_EQ(t.cached_blocks(), 0u);
    std::shared_ptr<const Block> a, b;
    std::thread t1([&] { a = t.read_block_cached(3); });
    std::thread t2([&] { b = t.read_block_cached(3); });
    t1.join();
    t2.join();
    // Both joins come first, so the pointers written by the threads can be read here. Equal
    // pointers and one decode mean that the later reader got the first one's block.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(t.decode_count(), 1u);
  }
}

// Tables are written with the slow, tight compressor; frames from the fast
// one, which earlier versions wrote, read the same, and the tight one is
// no larger on text.
TEST(Lz4Frames, FastAndTightFramesReadTheSame) {
  Bytes body;
  for (std::uint32_t i = 0; body.size() < 4000; ++i) {
    const std::string word = i % 7 == 0 ? "merge " : i % 3 == 0 ? "peer " : "note" + std::to_string(i % 11) + " ";
    body.insert(body.end(), word.begin(), word.end());
  }
  Bytes tight;
  compress_block(tight, body, CompressionType::LZ4);
  // Reserves the worst-case frame size, so the compression cannot fail for lack of room; the
  // buffer is cut to the bytes written afterwards.
  Bytes fast(LZ4F_compressFrameBound(body.size(), nullptr));
  std::size_t n = LZ4F_compressFrame(fast.data(), fast.size(), body.data(), body.size(), nullptr);
  ASSERT_FALSE(LZ4F_isError(n));
  fast.resize(n);
  EXPECT_EQ(decompress_frame(fast, body.size()).value(), body);
  EXPECT_EQ(decompress_frame(tight, body.size()).value(), body);
  EXPECT_LE(tight.size(), fast.size());
}

TEST(Lz4Frames, BoundedOutput) {
  Bytes body(200000, 0);
  Bytes frame;
  compress_block(frame, body, CompressionType::LZ4);
  // The second argument caps the output: exactly 200000 bytes pass, and a cap one byte lower
  // refuses the frame instead of returning a shortened body.
  EXPECT_TRUE(decompress_frame(frame, 200000).has_value());
  EXPECT_FALSE(decompress_frame(frame, 199999).has_value());
  // Without its last 3 bytes the frame is incomplete and is refused, although the cap of 1,048,576
  // leaves ample room.
  Bytes cut(frame.begin(), frame.end() - 3);
  EXPECT_FALSE(decompress_frame(cut, 1 << 20).has_value());
  // A normal block whose frame inflates past the largest normal body.
  Bytes t{'R', 'U', 'V', 'O', 0};
  std::size_t off = t.size();
  t.insert(t.end(), frame.begin(), frame.end());
  // The checksum covers the compressed frame, so it is correct and import succeeds. The excess
  // length shows only when the block is decompressed, and the lookup then finds nothing.
  append_le32(t, table_checksum(frame));
  std::size_t M = t.size();
  // Flags 0x01 mean LZ4 without the large bit, so the entry goes on with a last key, here "k"
  // again.
  Bytes meta{5, 0, 0, 0, 1, 0, 'k', 0x01, 1, 0, 'k'};
  (void)off;
  append_le32(t, 1);
  t.insert(t.end(), meta.begin(), meta.end());
  append_le32(t, table_checksum(meta));
  append_le32(t, std::uint32_t(M));
  auto table = import(t).value();
  EXPECT_FALSE(table.get(sb("k").span()));
}

}  // namespace
}  // namespace vael::crdt

namespace vael::crdt {
namespace {

TEST(SsTableBuilder, StoredCodeDecidesReuse) {
  // Raw blocks (incompressible) carried into an LZ4 builder come out raw again,
  // byte for byte; compressible raw blocks are re-encoded under LZ4.
  std::mt19937 rng(3);
  std::vector<std::pair<std::string, std::string>> noisy;
  for (int i = 0; i < 40; ++i) {
    std::string v(90, ' ');
    // Random bytes give LZ4 nothing to shorten, which is what keeps these blocks raw.
    for (auto& ch : v) ch = char(rng());
    noisy.emplace_back("n" + std::to_string(1000 + i), v);
  }
  auto raw = build(noisy, 4096, CompressionType::None);
  auto again = [&](const SsTable& src, CompressionType c) {
    SsTableBuilder b(4096, c, false);
    // Offers the blocks of src in order to a new builder that uses compression c, so src.meta()
    // and c may disagree on the form.
    for (std::size_t i = 0; i < src.block_count(); ++i) b.add_existing_block(src.read_block_cached(i));
    return std::move(b).finish().value();
  };
  auto lz = again(raw, CompressionType::LZ4);
  EXPECT_EQ(bytes_of(lz), bytes_of(raw));

  auto plain = build(numbered_small(), 4096, CompressionType::None);
  auto packed = again(plain, CompressionType::LZ4);
  EXPECT_EQ(packed.meta()[0].compression_type, CompressionType::LZ4);
  EXPECT_LT(packed.data().size(), plain.data().size());
  // Decodes the packed table from its bytes alone, to show that the re-encoded block still holds
  // the right values.
  EXPECT_EQ(str(import(bytes_of(packed)).value().get(sb("key120").span()).value()), std::string(60, 'c'));
}

TEST(SsTableReader, LookupsOutsideTheKeyRangeReadNoBlock) {
  auto src = build(numbered(500));
  // The clone's cache is empty, so a read of a block would raise decode_count and could not be
  // hidden by one cached earlier.
  auto t = src.clone();
  EXPECT_FALSE(t.get(sb("a").span()));
  EXPECT_FALSE(t.get(sb("zzz").span()));
  EXPECT_FALSE(t.contains_key(sb("zzz").span()));
  EXPECT_EQ(t.decode_count(), 0u);
  // Between two blocks: the earlier block is read and nothing found.
  std::string between = str(*t.meta()[0].last_key) + "0";
  EXPECT_FALSE(t.get(sb(between).span()));
  EXPECT_EQ(t.decode_count(), 1u);
  EXPECT_TRUE(t.get(t.meta()[1].first_key.span()));
}

}  // namespace
}  // namespace vael::crdt
