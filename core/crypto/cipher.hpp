#pragma once

// Encryption at rest, value by value. Every value either store writes passes
// through store::encrypt_value and every value it reads through
// store::decrypt_value; keys are never encrypted.
//
// Stored-value envelope (a sealed value as it lies in the database):
//   +--------+------------------+-----------------------+---------------+
//   | 0xE1   | nonce (12 bytes) | ciphertext (n bytes)  | tag (16 bytes)|
//   +--------+------------------+-----------------------+---------------+
//   AES-256-GCM-SIV under the storage key, fresh random nonce, empty
//   associated data; n + 29 bytes in all.
//
// Plain value (no key active): the plaintext itself, except that one whose
// first byte is 0xE0 or 0xE1 gets one 0xE0 byte in front, so that a plain
// value can never pass for an envelope. Readers tell the forms apart by the
// first byte: 0xE1 envelope, 0xE0 escaped plain value, anything else (or
// nothing) plain.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/crypto/storage_key.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/bytes.hpp"

namespace vael::core {

using Bytes = crypto::Bytes;
using ByteView = crypto::ByteView;

inline constexpr std::uint8_t kEnvelopeMarker = 0xE1;
inline constexpr std::uint8_t kPlainEscape = 0xE0;
inline constexpr std::size_t kEnvelopeNonceLen = 12;
// Marker, nonce and tag: what sealing adds to a plaintext.
inline constexpr std::size_t kEnvelopeOverhead = 29;

// The error of a stored envelope read while no key is active.
inline constexpr std::string_view kNoStorageKeyText =
    "encrypted store but no storage key available (neither the OS keyring nor storage.key holds it); "
    "these notes cannot be read on this device \u2014 re-pair from a device that still has them to recover";

// Seals and opens envelopes under one storage key. A plain value: copy it
// freely; nothing but the key survives between calls. The key is wiped when
// the cipher goes.
class StoreCipher {
 public:
  explicit StoreCipher(const StorageKey& key) : key_(key) {}
  StoreCipher(const StoreCipher&) = default;
  StoreCipher& operator=(const StoreCipher&) = default;
  ~StoreCipher();

  // A fresh envelope of `plaintext`. Never fails: a broken random source or an
  // impossible plaintext length is fatal.
  Bytes encrypt(ByteView plaintext) const;
  // The plaintext of an envelope, or "not an encrypted store value (missing
  // 0xE1 marker)", "encrypted store value too short: N bytes", "storage
  // decryption failed (wrong key or corrupted data)".
  Result<Bytes> decrypt(ByteView envelope) const;

 private:
  StorageKey key_;
};

// A store's shared slot for its cipher: a lock named "cipher" around an
// optional StoreCipher. Copies of a CipherCell are handles of one slot.
class CipherCell {
 public:
  CipherCell() : slot_(std::make_shared<Slot>()) {}

  // A copy of the cipher, or none. Holds the lock for the copy only.
  std::optional<StoreCipher> get() const;
  void set(std::optional<StoreCipher> cipher) const;
  bool has_cipher() const { return get().has_value(); }

 private:
  struct Slot {
    std::mutex lock;                     // "cipher"
    std::optional<StoreCipher> cipher;   // guarded by lock
  };
  std::shared_ptr<Slot> slot_;
};

// True when the stored bytes are an envelope (first byte 0xE1).
inline bool is_envelope(ByteView stored) { return !stored.empty() && stored[0] == kEnvelopeMarker; }

// The plaintext of a stored value that is not an envelope (drops the escape
// byte). REQUIRES !is_envelope(stored).
Bytes plain_value_of(ByteView stored);

namespace store {

// What a store writes for `plaintext`: an envelope while the cell holds a
// cipher, else the plain (possibly escaped) value. Never fails.
Bytes encrypt_value(const CipherCell& cell, ByteView plaintext);
// The same; a plain value reuses the buffer instead of copying it.
Bytes encrypt_value(const CipherCell& cell, Bytes&& plaintext);

// The plaintext of a stored value of either form. Plain values take no lock.
// An envelope with no cipher set fails with kNoStorageKeyText; the cipher's
// errors are returned unchanged.
Result<Bytes> decrypt_value(const CipherCell& cell, ByteView stored);
// The same; a plain value comes back in the buffer it was read into.
Result<Bytes> decrypt_value(const CipherCell& cell, Bytes&& stored);

}  // namespace store
}  // namespace vael::core
