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
#include <unordered_set>

#include "db/error.hpp"
#include "db/tree_store/page_store/cached_file.hpp"
#include "db/tree_store/page_store/header.hpp"
#include "db/tree_store/page_store/region.hpp"

namespace vael::db {

class Btree;
class MutableBtree;

class PageManager {
 public:
  PageManager(std::unique_ptr<CachedFile> storage, FileHeader header, RegionAllocators allocators,
              bool needs_recovery);
  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;

  // A fresh block of the smallest order holding `bytes`; transactional pages
  // are listed as uncommitted. The returned page carries its address.
  std::expected<WritablePage, StorageError> allocate(uint64_t bytes, bool transactional = true);
  void free(PageAddress address);
  bool free_if_uncommitted(PageAddress address);
  bool uncommitted(PageAddress address) const;
  void discard_uncommitted();
  bool mark_page_allocated(PageAddress address);
  bool is_allocated(PageAddress address) const;

  // An address outside the file's layout is reported as corruption, never read.
  std::expected<PageRef, StorageError> get_page(PageAddress address, PageHint hint) const;
  std::expected<WritablePage, StorageError> get_page_mut(PageAddress address);

  std::optional<TreeRoot> data_root() const;
  std::optional<TreeRoot> system_root() const;
  std::optional<TreeRoot> freed_root() const;
  TransactionId committed_transaction_id() const;
  bool two_phase_flag() const;

  std::expected<void, StorageError> non_durable_commit(std::optional<TreeRoot> data, std::optional<TreeRoot> system,
                                                       std::optional<TreeRoot> freed, TransactionId id);
  std::expected<void, StorageError> commit(std::optional<TreeRoot> data, std::optional<TreeRoot> system,
                                           std::optional<TreeRoot> freed, TransactionId id, bool eventual,
                                           bool two_phase);
  std::expected<void, StorageError> write_header(const FileHeader& header);

  // ---- recovery flag, repair hooks and clean close ----
  // Sets recovery_required in the header on disk (the file is in use).
  std::expected<void, StorageError> mark_recovery_required();
  void reset_allocator_state();
  std::expected<void, StorageError> place_region_tracker();
  // Writes the rebuilt allocator state and syncs it; the header keeps
  // recovery_required set (the open marks the file in use right after).
  std::expected<void, StorageError> finish_repair();
  // Makes the secondary slot primary in memory (repair's fallback).
  void swap_primary_in_memory();
  // ---- quick-repair allocator state ----
  // Reserves zero-filled values for every key of a saved state in `tree`
  // (empty on entry) and stores `id`; returns the region count reserved for.
  std::expected<uint32_t, StorageError> prepare_allocator_state(MutableBtree& tree, TransactionId id);
  // Writes the current allocator state over the reserved values in place;
  // false when the region count is no longer `regions` (the file grew).
  std::expected<bool, StorageError> capture_allocator_state(MutableBtree& tree, uint32_t regions);
  // The tree was saved by the newest commit.
  std::expected<bool, StorageError> is_valid_allocator_state(const Btree& tree) const;
  // Replaces the allocator state by the saved one and ends the recovery;
  // damaged saved data is Corrupted and changes nothing.
  std::expected<void, StorageError> load_allocator_state(const Btree& tree);
  uint32_t region_count() const;

  // When set, releasing the page manager runs the clean close.
  void set_close_on_release(bool v) { close_on_release_ = v; }
  ~PageManager();

  uint32_t page_size() const { return page_size_; }
  std::pair<uint64_t, uint64_t> address_range(PageAddress a) const {
    return a.address_range(page_size_, region_size_, region_header_size_);
  }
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
  std::expected<void, StorageError> grow(uint8_t order);
  void close();
  void free_locked(PageAddress address);
  std::optional<TreeRoot> root_of(int which) const;

  std::unique_ptr<CachedFile> storage_;
  mutable std::mutex state_lock_;
  FileHeader header_;             // guarded by state_lock_
  RegionAllocators allocators_;   // guarded by state_lock_
  mutable std::mutex uncommitted_lock_;
  std::unordered_set<PageAddress, PageAddressHash> uncommitted_pages_;  // guarded by uncommitted_lock_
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
