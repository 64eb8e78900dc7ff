#pragma once

// First-pairing-wins adoption of the storage key a pairing derived. One
// adoption runs at a time per engine, from the active-key check to the end of
// activation, so two first pairings finishing together cannot persist and
// activate two different keys.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/crypto/storage_key.hpp"
#include "core/pairing/state.hpp"
#include "core/store/notes/note_store.hpp"
#include "core/store/peer/peer_store.hpp"

namespace vael::core {

class KeyAdoption {
 public:
  KeyAdoption(NoteStore notes, PeerStore peers, std::shared_ptr<PairingState> pairing, std::filesystem::path data_dir)
      : notes_(std::move(notes)), peers_(std::move(peers)), pairing_(std::move(pairing)), data_dir_(std::move(data_dir)) {}

  // After success both stores carry an active key (the derived one or the
  // one this device already had) and every plain value is sealed. A key
  // persisted now goes to the secret store only if that has stored it by
  // `keyring_deadline`, else to the key file.
  Result<void> adopt_storage_key(
      const StorageKey& derived,
      std::chrono::steady_clock::time_point keyring_deadline = std::chrono::steady_clock::time_point::max());

 private:
  Result<void> activate_encryption(const StorageKey& key);

  NoteStore notes_;
  PeerStore peers_;
  std::shared_ptr<PairingState> pairing_;
  std::filesystem::path data_dir_;
  std::mutex adopting_;  // one adoption at a time
};

// Installs `key` on both stores and writes the note store's encrypted marker
// at once, so that nothing is written in the clear or under a second key.
Result<void> install_ciphers(const NoteStore& notes, const PeerStore& peers, const StorageKey& key);
// Seals every plain value of both stores: the counts of the note and the peer store.
Result<std::pair<std::uint64_t, std::uint64_t>> migrate_both(const NoteStore& notes, const PeerStore& peers);

}  // namespace vael::core
