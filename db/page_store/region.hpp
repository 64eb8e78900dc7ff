#pragma once

// The allocator state of the file: one buddy allocator per region and the
// region tracker, which says per order which regions may still have room.
//
// RegionSpaceMap bytes:  u32 tracker count (21) | u32 s (bytes per tracker)
//                        | the trackers' LevelBitmap bytes, s each, orders 0..20
// Region header (first header_pages pages of every region):
//   0 u8 version 1 | 1 3 bytes untouched | 4 u32 L | 8 L bytes of BuddyAllocator
// Region tracker page: the RegionSpaceMap bytes from offset 0.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "db/common/error.hpp"
#include "db/page_store/buddy_allocator.hpp"
#include "db/page_store/header.hpp"

namespace vael::db {

class CachedFile;

class RegionSpaceMap {
 public:
  static constexpr uint32_t kTrackers = kMaxOrder + 1;
  explicit RegionSpaceMap(uint32_t bits);

  std::optional<uint32_t> find_region(uint8_t order) const;
  void mark_free(uint8_t order, uint32_t region);
  void mark_full(uint8_t order, uint32_t region);
  uint32_t len() const { return trackers_[0].len(); }
  uint32_t capacity() const { return trackers_[0].capacity(); }
  // Doubles the capacity, keeping every clear bit.
  void grow();

  std::vector<uint8_t> to_bytes() const;
  [[nodiscard]] static std::expected<RegionSpaceMap, StorageError> from_bytes(Bytes bytes);

 private:
  RegionSpaceMap() = default;
  std::vector<LevelBitmap> trackers_;
};

class RegionAllocators {
 public:
  static RegionAllocators new_for_layout(const FileLayout& layout);
  // At open: a fresh state when the header asks for recovery, else the
  // region headers and the tracker page read straight from the backend.
  [[nodiscard]] static std::expected<RegionAllocators, StorageError> load(const FileHeader& header, const CachedFile& file);
  RegionAllocators(RegionSpaceMap tracker, std::vector<BuddyAllocator> regions)
      : tracker_(std::move(tracker)), regions_(std::move(regions)) {}

  std::optional<PageAddress> allocate(uint8_t order);
  // false when the address names no allocated block (damaged input).
  bool free(PageAddress address);
  bool mark_allocated(PageAddress address);
  bool is_allocated(PageAddress address) const;
  void resize_to(const FileLayout& layout);
  // Stages the tracker page and every region header in the write buffer.
  [[nodiscard]] std::expected<void, StorageError> write_allocator_state(PageAddress tracker_page, const FileLayout& layout,
                                                          CachedFile& file) const;

  const RegionSpaceMap& tracker() const { return tracker_; }
  const std::vector<BuddyAllocator>& regions() const { return regions_; }
  std::vector<BuddyAllocator>& regions_mut() { return regions_; }

 private:
  RegionSpaceMap tracker_;
  std::vector<BuddyAllocator> regions_;
};

}  // namespace vael::db
