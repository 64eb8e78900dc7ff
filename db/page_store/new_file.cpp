/*
 * Builds the bytes of an empty database and recognises what an interrupted build leaves behind.
 * The layout goes through a CachedFile, so one routine serves both a real file and a memory-backed
 * one. The memory-backed result is kept per page size and region size, and the check for leftovers
 * compares a file with it sector by sector.
 */
#include "db/page_store/new_file.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "db/page_store/header.hpp"
#include "db/page_store/page_manager.hpp"
#include "db/page_store/region.hpp"
#include "platform/base/error.hpp"

namespace vael::db {

std::expected<void, StorageError> initialise_file(CachedFile& file, uint64_t page_size, uint64_t region_size) {
  if (region_size < page_size) vael::fatal("region size below the page size");
  uint32_t region_pages = static_cast<uint32_t>(region_size / page_size);
  uint64_t tracker_len = RegionSpaceMap(1000).to_bytes().size();
  // The tracker length is rounded up to whole pages before room for data is added: with 4096-byte
  // pages, a 5000-byte tracker takes 8192 bytes and 1 MiB follows. With 128 KiB pages the ten
  // pages are the larger term.
  uint64_t desired = (tracker_len + page_size - 1) / page_size * page_size + std::max<uint64_t>(1 << 20, 10 * page_size);
  FileLayout layout = FileLayout::calculate(desired, region_pages, static_cast<uint32_t>(page_size));
  if (auto r = file.resize(layout.len()); !r) return r;
  RegionAllocators alloc = RegionAllocators::new_for_layout(layout);
  // Smallest block that holds the tracker: 5000 bytes in 4096-byte pages give order 1, as 4096 is
  // too short and 8192 is enough.
  uint8_t order = 0;
  while ((page_size << order) < tracker_len) ++order;
  auto tracker_page = alloc.allocate(order);
  if (!tracker_page || tracker_page->region != 0) vael::fatal("no room for the region tracker in region 0");
  FileHeader h;
  h.two_phase_commit = true;
  h.page_size = static_cast<uint32_t>(page_size);
  h.region_header_pages = layout.full_region_layout.header_pages;
  h.region_max_data_pages = region_pages;
  h.set_layout(layout);
  h.region_tracker = *tracker_page;
  if (auto r = PageManager::write_header(file, h, false); !r) return r;
  if (auto r = alloc.write_allocator_state(h.region_tracker, layout, file); !r) return r;
  if (auto r = file.flush_and_sync(false); !r) return r;
  if (auto r = PageManager::write_header(file, h, true); !r) return r;
  return file.flush_and_sync(false);
}

const std::vector<uint8_t>& new_file_image(uint64_t page_size, uint64_t region_size) {
  // One lock covers lookup and building, so a second caller waits for finished bytes. Map nodes do
  // not move on insertion, which keeps returned references valid.
  static std::mutex lock;
  static std::map<std::pair<uint64_t, uint64_t>, std::vector<uint8_t>> made;
  std::lock_guard g(lock);
  auto [it, fresh] = made.try_emplace({page_size, region_size});
  if (fresh) {
    auto memory = std::make_unique<MemoryBackend>();
    // The file takes over the backend, so this pointer is good only while `file` lives.
    MemoryBackend* bytes = memory.get();
    CachedFile file(std::move(memory), page_size, 1 << 24, 1 << 24);
    if (!initialise_file(file, page_size, region_size)) vael::fatal("a new file could not be laid out in memory");
    it->second = bytes->bytes();
  }
  return it->second;
}

bool is_unfinished_creation(Bytes bytes, uint64_t page_size, uint64_t region_size) {
  constexpr size_t kSector = 512;
  const std::vector<uint8_t>& made = new_file_image(page_size, region_size);
  // Also keeps the comparison below inside the image.
  if (bytes.size() > made.size()) return false;
  if (bytes.size() >= kMagicNumber.size() && std::equal(kMagicNumber.begin(), kMagicNumber.end(), bytes.begin()))
    return false;
  for (size_t at = 0; at < bytes.size(); at += kSector) {
    const size_t n = std::min(kSector, bytes.size() - at);
    const uint8_t* got = bytes.data() + at;
    if (std::all_of(got, got + n, [](uint8_t b) { return b == 0; })) continue;
    // The new file's own sector; the first one as the first header write left it.
    const size_t skip = at == 0 ? kMagicNumber.size() : 0;
    if (skip && std::any_of(got, got + skip, [](uint8_t b) { return b != 0; })) return false;
    if (std::memcmp(got + skip, made.data() + at + skip, n - skip) != 0) return false;
  }
  return true;
}

}  // namespace vael::db
