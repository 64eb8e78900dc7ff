#pragma once

// The transactional page store: reads, writes, allocates and frees pages,
// keeps the header and the allocator state in memory, grows and shrinks the
// file, and makes commits durable through the two commit slots.
// Shared by reference count (std::shared_ptr) between the database and every
// live transaction, tree and iterator.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "db/common/error.hpp"
#include "db/page_store/cached_file.hpp"
#include "db/page_store/header.hpp"
#include "db/page_store/region.hpp"

namespace vael::db {

// One saved allocator state: each region's BuddyAllocator bytes, in region
// order, and the RegionSpaceMap bytes.
struct AllocatorStateBytes {
  std::vector<std::vector<uint8_t>> regions;
  std::vector<uint8_t> tracker;
};

class PageManager {
 public:
  PageManager(std::unique_ptr<CachedFile> storage, FileHeader header, RegionAllocators allocators,
              bool needs_recovery);
  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;

  // A fresh block of the smallest order holding `bytes`; transactional pages
  // are listed as uncommitted. The returned page carries its address.
  [[nodiscard]] std::expected<WritablePage, StorageError> allocate(uint64_t bytes, bool transactional = true);
  void free(PageAddress address);
  bool free_if_uncommitted(PageAddress address);
  bool uncommitted(PageAddress address) const;
  void discard_uncommitted();
  bool mark_page_allocated(PageAddress address);
  // mark_page_allocated of each, in order, under one lock.
  void mark_pages_allocated(std::span<const PageAddress> addresses);
  bool is_allocated(PageAddress address) const;

  // An address outside the file's layout is reported as corruption, never read.
  [[nodiscard]] std::expected<PageRef, StorageError> get_page(PageAddress address, PageHint hint) const;
  [[nodiscard]] std::expected<WritablePage, StorageError> get_page_mut(PageAddress address);

  std::optional<TreeRoot> data_root() const;
  std::optional<TreeRoot> system_root() const;
  std::optional<TreeRoot> freed_root() const;
  TransactionId committed_transaction_id() const;
  bool two_phase_flag() const;

  [[nodiscard]] std::expected<void, StorageError> non_durable_commit(std::optional<TreeRoot> data, std::optional<TreeRoot> system,
                                                       std::optional<TreeRoot> freed, TransactionId id);
  [[nodiscard]] std::expected<void, StorageError> commit(std::optional<TreeRoot> data, std::optional<TreeRoot> system,
                                           std::optional<TreeRoot> freed, TransactionId id, bool eventual,
                                           bool two_phase);
  // Stages the header page (the whole page is replaced) in the write buffer,
  // after syncing a growth of the file that no sync covers yet.
  [[nodiscard]] std::expected<void, StorageError> write_header(const FileHeader& header);
  // The same over a file that has no page manager yet (creation and open);
  // without magic while a new file is still being set up.
  [[nodiscard]] static std::expected<void, StorageError> write_header(CachedFile& file, const FileHeader& header, bool with_magic);

  // ---- recovery flag, repair hooks and clean close ----
  // Sets recovery_required in the header on disk (the file is in use).
  [[nodiscard]] std::expected<void, StorageError> mark_recovery_required();
  void reset_allocator_state();
  [[nodiscard]] std::expected<void, StorageError> place_region_tracker();
  // Writes the rebuilt allocator state and syncs it; the header keeps
  // recovery_required set (the open marks the file in use right after).
  [[nodiscard]] std::expected<void, StorageError> finish_repair();
  // Makes the secondary slot primary in memory (repair's fallback).
  void swap_primary_in_memory();
  // Back to the newest commit after a failed write: drops every buffered
  // write and cached page, lets the file be used again, grows the layout
  // back to the file's length, frees what was allocated since the last
  // commit and takes back what was released of it since settle_released
  // (pages a failed commit reclaimed from the freed-page tree, which the
  // file still lists), then rewrites the header and syncs it, so that
  // nothing a failed commit left on disk can be taken for newer than the
  // newest commit. Reads nothing of the trees: damaged pages do not stand in
  // its way. Until it has succeeded needs_recovery stays set (the next open
  // repairs). REQUIRES the caller holds the write slot. Refused
  // (PreviousIo) while a page is lent out or a non-durable commit is pending.
  [[nodiscard]] std::expected<void, StorageError> roll_back();
  // A commit went through: what it released stays released.
  void settle_released();
  // ---- quick-repair allocator state (kept in a table by db/allocator_state) ----
  uint32_t region_count() const;
  // Bytes of a region header, the most one region's saved allocator takes.
  uint64_t region_header_bytes() const { return region_header_size_; }
  size_t region_tracker_bytes_len() const;
  // The allocator bytes a save records, with the region tracker's own block
  // counted free (the load claims it again); nothing when the region count
  // is no longer `regions` (the file grew).
  std::optional<AllocatorStateBytes> allocator_state_bytes(uint32_t regions);
  // Replaces the allocator state by saved bytes (one entry per region, in
  // order) and ends the recovery. Damaged bytes are Corrupted and change nothing.
  [[nodiscard]] std::expected<void, StorageError> restore_allocator_state(const std::vector<Bytes>& regions, Bytes tracker);

  // Writes zeros over every free page, straight to the file, and syncs; the
  // bytes zeroed. REQUIRES the caller holds the write slot, so that nothing
  // is allocated meanwhile.
  [[nodiscard]] std::expected<uint64_t, StorageError> zero_free_pages();

  // When set, releasing the page manager runs the clean close.
  void set_close_on_release(bool v) { close_on_release_ = v; }
  ~PageManager();

  uint32_t page_size() const { return page_size_; }
  std::pair<uint64_t, uint64_t> address_range(PageAddress a) const {
    return a.address_range(page_size_, region_size_, region_header_size_);
  }
  // The byte range of a page read from a stored reference: Corrupted when its
  // order is impossible or it lies past the file's layout.
  [[nodiscard]] std::expected<std::pair<uint64_t, uint64_t>, StorageError> stored_range(PageAddress a) const;
  CachedFile& storage() { return *storage_; }
  const CachedFile& storage() const { return *storage_; }
  bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
  void set_needs_recovery(bool v) { needs_recovery_.store(v, std::memory_order_release); }
  FileHeader header_copy() const;
  FileLayout layout() const;
  size_t uncommitted_count() const;
  // Runs `f` on the allocator state under the state lock.
  template <class F>
  auto with_allocators(F&& f) {
    std::lock_guard g(state_lock_);
    return f(allocators_);
  }

 private:
  [[nodiscard]] std::expected<void, StorageError> grow(uint8_t order);
  // Flushes and syncs when the file grew since the last sync (nothing otherwise).
  [[nodiscard]] std::expected<void, StorageError> sync_growth(bool eventual);
  void close();
  // Whether the allocator took the block back (false: not allocated).
  bool free_locked(PageAddress address);
  std::optional<TreeRoot> root_of(int which) const;

  std::unique_ptr<CachedFile> storage_;
  mutable std::mutex state_lock_;
  FileHeader header_;             // guarded by state_lock_
  RegionAllocators allocators_;   // guarded by state_lock_
  mutable std::mutex uncommitted_lock_;
  std::unordered_set<PageAddress, PageAddressHash> uncommitted_pages_;  // guarded by uncommitted_lock_
  std::vector<PageAddress> released_;  // committed pages freed since settle_released; guarded by uncommitted_lock_
  uint64_t region_size_;
  uint64_t region_header_size_;
  uint32_t page_size_;
  uint32_t region_max_data_pages_;
  std::atomic<bool> needs_recovery_;
  std::atomic<bool> roots_in_secondary_{false};
  std::atomic<uint64_t> layout_len_;  // bytes the current layout covers
  bool close_on_release_ = false;
};

}  // namespace vael::db
