#pragma once

// A note's version vector as it travels on a note-sync stream, one frame:
//   count:u64 varint | count x (peer:u64 varint | counter: zigzag i32 varint, <= 5 bytes)
// Entry order is the map's and means nothing; a repeated peer keeps its last
// counter; bytes after the last entry are ignored; an empty payload is the
// empty vector.

#include <cstdint>
#include <span>
#include <vector>

#include "crdt/ruvo.hpp"
#include "platform/base/error.hpp"

namespace vael::core {

std::vector<std::uint8_t> encode_version_vector(const crdt::VersionVector& vv);
// Fails with "decode peer version vector" over the engine's decode error.
Result<crdt::VersionVector> decode_version_vector(std::span<const std::uint8_t> payload);

}  // namespace vael::core
