/*
 * Sets up a PageManager for tests by hand: the geometry is calculated first, the file is sized to
 * it, a CachedFile takes over the backend, and the region tracker gets its page before header and
 * allocators go to the manager. FaultyBackend keeps its state in a Shared object, so a test that
 * holds on to that pointer can change fail_after or read calls while the manager owns the backend.
 */
#pragma once

// Builds a page manager over a fresh in-memory (or fault-injecting) file,
// the way a new database file is laid out, for tests of the page store and
// the trees above it.

#include <memory>

#include "db/page_store/backend.hpp"
#include "db/page_store/page_manager.hpp"

namespace vael::db::testing {

// Delegates to a MemoryBackend; `fail_after` counts backend calls until the
// first failure (-1: never). Every call is counted in `calls`.
class FaultyBackend : public DatabaseBackend {
 public:
  struct Shared {
    MemoryBackend mem;
    int64_t fail_after = -1;
    int64_t calls = 0;
    // With fail_after at 2, two calls pass and the third fails. Zero is not counted down further,
    // so later calls keep failing until a test sets a new value.
    bool fail_now() {
      ++calls;
      if (fail_after < 0) return false;
      if (fail_after == 0) return true;
      --fail_after;
      return false;
    }
  };
  explicit FaultyBackend(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::string debug() const override { return "FaultyBackend"; }
  std::expected<uint64_t, IoError> len() const override {
    if (s_->fail_now()) return std::unexpected(IoError::from_errno(5));
    return s_->mem.len();
  }
  std::expected<std::vector<uint8_t>, IoError> read(uint64_t offset, size_t len) const override {
    if (s_->fail_now()) return std::unexpected(IoError::from_errno(5));
    return s_->mem.read(offset, len);
  }
  std::expected<void, IoError> set_len(uint64_t len) override {
    if (s_->fail_now()) return std::unexpected(IoError::from_errno(5));
    return s_->mem.set_len(len);
  }
  std::expected<void, IoError> sync_data(bool e) override {
    if (s_->fail_now()) return std::unexpected(IoError::from_errno(5));
    return s_->mem.sync_data(e);
  }
  std::expected<void, IoError> write(uint64_t offset, Bytes data) override {
    // The check comes before the memory is touched, so a failed write leaves the old bytes in
    // place.
    if (s_->fail_now()) return std::unexpected(IoError::from_errno(5));
    return s_->mem.write(offset, data);
  }

 private:
  std::shared_ptr<Shared> s_;
};

struct PageStoreOptions {
  uint32_t page_size = 4096;
  uint32_t region_pages = 1024;
  uint64_t initial_bytes = 64 * 4096;
  uint64_t read_cache = 1 << 26;
  uint64_t write_buffer = 1 << 26;
};

inline std::shared_ptr<PageManager> make_page_manager(std::unique_ptr<DatabaseBackend> backend,
                                                      PageStoreOptions o = {}) {
  FileLayout layout = FileLayout::calculate(o.initial_bytes, o.region_pages, o.page_size);
  FileHeader h;
  h.page_size = o.page_size;
  h.region_header_pages = layout.full_region_layout.header_pages;
  h.region_max_data_pages = o.region_pages;
  h.set_layout(layout);
  (void)backend->set_len(layout.len());
  auto file = std::make_unique<CachedFile>(std::move(backend), o.page_size, o.read_cache, o.write_buffer);
  auto alloc = RegionAllocators::new_for_layout(layout);
  uint64_t tracker_bytes = alloc.tracker().to_bytes().size();
  // Finds the smallest order whose page holds the serialized tracker: 5000 bytes with 4096-byte
  // pages need order 1, 8192 bytes.
  uint8_t order = 0;
  while ((uint64_t(o.page_size) << order) < tracker_bytes) ++order;
  // Must happen before the allocators are moved into the manager, so that they already count this
  // page as used.
  h.region_tracker = *alloc.allocate(order);
  return std::make_shared<PageManager>(std::move(file), h, std::move(alloc), false);
}

inline std::shared_ptr<PageManager> make_memory_page_manager(PageStoreOptions o = {}) {
  return make_page_manager(std::make_unique<MemoryBackend>(), o);
}

}  // namespace vael::db::testing
