#pragma once

// The bytes of one page range as the cache, the trees and the values handed
// to callers share them.

#include <atomic>
#include <cstddef>
#include <memory>

#include "db/page_store/base.hpp"
#include "db/page_store/page_pool.hpp"

namespace vael::db {

// One page range's bytes, shared by reference count and never copied.
struct PageBuffer {
  // `len` bytes from the page pool, not initialised.
  explicit PageBuffer(size_t len) : bytes(take_page_memory(len), len), own_(true) {}
  // Bytes that live inside the same allocation (make_page_buffer, cached_file.hpp).
  explicit PageBuffer(MutBytes inline_bytes) : bytes(inline_bytes), own_(false) {}
  ~PageBuffer() {
    if (own_) give_page_memory(bytes.data(), bytes.size());
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  const MutBytes bytes;
  // Set once the tree layer has checked these bytes against their checksum;
  // cleared whenever the bytes are handed out for writing.
  std::atomic<bool> checked{false};

 private:
  bool own_;
};
using PageBufferPtr = std::shared_ptr<PageBuffer>;

}  // namespace vael::db
