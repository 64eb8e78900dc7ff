#pragma once

// The only path between the engine and the database file: a read cache in
// 131 locked stripes, a write buffer of pages written since the last flush,
// and one poison flag that turns every later backend call into PreviousIo
// once a backend call has failed, until the page manager has rolled back to
// its newest commit (reset_after_failure).

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "db/common/error.hpp"
#include "db/page_store/backend.hpp"
#include "db/page_store/base.hpp"
#include "db/page_store/lru_cache.hpp"
#include "db/page_store/page_buffer.hpp"
#include "db/page_store/page_pool.hpp"

namespace vael::db {

namespace detail {
// A buffer whose bytes follow its header and reference counts in one pool
// block: a cache hit then touches neighbouring lines instead of two places.
template <size_t N>
struct InlinePage {
  InlinePage() : buffer(MutBytes(data, N)) {}
  PageBuffer buffer;
  uint8_t data[N];  // right after the header: one line holds counts, header and the page start
};
template <size_t N>
PageBufferPtr make_inline_page() {
  auto block = std::allocate_shared<InlinePage<N>>(PagePoolAllocator<InlinePage<N>>());
  return PageBufferPtr(block, &block->buffer);
}
}  // namespace detail

// A fresh buffer of `len` uninitialised bytes, with its bookkeeping, from the pool.
inline PageBufferPtr make_page_buffer(size_t len) {
  switch (len) {
    case 512: return detail::make_inline_page<512>();
    case 1024: return detail::make_inline_page<1024>();
    case 2048: return detail::make_inline_page<2048>();
    case 4096: return detail::make_inline_page<4096>();
    case 8192: return detail::make_inline_page<8192>();
    case 16384: return detail::make_inline_page<16384>();
    default: return std::allocate_shared<PageBuffer>(PagePoolAllocator<PageBuffer>(), len);
  }
}

enum class PageHint : uint8_t {
  None,   // the page may be in the write buffer
  Clean,  // the page is committed and unchanged since: skip the write buffer
};

struct WriteBuffer {
  std::mutex lock;
  LruCache<PageBufferPtr> cache;  // nullptr while lent out as a WritablePage
};

// A read-only page: the buffer stays valid while the PageRef lives.
struct PageRef {
  PageBufferPtr buffer;
  PageAddress address;
  Bytes mem() const { return Bytes(buffer->bytes); }
};

// A page taken out of the write buffer for modification; dropping it gives
// the buffer back. Move-only.
class WritablePage {
 public:
  WritablePage(uint64_t offset, PageBufferPtr buffer, std::shared_ptr<WriteBuffer> owner)
      : offset_(offset), buffer_(std::move(buffer)), owner_(std::move(owner)) {}
  WritablePage(WritablePage&& other) noexcept = default;
  WritablePage& operator=(WritablePage&& other) noexcept;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;
  ~WritablePage() { release(); }

  Bytes mem() const { return Bytes(buffer_->bytes); }
  // Requires that nobody else holds the buffer (fatal otherwise).
  MutBytes mem_mut();
  // A new shared reference to the buffer (blocks mem_mut while it lives).
  PageBufferPtr share() const { return buffer_; }
  uint64_t offset() const { return offset_; }
  PageAddress address() const { return address_; }
  void set_address(PageAddress a) { address_ = a; }
  bool valid() const { return buffer_ != nullptr; }

 private:
  void release();
  uint64_t offset_ = 0;
  PageBufferPtr buffer_;
  std::shared_ptr<WriteBuffer> owner_;
  PageAddress address_;
};

class CachedFile {
 public:
  static constexpr size_t kStripes = 131;

  CachedFile(std::unique_ptr<DatabaseBackend> backend, uint64_t page_size, uint64_t max_read_cache_bytes,
             uint64_t max_write_buffer_bytes);
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  [[nodiscard]] std::expected<uint64_t, StorageError> raw_file_len() const;
  [[nodiscard]] std::expected<PageBufferPtr, StorageError> read_page(uint64_t offset, uint64_t len, PageHint hint) const;
  // With overwrite the caller replaces every byte and the old content is not read.
  [[nodiscard]] std::expected<WritablePage, StorageError> write_page(uint64_t offset, uint64_t len, bool overwrite);
  // Bypasses both caches; follows the poison rule.
  [[nodiscard]] std::expected<std::vector<uint8_t>, StorageError> read_direct(uint64_t offset, uint64_t len) const;
  // Fills `out` with the file's bytes from `offset`, for a walk that reads a
  // run of neighbouring pages (starting at `pages`) ahead of itself, past
  // both caches. False, with nothing else changed, when one of those pages
  // waits in the write buffer, an earlier call failed, or the read fails:
  // the caller then takes each page through read_page, which follows the
  // usual rules (and reports the failure, if it lasts).
  bool read_ahead(uint64_t offset, MutBytes out, std::span<const uint64_t> pages) const;
  // Whether read_ahead may be called from several threads at once.
  bool reads_ahead_concurrently() const { return backend_->reads_concurrently(); }
  [[nodiscard]] std::expected<void, StorageError> flush();
  [[nodiscard]] std::expected<void, StorageError> flush_and_sync(bool eventual);
  void invalidate_cache(uint64_t offset, uint64_t len);
  void discard_buffered_write(uint64_t offset);
  void invalidate_cache_all();
  [[nodiscard]] std::expected<void, StorageError> resize(uint64_t len);
  // Whether the file was grown since the last sync: its new length may not
  // have reached the disk, so no header may count on it yet.
  bool growth_unsynced() const { return growth_unsynced_.load(std::memory_order_acquire); }
  // Zeros over [offset, offset + len) straight to the backend, one page per
  // piece; no sync. REQUIRES page-aligned bounds and no page of the range in
  // either cache (free pages: freeing drops them from both).
  [[nodiscard]] std::expected<void, StorageError> write_zeros(uint64_t offset, uint64_t len);

  // After a failed backend call: drops every buffered write and every cached
  // page (what the file holds under them is no longer known) and lets the
  // backend be called again. False, with nothing changed, while a page is
  // held as a WritablePage. REQUIRES no write transaction is live.
  [[nodiscard]] bool reset_after_failure();

  bool io_failed() const { return io_failed_.load(std::memory_order_acquire); }
  uint64_t read_cache_bytes() const { return read_cache_bytes_.load(); }
  uint64_t write_buffer_bytes() const { return write_buffer_bytes_.load(); }
  size_t write_buffer_len() const;
  bool in_read_cache(uint64_t offset) const;
  uint64_t page_size() const { return page_size_; }

 private:
  struct Stripe {
    mutable std::shared_mutex lock;
    LruCache<PageBufferPtr> cache;
  };
  Stripe& stripe(uint64_t offset) const { return stripes_[offset % kStripes]; }
  // Takes the page at `offset` out of the read cache (null when it is not
  // cached); a cached copy must be `len` bytes long (fatal otherwise).
  PageBufferPtr take_cached(uint64_t offset, uint64_t len);
  StorageError fail(IoError e) const;
  static constexpr uint64_t kEvictBatchBytes = 4 << 20;
  // Evicts buffered pages until at least `needed` bytes were freed; the write-buffer lock is held.
  [[nodiscard]] std::expected<void, StorageError> evict_write_buffer(uint64_t needed);
  // Writes the pages in offset order, neighbours in one backend call.
  [[nodiscard]] std::expected<void, StorageError> write_sorted(std::vector<std::pair<uint64_t, PageBufferPtr>>& pages);
  // Puts a page whose bytes match the file into the read cache; false once it is full.
  bool keep_clean(uint64_t offset, PageBufferPtr buffer);

  std::unique_ptr<Stripe[]> stripes_;
  std::unique_ptr<DatabaseBackend> backend_;
  mutable std::atomic<bool> io_failed_{false};
  std::shared_ptr<WriteBuffer> write_buffer_;
  uint64_t page_size_;
  uint64_t max_read_cache_bytes_;
  mutable std::atomic<uint64_t> read_cache_bytes_{0};
  uint64_t max_write_buffer_bytes_;
  std::atomic<uint64_t> write_buffer_bytes_{0};
  static constexpr uint64_t kUnknownLen = ~uint64_t(0);
  mutable std::atomic<uint64_t> known_len_{kUnknownLen};  // the file length last set or read
  std::atomic<bool> growth_unsynced_{false};  // grown since the last successful sync
};

}  // namespace vael::db
