// Byte layouts of the page store: addresses, checksums, tree roots, commit
// slots, the file header and the file geometry.

#include <gtest/gtest.h>

#include "db/page_store/header.hpp"
#include "db/page_store/layout.hpp"

namespace vael::db {
namespace {

TEST(PageAddressFormat, PacksUnpacksAndPrints) {
  PageAddress a{3, 5, 2};
  // The page index 5 sits in the low bits, region 3 starts at bit 20 (3 << 20 is 0x300000) and
  // order 2 starts at bit 59 (2 << 59 is 0x1000000000000000).
  EXPECT_EQ(a.to_u64(), 0x1000000000300005ull);
  EXPECT_EQ(a.text(), "r3.5/2");
  EXPECT_EQ(PageAddress::from_u64(a.to_u64()), a);
  // Bits 40-58 are ignored on read.
  EXPECT_EQ(PageAddress::from_u64((1ull << 40) | 1), (PageAddress{0, 1, 0}));
  EXPECT_EQ((PageAddress{0, 12, 0}).text(), "r0.12/0");
  // P * (1 + 3*1025 + 1 + 5*4), length 4P.
  uint64_t p = 4096;
  // The index counts pages of the address's own order: page 5 of order 2 begins 5 * 4 = 20 base
  // pages into its region's data, which puts it 3097 base pages into the file.
  auto [off, len] = a.address_range(p, 1025 * p, p);
  EXPECT_EQ(off, p * (1 + 3 * 1025 + 1 + 5 * 4));
  EXPECT_EQ(len, 4 * p);
}

TEST(ChecksumFormat, LowHalfFirstAndKnownValue) {
  PageChecksum c = (PageChecksum(0x0102030405060708ull) << 64) | 0x1112131415161718ull;
  uint8_t b[16];
  put_checksum(b, c);
  // Each half is little-endian, so byte 0 is the last byte of 0x1112131415161718 and byte 8 is the
  // last byte of the high half.
  EXPECT_EQ(b[0], 0x18);
  EXPECT_EQ(b[7], 0x11);
  EXPECT_EQ(b[8], 0x08);
  EXPECT_EQ(get_checksum(b), c);
  // XXH3-128 of the empty input, seed 0 (published value).
  PageChecksum empty = xxh3_128({});
  EXPECT_EQ(static_cast<uint64_t>(empty >> 64), 0x99aa06d3014798d8ull);
  EXPECT_EQ(static_cast<uint64_t>(empty), 0x6001c324468d497full);
}

TEST(TreeRootFormat, ThirtyTwoBytes) {
  TreeRoot r{PageAddress{1, 2, 3}, 999, 42};
  uint8_t b[32];
  r.write(b);
  EXPECT_EQ(load_le64(b), r.root.to_u64());
  EXPECT_EQ(load_le64(b + 8), 999u);
  // The checksum fills bytes 8 to 23, so a small value like 999 leaves its upper half zero and the
  // third field starts at 24.
  EXPECT_EQ(load_le64(b + 16), 0u);
  EXPECT_EQ(load_le64(b + 24), 42u);
  EXPECT_EQ(TreeRoot::read(b), r);
}

// system_root stays unset, which gives the layout test an absent root between two present ones.
CommitSlot sample_slot() {
  CommitSlot s;
  s.data_root = TreeRoot{PageAddress{0, 7, 0}, 12345, 3};
  s.freed_root = TreeRoot{PageAddress{1, 2, 1}, 777, 9};
  s.transaction_id = TransactionId{41};
  return s;
}

TEST(CommitSlotFormat, LayoutAndChecksum) {
  auto b = sample_slot().to_bytes();
  EXPECT_EQ(b[0], 2);
  // Bytes 1 to 3 tell whether the data, system and freed roots are present. The roots follow at 8,
  // 40 and 72, 32 bytes each, which puts the transaction id at 104 and the checksum at 112.
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(load_le64(b.data() + 8), (PageAddress{0, 7, 0}).to_u64());
  // An absent root still takes up its 32 bytes, as zeros, so the offsets after it do not depend on
  // which roots exist.
  for (int i = 40; i < 72; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(load_le64(b.data() + 72), (PageAddress{1, 2, 1}).to_u64());
  EXPECT_EQ(load_le64(b.data() + 104), 41u);
  EXPECT_EQ(get_checksum(b.data() + 112), xxh3_128(Bytes(b.data(), 112)));
  auto back = CommitSlot::from_bytes(b.data());
  ASSERT_TRUE(back);
  // The second part of the result is true on a checksum mismatch. A mismatch is not an error: the
  // parsed slot still comes back, and the caller has to look at the flag.
  EXPECT_FALSE(back->second);
  EXPECT_EQ(back->first, sample_slot());

  // A presence byte of 0x07 counts as present; the checksum then mismatches.
  b[2] = 0x07;
  back = CommitSlot::from_bytes(b.data());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->second);
  EXPECT_TRUE(back->first.system_root.has_value());

  // Checksum halves swapped read as a mismatch.
  auto c = sample_slot().to_bytes();
  std::swap_ranges(c.begin() + 112, c.begin() + 120, c.begin() + 120);
  EXPECT_TRUE(CommitSlot::from_bytes(c.data())->second);
}

TEST(CommitSlotFormat, VersionErrors) {
  auto b = sample_slot().to_bytes();
  // The checksum is stale after this edit, yet the result is an error rather than a mismatch flag:
  // an unsupported version is refused outright.
  b[0] = 1;
  auto r = CommitSlot::from_bytes(b.data());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Manual upgrade required. Expected file format version 2, but file is version 1");
  b[0] = 7;
  r = CommitSlot::from_bytes(b.data());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DB corrupted: Expected file format version <= 2, found 7");
}

FileHeader sample_header() {
  FileHeader h;
  h.primary_slot = 1;
  h.recovery_required = true;
  h.page_size = 4096;
  h.region_header_pages = 130;
  h.region_max_data_pages = 1 << 20;
  h.num_full_regions = 0;
  h.trailing_region_data_pages = 257;
  h.region_tracker = PageAddress{0, 1, 0};
  h.slots[0] = sample_slot();
  h.slots[1].transaction_id = TransactionId{3};
  return h;
}

TEST(FileHeaderFormat, LayoutOfBytes) {
  FileHeader h = sample_header();
  auto b = h.to_bytes(true);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "nesk");
  EXPECT_EQ(b[4], 0x1A);
  EXPECT_EQ(b[8], 0x0A);
  // Primary slot 1 and the recovery flag each set one of the two low bits; the two-phase flag is
  // off in the sample.
  EXPECT_EQ(b[9], 0x03);
  EXPECT_EQ(load_le32(b.data() + 12), 4096u);
  EXPECT_EQ(load_le32(b.data() + 16), 130u);
  EXPECT_EQ(load_le32(b.data() + 20), 1u << 20);
  EXPECT_EQ(load_le32(b.data() + 28), 257u);
  EXPECT_EQ(load_le64(b.data() + 32), (PageAddress{0, 1, 0}).to_u64());
  auto s0 = h.slots[0].to_bytes();
  // A slot is 128 bytes, so slot 0 at 64 puts slot 1 at 192. Their places are fixed and do not
  // depend on which one is primary.
  EXPECT_TRUE(std::equal(s0.begin(), s0.end(), b.begin() + 64));
  auto s1 = h.slots[1].to_bytes();
  EXPECT_TRUE(std::equal(s1.begin(), s1.end(), b.begin() + 192));

  auto back = FileHeader::from_bytes(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, h);
  EXPECT_FALSE(back->second.invalid_magic_number);
  // A header without the magic number still parses; only the flag in the second part reports it.
  auto nomagic = FileHeader::from_bytes(h.to_bytes(false));
  EXPECT_TRUE(nomagic->second.invalid_magic_number);

  // Flags 0xFF: slot 1, recovery, two-phase; other bits ignored.
  b[9] = 0xFF;
  back = FileHeader::from_bytes(b);
  EXPECT_EQ(back->first.primary_slot, 1);
  EXPECT_TRUE(back->first.recovery_required);
  EXPECT_TRUE(back->first.two_phase_commit);
}

TEST(FileHeaderFormat, SlotZeroIsParsedFirst) {
  auto b = sample_header().to_bytes(true);
  // These are the version bytes of the two slots. Version 9 in slot 1 would be reported as
  // corruption, so UpgradeRequired shows that slot 0's error wins.
  b[64] = 1;
  b[192] = 9;
  auto r = FileHeader::from_bytes(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DatabaseOpenError::Kind::UpgradeRequired);
}

TEST(FileHeaderRepair, PickPrimary) {
  struct Case {
    bool two_phase, primary_bad, secondary_bad;
    uint64_t primary_id, secondary_id;
    std::optional<bool> kept;  // nullopt: error
    const char* error;
  };
  // With two intact slots the higher transaction id wins and a tie keeps the primary. A corrupted
  // slot loses whatever its id: 5 yields to 3 when the primary is bad, and 5 stays ahead of 6 when
  // the secondary is.
  const Case cases[] = {
      {true, false, true, 5, 9, true, ""},
      {true, true, false, 5, 9, std::nullopt, "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {false, true, true, 5, 9, std::nullopt, "DB corrupted: Both commit slots are corrupted"},
      {false, true, false, 5, 3, false, ""},
      {false, false, false, 5, 5, true, ""},
      {false, false, false, 5, 6, false, ""},
      {false, false, true, 5, 6, true, ""},
  };
  for (const Case& c : cases) {
    FileHeader h = sample_header();
    h.two_phase_commit = c.two_phase;
    // The sample's primary_slot is 1, so this id goes into slots[1] and the secondary's into
    // slots[0].
    h.primary_mut().transaction_id = TransactionId{c.primary_id};
    h.secondary_mut().transaction_id = TransactionId{c.secondary_id};
    uint8_t before = h.primary_slot;
    auto r = h.pick_primary_for_repair({false, c.primary_bad, c.secondary_bad});
    if (!c.kept) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // A failed pick must leave the header as it was.
      EXPECT_EQ(h.primary_slot, before);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.kept);
      EXPECT_EQ(h.primary_slot, *c.kept ? before : 1 - before);
    }
  }
}

TEST(FileLayoutMath, CalculateAndRecalculate) {
  const uint32_t p = 4096, e = 1024;
  uint64_t r = uint64_t(e) * p;
  FileLayout a = FileLayout::calculate(r, e, p);
  // A lone region counts as trailing even when it has all 1024 pages, while two exact regions
  // below count as two full ones.
  EXPECT_EQ(a.num_full_regions, 0u);
  ASSERT_TRUE(a.trailing_region);
  EXPECT_EQ(a.trailing_region->num_pages, e);
  FileLayout b = FileLayout::calculate(r + 1, e, p);
  EXPECT_EQ(b.num_full_regions, 1u);
  // One byte over a region's worth rounds up to a whole page.
  EXPECT_EQ(b.trailing_region->num_pages, 1u);
  FileLayout c = FileLayout::calculate(2 * r, e, p);
  EXPECT_EQ(c.num_full_regions, 2u);
  EXPECT_FALSE(c.trailing_region);

  uint32_t h = b.full_region_layout.header_pages;
  // Recalculating from the file's length must give back the layout that produced that length.
  EXPECT_EQ(FileLayout::recalculate(b.len(), h, e, p), b);
  // Ending inside the trailing region's header: no trailing region.
  FileLayout d = FileLayout::recalculate(b.region_base_address(1) + uint64_t(h) * p + 10, h, e, p);
  EXPECT_FALSE(d.trailing_region);
  EXPECT_EQ(d.num_full_regions, 1u);
  EXPECT_LT(d.len(), b.region_base_address(1) + uint64_t(h) * p + 10);
}

TEST(FileLayoutMath, HeaderPagesForDefaultRegion) {
  EXPECT_EQ(region_header_pages_for(4096, 1 << 20), 130u);
  // A new file's geometry: 257 pages of 4096 with 1M-page regions.
  FileLayout l = FileLayout::calculate(257 * 4096, 1 << 20, 4096);
  // One page for the file header, 130 for the region header and 257 of data: 388 pages, or 1589248
  // bytes.
  EXPECT_EQ(l.len(), 4096u + (130u + 257u) * 4096u);
  EXPECT_EQ(RegionLayout({5, 1, 512}).debug(), "RegionLayout { num_pages: 5, header_pages: 1, page_size: 512 }");
}

}  // namespace
}  // namespace vael::db
