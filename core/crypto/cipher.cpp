/*
 * Seals stored values one at a time while a key is active and otherwise passes them on as plain
 * bytes, escaped where needed. A write copies the cipher out of the cell and seals with that copy,
 * or writes the plain form if there is none. On a read the first byte alone picks the route, and
 * the cell is consulted only for an envelope. Plain values therefore stay readable whatever the
 * cell holds, while envelopes fail until it has a cipher with the right key.
 */
#include "core/crypto/cipher.hpp"

#include <fmt/format.h>

#include "platform/crypto/aes_gcm_siv.hpp"
#include "platform/crypto/random.hpp"

namespace vael::core {

StoreCipher::~StoreCipher() { crypto::wipe(key_.bytes); }

Bytes StoreCipher::encrypt(ByteView plaintext) const {
  // OS random bytes from the shared pool: a system call per value would
  // cost more than sealing a small one.
  auto nonce = crypto::random_nonce<kEnvelopeNonceLen>();
  if (!nonce) fatal("getrandom failed for storage nonce");
  Bytes out(kEnvelopeOverhead + plaintext.size());
  // For a 5-byte plaintext `out` has 34 bytes: the marker at 0, the nonce at 1 to 12, and 21 bytes
  // from 13 on for ciphertext and tag.
  out[0] = kEnvelopeMarker;
  std::copy(nonce->begin(), nonce->end(), out.begin() + 1);
  auto sealed = std::span(out).subspan(1 + kEnvelopeNonceLen);
  if (!crypto::gcm_siv_seal_into(key_.bytes, *nonce, plaintext, sealed))
    fatal("AES-GCM-SIV encryption is infallible for in-memory data");
  return out;
}

Result<Bytes> StoreCipher::decrypt(ByteView envelope) const {
  if (!is_envelope(envelope)) return std::unexpected(Error("not an encrypted store value (missing 0xE1 marker)"));
  // Must come before the subspans below, which are undefined past the end of the view. Exactly 29
  // bytes passes: that is the envelope of an empty plaintext.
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

namespace {
// A plain value that begins like an envelope or an escape is stored escaped.
bool needs_escape(ByteView plaintext) {
  // The escape byte itself needs escaping too, or a plaintext E0 07 would be read back as 07.
  // Stored as E0 E0 07, it loses just one byte on reading and comes back whole.
  return !plaintext.empty() && (plaintext[0] == kPlainEscape || plaintext[0] == kEnvelopeMarker);
}
bool is_escaped(ByteView stored) { return !stored.empty() && stored[0] == kPlainEscape; }

Result<Bytes> open_envelope(const CipherCell& cell, ByteView stored) {
  auto cipher = cell.get();
  if (!cipher) return std::unexpected(Error(std::string(kNoStorageKeyText)));
  return cipher->decrypt(stored);
}
}  // namespace

Bytes plain_value_of(ByteView stored) {
  if (is_escaped(stored)) stored = stored.subspan(1);
  return Bytes(stored.begin(), stored.end());
}

namespace store {

// The key is copied out of the cell so one large value does not hold up the
// store's other readers and writers.
Bytes encrypt_value(const CipherCell& cell, ByteView plaintext) {
  if (auto cipher = cell.get()) return cipher->encrypt(plaintext);
  Bytes out;
  out.reserve(plaintext.size() + 1);
  if (needs_escape(plaintext)) out.push_back(kPlainEscape);
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  return out;
}

Bytes encrypt_value(const CipherCell& cell, Bytes&& plaintext) {
  if (auto cipher = cell.get()) return cipher->encrypt(plaintext);
  // Shifts the whole buffer by one, a cost paid only by values that begin with 0xE0 or 0xE1.
  if (needs_escape(plaintext)) plaintext.insert(plaintext.begin(), kPlainEscape);
  return std::move(plaintext);
}

Result<Bytes> decrypt_value(const CipherCell& cell, ByteView stored) {
  if (!is_envelope(stored)) return plain_value_of(stored);
  return open_envelope(cell, stored);
}

Result<Bytes> decrypt_value(const CipherCell& cell, Bytes&& stored) {
  if (is_envelope(stored)) return open_envelope(cell, stored);
  if (is_escaped(stored)) stored.erase(stored.begin());
  return std::move(stored);
}

}  // namespace store
}  // namespace vael::core
