#pragma once

// The allocator of one region: blocks of 2^order pages, buddies merged.
//
// Bytes (m = max_order):
//   0            1        m
//   1            3        zero
//   4            4        u32 len (pages in the region now)
//   8            4(m+1)   u32 end offsets of the free LevelBitmaps, orders 0..m
//   8+4(m+1)     4(m+1)   u32 end offsets of the allocated WordBitmaps, orders 0..m
//   16+8m        ...      free LevelBitmaps 0..m, then allocated WordBitmaps 0..m
// End offsets count from the start of these bytes. The length depends only
// on the capacity.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "db/common/error.hpp"
#include "db/page_store/bitmap.hpp"

namespace vael::db {

inline constexpr uint8_t kMaxOrder = 20;

class BuddyAllocator {
 public:
  // capacity >= 1, num_pages <= capacity; pages below num_pages are free.
  BuddyAllocator(uint32_t num_pages, uint32_t capacity);

  uint32_t len() const { return len_; }
  // The page count of a full region (bit count of the order-0 bitmap).
  uint32_t capacity() const { return free_[0].len(); }
  uint8_t max_order() const { return max_order_; }

  std::optional<uint32_t> allocate(uint8_t order);
  // false (and nothing changed) when the block is not a valid allocated block.
  bool free(uint32_t page_index, uint8_t order);
  // false (and nothing changed) when the block does not lie inside a free block.
  bool mark_allocated(uint32_t page_index, uint8_t order);
  bool is_allocated(uint32_t page_index, uint8_t order) const;
  bool is_free(uint32_t page_index, uint8_t order) const;
  // new_len <= capacity; when shrinking the dropped pages must be free.
  void resize(uint32_t new_len);
  std::optional<uint8_t> highest_free_order() const;
  uint32_t trailing_free_pages() const;
  uint32_t count_allocated_pages() const;
  // Every free block, ascending, as (block index in blocks of its order, order).
  std::vector<std::pair<uint32_t, uint8_t>> free_blocks() const;

  static uint64_t serialized_length(uint32_t capacity);
  std::vector<uint8_t> to_bytes() const;
  [[nodiscard]] static std::expected<BuddyAllocator, StorageError> from_bytes(Bytes bytes);

 private:
  BuddyAllocator() = default;
  std::optional<uint32_t> search(uint8_t k);
  void free_merge(uint32_t p, uint8_t k);
  void take(uint32_t p, uint8_t k);
  // The order of the free block holding page `page`, if any.
  std::optional<uint8_t> free_order_of(uint32_t page) const;

  uint32_t len_ = 0;
  uint8_t max_order_ = 0;
  std::vector<LevelBitmap> free_;       // per order; clear = free block
  std::vector<WordBitmap> allocated_;   // per order; set = handed out
};

}  // namespace vael::db
