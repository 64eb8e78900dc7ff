/*
 * Sets glibc's malloc tuning through mallopt and malloc_trim, ignoring both results, so a refusal
 * passes silently.
 */
#include "platform/rt/memory.hpp"

#include <malloc.h>

#include <mutex>

namespace vael::rt {

void bound_allocator_arenas() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::mallopt(M_ARENA_MAX, 2); });
}

void give_back_memory() { (void)::malloc_trim(0); }

}  // namespace vael::rt
