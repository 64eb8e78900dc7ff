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

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace vael::core {

// Where the key is kept: the desktop secret store (service "vael", user
// "storage-key"), else the key file "storage.key" (exactly the 32 raw bytes,
// mode 0600) in the data directory.
inline constexpr std::string_view kKeyringService = "vael";
inline constexpr std::string_view kKeyringUser = "storage-key";
inline constexpr std::string_view kStorageKeyFile = "storage.key";

// What the secret store said while the key was looked up.
enum class KeyringState {
  Found,        // a 32-byte entry: the key
  NoEntry,      // the store answered and holds no entry
  WrongLength,  // an entry of another length, ignored
  Unavailable,  // no service, a locked collection or a failed call: it may hold a key it cannot give
};

struct StorageKeyLoad {
  std::optional<StorageKey> key;  // none when neither place holds one
  KeyringState keyring = KeyringState::NoEntry;
  std::string keyring_reason;     // Unavailable: why
};

// Looks in the secret store, then in the key file. A missing file is no
// error; an unreadable one fails with "read storage key file <path>", one of
// another length with "storage key file <path> holds N bytes, expected
// exactly 32". Key bytes never reach a log line or an error.
Result<StorageKeyLoad> load_storage_key(const std::filesystem::path& dir);

// Stores the key in the secret store and reads it back; when that does not
// hold, writes the key file instead (durably: a crash leaves no file or the
// whole key). A secret store that has not stored the key by
// `keyring_deadline` (a prompt nobody answers) counts as one that does not
// hold. Fails only on the key file ("write storage key file <path>",
// "chmod 0600 storage key file <path>").
Result<void> persist_storage_key(
    const std::filesystem::path& dir, const StorageKey& key,
    std::chrono::steady_clock::time_point keyring_deadline = std::chrono::steady_clock::time_point::max());

// Writes the key file alone (what persist falls back to).
Result<void> write_storage_key_file(const std::filesystem::path& dir, const StorageKey& key);

// The key-storage status shown by the UI; always "not android" here.
std::string_view keystore_status_text();

}  // namespace vael::core
