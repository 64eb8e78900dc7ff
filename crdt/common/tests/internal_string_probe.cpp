/*
 * Reaches through a handle to its interner entry to read counts or force unusual reference states;
 * inline texts have no entry and are skipped.
 */
#include "crdt/common/tests/internal_string_probe.hpp"

#include "crdt/common/interner.hpp"

namespace vael::crdt {

using detail::Interner;
using detail::interner;

std::uint32_t InternalStringProbe::ref_count(const InternalString& s) {
  return s.is_inline() ? 0 : s.entry()->refs.load();
}

void InternalStringProbe::evict(const InternalString& s) {
  if (!s.is_inline()) interner().remove(s.entry());
}

void InternalStringProbe::abandon_to_set(InternalString& s) {
  if (s.is_inline()) return;
  auto* e = s.entry();
  // The entry pointer is saved first, then the handle is made inline so its destructor cannot
  // release the same reference again.
  s.word_ = 1;
  Interner::drop(e);
}

bool InternalStringProbe::interner_contains(std::string_view text) { return interner().contains(text); }
std::size_t InternalStringProbe::interner_capacity() { return interner().capacity(); }

}  // namespace vael::crdt
