#pragma once

// SHA-256 and the MACs and key derivation built on it: HMAC-SHA256 (RFC 2104)
// and HKDF-SHA256 (RFC 5869). All thread-safe and stateless.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/crypto/bytes.hpp"
#include "platform/crypto/crypto_error.hpp"

namespace vael::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView input);

// Any key length, the empty key included.
Sha256Digest hmac_sha256(ByteView key, ByteView message);

// The most output one HKDF-SHA256 expansion gives: 255 blocks of 32 bytes.
constexpr std::size_t kHkdfSha256MaxOutput = 255 * 32;

// HKDF extract: PRK = HMAC-SHA256(salt, ikm); an empty salt acts as 32 zero bytes.
Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm);
// HKDF expand of `prk` to `size` bytes; fails with output_too_long above
// kHkdfSha256MaxOutput.
[[nodiscard]] std::expected<Bytes, CryptoError> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t size);
// Extract then expand.
[[nodiscard]] std::expected<Bytes, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t size);

}  // namespace vael::crypto
