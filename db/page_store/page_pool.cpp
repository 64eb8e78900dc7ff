#include "db/page_store/page_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vael::db {

namespace {

// Sizes round up to whole cache lines; every class has its own free list.
constexpr size_t kLine = 64;
constexpr size_t kMaxPooled = 64 * 1024 + 4 * kLine;
constexpr size_t kClasses = kMaxPooled / kLine + 1;
constexpr size_t kSlabBytes = 2 * 1024 * 1024;

bool pooled(size_t len) { return len <= kMaxPooled; }
size_t class_bytes(size_t len) { return std::max(kLine, (len + kLine - 1) / kLine * kLine); }
size_t class_of(size_t len) { return class_bytes(len) / kLine; }

struct SizeClass {
  std::mutex lock;
  std::vector<uint8_t*> free;  // guarded by lock
};

struct Pool {
  std::array<SizeClass, kClasses> classes;
};

// Never destroyed: buffers may be dropped by static destructors after main.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// One slab, cut into blocks of the class size. It is aligned to and as
// large as a huge page, asked to be backed by one, and faulted in at once:
// a first touch of each 4 KiB page on its own can cost microseconds (more
// under virtualisation), and readers of many pages touch fresh buffers all
// the time.
bool grow(SizeClass& c, size_t len) {
  void* m = ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return false;
  auto start = reinterpret_cast<uintptr_t>(m);
  uintptr_t aligned = (start + kSlabBytes - 1) & ~(kSlabBytes - 1);
  if (aligned > start) ::munmap(m, aligned - start);
  if (uintptr_t tail = start + 2 * kSlabBytes - (aligned + kSlabBytes); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + kSlabBytes), tail);
  auto* base = reinterpret_cast<uint8_t*>(aligned);
  ::madvise(base, kSlabBytes, MADV_HUGEPAGE);
#if defined(__SANITIZE_ADDRESS__)
  // The leak checker does not look inside mappings of its own accord: a heap
  // block whose only pointer sits in a pooled block (the bytes of a large
  // page, whose bookkeeping is pooled) would read as leaked while its
  // database is still open at exit.
  __lsan_register_root_region(base, kSlabBytes);
#endif
#ifdef MADV_POPULATE_WRITE
  if (::madvise(base, kSlabBytes, MADV_POPULATE_WRITE) != 0)
#endif
    for (size_t off = 0; off < kSlabBytes; off += 4096) base[off] = 0;
  size_t block = class_bytes(len);
  c.free.reserve(c.free.size() + kSlabBytes / block);
  for (size_t off = kSlabBytes; off >= block; off -= block) c.free.push_back(base + off - block);
  return true;
}

}  // namespace

uint8_t* take_page_memory(size_t len) {
  if (!pooled(len)) return new uint8_t[len];
  SizeClass& c = pool().classes[class_of(len)];
  std::lock_guard g(c.lock);
  if (c.free.empty() && !grow(c, len)) return new uint8_t[class_bytes(len)];
  uint8_t* p = c.free.back();
  c.free.pop_back();
  return p;
}

void give_page_memory(uint8_t* p, size_t len) {
  if (!pooled(len)) {
    delete[] p;
    return;
  }
  SizeClass& c = pool().classes[class_of(len)];
  std::lock_guard g(c.lock);
  c.free.push_back(p);
}

}  // namespace vael::db
