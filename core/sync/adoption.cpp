/*
 * Settles which storage key this device uses and encrypts both stores with it. An active key wins
 * over a persisted one, and a persisted one over the newly derived key, which is saved only when
 * neither exists. Whichever key is chosen from disk or derivation then goes through the same
 * activation: ciphers, active key, migration. A differing derived key is logged and still reported
 * as success.
 */
#include "core/sync/adoption.hpp"
#include "core/sync/sync_common.hpp"

#include "platform/log/log.hpp"

namespace vael::core {
namespace {
using sync_log::kTarget;
}

Result<void> install_ciphers(const NoteStore& notes, const PeerStore& peers, const StorageKey& key) {
  notes.set_cipher(StoreCipher(key));
  peers.set_cipher(StoreCipher(key));
  // Marked before the migration, so a crash in it still leaves a store that
  // refuses to open without its key.
  static constexpr std::uint8_t kOne[] = {'1'};
  return notes.set_meta(kEncryptedMarkerKey, kOne);
}

// Stops at the first error, so a failure in the peer store leaves the note store already migrated.
Result<std::pair<std::uint64_t, std::uint64_t>> migrate_both(const NoteStore& notes, const PeerStore& peers) {
  auto n = notes.migrate_plaintext();
  if (!n) return std::unexpected(std::move(n.error()));
  auto p = peers.migrate_plaintext();
  if (!p) return std::unexpected(std::move(p.error()));
  return std::pair{*n, *p};
}

Result<void> KeyAdoption::adopt_storage_key(const StorageKey& derived,
                                            std::chrono::steady_clock::time_point keyring_deadline) {
  std::lock_guard one_at_a_time(adopting_);
  if (auto active = pairing_->active_storage_key()) {
    if (*active == derived)
      VAEL_INFO(kTarget, "storage key already active and identical; nothing to do");
    else
      VAEL_WARN(kTarget,
                "pairing derived a DIFFERENT storage key than the one already active; keeping the existing key "
                "(first-pairing-wins) \u2014 the new peer must hold the original pairing secret to read shared data");
    return {};
  }
  // A failed read ends the adoption: taking it for "no key" would let a second key be persisted.
  auto persisted = load_storage_key(data_dir_);
  if (!persisted) return std::unexpected(std::move(persisted.error()).context("check persisted storage key"));
  if (persisted->key) {
    if (*persisted->key == derived) {
      VAEL_INFO(kTarget, "storage key already persisted and matches; activating it");
      return activate_encryption(derived);
    }
    VAEL_WARN(kTarget,
              "pairing derived a DIFFERENT storage key than the persisted one; keeping the persisted key "
              "(first-pairing-wins)");
    return activate_encryption(*persisted->key);
  }
  // Persisted before any cipher is installed, so nothing is sealed under a key that was not saved.
  // A crash right after this leaves the key to be found by the persisted branch next time.
  if (auto p = persist_storage_key(data_dir_, derived, keyring_deadline); !p)
    return std::unexpected(std::move(p.error()).context("persist storage key"));
  VAEL_INFO(kTarget, "storage key persisted (first pairing)");
  return activate_encryption(derived);
}

Result<void> KeyAdoption::activate_encryption(const StorageKey& key) {
  auto installed = install_ciphers(notes_, peers_, key);
  // Set even when the marker write failed: the stores already carry this key, and a later pairing
  // must find it active rather than install another.
  pairing_->set_active_storage_key(key);
  if (!installed) return installed;
  auto counts = migrate_both(notes_, peers_);
  if (!counts) return std::unexpected(std::move(counts.error()));
  VAEL_INFO(kTarget, "storage encryption active; plaintext migration done", {"note_store_values", counts->first},
            {"peer_store_values", counts->second});
  return {};
}

}  // namespace vael::core
