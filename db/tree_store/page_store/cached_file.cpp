/*
 * Keeps file pages in memory in two places: a read cache split into separately locked stripes, and
 * a write buffer under one lock. write_page takes a buffer out and leaves a null entry behind,
 * which release later fills again; meeting that null in between is fatal for a read, a second
 * take-out or a flush. Flushing writes the buffered pages and then offers them to the read cache.
 * Atomic byte counters hold both places to their budgets, and a backend failure sets a flag that
 * blocks later backend access.
 */
#include "db/tree_store/page_store/cached_file.hpp"

#include <fmt/format.h>

#include <cstring>

#include "platform/log/error.hpp"

namespace vael::db {

// The page held so far is given back first; otherwise its entry would stay null and the next flush
// would abort.
WritablePage& WritablePage::operator=(WritablePage&& other) noexcept {
  if (this != &other) {
    release();
    offset_ = other.offset_;
    buffer_ = std::move(other.buffer_);
    owner_ = std::move(other.owner_);
    address_ = other.address_;
  }
  return *this;
}

// Readers share the same buffer through PageBufferPtr, so an edit is allowed only while this
// handle is the sole holder. The checked flag is cleared because it described the bytes before the
// edit.
MutBytes WritablePage::mem_mut() {
  if (buffer_.use_count() != 1) vael::fatal("writing a page buffer that is shared");
  buffer_->checked.store(false, std::memory_order_release);
  return MutBytes(buffer_->bytes);
}

void WritablePage::release() {
  if (!buffer_) return;
  std::lock_guard g(owner_->lock);
  PageBufferPtr* slot = owner_->cache.get_mut(offset_);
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

// Makes a failure sticky: later operations return previous_io before touching the backend, though
// cached pages can still be served.
StorageError CachedFile::fail(IoError e) const {
  io_failed_.store(true, std::memory_order_release);
  return StorageError::io(std::move(e));
}

std::expected<uint64_t, StorageError> CachedFile::raw_file_len() const {
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  auto n = backend_->len();
  if (!n) return std::unexpected(fail(n.error()));
  return *n;
}

// Goes past both caches, so writes still waiting in the buffer are not seen.
std::expected<std::vector<uint8_t>, StorageError> CachedFile::read_direct(uint64_t offset, uint64_t len) const {
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  auto bytes = backend_->read(offset, len);
  if (!bytes) return std::unexpected(fail(bytes.error()));
  return std::move(*bytes);
}

std::expected<PageBufferPtr, StorageError> CachedFile::read_page(uint64_t offset, uint64_t len, PageHint hint) const {
  // The write buffer is searched first because it may hold newer bytes than the file. A Clean hint
  // skips that lookup and its lock.
  if (hint != PageHint::Clean) {
    std::lock_guard g(write_buffer_->lock);
    if (PageBufferPtr* slot = write_buffer_->cache.get_mut(offset)) {
      if (*slot == nullptr) vael::fatal("reading a page that is held as a WritablePage");
      return *slot;
    }
  }
  Stripe& s = stripe(offset);
  {
    std::shared_lock g(s.lock);
    if (const PageBufferPtr* hit = s.cache.get(offset)) return *hit;
  }
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  auto buffer = make_page_buffer(len);
  if (auto r = backend_->read_into(offset, buffer->bytes); !r) return std::unexpected(fail(r.error()));
  uint64_t before = read_cache_bytes_.fetch_add(len);
  std::unique_lock g(s.lock);
  // Two readers can miss on the same page and both load it. The later insert replaces the earlier
  // buffer, whose bytes then leave the count.
  if (auto replaced = s.cache.insert(offset, buffer)) read_cache_bytes_.fetch_sub((*replaced)->bytes.size());
  // Room is made only in this page's stripe. With a limit of 100, 96 bytes before and a page of 8,
  // the sum of 104 exceeds it, so entries are popped until at least 8 bytes are gone. The new page
  // may itself be popped, but the returned pointer keeps it alive.
  if (len > 0 && before + len > max_read_cache_bytes_) {
    uint64_t removed = 0;
    while (removed < len) {
      auto popped = s.cache.pop_lowest_priority();
      if (!popped) break;
      removed += popped->second->bytes.size();
    }
    read_cache_bytes_.fetch_sub(removed);
  }
  return buffer;
}

// The caller holds the write buffer lock and has already counted the new page. Success does not
// promise that enough was freed: a buffer with nothing left to evict lets the budget be exceeded.
std::expected<void, StorageError> CachedFile::evict_write_buffer(uint64_t needed) {
  auto& wb = write_buffer_->cache;
  uint64_t freed = 0;
  while (true) {
    size_t n = wb.size();
    if (n == 0) return {};
    size_t attempts = 0;
    bool wrote = false;
    while (!wrote) {
      if (wb.queue_empty()) return {};
      ++attempts;
      auto cand = wb.pop_lowest_priority();
      if (!cand) return {};
      // Null marks a page in use, which goes back into the queue. The attempt count ends the
      // search: with 3 entries all in use, the third pop returns.
      if (cand->second == nullptr) {
        wb.insert(cand->first, nullptr);
        if (attempts >= n) return {};
        continue;
      }
      if (io_failed()) {
        wb.insert(cand->first, std::move(cand->second));
        return std::unexpected(StorageError::previous_io());
      }
      auto w = backend_->write(cand->first, Bytes(cand->second->bytes));
      if (!w) {
        StorageError e = fail(w.error());
        // The unwritten page is put back, since this buffer may be the only copy of its changes.
        wb.insert(cand->first, std::move(cand->second));
        return std::unexpected(std::move(e));
      }
      uint64_t l = cand->second->bytes.size();
      write_buffer_bytes_.fetch_sub(l);
      freed += l;
      wrote = true;
    }
    if (freed >= needed) return {};
  }
}

std::expected<WritablePage, StorageError> CachedFile::write_page(uint64_t offset, uint64_t len, bool overwrite) {
  if (offset % page_size_ != 0) vael::fatal(fmt::format("write_page offset {} not page aligned", offset));
  // The write buffer lock is taken before a stripe lock, here and in flush; reversing the order in
  // one place could deadlock.
  std::lock_guard g(write_buffer_->lock);
  PageBufferPtr cached;
  {
    Stripe& s = stripe(offset);
    std::unique_lock sg(s.lock);
    // The page leaves the read cache so that no later lookup there finds a buffer being edited.
    if (auto c = s.cache.remove(offset)) {
      if ((*c)->bytes.size() != len)
        vael::fatal(fmt::format("cache inconsistency {} != {} for offset {}", len, (*c)->bytes.size(), offset));
      read_cache_bytes_.fetch_sub(len);
      cached = std::move(*c);
    }
  }
  // An entry already buffered was counted when first taken, so its bytes are not added again.
  if (PageBufferPtr* slot = write_buffer_->cache.get_mut(offset)) {
    if (*slot == nullptr) vael::fatal("writing a page that is already held as a WritablePage");
    PageBufferPtr buf = std::move(*slot);
    *slot = nullptr;
    return WritablePage(offset, std::move(buf), write_buffer_);
  }
  // The bytes are reserved up front, so each failing exit below has to subtract them again.
  uint64_t before = write_buffer_bytes_.fetch_add(len);
  if (len > 0 && before + len > max_write_buffer_bytes_) {
    if (auto e = evict_write_buffer(len); !e) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(e.error());
    }
  }
  PageBufferPtr buf;
  // A cached buffer is reused without copying, and mem_mut will abort if a reader still holds it.
  // The overwrite flag matters only when neither cache has the page: it yields zeroes instead of a
  // file read.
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
  if (write_buffer_->cache.insert(offset, nullptr)) vael::fatal("write buffer entry appeared twice");
  write_buffer_->cache.get_mut(offset);  // recency flag set, as a fresh take-out
  return WritablePage(offset, std::move(buf), write_buffer_);
}

std::expected<void, StorageError> CachedFile::flush() {
  std::lock_guard g(write_buffer_->lock);
  auto& wb = write_buffer_->cache;
  std::expected<void, StorageError> result;
  // All writes come before any move. If one fails, every entry remains buffered.
  wb.for_each([&](uint64_t offset, PageBufferPtr& buf) {
    if (!result) return;
    if (buf == nullptr) vael::fatal("flushing while a page is held as a WritablePage");
    if (io_failed()) {
      result = std::unexpected(StorageError::previous_io());
      return;
    }
    if (auto w = backend_->write(offset, Bytes(buf->bytes)); !w) result = std::unexpected(fail(w.error()));
  });
  if (!result) return result;
  bool moving = true;
  // Pages move over while they fit: with a limit of 100, a total of 92 accepts 8 more, but the
  // next 8 would make 108 and stops the moving. The remaining buffers can be dropped because they
  // are already written.
  wb.for_each([&](uint64_t offset, PageBufferPtr& buf) {
    if (!moving) return;
    PageBufferPtr b = std::move(buf);
    uint64_t l = b->bytes.size();
    uint64_t total = read_cache_bytes_.fetch_add(l) + l;
    if (total > max_read_cache_bytes_) {
      read_cache_bytes_.fetch_sub(l);
      moving = false;
      return;
    }
    Stripe& s = stripe(offset);
    std::unique_lock sg(s.lock);
    if (auto replaced = s.cache.insert(offset, std::move(b))) read_cache_bytes_.fetch_sub((*replaced)->bytes.size());
  });
  write_buffer_bytes_.store(0);
  wb.clear();
  return {};
}

// Flushing must come first for the sync to cover the buffered pages. If the sync fails, the buffer
// is already empty, but the failure flag blocks further backend access.
std::expected<void, StorageError> CachedFile::flush_and_sync(bool eventual) {
  if (auto f = flush(); !f) return f;
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  if (auto s = backend_->sync_data(eventual); !s) return std::unexpected(fail(s.error()));
  return {};
}

void CachedFile::invalidate_cache(uint64_t offset, uint64_t len) {
  Stripe& s = stripe(offset);
  std::unique_lock g(s.lock);
  if (auto c = s.cache.remove(offset)) {
    if ((*c)->bytes.size() != len)
      vael::fatal(fmt::format("cache inconsistency {} != {} for offset {}", len, (*c)->bytes.size(), offset));
    read_cache_bytes_.fetch_sub(len);
  }
}

// Drops the changes without writing them. An offset that is not buffered is ignored, and the read
// cache is left alone.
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
    std::unique_lock g(stripes_[i].lock);
    while (auto p = stripes_[i].cache.pop_lowest_priority()) read_cache_bytes_.fetch_sub(p->second->bytes.size());
  }
}

// Cached pages go first so that none beyond a new, shorter end can be served; buffered writes are
// kept.
std::expected<void, StorageError> CachedFile::resize(uint64_t len) {
  invalidate_cache_all();
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  if (auto r = backend_->set_len(len); !r) return std::unexpected(fail(r.error()));
  return {};
}

// Entries taken out as a WritablePage are counted too, since their null slot stays in the buffer.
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
