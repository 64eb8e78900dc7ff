/*
 * Finds, records and persists which pages of the file are in use. The tracker is a hint and the
 * buddy allocators have the final say: an allocation takes the lowest region the tracker offers,
 * tries its allocator, and corrects the tracker when that fails. A clear bit therefore means
 * "worth trying" and a set bit means "skip". Resizing changes both together, since a region's
 * number is its index in regions_ and its bit in each tracker. Damaged bytes read from the file
 * come back as StorageError, while contradictions in memory are fatal.
 */
#include "db/page_store/region.hpp"

#include <cstring>

#include "db/page_store/cached_file.hpp"
#include "platform/base/error.hpp"

namespace vael::db {

RegionSpaceMap::RegionSpaceMap(uint32_t bits) {
  for (uint32_t i = 0; i < kTrackers; ++i) trackers_.push_back(LevelBitmap::new_full(bits));
}

std::optional<uint32_t> RegionSpaceMap::find_region(uint8_t order) const {
  if (order >= trackers_.size()) return std::nullopt;
  return trackers_[order].find_first_clear();
}

// Room for a block of one order is also room for smaller ones, so order 3 clears the region's bit
// in trackers 0 to 3 and leaves larger orders as they were.
void RegionSpaceMap::mark_free(uint8_t order, uint32_t region) {
  for (uint32_t k = 0; k <= order && k < trackers_.size(); ++k) trackers_[k].clear(region);
}

// The reverse of mark_free: a region that cannot supply this order cannot supply a larger one.
// Order 9 sets trackers 9 to 20 and keeps smaller requests possible; order 0 closes the region
// altogether.
void RegionSpaceMap::mark_full(uint8_t order, uint32_t region) {
  if (order >= trackers_.size()) vael::fatal("mark_full: order out of range");
  for (uint32_t k = order; k < trackers_.size(); ++k) trackers_[k].set(region);
}

// New bits start set, so regions that do not exist yet read as full. Doubling starts from the
// capacity, not the length: 1000 bits fill 16 words of 64, a capacity of 1024, and grow to 2048.
void RegionSpaceMap::grow() {
  uint32_t bits = capacity() * 2;
  for (auto& t : trackers_) {
    LevelBitmap fresh = LevelBitmap::new_full(bits);
    for (uint32_t i = 0; i < t.len(); ++i)
      if (!t.get(i)) fresh.clear(i);
    t = std::move(fresh);
  }
}

std::vector<uint8_t> RegionSpaceMap::to_bytes() const {
  std::vector<uint8_t> out(8, 0);
  store_le32(out.data(), static_cast<uint32_t>(trackers_.size()));
  store_le32(out.data() + 4, static_cast<uint32_t>(LevelBitmap::serialized_length(len())));
  for (const auto& t : trackers_) t.write(out);
  return out;
}

std::expected<RegionSpaceMap, StorageError> RegionSpaceMap::from_bytes(Bytes bytes) {
  // The default argument is evaluated at the call, so each refusal records its own source line.
  auto bad = [](const char* what, std::source_location where = std::source_location::current()) {
    return std::unexpected(StorageError::corrupted(std::string("Damaged region tracker: ") + what, where));
  };
  if (bytes.size() < 8) return bad("length");
  uint32_t count = load_le32(bytes.data());
  uint64_t s = load_le32(bytes.data() + 4);
  if (count != kTrackers) return bad("tracker count");
  // s is held in 64 bits, so the product cannot wrap. Surplus bytes are accepted because load
  // passes the whole tracker page, which may be larger than the map.
  if (s == 0 || 8 + s * count > bytes.size()) return bad("tracker size");
  RegionSpaceMap m;
  for (uint32_t i = 0; i < count; ++i) {
    auto t = LevelBitmap::from_bytes(bytes.subspan(8 + i * s, s));
    if (!t) return std::unexpected(t.error());
    // len() and capacity() consult tracker 0 alone, so the others must have the same length for a
    // region number checked against it to be valid in them.
    if (i > 0 && t->len() != m.trackers_[0].len()) return bad("tracker bit counts differ");
    m.trackers_.push_back(std::move(*t));
  }
  return m;
}

RegionAllocators RegionAllocators::new_for_layout(const FileLayout& layout) {
  uint32_t n = layout.num_regions();
  RegionSpaceMap tracker(std::max<uint32_t>(n, 1000));
  std::vector<BuddyAllocator> regions;
  for (uint32_t r = 0; r < n; ++r) {
    regions.emplace_back(layout.region_layout(r).num_pages, layout.full_region_layout.num_pages);
    // Marks up to the region's maximum order even if no block that large is free. With 257 pages
    // the largest free block is order 8, yet order 9 looks possible until the first allocate(9)
    // fails and closes it.
    tracker.mark_free(regions.back().max_order(), r);
  }
  return RegionAllocators(std::move(tracker), std::move(regions));
}

// Each failed round sets the very bit that find_region returned, so the loop ends with a block or
// with no clear bit left at this order. Smaller orders stay open when a region merely lacks a
// block this large.
std::optional<PageAddress> RegionAllocators::allocate(uint8_t order) {
  while (true) {
    auto r = tracker_.find_region(order);
    if (!r) return std::nullopt;
    if (*r >= regions_.size()) {
      // Bits of regions that do not exist are stale; close them.
      tracker_.mark_full(0, *r);
      continue;
    }
    if (auto i = regions_[*r].allocate(order)) return PageAddress{*r, *i, order};
    tracker_.mark_full(order, *r);
  }
}

// The tracker is touched only after the allocator has accepted the block, so a refused address
// leaves the hints unchanged.
bool RegionAllocators::free(PageAddress a) {
  if (a.region >= regions_.size()) return false;
  if (!regions_[a.region].free(a.page_index, a.page_order)) return false;
  tracker_.mark_free(a.page_order, a.region);
  return true;
}

// Leaves the tracker alone: if this takes the last room, the bit stays clear until allocate tries
// the region and corrects it.
bool RegionAllocators::mark_allocated(PageAddress a) {
  if (a.region >= regions_.size()) return false;
  return regions_[a.region].mark_allocated(a.page_index, a.page_order);
}

bool RegionAllocators::is_allocated(PageAddress a) const {
  return a.region < regions_.size() && regions_[a.region].is_allocated(a.page_index, a.page_order);
}

// Growing may lengthen the old last region and append more in one call; shrinking drops regions
// from the end and then shortens the new last one.
void RegionAllocators::resize_to(const FileLayout& layout) {
  uint32_t n = layout.num_regions();
  uint32_t c = static_cast<uint32_t>(regions_.size());
  if (n == 0) vael::fatal("a layout keeps at least one region");
  uint32_t last_new = layout.region_layout(n - 1).num_pages;
  if (n == c && regions_.back().len() == last_new) return;
  bool grow = n > c || (n == c && last_new > regions_.back().len());
  if (grow) {
    for (uint32_t r = 0; r < n; ++r) {
      uint32_t pages = layout.region_layout(r).num_pages;
      if (r < c) {
        if (pages < regions_[r].len()) vael::fatal("resize_to: region shrinks while growing");
        if (pages > regions_[r].len()) {
          regions_[r].resize(pages);
          // Unlike new_for_layout, this opens only the orders the allocator can supply right now.
          if (auto o = regions_[r].highest_free_order()) tracker_.mark_free(*o, r);
        }
      } else {
        BuddyAllocator a(pages, layout.full_region_layout.num_pages);
        // The bit must exist before mark_free clears it. One doubling is enough, as r rises by one
        // per step: region 1000 does not fit 1000 bits but fits 2048.
        if (r >= tracker_.len()) tracker_.grow();
        if (auto o = a.highest_free_order()) tracker_.mark_free(*o, r);
        regions_.push_back(std::move(a));
      }
    }
  } else {
    // Closes the dropped regions at all orders, so allocate is not sent to them and a region added
    // later under the same number starts as full.
    for (uint32_t r = n; r < c; ++r) tracker_.mark_full(0, r);
    regions_.erase(regions_.begin() + n, regions_.end());
    if (last_new < regions_.back().len()) regions_.back().resize(last_new);
  }
}

std::expected<void, StorageError> RegionAllocators::write_allocator_state(PageAddress tracker_page,
                                                                          const FileLayout& layout,
                                                                          CachedFile& file) const {
  uint64_t page_size = layout.full_region_layout.page_size;
  uint64_t region_bytes = layout.full_region_layout.len();
  uint64_t header_bytes = uint64_t(layout.full_region_layout.header_pages) * page_size;
  auto [offset, len] = tracker_page.address_range(page_size, region_bytes, header_bytes);
  {
    auto page = file.write_page(offset, len, false);
    if (!page) return std::unexpected(page.error());
    std::vector<uint8_t> bytes = tracker_.to_bytes();
    // The page's order must suit the tracker's size: 1000 bits take 8 + 21 * 156 = 3284 bytes and
    // fit a 4096-byte page, but 2048 bits take 5972 and need a larger block.
    if (bytes.size() > len) vael::fatal("region tracker does not fit its page");
    std::memcpy(page->mem_mut().data(), bytes.data(), bytes.size());
  }
  if (regions_.size() != layout.num_regions()) vael::fatal("allocator count differs from the layout's regions");
  for (uint32_t r = 0; r < regions_.size(); ++r) {
    RegionLayout rl = layout.region_layout(r);
    uint64_t hlen = uint64_t(rl.header_pages) * rl.page_size;
    auto page = file.write_page(layout.region_base_address(r), hlen, false);
    if (!page) return std::unexpected(page.error());
    std::vector<uint8_t> bytes = regions_[r].to_bytes();
    if (bytes.size() + 8 > hlen) vael::fatal("allocator state does not fit its region header");
    auto mem = page->mem_mut();
    mem[0] = 1;
    store_le32(mem.data() + 4, static_cast<uint32_t>(bytes.size()));
    std::memcpy(mem.data() + 8, bytes.data(), bytes.size());
  }
  return {};
}

std::expected<RegionAllocators, StorageError> RegionAllocators::load(const FileHeader& header,
                                                                     const CachedFile& file) {
  FileLayout layout = header.layout();
  // The fresh state counts all pages as free, so blocks in use have to be marked with
  // mark_allocated before new ones are handed out.
  if (header.recovery_required) return new_for_layout(layout);
  uint64_t page_size = header.page_size;
  uint64_t region_bytes = layout.full_region_layout.len();
  uint64_t header_bytes = uint64_t(header.region_header_pages) * page_size;
  if (header.region_tracker.page_order > kMaxOrder)
    return std::unexpected(StorageError::corrupted("Region tracker address out of range"));
  auto [offset, len] = header.region_tracker.address_range(page_size, region_bytes, header_bytes);
  if (offset + len > layout.len()) return std::unexpected(StorageError::corrupted("Region tracker address out of range"));
  auto tracker_bytes = file.read_direct(offset, len);
  if (!tracker_bytes) return std::unexpected(tracker_bytes.error());
  auto tracker = RegionSpaceMap::from_bytes(*tracker_bytes);
  if (!tracker) return std::unexpected(tracker.error());
  // More bits than regions is normal, as the map starts with at least 1000; fewer would leave
  // regions without a bit to set or clear.
  if (tracker->len() < layout.num_regions())
    return std::unexpected(StorageError::corrupted("Region tracker smaller than the region count"));
  std::vector<BuddyAllocator> regions;
  for (uint32_t r = 0; r < layout.num_regions(); ++r) {
    RegionLayout rl = layout.region_layout(r);
    auto bytes = file.read_direct(layout.region_base_address(r), uint64_t(rl.header_pages) * rl.page_size);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() < 8 || (*bytes)[0] != 1)
      return std::unexpected(StorageError::corrupted("Damaged region header"));
    uint64_t l = load_le32(bytes->data() + 4);
    if (8 + l > bytes->size()) return std::unexpected(StorageError::corrupted("Damaged region header"));
    auto a = BuddyAllocator::from_bytes(Bytes(bytes->data() + 8, l));
    if (!a) return std::unexpected(a.error());
    // Ties the allocator to the layout, so that the page indexes it hands out lie inside the
    // region. The last region may be shorter than its capacity, hence both checks.
    if (a->capacity() != header.region_max_data_pages || a->len() != rl.num_pages)
      return std::unexpected(StorageError::corrupted("Region allocator does not match the layout"));
    regions.push_back(std::move(*a));
  }
  return RegionAllocators(std::move(*tracker), std::move(regions));
}

}  // namespace vael::db
