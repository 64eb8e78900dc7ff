#pragma once

// Random bytes straight from the operating system (getrandom(2)), and nonces
// from the same source drawn a page at a time.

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

namespace detail {
template <std::size_t N, auto fill>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, CryptoError> filled_array() {
  std::array<std::uint8_t, N> out;
  if (auto ok = fill(out); !ok) return std::unexpected(ok.error());
  return out;
}
}  // namespace detail

template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, CryptoError> random_array() {
  return detail::filled_array<N, fill_random>();
}

// Fills `out` with operating-system random bytes that no other call, thread
// or forked child is ever handed: one process-wide pool refilled by
// fill_random 4 KiB at a time, so that a short nonce costs no system call.
// For values that may be seen by anyone (nonces); never for keys, since the
// pool holds the next bytes in memory. Thread-safe; fails as fill_random.
[[nodiscard]] std::expected<void, CryptoError> fill_nonce(std::span<std::uint8_t> out);

template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, CryptoError> random_nonce() {
  return detail::filled_array<N, fill_nonce>();
}

}  // namespace vael::crypto
