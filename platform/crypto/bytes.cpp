/*
 * Clears and compares byte ranges for the crypto layer.
 */
#include "platform/crypto/bytes.hpp"

namespace vael::crypto {

void wipe(std::span<std::uint8_t> bytes) {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

bool equal_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Collects the differing bits of every position; an early exit would reveal where the first
  // mismatch lies.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace vael::crypto
