// Region allocators: bitmaps, the buddy allocator and the region tracker,
// their byte forms and their refusals of damaged bytes.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "db/page_store/region.hpp"

namespace vael::db {
namespace {

TEST(LevelBitmapTest, ShapeAndSearch) {
  LevelBitmap b = LevelBitmap::new_full(1000);
  EXPECT_EQ(b.get_height(), 2u);
  EXPECT_EQ(b.capacity(), 1024u);
  EXPECT_FALSE(b.find_first_clear());
  b.clear(700);
  b.clear(65);
  EXPECT_EQ(b.find_first_clear(), 65u);
  b.set(65);
  EXPECT_EQ(b.find_first_clear(), 700u);
  EXPECT_EQ(LevelBitmap::new_full(1 << 20).get_height(), 4u);
  EXPECT_EQ(LevelBitmap::serialized_length(1000), 156u);
}

TEST(BuddyAllocatorTest, SixOfEightBytes) {
  BuddyAllocator a(6, 8);
  auto b = a.to_bytes();
  ASSERT_EQ(b.size(), 168u);
  EXPECT_EQ(load_le32(b.data()), 3u);
  EXPECT_EQ(load_le32(b.data() + 4), 6u);
  const uint32_t ends[] = {60, 80, 100, 120, 132, 144, 156, 168};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(load_le32(b.data() + 8 + 4 * i), ends[i]) << i;
  const uint32_t bits[] = {8, 4, 2, 1};
  const uint64_t words[] = {~0ull, ~0ull & ~(1ull << 2), ~0ull & ~1ull, ~0ull};
  for (int k = 0; k < 4; ++k) {
    const uint8_t* lv = b.data() + 40 + 20 * k;
    EXPECT_EQ(load_le32(lv), 1u);
    EXPECT_EQ(load_le32(lv + 4), 20u);
    EXPECT_EQ(load_le32(lv + 8), bits[k]);
    EXPECT_EQ(load_le64(lv + 12), words[k]) << k;
    const uint8_t* wb = b.data() + 120 + 12 * k;
    EXPECT_EQ(load_le32(wb), bits[k]);
    EXPECT_EQ(load_le64(wb + 4), 0u);
  }
  auto back = BuddyAllocator::from_bytes(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_bytes(), b);
}

TEST(BuddyAllocatorTest, SplitsSmallestFirst) {
  BuddyAllocator a(6, 8);
  EXPECT_EQ(a.allocate(0), 4u);
  EXPECT_EQ(a.allocate(0), 5u);
  EXPECT_EQ(a.allocate(0), 0u);

  BuddyAllocator c(8, 8);
  EXPECT_EQ(c.allocate(1), 0u);
  EXPECT_TRUE(c.is_free(1, 1));
  EXPECT_TRUE(c.is_free(1, 2));
  EXPECT_TRUE(c.free(0, 1));
  EXPECT_TRUE(c.is_free(0, 3));
  // Freeing an unallocated block is refused.
  EXPECT_FALSE(c.free(0, 1));
  EXPECT_FALSE(c.free(99, 0));
}

TEST(BuddyAllocatorTest, MarkResizeAndTrailing) {
  BuddyAllocator a(4, 4);
  EXPECT_TRUE(a.mark_allocated(0, 0));
  EXPECT_TRUE(a.is_free(1, 0));
  EXPECT_TRUE(a.is_free(1, 1));
  EXPECT_FALSE(a.mark_allocated(0, 0));

  BuddyAllocator g(5, 16);
  g.resize(16);
  EXPECT_TRUE(g.is_free(0, 4));
  EXPECT_EQ(g.trailing_free_pages(), 16u);

  BuddyAllocator s(8, 8);
  s.resize(5);
  EXPECT_EQ(s.len(), 5u);
  EXPECT_EQ(s.trailing_free_pages(), 5u);
  auto last = s.allocate(0);
  while (auto p = s.allocate(0)) last = p;
  EXPECT_EQ(s.trailing_free_pages(), 0u);
  EXPECT_FALSE(s.allocate(0));
}

TEST(BuddyAllocatorTest, RandomAgainstPageSet) {
  std::mt19937 rng(7);
  BuddyAllocator a(100, 128);
  std::vector<std::pair<uint32_t, uint8_t>> live;
  std::set<uint32_t> used;
  for (int step = 0; step < 3000; ++step) {
    if (rng() % 2 == 0 || live.empty()) {
      uint8_t order = rng() % 4;
      auto i = a.allocate(order);
      if (!i) continue;
      for (uint32_t p = *i << order; p < ((*i + 1) << order); ++p) {
        ASSERT_LT(p, 100u);
        ASSERT_TRUE(used.insert(p).second);
      }
      live.push_back({*i, order});
    } else {
      size_t k = rng() % live.size();
      auto [i, order] = live[k];
      ASSERT_TRUE(a.free(i, order));
      for (uint32_t p = i << order; p < ((i + 1) << order); ++p) used.erase(p);
      live.erase(live.begin() + k);
    }
    ASSERT_EQ(a.count_allocated_pages(), used.size());
  }
}

TEST(BuddyAllocatorTest, DamagedBytesAreRefused) {
  auto good = BuddyAllocator(6, 8).to_bytes();
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    auto b = good;
    int flips = 1 + rng() % 3;
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
    (void)BuddyAllocator::from_bytes(b);  // must not crash or read outside
  }
  for (size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(BuddyAllocator::from_bytes(Bytes(good.data(), cut))) << cut;
  // A free block beyond len.
  auto b = good;
  store_le32(b.data() + 4, 2);
  EXPECT_FALSE(BuddyAllocator::from_bytes(b));
}

// The summary levels must say exactly which words below are full: random
// bitmaps with one bit flipped anywhere are refused or accepted as a bit-by-bit
// reading of that rule says.
TEST(LevelBitmapTest, DamagedSummariesAreRefusedAsTheRuleSays) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 400; ++trial) {
    uint32_t bits = 65 + rng() % 9000;  // two or three levels, partial last words
    LevelBitmap b = LevelBitmap::new_full(bits);
    for (uint32_t i = 0; i < bits; ++i)
      if (rng() % 8 == 0 || (i / 64) % 3 == 1) b.clear(i);  // some words full, some not
    std::vector<uint8_t> bytes;
    b.write(bytes);
    ASSERT_TRUE(LevelBitmap::from_bytes(bytes)) << trial;
    uint32_t h = load_le32(bytes.data());
    // Level l starts where level l - 1 ends; its words follow its u32 length.
    auto words_at = [&](uint32_t l) { return (l == 0 ? 4 + 4 * h : load_le32(bytes.data() + 4 + 4 * (l - 1))) + 4; };
    auto len_of = [&](uint32_t l) { return load_le32(bytes.data() + words_at(l) - 4); };
    auto bit = [&](uint32_t l, uint32_t i) { return (load_le64(bytes.data() + words_at(l) + 8 * (i / 64)) >> (i % 64)) & 1; };
    uint32_t level = rng() % h;
    uint32_t words = (len_of(level) + 63) / 64;
    uint32_t at = rng() % (words * 64);  // spare bits too
    bytes[words_at(level) + at / 8] ^= uint8_t(1u << (at % 8));
    bool sound = true;
    for (uint32_t l = 0; l < h; ++l) {
      for (uint32_t i = len_of(l); i < (len_of(l) + 63) / 64 * 64; ++i) sound = sound && bit(l, i);
      if (l + 1 == h) continue;
      for (uint32_t i = 0; i < len_of(l); ++i) {
        bool full = load_le64(bytes.data() + words_at(l + 1) + 8 * i) == ~0ull;
        sound = sound && bit(l, i) == full;
      }
    }
    EXPECT_EQ(LevelBitmap::from_bytes(bytes).has_value(), sound) << trial << " level " << level << " bit " << at;
  }
}

// No free block may reach past the region's length: with the stored length
// cut short, an allocator is refused exactly when one of its free blocks
// lies at or beyond the new end.
TEST(BuddyAllocatorTest, FreeBlocksPastTheLengthAreRefused) {
  std::mt19937 rng(9);
  for (int trial = 0; trial < 300; ++trial) {
    uint32_t capacity = 1u << (6 + rng() % 8);
    // A full-length region too: its last blocks are free up to the capacity.
    uint32_t len = trial % 3 == 0 ? capacity : 1 + rng() % capacity;
    BuddyAllocator a(len, capacity);
    for (int n = rng() % 40; n > 0; --n) (void)a.allocate(rng() % 4);
    uint32_t cut = rng() % (len + 1);
    auto bytes = a.to_bytes();
    store_le32(bytes.data() + 4, cut);
    bool past = false;
    for (auto [index, order] : a.free_blocks()) past = past || index >= (cut >> order);
    EXPECT_EQ(BuddyAllocator::from_bytes(bytes).has_value(), !past)
        << trial << ": capacity " << capacity << " len " << len << " cut " << cut;
  }
}

TEST(RegionTrackerTest, Sizes) {
  RegionSpaceMap m(1000);
  EXPECT_EQ(m.to_bytes().size(), 3284u);
  m.grow();
  EXPECT_EQ(m.len(), 2048u);
  EXPECT_EQ(m.to_bytes().size(), 5972u);
  auto back = RegionSpaceMap::from_bytes(m.to_bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_bytes(), m.to_bytes());
}

TEST(RegionAllocatorsTest, TrackerHintAndGrowth) {
  FileLayout l = FileLayout::calculate(257ull * 4096, 1 << 20, 4096);
  RegionAllocators r = RegionAllocators::new_for_layout(l);
  EXPECT_EQ(r.regions()[0].highest_free_order(), 8);
  for (uint8_t k = 0; k <= 20; ++k) EXPECT_EQ(r.tracker().find_region(k), 0u);
  EXPECT_FALSE(r.allocate(9));
  EXPECT_FALSE(r.tracker().find_region(9));
  EXPECT_EQ(r.tracker().find_region(8), 0u);

  // Adding region 1000 grows every tracker to 2048 bits.
  FileLayout many;
  many.full_region_layout = RegionLayout{4, 1, 4096};
  many.num_full_regions = 1000;
  RegionAllocators m = RegionAllocators::new_for_layout(many);
  EXPECT_EQ(m.tracker().len(), 1000u);
  many.num_full_regions = 1001;
  m.resize_to(many);
  EXPECT_EQ(m.tracker().len(), 2048u);
  auto a = m.allocate(2);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->region, 0u);
  // Shrinking back sets the dropped region's bits.
  many.num_full_regions = 2;
  m.resize_to(many);
  EXPECT_EQ(m.regions().size(), 2u);
}

}  // namespace
}  // namespace vael::db
