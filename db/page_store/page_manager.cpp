/*
 * Keeps the header and the allocator state in memory and moves them to disk in an order that a
 * crash can interrupt. Pages are handed out and taken back under state_lock_, while
 * uncommitted_lock_ guards the lists that let a failed transaction be undone; where both are held,
 * state_lock_ is taken first. A commit fills the secondary slot, makes it primary and syncs,
 * working on a copy of the header that replaces the one in memory only at the end. A failed growth
 * or commit sets needs_recovery_, which refuses further commits until a roll back, a repair or a
 * restored allocator state clears it.
 */
#include "db/page_store/page_manager.hpp"

#include <bit>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::db {

namespace {
constexpr std::string_view kLogTarget = "vael_db::page_manager";
}  // namespace

// The sizes derived here stay fixed for the life of the object. region_size_ counts the region's
// header pages too: 1 header page and 1024 data pages of 4096 bytes make 4,198,400 bytes.
PageManager::PageManager(std::unique_ptr<CachedFile> storage, FileHeader header, RegionAllocators allocators,
                         bool needs_recovery)
    : storage_(std::move(storage)),
      header_(header),
      allocators_(std::move(allocators)),
      region_size_((uint64_t(header.region_header_pages) + header.region_max_data_pages) * header.page_size),
      region_header_size_(uint64_t(header.region_header_pages) * header.page_size),
      page_size_(header.page_size),
      region_max_data_pages_(header.region_max_data_pages),
      needs_recovery_(needs_recovery),
      layout_len_(header.layout().len()) {}

namespace {
// Rounds up to whole pages, then to a power of two. With 4096-byte pages, 20000 bytes need 5
// pages; 5 - 1 = 4 has 61 leading zeros, so the order is 3, a block of 8 pages. Zero bytes give
// order 0.
uint8_t order_for(uint64_t bytes, uint32_t page_size) {
  uint64_t pages = (bytes + page_size - 1) / page_size;
  if (pages <= 1) return 0;
  return static_cast<uint8_t>(64 - std::countl_zero(pages - 1));
}
}  // namespace

// Enlarges the file so that a block of `order` fits. REQUIRES state_lock_ held, since the layout
// and the allocators change together. The file is resized first: if that fails, the memory still
// describes the old layout and only the recovery flag changes.
std::expected<void, StorageError> PageManager::grow(uint8_t order) {
  uint64_t p = page_size_, e = region_max_data_pages_;
  uint64_t f = header_.num_full_regions, t = header_.trailing_region_data_pages;
  uint64_t b = p << order;
  uint64_t desired;
  if (f >= 1 && t == 0) {
    desired = (f + 1) * e * p;
  } else if (f >= 1) {
    // Twice the block is asked for because a buddy block starts at a multiple of its own size, so
    // the new space may not be usable from its first page. With e = 1024 and t = 1000, 24 pages
    // are left: a block of 8 pages fills up this region (16 < 24), one of 16 pages adds another
    // region as well.
    desired = (2 * b < (e - t) * p) ? (f + 1) * e * p : (f + 2) * e * p;
  } else {
    uint64_t c = t * p;
    // A file with only a partial region doubles, or grows by two blocks when that is more: 256
    // pages become 512 for an 8-page block, but 768 for a 256-page block.
    desired = std::max(2 * c, c + 2 * b);
  }
  FileLayout current = header_.layout();
  FileLayout next = FileLayout::calculate(desired, region_max_data_pages_, page_size_);
  if (next.len() < current.len()) vael::fatal("file growth would shrink the layout");
  if (auto r = storage_->resize(next.len()); !r) {
    set_needs_recovery(true);
    return r;
  }
  allocators_.resize_to(next);
  header_.set_layout(next);
  // Kept apart from the header as an atomic so that stored_range can check bounds without
  // state_lock_.
  layout_len_.store(next.len());
  return {};
}

std::expected<WritablePage, StorageError> PageManager::allocate(uint64_t bytes, bool transactional) {
  uint8_t order = order_for(bytes, page_size_);
  // No block larger than a full region exists; the table layer's size limit
  // keeps real requests below this.
  if (order > kMaxOrder || (1ull << order) > region_max_data_pages_)
    return std::unexpected(StorageError::value_too_large(bytes));
  std::lock_guard g(state_lock_);
  auto address = allocators_.allocate(order);
  // One growth has to be enough, as grow sizes the file for this very order; a second refusal
  // means the bookkeeping is broken.
  if (!address) {
    if (auto r = grow(order); !r) return std::unexpected(r.error());
    address = allocators_.allocate(order);
    if (!address) vael::fatal("allocation failed right after the file grew");
  }
  // Listed before the buffer is asked for, so that a page whose write_page fails can still be
  // found and freed by discard_uncommitted or roll_back.
  if (transactional) {
    std::lock_guard u(uncommitted_lock_);
    uncommitted_pages_.insert(*address);
  }
  auto [offset, len] = address_range(*address);
  auto page = storage_->write_page(offset, len, true);
  if (!page) return std::unexpected(page.error());
  page->set_address(*address);
  return std::move(*page);
}

// REQUIRES state_lock_ held. The cached copy and the buffered write go along with the block, so
// that old bytes are neither served nor flushed once the block has a new owner.
bool PageManager::free_locked(PageAddress a) {
  // A refusal means a damaged address reached us; nothing outside the
  // bitmaps is touched and the page simply stays as it was.
  bool freed = allocators_.free(a);
  auto [offset, len] = address_range(a);
  storage_->invalidate_cache(offset, len);
  storage_->discard_buffered_write(offset);
  return freed;
}

// A page allocated since the last commit is simply forgotten. A page of the newest commit goes
// into released_ as well, because roll_back must be able to claim it again. A block the allocator
// refuses is not recorded.
void PageManager::free(PageAddress a) {
  bool was_uncommitted;
  {
    // Let go before state_lock_ is taken: other methods lock state_lock_ first and this one
    // second, so holding it across would invite a deadlock.
    std::lock_guard u(uncommitted_lock_);
    was_uncommitted = uncommitted_pages_.erase(a) > 0;
  }
  std::lock_guard g(state_lock_);
  if (free_locked(a) && !was_uncommitted) {
    std::lock_guard u(uncommitted_lock_);
    released_.push_back(a);
  }
}

// Frees only what the running transaction allocated itself. For any other page it returns false
// and changes nothing, which leaves the caller to decide when a committed page may go.
bool PageManager::free_if_uncommitted(PageAddress a) {
  {
    std::lock_guard u(uncommitted_lock_);
    if (uncommitted_pages_.erase(a) == 0) return false;
  }
  std::lock_guard g(state_lock_);
  free_locked(a);
  return true;
}

bool PageManager::uncommitted(PageAddress a) const {
  std::lock_guard u(uncommitted_lock_);
  return uncommitted_pages_.contains(a);
}

size_t PageManager::uncommitted_count() const {
  std::lock_guard u(uncommitted_lock_);
  return uncommitted_pages_.size();
}

// Both locks are held throughout, so no page can join the list between the frees and the clear.
// Pages in released_ are not taken back here; roll_back does that.
void PageManager::discard_uncommitted() {
  std::lock_guard g(state_lock_);
  std::lock_guard u(uncommitted_lock_);
  for (const PageAddress& a : uncommitted_pages_) free_locked(a);
  uncommitted_pages_.clear();
}

bool PageManager::mark_page_allocated(PageAddress a) {
  std::lock_guard g(state_lock_);
  return allocators_.mark_allocated(a);
}

void PageManager::mark_pages_allocated(std::span<const PageAddress> addresses) {
  std::lock_guard g(state_lock_);
  for (PageAddress a : addresses) allocators_.mark_allocated(a);
}

bool PageManager::is_allocated(PageAddress a) const {
  std::lock_guard g(state_lock_);
  return allocators_.is_allocated(a);
}

std::expected<std::pair<uint64_t, uint64_t>, StorageError> PageManager::stored_range(PageAddress a) const {
  // The default argument is evaluated where the lambda is called, so the error names the check
  // that failed and not this line.
  auto out_of_range = [&](std::source_location where = std::source_location::current()) {
    return std::unexpected(StorageError::corrupted("Page address " + a.text() + " out of range", where));
  };
  // Comes before address_range so that no range is computed from an impossible order.
  if (a.page_order > kMaxOrder) return out_of_range();
  auto range = address_range(a);
  if (range.first + range.second > layout_len_.load()) return out_of_range();
  return range;
}

// Checks only the bounds, not whether the block is allocated: a stale address inside the layout is
// still read. Takes neither of this class's locks.
std::expected<PageRef, StorageError> PageManager::get_page(PageAddress a, PageHint hint) const {
  auto range = stored_range(a);
  if (!range) return std::unexpected(range.error());
  auto [offset, len] = *range;
  auto buf = storage_->read_page(offset, len, hint);
  if (!buf) return std::unexpected(buf.error());
  return PageRef{std::move(*buf), a};
}

// Gives write access to a page that already exists. The page is not added to uncommitted_pages_,
// so a discard does not free it.
std::expected<WritablePage, StorageError> PageManager::get_page_mut(PageAddress a) {
  auto range = stored_range(a);
  if (!range) return std::unexpected(range.error());
  auto [offset, len] = *range;
  auto page = storage_->write_page(offset, len, false);
  if (!page) return std::unexpected(page.error());
  page->set_address(a);
  return std::move(*page);
}

// After a non-durable commit the newest roots sit in the secondary slot, otherwise in the primary
// one; flag and slot are read under the same lock that both commits hold when they change them.
// `which` is 0 for data, 1 for system, anything else for freed.
std::optional<TreeRoot> PageManager::root_of(int which) const {
  std::lock_guard g(state_lock_);
  const CommitSlot& s = roots_in_secondary_.load() ? header_.secondary() : header_.primary();
  return which == 0 ? s.data_root : which == 1 ? s.system_root : s.freed_root;
}
std::optional<TreeRoot> PageManager::data_root() const { return root_of(0); }
std::optional<TreeRoot> PageManager::system_root() const { return root_of(1); }
std::optional<TreeRoot> PageManager::freed_root() const { return root_of(2); }

TransactionId PageManager::committed_transaction_id() const {
  std::lock_guard g(state_lock_);
  return (roots_in_secondary_.load() ? header_.secondary() : header_.primary()).transaction_id;
}

bool PageManager::two_phase_flag() const {
  std::lock_guard g(state_lock_);
  return header_.two_phase_commit;
}

FileHeader PageManager::header_copy() const {
  std::lock_guard g(state_lock_);
  return header_;
}

FileLayout PageManager::layout() const {
  std::lock_guard g(state_lock_);
  return header_.layout();
}

std::expected<void, StorageError> PageManager::write_header(CachedFile& file, const FileHeader& header,
                                                            bool with_magic) {
  auto page = file.write_page(0, kDbHeaderSize, true);
  if (!page) return std::unexpected(page.error());
  auto bytes = header.to_bytes(with_magic);
  auto mem = page->mem_mut();
  if (mem.size() != bytes.size()) vael::fatal("the header page was handed out with a length other than the header's");
  std::copy(bytes.begin(), bytes.end(), mem.begin());
  return {};
}

// Takes no lock itself, so methods that already hold state_lock_, which is not recursive, can call
// it. Nothing is durable until the caller flushes and syncs.
std::expected<void, StorageError> PageManager::write_header(const FileHeader& header) {
  if (auto r = sync_growth(false); !r) return r;
  return write_header(*storage_, header, true);
}

std::expected<void, StorageError> PageManager::sync_growth(bool eventual) {
  // A header may reach the disk before the length it counts on: the one sync
  // of a commit does not order them. So what grew is synced first, together
  // with every page written so far; a file rarely grows, so this is rare.
  if (!storage_->growth_unsynced()) return {};
  return storage_->flush_and_sync(eventual);
}

std::expected<void, StorageError> PageManager::non_durable_commit(std::optional<TreeRoot> data,
                                                                  std::optional<TreeRoot> system,
                                                                  std::optional<TreeRoot> freed, TransactionId id) {
  if (needs_recovery()) return std::unexpected(StorageError::previous_io());
  {
    // The pages now belong to a commit, so freeing one later records it in released_ instead of
    // just forgetting it.
    std::lock_guard u(uncommitted_lock_);
    uncommitted_pages_.clear();
  }
  // Flushed but not synced, and no header is written: the roots set below exist in memory alone,
  // while the primary slot still names the last durable commit.
  if (auto f = storage_->flush(); !f) return f;
  std::lock_guard g(state_lock_);
  CommitSlot& s = header_.secondary_mut();
  s.data_root = data;
  s.system_root = system;
  s.freed_root = freed;
  s.transaction_id = id;
  roots_in_secondary_.store(true);
  return {};
}

// Shrinks the layout if the tail is free, writes the new slot, makes it primary, syncs, and only
// then truncates the file and publishes the header. state_lock_ is not held during the writes, so
// readers go on seeing the previous roots until the end.
std::expected<void, StorageError> PageManager::commit(std::optional<TreeRoot> data, std::optional<TreeRoot> system,
                                                      std::optional<TreeRoot> freed, TransactionId id, bool eventual,
                                                      bool two_phase) {
  if (needs_recovery()) return std::unexpected(StorageError::previous_io());
  FileHeader h;
  bool shrink = false;
  {
    std::lock_guard g(state_lock_);
    const BuddyAllocator& last = allocators_.regions().back();
    uint32_t n = last.len();
    uint32_t t = last.trailing_free_pages();
    if (t >= n / 2) {
      shrink = true;
      FileLayout old = header_.layout();
      FileLayout next = old;
      // A last region that is wholly free goes altogether, unless it is the only one. Otherwise
      // half of the free tail stays for coming allocations: with 1000 pages of which 600 are free
      // at the end, 300 are cut and 700 remain.
      uint32_t r = (old.num_regions() >= 2 && t == n) ? t : t / 2;
      if (next.trailing_region) {
        uint32_t left = next.trailing_region->num_pages - r;
        if (left == 0) next.trailing_region.reset();
        else next.trailing_region->num_pages = left;
      } else if (r > 0) {
        // The last region was a full one, so cutting it turns it into a trailing region with the
        // pages that are left, or drops it when none are.
        next.num_full_regions -= 1;
        uint32_t left = region_max_data_pages_ - r;
        if (left > 0) next.trailing_region = RegionLayout{left, header_.region_header_pages, page_size_};
      }
      if (next.len() > old.len()) vael::fatal("shrinking commit would grow the layout");
      // The tail is withdrawn from the allocators now so that nothing is placed there during the
      // commit. The file itself is cut after the final sync, because until then the header on disk
      // still counts on the old length.
      allocators_.resize_to(next);
      header_.set_layout(next);
      layout_len_.store(next.len());
    }
    h = header_;
  }
  CommitSlot& s = h.secondary_mut();
  // state_lock_ is free from here to the end of the writes; this id shows later whether someone
  // else changed the slot meanwhile.
  TransactionId remembered = s.transaction_id;
  s.data_root = data;
  s.system_root = system;
  s.freed_root = freed;
  s.transaction_id = id;
  auto failed = [&](StorageError e) -> std::expected<void, StorageError> {
    set_needs_recovery(true);
    return std::unexpected(std::move(e));
  };
  // Done here so that a growth is synced in the caller's `eventual` mode; the sync_growth inside
  // write_header then finds nothing left to do.
  if (auto g = sync_growth(eventual); !g) return failed(g.error());
  if (auto w = write_header(h); !w) return failed(w.error());
  // With two phases the filled slot is on disk before a header that points to it can be. With one
  // phase a single sync covers both, in no set order.
  if (two_phase) {
    if (auto f = storage_->flush_and_sync(eventual); !f) return failed(f.error());
  }
  h.swap_primary_slot();
  h.two_phase_commit = two_phase;
  if (auto w = write_header(h); !w) return failed(w.error());
  if (auto f = storage_->flush_and_sync(eventual); !f) return failed(f.error());
  if (shrink) {
    // The commit is durable already; a failed truncate only poisons later
    // I/O (the cached file is marked failed) and leaves the file for repair.
    if (auto r = storage_->resize(h.layout().len()); !r) set_needs_recovery(true);
  }
  {
    // Cleared only once the commit is durable: on the failure paths above the list survives, and
    // roll_back frees the pages from it. released_ is left to settle_released.
    std::lock_guard u(uncommitted_lock_);
    uncommitted_pages_.clear();
  }
  std::lock_guard g(state_lock_);
  if (header_.secondary().transaction_id != remembered) vael::fatal("secondary slot changed during commit");
  // The flag may have changed in header_ after the copy was made, so the current value wins over
  // the copied one.
  h.recovery_required = header_.recovery_required;
  header_ = h;
  // The swap made the newest commit primary, so readers go back to that slot.
  roots_in_secondary_.store(false);
  return {};
}

}  // namespace vael::db

namespace vael::db {

std::expected<uint64_t, StorageError> PageManager::zero_free_pages() {
  if (needs_recovery()) return std::unexpected(StorageError::previous_io());
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  {
    // The ranges are gathered under the lock but written without it; a block allocated in between
    // would be overwritten with zeros.
    std::lock_guard g(state_lock_);
    const auto& regions = allocators_.regions();
    for (uint32_t r = 0; r < regions.size(); ++r)
      for (auto [index, order] : regions[r].free_blocks()) ranges.push_back(address_range(PageAddress{r, index, order}));
  }
  uint64_t bytes = 0;
  for (auto [offset, len] : ranges) {
    if (auto w = storage_->write_zeros(offset, len); !w) return std::unexpected(w.error());
    bytes += len;
  }
  if (auto s = storage_->flush_and_sync(false); !s) return std::unexpected(s.error());
  return bytes;
}

// recovery_required lives in the header on disk and speaks to the next open, whereas
// needs_recovery_ is a flag in memory that stops commits in this process. The header in memory
// keeps the mark even if the write fails.
std::expected<void, StorageError> PageManager::mark_recovery_required() {
  std::lock_guard g(state_lock_);
  header_.recovery_required = true;
  if (auto w = write_header(header_); !w) return w;
  return storage_->flush_and_sync(false);
}

// Starts over with fresh allocators for the current layout. Pages in use have to be marked again
// before anything is allocated, or they could be handed out a second time.
void PageManager::reset_allocator_state() {
  std::lock_guard g(state_lock_);
  allocators_ = RegionAllocators::new_for_layout(header_.layout());
}

void PageManager::swap_primary_in_memory() {
  std::lock_guard g(state_lock_);
  header_.swap_primary_slot();
}

std::expected<void, StorageError> PageManager::roll_back() {
  // Until the roll back is through, the memory may disagree with the file:
  // no commit, and no clean close, may write from it.
  set_needs_recovery(true);
  // A non-durable commit lives only in memory; there is no sound state on
  // disk to go back to short of losing it.
  if (roots_in_secondary_.load()) return std::unexpected(StorageError::previous_io());
  if (!storage_->reset_after_failure()) return std::unexpected(StorageError::previous_io());
  auto len = storage_->raw_file_len();
  if (!len) return std::unexpected(len.error());
  {
    std::lock_guard g(state_lock_);
    FileLayout layout = header_.layout();
    if (*len != layout.len()) {
      // A failed growth or shrink may leave the file longer than the layout
      // says (a shrink also dropped free pages a reclaim had just freed);
      // the layout grows back to the file, its tail free space.
      FileLayout fit = FileLayout::recalculate(*len, header_.region_header_pages, region_max_data_pages_, page_size_);
      if (fit.len() < layout.len())
        return std::unexpected(StorageError::corrupted(
            fmt::format("File is shorter than its header's layout: {} bytes of {}", *len, layout.len())));
      // The length found need not be one that a layout can have, for instance when a growth
      // stopped partway; the file is then brought to the fitted length so that both agree.
      if (fit.len() != *len) {
        if (auto r = storage_->resize(fit.len()); !r) return r;
      }
      allocators_.resize_to(fit);
      header_.set_layout(fit);
      layout_len_.store(fit.len());
    }
    // What the failed transaction allocated is free again, then what it
    // freed of the newest commit is taken back: a reclaimed page may have
    // been handed out again in between, so the order matters.
    std::lock_guard u(uncommitted_lock_);
    // Say page P of the newest commit was released and then allocated again, so it is on both
    // lists. Freeing first and marking second leaves P allocated, as the commit needs; the reverse
    // would leave it free.
    for (const PageAddress& a : uncommitted_pages_) allocators_.free(a);
    uncommitted_pages_.clear();
    for (const PageAddress& a : released_) allocators_.mark_allocated(a);
    released_.clear();
    if (auto w = write_header(header_); !w) return w;
    if (auto r = storage_->flush_and_sync(false); !r) return r;
  }
  set_needs_recovery(false);
  return {};
}

// To be called after a successful commit, which does not do it itself. Entries left over would
// make a later roll_back claim pages that the newest commit no longer uses.
void PageManager::settle_released() {
  std::lock_guard u(uncommitted_lock_);
  released_.clear();
}

// Finds a block for the region tracker: the old one if it is large enough and counted free, else a
// new one whose address is written to the header and synced. Callers see to it that the old block
// is counted free first, or it is never reused. REQUIRES state_lock_ not held, as allocate takes
// it.
std::expected<void, StorageError> PageManager::place_region_tracker() {
  uint64_t need;
  PageAddress t;
  {
    std::lock_guard g(state_lock_);
    need = allocators_.tracker().to_bytes().size();
    t = header_.region_tracker;
    // With 4096-byte pages, an order 1 block has 8192 bytes and holds a tracker of 5000; once the
    // tracker needs 9000, a new block is taken.
    bool fits = t.page_order <= kMaxOrder && (uint64_t(page_size_) << t.page_order) >= need;
    if (fits && !allocators_.is_allocated(t) && allocators_.mark_allocated(t)) return {};
  }
  PageAddress fresh;
  {
    // Not transactional: the tracker belongs to the file and not to a transaction, so a discard
    // must not free it.
    auto page = allocate(need, false);
    if (!page) return std::unexpected(page.error());
    fresh = page->address();
  }  // the buffer goes back unwritten
  std::lock_guard g(state_lock_);
  header_.region_tracker = fresh;
  if (auto w = write_header(header_); !w) return w;
  return storage_->flush_and_sync(false);
}

std::expected<void, StorageError> PageManager::finish_repair() {
  if (auto r = place_region_tracker(); !r) return r;
  std::lock_guard g(state_lock_);
  if (auto w = allocators_.write_allocator_state(header_.region_tracker, header_.layout(), *storage_); !w) return w;
  // The allocator state reaches the disk before any header that could call
  // the file clean; recovery_required itself stays set on disk until the
  // open has marked the file in use again.
  auto r = storage_->flush_and_sync(false);
  // Cleared only after a successful sync; otherwise commits stay refused and close leaves the file
  // for repair.
  if (r) set_needs_recovery(false);
  return r;
}

void PageManager::close() {
  // Nothing can be returned from a release: every step that fails is logged,
  // and the file keeps recovery_required so that the next open repairs it.
  auto failed = [](std::string_view step, const StorageError& e) {
    VAEL_ERROR(kLogTarget, "clean close failed; the next open repairs the file", {"step", step},
               {"error", e.message()});
  };
  if (needs_recovery()) {
    VAEL_WARN(kLogTarget, "file left for repair at close: an earlier commit or growth failed");
    return;
  }
  PageAddress t;
  {
    std::lock_guard g(state_lock_);
    t = header_.region_tracker;
  }
  // place_region_tracker reuses only a block counted free, so the tracker's own block is given
  // back first. It is claimed again at once if it is still large enough.
  free(t);
  if (auto r = place_region_tracker(); !r) return failed("place the region tracker", r.error());
  std::lock_guard g(state_lock_);
  if (auto r = allocators_.write_allocator_state(header_.region_tracker, header_.layout(), *storage_); !r)
    return failed("write the allocator state", r.error());
  // Region headers and tracker synced before the header that clears the flag.
  if (auto r = storage_->flush_and_sync(false); !r) return failed("sync the allocator state", r.error());
  // Looked at once more as the last step before the file is declared clean, since the flag can be
  // set without state_lock_.
  if (needs_recovery()) {
    VAEL_WARN(kLogTarget, "file left for repair at close: an earlier commit or growth failed");
    return;
  }
  header_.recovery_required = false;
  if (auto r = write_header(header_); !r) return failed("write the clean header", r.error());
  if (auto r = storage_->flush_and_sync(false); !r) return failed("sync the clean header", r.error());
}

// Members are still alive while the body runs, so close can use the storage and the locks.
PageManager::~PageManager() {
  if (close_on_release_) close();
}

}  // namespace vael::db

// ---- quick-repair allocator state: the bytes only; db/allocator_state.cpp keeps them in a table ----

namespace vael::db {

uint32_t PageManager::region_count() const {
  std::lock_guard g(state_lock_);
  if (header_.region_max_data_pages == 0) vael::fatal("a file header without region capacity reached the page manager");
  // A partial trailing region counts as one: 3 full regions and 40 trailing pages make 4, while 3
  // and none make 3.
  return header_.num_full_regions + (header_.trailing_region_data_pages > 0 ? 1 : 0);
}

size_t PageManager::region_tracker_bytes_len() const {
  std::lock_guard g(state_lock_);
  return allocators_.tracker().to_bytes().size();
}

std::optional<AllocatorStateBytes> PageManager::allocator_state_bytes(uint32_t regions) {
  std::lock_guard g(state_lock_);
  uint32_t n = header_.num_full_regions + (header_.trailing_region_data_pages > 0 ? 1 : 0);
  if (n != regions) return std::nullopt;
  // The tracker's own block is saved as free; the load claims it again.
  PageAddress t = header_.region_tracker;
  // Freed and claimed again under one lock, so nobody can be given the block in between and the
  // live state ends as it began. The allocator is called directly, which leaves the tracker's
  // cached and buffered bytes alone.
  allocators_.free(t);
  AllocatorStateBytes out;
  for (uint32_t r = 0; r < n; ++r) out.regions.push_back(allocators_.regions()[r].to_bytes());
  out.tracker = allocators_.tracker().to_bytes();
  allocators_.mark_allocated(t);
  return out;
}

// Everything is parsed and checked in local objects first, and allocators_ is replaced only when
// all of it holds, so damaged bytes leave the live state as it was.
std::expected<void, StorageError> PageManager::restore_allocator_state(const std::vector<Bytes>& regions,
                                                                       Bytes tracker_bytes) {
  auto damaged = [](const char* what, std::source_location where = std::source_location::current()) {
    return std::unexpected(StorageError::corrupted(std::string("Saved allocator state is damaged: ") + what, where));
  };
  if (regions.empty()) return damaged("no regions");
  std::vector<BuddyAllocator> allocators;
  for (Bytes bytes : regions) {
    auto a = BuddyAllocator::from_bytes(bytes);
    if (!a) return std::unexpected(a.error());
    // Only the last region may be short. With a capacity of 1024, lengths 1024, 1024, 300 pass;
    // 1024, 300, 1024 fail at the third, because the one before it is not full.
    if (a->capacity() != region_max_data_pages_ || a->len() > region_max_data_pages_ ||
        (!allocators.empty() && allocators.back().len() != region_max_data_pages_))
      return damaged("region size");
    allocators.push_back(std::move(*a));
  }
  auto tracker = RegionSpaceMap::from_bytes(tracker_bytes);
  if (!tracker) return std::unexpected(tracker.error());
  if (tracker->len() < allocators.size()) return damaged("region tracker smaller than the region count");
  {
    std::lock_guard g(state_lock_);
    allocators_ = RegionAllocators(std::move(*tracker), std::move(allocators));
    // The saved state may describe a different file length than the header does now; the header's
    // layout decides.
    allocators_.resize_to(header_.layout());
  }
  if (auto r = place_region_tracker(); !r) return r;
  {
    std::lock_guard g(state_lock_);
    // Changed in memory only; the disk sees it with the next header that is written.
    header_.recovery_required = false;
  }
  set_needs_recovery(false);
  return {};
}

}  // namespace vael::db
