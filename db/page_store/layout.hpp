#pragma once

// File geometry: one header page, then regions back to back, each
// `header_pages` pages of allocator state followed by `num_pages` data pages.
//
//   [header page][region 0: hdr | data][region 1: hdr | data]...[trailing region]
//
// Full regions have region_max_data_pages data pages; the optional trailing
// region has fewer. Pure arithmetic, no I/O.

#include <cstdint>
#include <optional>
#include <string>

namespace vael::db {

struct RegionLayout {
  uint32_t num_pages = 0;     // data pages, > 0
  uint32_t header_pages = 0;
  uint32_t page_size = 0;

  uint64_t len() const { return (uint64_t(header_pages) + num_pages) * page_size; }
  std::string debug() const;
  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
};

// Pages of region header needed to hold a full-capacity allocator.
uint32_t region_header_pages_for(uint32_t page_size, uint32_t region_max_data_pages);

struct FileLayout {
  uint32_t num_full_regions = 0;
  RegionLayout full_region_layout;
  std::optional<RegionLayout> trailing_region;

  // The layout offering at least `desired_usable_bytes` (> 0) of data pages.
  static FileLayout calculate(uint64_t desired_usable_bytes, uint32_t page_capacity, uint32_t page_size);
  // The layout an existing file length implies (file_len >= page_size).
  static FileLayout recalculate(uint64_t file_len, uint32_t region_header_pages, uint32_t region_max_data_pages,
                                uint32_t page_size);

  uint32_t num_regions() const { return num_full_regions + (trailing_region ? 1 : 0); }
  uint64_t region_base_address(uint32_t region) const;
  RegionLayout region_layout(uint32_t region) const;
  // File length the layout occupies; fatal for a layout without regions.
  uint64_t len() const;
  uint64_t usable_bytes() const;
  friend bool operator==(const FileLayout&, const FileLayout&) = default;
};

}  // namespace vael::db
