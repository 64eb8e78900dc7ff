/*
 * Encrypts and decrypts stored values, and marks plain ones so the two can be told apart. An
 * envelope is the marker, a random nonce and the sealed data. The store functions take the current
 * cipher from a shared, locked cell and fall back to plain storage when it is empty.
 */
#include "core/src/crypto/cipher.hpp"

#include <fmt/format.h>

#include "platform/crypto/aes_gcm_siv.hpp"
#include "platform/crypto/random.hpp"

namespace vael::core {

StoreCipher::~StoreCipher() { crypto::wipe(key_.bytes); }

Bytes StoreCipher::encrypt(ByteView plaintext) const {
  auto nonce = crypto::random_array<kEnvelopeNonceLen>();
  if (!nonce) fatal("getrandom failed for storage nonce");
  Bytes out(kEnvelopeOverhead + plaintext.size());
  out[0] = kEnvelopeMarker;
  std::copy(nonce->begin(), nonce->end(), out.begin() + 1);
  // Sealing writes straight into the rest of the buffer, which has to fit the ciphertext and its
  // tag.
  auto sealed = std::span(out).subspan(1 + kEnvelopeNonceLen);
  if (!crypto::gcm_siv_seal_into(key_.bytes, *nonce, plaintext, sealed))
    fatal("AES-GCM-SIV encryption is infallible for in-memory data");
  return out;
}

Result<Bytes> StoreCipher::decrypt(ByteView envelope) const {
  if (!is_envelope(envelope)) return std::unexpected(Error("not an encrypted store value (missing 0xE1 marker)"));
  // Must come before the fixed-size nonce is cut out below, which needs that many bytes to be
  // present.
  if (envelope.size() < kEnvelopeOverhead)
    return std::unexpected(Error(fmt::format("encrypted store value too short: {} bytes", envelope.size())));
  auto nonce = envelope.subspan<1, kEnvelopeNonceLen>();
  auto opened = crypto::gcm_siv_open(key_.bytes, nonce, envelope.subspan(1 + kEnvelopeNonceLen));
  if (!opened) return std::unexpected(Error("storage decryption failed (wrong key or corrupted data)"));
  return std::move(*opened);
}

std::optional<StoreCipher> CipherCell::get() const {
  std::lock_guard guard(slot_->lock);
  return slot_->cipher;
}

void CipherCell::set(std::optional<StoreCipher> cipher) const {
  std::lock_guard guard(slot_->lock);
  slot_->cipher = std::move(cipher);
}

Bytes plain_value_of(ByteView stored) {
  // Removes one escape byte at most, so a value that itself began with the escape comes back
  // whole.
  if (!stored.empty() && stored[0] == kPlainEscape) stored = stored.subspan(1);
  return Bytes(stored.begin(), stored.end());
}

namespace store {

Bytes encrypt_value(const CipherCell& cell, ByteView plaintext) {
  // The key is copied out so one large value does not hold up the store's
  // other readers and writers.
  if (auto cipher = cell.get()) return cipher->encrypt(plaintext);
  Bytes out;
  // Without the escape, a plain value starting with 0xE1 would be read back as an envelope.
  bool escape = !plaintext.empty() && (plaintext[0] == kPlainEscape || plaintext[0] == kEnvelopeMarker);
  out.reserve(plaintext.size() + (escape ? 1 : 0));
  if (escape) out.push_back(kPlainEscape);
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  return out;
}

Result<Bytes> decrypt_value(const CipherCell& cell, ByteView stored) {
  // Plain values stay readable whether or not a key is set.
  if (!is_envelope(stored)) return plain_value_of(stored);
  auto cipher = cell.get();
  if (!cipher) return std::unexpected(Error(std::string(kNoStorageKeyText)));
  return cipher->decrypt(stored);
}

}  // namespace store
}  // namespace vael::core
