#pragma once

// Tests only: a look inside the interner and a way to leave behind what
// racing copies and releases can, so tests can check the set recovers.
// Production code does not include this.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crdt/common/internal_string.hpp"

namespace vael::crdt {

struct InternalStringProbe {
  // References held on the handle's entry (0 when inline).
  static std::uint32_t ref_count(const InternalString& s);
  // Takes the handle's entry out of the set while handles still hold it
  // (what a release racing with a copy can leave behind).
  static void evict(const InternalString& s);
  // Drops the handle's reference without the release's check, so the set
  // alone holds the entry (what two releases racing with each other can
  // leave behind). The handle becomes the empty text.
  static void abandon_to_set(InternalString& s);
  // Whether the interner's set lists an entry with this text, and the set's
  // slot count.
  static bool interner_contains(std::string_view text);
  static std::size_t interner_capacity();
};

}  // namespace vael::crdt
