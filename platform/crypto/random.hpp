#pragma once

// Random bytes straight from the operating system (getrandom(2)).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/crypto/crypto_error.hpp"

namespace vael::crypto {

// Fills `out` entirely; fails with random_failed (detail: the errno text).
// Blocks only before the kernel's pool is first seeded. Thread-safe.
[[nodiscard]] std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out);

template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, CryptoError> random_array() {
  std::array<std::uint8_t, N> out;
  if (auto ok = fill_random(out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace vael::crypto
