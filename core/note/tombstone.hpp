#pragma once

// A note's deletion record: which note, when it was deleted, and the
// generation it had. The note store keeps them, sync manifests carry them.

#include <compare>
#include <cstdint>

#include "core/note/note_id.hpp"

namespace vael::core {

struct Tombstone {
  NoteId note_id;
  std::uint64_t ts = 0;   // Unix seconds of the deletion
  std::uint64_t gen = 0;  // generation of the deleted note
  friend auto operator<=>(const Tombstone&, const Tombstone&) = default;
};

}  // namespace vael::core
