/*
 * Keeps file pages in memory in two places: a striped read cache of clean buffers and one write
 * buffer of changed pages. write_page lends a page out and leaves a null in its write buffer slot
 * until release puts the buffer back. Eviction and flush write changed pages in file order and
 * then offer their buffers to the read cache. An error passed through fail sets a flag that blocks
 * further file access until reset_after_failure has dropped both caches.
 */
#include "db/page_store/cached_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/base/error.hpp"

namespace vael::db {

WritablePage& WritablePage::operator=(WritablePage&& other) noexcept {
  if (this != &other) {
    // The page held so far goes back to its own slot before its offset and owner are overwritten.
    // On self-assignment this would give away the very page being assigned, hence the test above.
    release();
    offset_ = other.offset_;
    buffer_ = std::move(other.buffer_);
    owner_ = std::move(other.owner_);
    address_ = other.address_;
  }
  return *this;
}

MutBytes WritablePage::mem_mut() {
  // A reader may still hold this buffer from an earlier read_page, and changing the bytes under it
  // would break that reader's view.
  if (buffer_.use_count() != 1) vael::fatal("writing a page buffer that is shared");
  // The caller may change the bytes, so a flag set for the old contents can't be kept.
  buffer_->checked.store(false, std::memory_order_release);
  return MutBytes(buffer_->bytes);
}

void WritablePage::release() {
  if (!buffer_) return;
  std::lock_guard g(owner_->lock);
  PageBufferPtr* slot = owner_->cache.get_mut(offset_);
  // The null left by write_page must still be there. A missing entry or a filled one means the
  // slot was dropped or replaced while the page was lent out.
  if (slot == nullptr || *slot != nullptr) vael::fatal("returned a writable page whose entry is missing or full");
  *slot = std::move(buffer_);
  buffer_.reset();
  owner_.reset();
}

CachedFile::CachedFile(std::unique_ptr<DatabaseBackend> backend, uint64_t page_size, uint64_t max_read_cache_bytes,
                       uint64_t max_write_buffer_bytes)
    : stripes_(new Stripe[kStripes]),
      backend_(std::move(backend)),
      write_buffer_(std::make_shared<WriteBuffer>()),
      page_size_(page_size),
      max_read_cache_bytes_(max_read_cache_bytes),
      max_write_buffer_bytes_(max_write_buffer_bytes) {}

// Turns a backend error into a StorageError and records that file access has failed; the methods
// that test io_failed() then report a previous error instead of touching the file.
StorageError CachedFile::fail(IoError e) const {
  io_failed_.store(true, std::memory_order_release);
  return StorageError::io(std::move(e));
}

std::expected<uint64_t, StorageError> CachedFile::raw_file_len() const {
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  auto n = backend_->len();
  if (!n) return std::unexpected(fail(n.error()));
  // resize compares against this length to tell growing from shrinking.
  known_len_.store(*n);
  return *n;
}

// Goes around both caches, so a change still in the write buffer isn't seen.
std::expected<std::vector<uint8_t>, StorageError> CachedFile::read_direct(uint64_t offset, uint64_t len) const {
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  auto bytes = backend_->read(offset, len);
  if (!bytes) return std::unexpected(fail(bytes.error()));
  return std::move(*bytes);
}

bool CachedFile::read_ahead(uint64_t offset, MutBytes out, std::span<const uint64_t> pages) const {
  if (io_failed()) return false;
  {
    // A buffered page is newer than the file.
    std::lock_guard g(write_buffer_->lock);
    for (uint64_t p : pages)
      if (write_buffer_->cache.contains(p)) return false;
  }
  // A failed read only returns false here and leaves the failure flag alone, so the caller can
  // still fetch the pages the normal way.
  return backend_->read_into(offset, out).has_value();
}

std::expected<PageBufferPtr, StorageError> CachedFile::read_page(uint64_t offset, uint64_t len, PageHint hint) const {
  // With PageHint::Clean the write buffer isn't consulted, so the caller must know that the page
  // has no buffered change; otherwise it would get the older bytes.
  if (hint != PageHint::Clean) {
    std::lock_guard g(write_buffer_->lock);
    if (PageBufferPtr* slot = write_buffer_->cache.get_mut(offset)) {
      if (*slot == nullptr) vael::fatal("reading a page that is held as a WritablePage");
      return *slot;
    }
  }
  Stripe& s = stripe(offset);
  {
    // A hit needs only the shared lock, so readers of the same stripe don't block each other.
    std::shared_lock g(s.lock);
    if (const PageBufferPtr* hit = s.cache.get(offset)) return *hit;
  }
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  auto buffer = make_page_buffer(len);
  if (auto r = backend_->read_into(offset, buffer->bytes); !r) return std::unexpected(fail(r.error()));
  // The bytes are counted before the page goes in, so concurrent misses see each other's share of
  // the limit.
  uint64_t before = read_cache_bytes_.fetch_add(len);
  std::unique_lock g(s.lock);
  // Two threads can miss the same page and both read it; the later insert replaces the earlier
  // buffer, whose bytes are taken off again.
  if (auto replaced = s.cache.insert(offset, buffer)) read_cache_bytes_.fetch_sub((*replaced)->bytes.size());
  if (len > 0 && before + len > max_read_cache_bytes_) {
    uint64_t removed = 0;
    // Only this stripe is trimmed, since its lock is the one held. If it runs empty first, the
    // total can stay above the limit for now. The new page may itself be popped, but the returned
    // pointer keeps its buffer alive.
    while (removed < len) {
      auto popped = s.cache.pop_lowest_priority();
      if (!popped) break;
      removed += popped->second->bytes.size();
    }
    read_cache_bytes_.fetch_sub(removed);
  }
  return buffer;
}

// Unlike read_page, this evicts nothing to make room: a page that doesn't fit is dropped and false
// returned. Callers use it for pages already written to the file, so dropping one costs only a
// later read.
bool CachedFile::keep_clean(uint64_t offset, PageBufferPtr buffer) {
  uint64_t l = buffer->bytes.size();
  uint64_t total = read_cache_bytes_.fetch_add(l) + l;
  if (total > max_read_cache_bytes_) {
    read_cache_bytes_.fetch_sub(l);
    return false;
  }
  Stripe& s = stripe(offset);
  std::unique_lock sg(s.lock);
  if (auto replaced = s.cache.insert(offset, std::move(buffer))) read_cache_bytes_.fetch_sub((*replaced)->bytes.size());
  return true;
}

std::expected<void, StorageError> CachedFile::write_sorted(std::vector<std::pair<uint64_t, PageBufferPtr>>& pages) {
  std::sort(pages.begin(), pages.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<Bytes> run;
  for (size_t i = 0; i < pages.size();) {
    uint64_t start = pages[i].first, end = start;
    run.clear();
    // Pages join a run while each starts where the last one ended. Pages of 4096 bytes at 0, 4096
    // and 12288 give two writes, one of 8192 bytes at 0 and one of 4096 at 12288.
    while (i < pages.size() && pages[i].first == end) {
      run.push_back(Bytes(pages[i].second->bytes));
      end += pages[i].second->bytes.size();
      ++i;
    }
    if (io_failed()) return std::unexpected(StorageError::previous_io());
    if (auto w = backend_->write_vectored(start, run); !w) return std::unexpected(fail(w.error()));
  }
  return {};
}

// Runs with the write buffer lock held by write_page. It may free less than needed when the
// remaining pages are lent out, and still succeeds, so the buffer can exceed its limit.
std::expected<void, StorageError> CachedFile::evict_write_buffer(uint64_t needed) {
  auto& wb = write_buffer_->cache;
  // Pages leave in batches written in file order: neighbours merge into one
  // write, and a large transaction does not pay one call per page.
  uint64_t target = std::max(needed, std::min<uint64_t>(max_write_buffer_bytes_ / 8, kEvictBatchBytes));
  std::vector<std::pair<uint64_t, PageBufferPtr>> batch;
  uint64_t freed = 0;
  size_t attempts = 0;
  while (freed < target && !wb.queue_empty()) {
    size_t n = wb.size();
    if (n == 0) break;
    auto cand = wb.pop_lowest_priority();
    if (!cand) break;
    if (cand->second == nullptr) {
      // Lent out as a WritablePage: it stays.
      wb.insert(cand->first, nullptr);
      // Counts lent pages met in a row. Once that reaches the size of the buffer, the search ends
      // instead of popping the same entries forever.
      if (++attempts >= n) break;
      continue;
    }
    attempts = 0;
    freed += cand->second->bytes.size();
    batch.push_back(std::move(*cand));
  }
  if (batch.empty()) return {};
  if (auto w = write_sorted(batch); !w) {
    // These pages exist nowhere else, so after a failed write they go back into the buffer. Their
    // bytes haven't been subtracted yet, so the count still fits.
    for (auto& [offset, buffer] : batch) wb.insert(offset, std::move(buffer));
    return w;
  }
  write_buffer_bytes_.fetch_sub(freed);
  // The bytes are now the file's: a later change of the same page in this
  // transaction finds them in the read cache instead of reading them back.
  for (auto& [offset, buffer] : batch)
    if (!keep_clean(offset, std::move(buffer))) break;
  return {};
}

// Lends out the page at offset for writing. `overwrite` only saves the read from the file: a page
// found in either cache keeps its old bytes and only a fresh buffer is zeroed, so such a caller
// must not count on zeros.
std::expected<WritablePage, StorageError> CachedFile::write_page(uint64_t offset, uint64_t len, bool overwrite) {
  if (offset % page_size_ != 0) vael::fatal(fmt::format("write_page offset {} not page aligned", offset));
  std::lock_guard g(write_buffer_->lock);
  // The clean copy leaves the read cache before the page can change, or a later read with
  // PageHint::Clean could return outdated bytes.
  PageBufferPtr cached = take_cached(offset, len);
  if (PageBufferPtr* slot = write_buffer_->cache.get_mut(offset)) {
    if (*slot == nullptr) vael::fatal("writing a page that is already held as a WritablePage");
    PageBufferPtr buf = std::move(*slot);
    *slot = nullptr;
    return WritablePage(offset, std::move(buf), write_buffer_);
  }
  // Space is claimed first, and each error return below gives it back. A page already in the
  // buffer was counted when it came in and has returned above.
  uint64_t before = write_buffer_bytes_.fetch_add(len);
  if (len > 0 && before + len > max_write_buffer_bytes_) {
    if (auto e = evict_write_buffer(len); !e) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(e.error());
    }
  }
  PageBufferPtr buf;
  if (cached) {
    buf = std::move(cached);
  } else if (overwrite) {
    buf = make_page_buffer(len);
    std::memset(buf->bytes.data(), 0, len);
  } else {
    if (io_failed()) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(StorageError::previous_io());
    }
    buf = make_page_buffer(len);
    if (auto r = backend_->read_into(offset, buf->bytes); !r) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(fail(r.error()));
    }
  }
  // The null marks the page as lent out; the buffer itself travels in the WritablePage and returns
  // through release.
  if (write_buffer_->cache.insert(offset, nullptr)) vael::fatal("write buffer entry appeared twice");
  write_buffer_->cache.get_mut(offset);  // recency flag set, as a fresh take-out
  return WritablePage(offset, std::move(buf), write_buffer_);
}

std::expected<void, StorageError> CachedFile::flush() {
  std::lock_guard g(write_buffer_->lock);
  auto& wb = write_buffer_->cache;
  std::vector<std::pair<uint64_t, PageBufferPtr>> pages;
  pages.reserve(wb.size());
  wb.for_each([&](uint64_t offset, PageBufferPtr& buf) {
    if (buf == nullptr) vael::fatal("flushing while a page is held as a WritablePage");
    // The pointer is copied, not moved, so a failed write leaves the buffer complete and the
    // changes aren't lost.
    pages.emplace_back(offset, buf);
  });
  if (auto w = write_sorted(pages); !w) return w;
  // Cleared before keep_clean so that each page ends up in one cache only.
  wb.clear();
  write_buffer_bytes_.store(0);
  for (auto& [offset, buffer] : pages)
    if (!keep_clean(offset, std::move(buffer))) break;
  return {};
}

std::expected<void, StorageError> CachedFile::flush_and_sync(bool eventual) {
  if (auto f = flush(); !f) return f;
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  // Read before the sync: a growth made meanwhile is not covered by it.
  bool grown = growth_unsynced();
  if (auto s = backend_->sync_data(eventual); !s) return std::unexpected(fail(s.error()));
  // Cleared only if growth was seen before the sync; growth noticed afterwards keeps its mark for
  // the next one.
  if (grown) growth_unsynced_.store(false, std::memory_order_release);
  return {};
}

PageBufferPtr CachedFile::take_cached(uint64_t offset, uint64_t len) {
  Stripe& s = stripe(offset);
  std::unique_lock g(s.lock);
  auto c = s.cache.remove(offset);
  if (!c) return nullptr;
  // A page is cached under its offset with one length. Another length means the offset was reused
  // without invalidating the old entry.
  if ((*c)->bytes.size() != len)
    vael::fatal(fmt::format("cache inconsistency {} != {} for offset {}", len, (*c)->bytes.size(), offset));
  read_cache_bytes_.fetch_sub(len);
  return std::move(*c);
}

void CachedFile::invalidate_cache(uint64_t offset, uint64_t len) { take_cached(offset, len); }

// Drops a buffered change without writing it; the file keeps its older bytes. An offset with no
// entry is ignored.
void CachedFile::discard_buffered_write(uint64_t offset) {
  if (offset % page_size_ != 0) vael::fatal("discard_buffered_write offset not page aligned");
  std::lock_guard g(write_buffer_->lock);
  if (auto c = write_buffer_->cache.remove(offset)) {
    if (*c == nullptr) vael::fatal("discarding a page that is held as a WritablePage");
    write_buffer_bytes_.fetch_sub((*c)->bytes.size());
  }
}

void CachedFile::invalidate_cache_all() {
  for (size_t i = 0; i < kStripes; ++i) {
    // Stripes are locked one at a time, so a concurrent reader can refill one that was already
    // emptied.
    std::unique_lock g(stripes_[i].lock);
    while (auto p = stripes_[i].cache.pop_lowest_priority()) read_cache_bytes_.fetch_sub(p->second->bytes.size());
  }
}

std::expected<void, StorageError> CachedFile::resize(uint64_t len) {
  // Growing leaves every cached page where it was; only a shrink (or a
  // length not known here) may drop pages the cache holds.
  uint64_t known = known_len_.load();
  if (known == kUnknownLen || len < known) invalidate_cache_all();
  // The length stays unknown while the call runs, so after a failure the next resize clears the
  // read cache and assumes growth.
  known_len_.store(kUnknownLen);
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  // Set first: should the call fail half done, a later sync still comes first.
  if (known == kUnknownLen || len > known) growth_unsynced_.store(true, std::memory_order_release);
  if (auto r = backend_->set_len(len); !r) return std::unexpected(fail(r.error()));
  known_len_.store(len);
  return {};
}

std::expected<void, StorageError> CachedFile::write_zeros(uint64_t offset, uint64_t len) {
  if (offset % page_size_ != 0 || len % page_size_ != 0) vael::fatal("write_zeros range not page aligned");
  // One page of zeros serves every piece: a large free block costs no memory.
  static constexpr uint64_t kPiecesPerCall = 256;
  const std::vector<uint8_t> zeros(page_size_, 0);
  std::vector<Bytes> pieces;
  while (len > 0) {
    // 600 pages go out in calls of 256, 256 and 88. The range is a whole number of pages, so n is
    // at least 1 and the loop ends.
    uint64_t n = std::min(len / page_size_, kPiecesPerCall);
    pieces.assign(n, Bytes(zeros));
    if (io_failed()) return std::unexpected(StorageError::previous_io());
    if (auto w = backend_->write_vectored(offset, pieces); !w) return std::unexpected(fail(w.error()));
    offset += n * page_size_;
    len -= n * page_size_;
  }
  return {};
}

bool CachedFile::reset_after_failure() {
  {
    std::lock_guard g(write_buffer_->lock);
    bool lent = false;
    write_buffer_->cache.for_each([&](uint64_t, PageBufferPtr& buf) { lent = lent || buf == nullptr; });
    // A lent page would later look for its slot in release and abort the process if the slot were
    // gone, so nothing is reset while one is out.
    if (lent) return false;
    write_buffer_->cache.clear();
    write_buffer_bytes_.store(0);
  }
  invalidate_cache_all();
  known_len_.store(kUnknownLen);
  // File access opens again only after the cached pages and the known length, which may no longer
  // match the file, are gone.
  io_failed_.store(false, std::memory_order_release);
  return true;
}

// Lent pages count too, since their null entries stay in the buffer.
size_t CachedFile::write_buffer_len() const {
  std::lock_guard g(write_buffer_->lock);
  return write_buffer_->cache.size();
}

bool CachedFile::in_read_cache(uint64_t offset) const {
  Stripe& s = stripe(offset);
  std::shared_lock g(s.lock);
  return s.cache.get(offset) != nullptr;
}

}  // namespace vael::db
