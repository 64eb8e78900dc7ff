/*
 * Derives the storage key from a ticket secret and moves it between the desktop secret store and a
 * key file. Loading asks the secret store first and returns at once on a 32-byte entry; other
 * answers are recorded in the result and the lookup goes on to the file, so a caller can tell an
 * absent key from one that could not be fetched. Persisting tries the same two places in the same
 * order, and turns to the file as soon as a step with the secret store fails or the key read back
 * is not the one written.
 */
#include "core/crypto/storage_key.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/crypto/bytes.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/files/files.hpp"
#include "platform/log/log.hpp"
#include "platform/secret/secret_store.hpp"

namespace vael::core {

namespace {
// Fixed for good: every build that must pair with another derives with these.
constexpr std::string_view kSaltLabel = "vael-storage";   // 12 bytes
constexpr std::string_view kInfoLabel = "storage-key-1";  // 13 bytes
// The derived key depends on every byte of both labels. This check notices a change of length, not
// a change of letters.
static_assert(kSaltLabel.size() == 12 && kInfoLabel.size() == 13);
}  // namespace

bool operator==(const StorageKey& a, const StorageKey& b) {
  return crypto::equal_constant_time(a.bytes, b.bytes);
}

StorageKey derive_storage_key(std::span<const std::uint8_t, 32> ticket_secret) {
  // HKDF's extract step: the label is the salt and the ticket secret the input key material.
  // Swapping the two would give a different key.
  auto prk = crypto::hkdf_sha256_extract(crypto::bytes_of(kSaltLabel), ticket_secret);
  // One block: T(1) = HMAC(PRK, info | 0x01).
  crypto::Bytes message(kInfoLabel.begin(), kInfoLabel.end());
  // The first expand block has no previous block to chain in, so the message is the 13 label bytes
  // and the counter, 14 in all. One HMAC-SHA256 output is 32 bytes, exactly the key, so no second
  // block is needed.
  message.push_back(0x01);
  auto block = crypto::hmac_sha256(prk, message);
  StorageKey key;
  std::copy(block.begin(), block.end(), key.bytes.begin());
  // `block` is the key itself and `prk` is enough to compute it again, so neither is left behind
  // on the stack.
  crypto::wipe(prk);
  crypto::wipe(block);
  return key;
}


namespace {

constexpr const char* kTarget = "vael_core::crypto";

std::expected<secret::SecretEntry, secret::Unavailable> open_entry() {
  return secret::SecretEntry::open(std::string(kKeyringService), std::string(kKeyringUser));
}

}  // namespace

Result<StorageKeyLoad> load_storage_key(const std::filesystem::path& dir) {
  StorageKeyLoad load;
  // `entry` and `secret` stay in scope through the whole else-if chain. Each branch but the last
  // leaves `load.key` empty and falls through to the key file.
  if (auto entry = open_entry(); !entry) {
    VAEL_WARN(kTarget, "keyring entry unavailable; trying key file", {"error", entry.error().reason});
    load.keyring = KeyringState::Unavailable;
    load.keyring_reason = entry.error().reason;
  } else if (auto secret = entry->read(); !secret) {
    VAEL_WARN(kTarget, "failed to read storage key from OS keyring; trying key file", {"error", secret.error().reason});
    load.keyring = KeyringState::Unavailable;
    load.keyring_reason = secret.error().reason;
  } else if (!secret->has_value()) {
    VAEL_DEBUG(kTarget, "no storage key in OS keyring");
    load.keyring = KeyringState::NoEntry;
  } else if ((*secret)->size() != StorageKey{}.bytes.size()) {
    VAEL_WARN(kTarget, "keyring storage-key entry is not 32 bytes; ignoring it", {"bytes", (*secret)->size()});
    load.keyring = KeyringState::WrongLength;
    // An entry of the wrong length may still contain key bytes, so it is wiped although it is not
    // used.
    crypto::wipe(**secret);
  } else {
    StorageKey key;
    std::copy((*secret)->begin(), (*secret)->end(), key.bytes.begin());
    crypto::wipe(**secret);
    VAEL_INFO(kTarget, "loaded storage key from OS keyring");
    load.keyring = KeyringState::Found;
    load.key = key;
    return load;
  }

  auto path = dir / kStorageKeyFile;
  StorageKey key;
  auto file = files::read_small_file(path, key.bytes.size());
  // Only a missing file counts as "no key". Any other error has to reach the caller, who would
  // otherwise take a key that exists but cannot be read for one that was never stored.
  if (!file && file.error() == ENOENT) {
    VAEL_DEBUG(kTarget, "no storage key file", {"path", path.string()});
    return load;
  }
  if (!file)
    return std::unexpected(
        Error(std::strerror(file.error())).context(fmt::format("read storage key file {}", path.string())));
  // The copy runs only at exactly 32 bytes, since `key.bytes` has no room for more. The result is
  // kept in a flag so that the buffer can be wiped before either outcome returns.
  bool whole = file->size == key.bytes.size();
  if (whole) std::copy(file->bytes.begin(), file->bytes.end(), key.bytes.begin());
  crypto::wipe(file->bytes);
  if (!whole)
    return std::unexpected(
        Error(fmt::format("storage key file {} holds {} bytes, expected exactly 32", path.string(), file->size)));
  VAEL_INFO(kTarget, "loaded storage key from key file", {"path", path.string()});
  load.key = key;
  crypto::wipe(key.bytes);
  return load;
}

Result<void> write_storage_key_file(const std::filesystem::path& dir, const StorageKey& key) {
  auto path = dir / kStorageKeyFile;
  auto context = fmt::format("write storage key file {}", path.string());
  if (auto made = files::create_private_dir(dir); !made) return std::unexpected(std::move(made.error()).context(context));
  if (auto r = files::replace_file_durably(path, key.bytes); !r) {
    // The file step reports a failed permission change separately, and the message then names that
    // step instead of the write.
    if (r.error().chmod_failed) context = fmt::format("chmod 0600 storage key file {}", path.string());
    return std::unexpected(std::move(r.error().error).context(context));
  }
  VAEL_INFO(kTarget, "persisted storage key file", {"path", path.string()}, {"bytes", key.bytes.size()});
  return {};
}

Result<void> persist_storage_key(const std::filesystem::path& dir, const StorageKey& key,
                                 std::chrono::steady_clock::time_point keyring_deadline) {
  auto entry = open_entry();
  if (!entry) {
    VAEL_WARN(kTarget, "keyring entry unavailable; falling back to key file", {"error", entry.error().reason});
    return write_storage_key_file(dir, key);
  }
  if (auto written = entry->write(key.bytes, keyring_deadline); !written) {
    VAEL_WARN(kTarget, "failed to persist storage key to OS keyring; falling back to key file",
              {"error", written.error().reason});
    return write_storage_key_file(dir, key);
  }
  // Some backends accept a write and keep nothing: check with a fresh handle.
  auto check = open_entry();
  // Folds a failed open into the same type as a failed read, so that the test below covers three
  // cases at once: no handle, a read error, and a read that finds no entry.
  std::expected<std::optional<std::vector<std::uint8_t>>, secret::Unavailable> back =
      check ? check->read() : std::unexpected(check.error());
  if (!back || !back->has_value()) {
    std::string reason = back ? "no entry found on read-back" : back.error().reason;
    VAEL_WARN(kTarget,
              "OS keyring accepted the storage key but cannot read it back (no usable backend); falling back to key "
              "file",
              {"error", reason});
    return write_storage_key_file(dir, key);
  }
  // Compared before the wipe, which destroys one of the operands, and wiped before the branch, so
  // that the copy is cleared whether or not the keys match.
  bool same = crypto::equal_constant_time(**back, key.bytes);
  crypto::wipe(**back);
  if (!same) {
    VAEL_WARN(kTarget, "OS keyring returned a different storage key than the one just written; falling back to key file");
    return write_storage_key_file(dir, key);
  }
  VAEL_INFO(kTarget, "persisted storage key to OS keyring");
  return {};
}

std::string_view keystore_status_text() { return "not android"; }

}  // namespace vael::core
