#pragma once

// Memory for page buffers. Blocks up to a little over 64 KiB, in sizes
// rounded up to whole cache lines, come from large mappings faulted in at
// once and go back to a free list of their size when dropped: a cache miss
// then costs no allocator walk and no first-touch fault per page. Larger
// sizes use the heap. Bytes handed out are not initialised.

#include <cstddef>
#include <cstdint>

namespace vael::db {

// Thread-safe; the pool lives for the whole process.
uint8_t* take_page_memory(size_t len);
// `p` must come from take_page_memory(len) with the same len.
void give_page_memory(uint8_t* p, size_t len);

// For std::allocate_shared: puts a buffer's bookkeeping in the pool too.
template <class T>
struct PagePoolAllocator {
  using value_type = T;
  PagePoolAllocator() = default;
  template <class U>
  PagePoolAllocator(const PagePoolAllocator<U>&) {}  // NOLINT
  T* allocate(size_t n) {
    static_assert(alignof(T) <= 64);
    return reinterpret_cast<T*>(take_page_memory(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) { give_page_memory(reinterpret_cast<uint8_t*>(p), n * sizeof(T)); }
  template <class U>
  bool operator==(const PagePoolAllocator<U>&) const { return true; }
};

}  // namespace vael::db
