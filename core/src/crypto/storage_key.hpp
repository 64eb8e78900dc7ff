#pragma once

// The storage key: 32 bytes that encrypt every stored value of both stores.
// Both devices of a pairing derive the same key from the ticket's secret
// (HKDF-SHA256, a 12-byte salt label and a 13-byte info label).
//
// The key has no text form and no formatter on purpose: it must never reach
// a log line or an error text.

#include <array>
#include <cstdint>
#include <span>

namespace vael::core {

struct StorageKey {
  std::array<std::uint8_t, 32> bytes{};

  // Constant time.
  friend bool operator==(const StorageKey& a, const StorageKey& b);
};

// Deterministic; never fails.
StorageKey derive_storage_key(std::span<const std::uint8_t, 32> ticket_secret);

}  // namespace vael::core
