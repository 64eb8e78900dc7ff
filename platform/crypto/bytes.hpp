#pragma once

// Byte views shared by the crypto layer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vael::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Views the characters of `text` as bytes; the view lives as long as `text`'s storage.
inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Overwrites `bytes` with zeros in a way the optimiser keeps (for secrets).
void wipe(std::span<std::uint8_t> bytes);

// Compares two equally long byte ranges in time independent of their contents.
// Ranges of different length are unequal.
bool equal_constant_time(ByteView a, ByteView b);

}  // namespace vael::crypto
