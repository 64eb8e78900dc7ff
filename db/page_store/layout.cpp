/*
 * Works out how many regions a file has and where each lies. One direction starts from the usable
 * bytes wanted and rounds pages up; the other starts from an existing file length and rounds down
 * to whole pages. Since only the last region may differ in size, an address needs one
 * multiplication.
 */
#include "db/page_store/layout.hpp"

#include <fmt/format.h>

#include "db/page_store/buddy_allocator.hpp"
#include "platform/base/error.hpp"

namespace vael::db {

std::string RegionLayout::debug() const {
  return fmt::format("RegionLayout {{ num_pages: {}, header_pages: {}, page_size: {} }}", num_pages, header_pages,
                     page_size);
}

uint32_t region_header_pages_for(uint32_t page_size, uint32_t region_max_data_pages) {
  uint64_t len = BuddyAllocator::serialized_length(region_max_data_pages);
  // Rounds up, with 8 bytes beside the allocator state: a length of 5000 with 4096-byte pages
  // gives 9103 / 4096 = 2 pages.
  uint64_t pages = (len + 8 + page_size - 1) / page_size;
  if (pages > UINT32_MAX) vael::fatal("region header does not fit u32");
  return static_cast<uint32_t>(pages);
}

namespace {
uint32_t to_u32(uint64_t v) {
  if (v > UINT32_MAX) vael::fatal("layout count does not fit u32");
  return static_cast<uint32_t>(v);
}
}  // namespace

FileLayout FileLayout::calculate(uint64_t desired, uint32_t page_capacity, uint32_t page_size) {
  uint32_t h = region_header_pages_for(page_size, page_capacity);
  FileLayout out;
  out.full_region_layout = RegionLayout{page_capacity, h, page_size};
  uint64_t r = uint64_t(page_capacity) * page_size;
  // Up to and including one region's capacity, a trailing region alone holds the data: 10000 bytes
  // with 4096-byte pages need 3 pages.
  if (desired <= r) {
    out.num_full_regions = 0;
    out.trailing_region = RegionLayout{to_u32((desired + page_size - 1) / page_size), h, page_size};
    return out;
  }
  out.num_full_regions = to_u32(desired / r);
  uint64_t m = desired % r;
  if (m != 0) out.trailing_region = RegionLayout{to_u32((m + page_size - 1) / page_size), h, page_size};
  return out;
}

FileLayout FileLayout::recalculate(uint64_t file_len, uint32_t region_header_pages, uint32_t region_max_data_pages,
                                   uint32_t page_size) {
  FileLayout out;
  out.full_region_layout = RegionLayout{region_max_data_pages, region_header_pages, page_size};
  uint64_t f = uint64_t(page_size) * (uint64_t(region_max_data_pages) + region_header_pages);
  uint64_t rest = file_len - page_size;
  out.num_full_regions = to_u32(rest / f);
  uint64_t t = rest % f;
  // A tail counts only if it holds the region header and one data page. With 4096-byte pages and 2
  // header pages the limit is 12288: a tail of 20000 gives 2 data pages, one of 12000 gives no
  // region.
  if (t >= uint64_t(page_size) * (uint64_t(region_header_pages) + 1)) {
    uint64_t pages = (t - uint64_t(region_header_pages) * page_size) / page_size;
    out.trailing_region = RegionLayout{to_u32(pages), region_header_pages, page_size};
  }
  return out;
}

uint64_t FileLayout::region_base_address(uint32_t region) const {
  // The leading page_size skips the file's header page.
  return uint64_t(full_region_layout.page_size) + uint64_t(region) * full_region_layout.len();
}

RegionLayout FileLayout::region_layout(uint32_t region) const {
  if (trailing_region && region == num_full_regions) return *trailing_region;
  return full_region_layout;
}

uint64_t FileLayout::len() const {
  uint32_t n = num_regions();
  if (n == 0) vael::fatal("assertion failed: region < self.num_regions()");
  return region_base_address(n - 1) + region_layout(n - 1).len();
}

uint64_t FileLayout::usable_bytes() const {
  // Counts data pages only, so the result is smaller than len().
  uint64_t pages = uint64_t(num_full_regions) * full_region_layout.num_pages;
  if (trailing_region) pages += trailing_region->num_pages;
  return pages * full_region_layout.page_size;
}

}  // namespace vael::db
