#pragma once

// AES-256-GCM-SIV with a 12-byte nonce and empty associated data.
//
// Sealed form, as stored and sent:
//   +----------------------------+-------------+
//   | ciphertext (plaintext len) | tag (16 B)  |
//   +----------------------------+-------------+
//
// GCM-SIV stays safe if a nonce repeats (it then only reveals equal
// plaintexts), but callers still draw a fresh random nonce per message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/crypto/bytes.hpp"
#include "platform/crypto/crypto_error.hpp"

namespace vael::crypto {

using AesKey = std::array<std::uint8_t, 32>;
using AesNonce = std::array<std::uint8_t, 12>;

constexpr std::size_t kGcmSivTagLen = 16;
// The most plaintext one message may hold.
constexpr std::uint64_t kGcmSivMaxPlaintext = std::uint64_t{1} << 36;

// Encrypts `plaintext`; returns ciphertext followed by the tag. Fails only
// with plaintext_too_long. Thread-safe: no state survives the call.
[[nodiscard]] std::expected<Bytes, CryptoError> gcm_siv_seal(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t, 12> nonce,
                                               ByteView plaintext);

// The same, written into `out`, which must hold exactly plaintext.size() + 16
// bytes; for callers that place the sealed form inside a larger record
// without a second copy.
std::expected<void, CryptoError> gcm_siv_seal_into(std::span<const std::uint8_t, 32> key,
                                                   std::span<const std::uint8_t, 12> nonce, ByteView plaintext,
                                                   std::span<std::uint8_t> out);

// Decrypts and authenticates the sealed form. Fails with sealed_too_short or
// authentication_failed; no plaintext is returned unless the tag checks.
[[nodiscard]] std::expected<Bytes, CryptoError> gcm_siv_open(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t, 12> nonce,
                                               ByteView sealed);

namespace detail {
// The same with associated data; the product only uses it empty, the
// published vectors exercise it too.
[[nodiscard]] std::expected<Bytes, CryptoError> gcm_siv_seal_ad(std::span<const std::uint8_t, 32> key,
                                                  std::span<const std::uint8_t, 12> nonce, ByteView ad,
                                                  ByteView plaintext);
[[nodiscard]] std::expected<Bytes, CryptoError> gcm_siv_open_ad(std::span<const std::uint8_t, 32> key,
                                                  std::span<const std::uint8_t, 12> nonce, ByteView ad,
                                                  ByteView sealed);
}  // namespace detail

}  // namespace vael::crypto
