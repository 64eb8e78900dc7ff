/*
 * Seals and opens messages with libgcrypt's AES-256-GCM-SIV. The public calls without an output
 * buffer pass empty associated data to the detail versions; both sealing paths check the length
 * and then meet in seal_into, which writes ciphertext and tag into a buffer already sized for
 * them. Each operation builds its own Cipher, so no handle is shared between messages. Bad lengths
 * and a failed tag come back as CryptoError, while other libgcrypt errors go to detail::check.
 */
#include "platform/crypto/aes_gcm_siv.hpp"

#include <gcrypt.h>

#include <string>

#include "platform/base/error.hpp"
#include "platform/crypto/gcrypt_init.hpp"

namespace vael::crypto {
namespace {

// Owns an open cipher handle.
class Cipher {
 public:
  // The order matters: the key must be set before the nonce, because GCM-SIV derives its
  // per-message keys from both, and associated data can only follow once those exist.
  Cipher(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce, ByteView ad) {
    detail::ensure_gcrypt();
    detail::check(gcry_cipher_open(&hd_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0),
                  "open AES-256-GCM-SIV");
    detail::check(gcry_cipher_setkey(hd_, key.data(), key.size()), "set AES-256-GCM-SIV key");
    detail::check(gcry_cipher_setiv(hd_, nonce.data(), nonce.size()), "set AES-256-GCM-SIV nonce");
    if (!ad.empty()) detail::check(gcry_cipher_authenticate(hd_, ad.data(), ad.size()), "AES-256-GCM-SIV associated data");
  }
  // Closing also clears the key material in the handle, so it has to happen on early returns too.
  ~Cipher() { gcry_cipher_close(hd_); }
  // A copy would close the same handle twice.
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  gcry_cipher_hd_t get() const { return hd_; }

 private:
  gcry_cipher_hd_t hd_ = nullptr;
};

}  // namespace

std::expected<Bytes, CryptoError> gcm_siv_seal(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t, 12> nonce,
                                               ByteView plaintext) {
  return detail::gcm_siv_seal_ad(key, nonce, {}, plaintext);
}

std::expected<Bytes, CryptoError> gcm_siv_open(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t, 12> nonce,
                                               ByteView sealed) {
  return detail::gcm_siv_open_ad(key, nonce, {}, sealed);
}

namespace {

void seal_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce, ByteView ad,
               ByteView plaintext, std::span<std::uint8_t> out) {
  Cipher cipher(key, nonce, ad);
  // GCM-SIV computes the tag over the whole message first, so the data must
  // arrive in one final call.
  detail::check(gcry_cipher_final(cipher.get()), "finish AES-256-GCM-SIV input");
  // The capacity given is the plaintext length, not out.size(), because the rest belongs to the
  // tag: 100 bytes fill out[0..99] and the tag goes to out[100..115].
  detail::check(gcry_cipher_encrypt(cipher.get(), out.data(), plaintext.size(), plaintext.data(), plaintext.size()),
                "AES-256-GCM-SIV encrypt");
  detail::check(gcry_cipher_gettag(cipher.get(), out.data() + plaintext.size(), kGcmSivTagLen),
                "AES-256-GCM-SIV tag");
}

}  // namespace

std::expected<Bytes, CryptoError> detail::gcm_siv_seal_ad(std::span<const std::uint8_t, 32> key,
                                                          std::span<const std::uint8_t, 12> nonce,
                                                          ByteView ad, ByteView plaintext) {
  if (plaintext.size() > kGcmSivMaxPlaintext)
    return std::unexpected(CryptoError(CryptoError::Code::plaintext_too_long, std::to_string(plaintext.size())));
  // An empty plaintext gives 16 bytes, the tag alone.
  Bytes out(plaintext.size() + kGcmSivTagLen);
  seal_into(key, nonce, ad, plaintext, out);
  return out;
}

std::expected<void, CryptoError> gcm_siv_seal_into(std::span<const std::uint8_t, 32> key,
                                                   std::span<const std::uint8_t, 12> nonce, ByteView plaintext,
                                                   std::span<std::uint8_t> out) {
  if (plaintext.size() > kGcmSivMaxPlaintext)
    return std::unexpected(CryptoError(CryptoError::Code::plaintext_too_long, std::to_string(plaintext.size())));
  // seal_into writes by plaintext.size() and never looks at out.size(), so a mismatch must be
  // caught before it. It is a caller's mistake rather than a property of the message, hence fatal
  // and not a CryptoError.
  if (out.size() != plaintext.size() + kGcmSivTagLen) vael::fatal("gcm_siv_seal_into: output of the wrong size");
  seal_into(key, nonce, {}, plaintext, out);
  return {};
}

std::expected<Bytes, CryptoError> detail::gcm_siv_open_ad(std::span<const std::uint8_t, 32> key,
                                                          std::span<const std::uint8_t, 12> nonce,
                                                          ByteView ad, ByteView sealed) {
  // Without this test the subtraction below would wrap around for short input. Exactly 16 bytes
  // pass, as the sealed form of an empty message.
  if (sealed.size() < kGcmSivTagLen)
    return std::unexpected(CryptoError(CryptoError::Code::sealed_too_short, std::to_string(sealed.size())));
  const std::size_t len = sealed.size() - kGcmSivTagLen;
  Cipher cipher(key, nonce, ad);
  // The tag is needed before decryption: GCM-SIV derives the counter from it.
  detail::check(gcry_cipher_set_decryption_tag(cipher.get(), sealed.data() + len, kGcmSivTagLen),
                "set AES-256-GCM-SIV tag");
  detail::check(gcry_cipher_final(cipher.get()), "finish AES-256-GCM-SIV input");
  Bytes out(len);
  // Since the tag is already set, this one call both decrypts and verifies; a mismatch shows up as
  // GPG_ERR_CHECKSUM.
  gcry_error_t err = gcry_cipher_decrypt(cipher.get(), out.data(), len, sealed.data(), len);
  if (err != 0) {
    // The buffer may hold unauthenticated plaintext, so it is wiped before the error is sorted
    // out.
    wipe(out);
    if (gcry_err_code(err) == GPG_ERR_CHECKSUM) return std::unexpected(CryptoError(CryptoError::Code::authentication_failed));
    detail::check(err, "AES-256-GCM-SIV decrypt");
  }
  return out;
}

}  // namespace vael::crypto
