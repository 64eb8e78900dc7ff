/*
 * Hands out blocks of 2^order pages from one region, splitting larger free blocks on demand and
 * merging a freed block with its buddy while that is free too. A free block is recorded at one
 * order only, as a clear bit in that order's free bitmap; the allocated bitmaps separately
 * remember the order each block was handed out with, so a free with the wrong order is refused.
 * Resizing adds or removes pages at the end through the same merge and split steps, and decoding
 * checks that the stored bitmaps fit each other and the region's length.
 */
#include "db/page_store/buddy_allocator.hpp"

#include <bit>

#include "platform/base/error.hpp"

namespace vael::db {

namespace {
uint8_t max_order_for(uint32_t capacity) {
  // This is the base-2 logarithm rounded down, capped at kMaxOrder: 1000 has 22 leading zeros, so
  // 31 - 22 = 9, and a block of 512 pages is the largest that fits. Callers must rule out a zero
  // capacity themselves.
  return static_cast<uint8_t>(std::min<uint32_t>(31 - std::countl_zero(capacity), kMaxOrder));
}
StorageError bad(const char* what, std::source_location where = std::source_location::current()) {
  return StorageError::corrupted(std::string("Damaged allocator state: ") + what, where);
}
}  // namespace

BuddyAllocator::BuddyAllocator(uint32_t num_pages, uint32_t capacity) {
  if (capacity == 0 || num_pages > capacity) vael::fatal("buddy allocator: bad page count or capacity");
  max_order_ = max_order_for(capacity);
  for (uint8_t k = 0; k <= max_order_; ++k) {
    free_.push_back(LevelBitmap::new_full(capacity >> k));
    allocated_.emplace_back(capacity >> k);
  }
  uint64_t p = 0;
  // Going from large to small keeps p aligned for each order. With 13 pages and capacity 16 this
  // frees pages 0-7 as order 3, 8-11 as order 2 and 12 as order 0.
  for (int k = max_order_; k >= 0; --k) {
    while (p + (1ull << k) <= num_pages) {
      free_[k].clear(static_cast<uint32_t>(p >> k));
      p += 1ull << k;
    }
  }
  len_ = num_pages;
}

// Without a free block at this order, a block one order up is taken and split: the upper half
// becomes free here and the lower half is returned. If only pages 0-3 are free, a request for
// order 0 returns page 0 and leaves page 1 and the pair 2-3 free.
std::optional<uint32_t> BuddyAllocator::search(uint8_t k) {
  if (k > max_order_) return std::nullopt;
  if (auto i = free_[k].find_first_clear()) {
    free_[k].set(*i);
    return i;
  }
  auto j = search(k + 1);
  if (!j) return std::nullopt;
  free_[k].clear(2 * *j + 1);
  return 2 * *j;
}

std::optional<uint32_t> BuddyAllocator::allocate(uint8_t order) {
  auto i = search(order);
  // An order above max_order_ finds nothing in search, so allocated_ isn't indexed out of range.
  if (i) allocated_[order].set(*i);
  return i;
}

void BuddyAllocator::free_merge(uint32_t p, uint8_t k) {
  while (k < max_order_) {
    uint32_t buddy = p ^ 1;
    // The last block of an order may have no buddy within the bitmap: with 13 order-0 blocks,
    // block 12 would pair with 13.
    if (buddy >= free_[k].len() || free_[k].get(buddy)) {
      free_[k].clear(p);
      return;
    }
    // The buddy stops being a block of its own before the merged one is tried an order up, which
    // keeps each page in at most one free block.
    free_[k].set(buddy);
    p /= 2;
    ++k;
  }
  free_[max_order_].clear(p);
}

bool BuddyAllocator::is_allocated(uint32_t page_index, uint8_t order) const {
  if (order > max_order_ || page_index >= allocated_[order].len()) return false;
  return allocated_[order].get(page_index);
}

bool BuddyAllocator::free(uint32_t page_index, uint8_t order) {
  if (!is_allocated(page_index, order)) return false;
  allocated_[order].clear(page_index);
  free_merge(page_index, order);
  return true;
}

std::optional<uint8_t> BuddyAllocator::free_order_of(uint32_t page) const {
  if (page >= len_) return std::nullopt;
  for (uint8_t k = 0; k <= max_order_; ++k) {
    // capacity >> k rounds down, so a page near the end may lie in no block of a high order.
    uint32_t b = page >> k;
    if (b < free_[k].len() && !free_[k].get(b)) return k;
  }
  return std::nullopt;
}

bool BuddyAllocator::is_free(uint32_t page_index, uint8_t order) const {
  if (order > max_order_) return false;
  uint64_t first = uint64_t(page_index) << order;
  if (first + (1ull << order) > len_) return false;
  auto k = free_order_of(static_cast<uint32_t>(first));
  // Blocks are aligned, so a free block of at least this order that holds the first page holds the
  // whole range.
  return k && *k >= order;
}

void BuddyAllocator::take(uint32_t p, uint8_t k) {
  // Iterative form of: clear bit found -> set it; else take the parent and
  // hand the buddy back at this order.
  uint8_t top = k;
  // Climbs to the free block that contains the wanted one. Taking page 5 out of a free order-3
  // block at page 0 stops at order 3; the loop below then frees pages 0-3, 6-7 and 4 again.
  while (!(free_[top].len() > (p >> (top - k)) && !free_[top].get(p >> (top - k)))) {
    ++top;
    if (top > max_order_) vael::fatal("buddy allocator: block not inside a free block");
  }
  free_[top].set(p >> (top - k));
  for (uint8_t level = top; level > k; --level) {
    uint32_t child = p >> (level - 1 - k);
    free_[level - 1].clear(child ^ 1);
  }
}

bool BuddyAllocator::mark_allocated(uint32_t page_index, uint8_t order) {
  if (!is_free(page_index, order)) return false;
  allocated_[order].set(page_index);
  take(page_index, order);
  return true;
}

void BuddyAllocator::resize(uint32_t new_len) {
  if (new_len > capacity()) vael::fatal("buddy allocator: resize beyond capacity");
  if (new_len == len_) return;
  // Cuts the pages from p up to end into aligned blocks: first as large as p's alignment allows,
  // then shrinking towards the end. With capacity 16, pages 5 to 13 become 5, 6-7, 8-11 and 12-13.
  auto run = [&](uint64_t p, uint64_t end, auto&& op) {
    // Zero is aligned to every order and has no lowest set bit to count, so it goes straight to
    // the second phase.
    if (p != 0) {
      while (true) {
        int k = std::countr_zero(p);
        if (k >= max_order_ || p + (1ull << k) > end) break;
        op(static_cast<uint32_t>(p >> k), static_cast<uint8_t>(k));
        p += 1ull << k;
      }
    }
    for (int k = max_order_; k >= 0; --k) {
      while (p + (1ull << k) <= end) {
        op(static_cast<uint32_t>(p >> k), static_cast<uint8_t>(k));
        p += 1ull << k;
      }
    }
  };
  if (new_len > len_) {
    uint32_t old = len_;
    len_ = new_len;
    run(old, new_len, [&](uint32_t b, uint8_t k) { free_merge(b, k); });
  } else {
    for (uint32_t p = new_len; p < len_; ++p)
      if (!free_order_of(p)) vael::fatal("buddy allocator: shrinking over allocated pages");
    run(new_len, len_, [&](uint32_t b, uint8_t k) { take(b, k); });
    // The length drops last, because free_order_of reports no block for pages at or past len_.
    len_ = new_len;
  }
}

std::optional<uint8_t> BuddyAllocator::highest_free_order() const {
  for (int k = max_order_; k >= 0; --k)
    if (free_[k].any_clear()) return static_cast<uint8_t>(k);
  return std::nullopt;
}

uint32_t BuddyAllocator::trailing_free_pages() const {
  uint32_t count = 0;
  // The last page of the region closes its free block, so subtracting the block size lands on the
  // last page of the block before. The index is signed because a wholly free region ends at -1.
  int64_t p = int64_t(len_) - 1;
  while (p >= 0) {
    auto k = free_order_of(static_cast<uint32_t>(p));
    if (!k) break;
    count += 1u << *k;
    p -= int64_t(1) << *k;
  }
  return count;
}

uint32_t BuddyAllocator::count_allocated_pages() const {
  uint32_t n = 0;
  for (uint8_t k = 0; k <= max_order_; ++k)
    for (uint64_t w : allocated_[k].words()) n += static_cast<uint32_t>(std::popcount(w)) << k;
  return n;
}

std::vector<std::pair<uint32_t, uint8_t>> BuddyAllocator::free_blocks() const {
  std::vector<std::pair<uint32_t, uint8_t>> out;
  // Blocks are aligned and never overlap: a page found free right after a
  // used page or a free block starts its block.
  for (uint32_t p = 0; p < len_;) {
    auto k = free_order_of(p);
    if (!k) {
      ++p;
      continue;
    }
    out.emplace_back(p >> *k, *k);
    p += 1u << *k;
  }
  return out;
}

uint64_t BuddyAllocator::serialized_length(uint32_t capacity) {
  uint8_t m = max_order_for(capacity);
  uint64_t total = 8 + 8ull * (m + 1);
  for (uint8_t k = 0; k <= m; ++k)
    total += LevelBitmap::serialized_length(capacity >> k) + WordBitmap::serialized_length(capacity >> k);
  return total;
}

std::vector<uint8_t> BuddyAllocator::to_bytes() const {
  uint8_t m = max_order_;
  std::vector<uint8_t> out(8 + 8ull * (m + 1), 0);
  out.reserve(serialized_length(capacity()));
  out[0] = m;
  store_le32(out.data() + 4, len_);
  for (uint8_t k = 0; k <= m; ++k) {
    free_[k].write(out);
    if (out.size() > UINT32_MAX) vael::fatal("allocator state too large");
    // The end offset is known only once the bitmap is written, so it is filled into the space
    // reserved at the front.
    store_le32(out.data() + 8 + 4 * k, static_cast<uint32_t>(out.size()));
  }
  for (uint8_t k = 0; k <= m; ++k) {
    allocated_[k].write(out);
    if (out.size() > UINT32_MAX) vael::fatal("allocator state too large");
    store_le32(out.data() + 8 + 4 * (m + 1) + 4 * k, static_cast<uint32_t>(out.size()));
  }
  return out;
}

std::expected<BuddyAllocator, StorageError> BuddyAllocator::from_bytes(Bytes bytes) {
  if (bytes.size() < 8) return std::unexpected(bad("buddy allocator length"));
  uint8_t m = bytes[0];
  if (m > kMaxOrder) return std::unexpected(bad("buddy allocator order"));
  uint64_t start = 8 + 8ull * (m + 1);
  if (bytes.size() < start) return std::unexpected(bad("buddy allocator length"));
  BuddyAllocator a;
  a.max_order_ = m;
  a.len_ = load_le32(bytes.data() + 4);
  // The two offset tables lie back to back, so one loop reads both: the first m + 1 entries are
  // free bitmaps, the rest allocated ones.
  for (uint32_t i = 0; i < 2u * (m + 1); ++i) {
    uint64_t end = load_le32(bytes.data() + 8 + 4 * i);
    if (end < start || end > bytes.size()) return std::unexpected(bad("buddy allocator offsets"));
    Bytes part = bytes.subspan(start, end - start);
    if (i <= m) {
      auto b = LevelBitmap::from_bytes(part);
      if (!b) return std::unexpected(b.error());
      a.free_.push_back(std::move(*b));
    } else {
      auto b = WordBitmap::from_bytes(part);
      if (!b) return std::unexpected(b.error());
      a.allocated_.push_back(std::move(*b));
    }
    start = end;
  }
  uint32_t cap = a.free_[0].len();
  if (cap == 0 || max_order_for(cap) != m || a.len_ > cap) return std::unexpected(bad("buddy allocator capacity"));
  for (uint8_t k = 0; k <= m; ++k) {
    if (a.free_[k].len() != (cap >> k) || a.allocated_[k].len() != (cap >> k))
      return std::unexpected(bad("buddy allocator bitmap sizes"));
  }
  // No free block may reach past len: later allocations would hand out pages
  // outside the region.
  // Every block from the one holding page len on ends past len.
  for (uint8_t k = 0; k <= m; ++k) {
    // For len 13, order 2 is checked from block 3 on, because that block covers pages 12-15 and
    // would reach past the end.
    if (!a.free_[k].all_set_from(a.len_ >> k)) return std::unexpected(bad("free block beyond region end"));
  }
  return a;
}

}  // namespace vael::db
