#pragma once

// Ed25519 (RFC 8032): key pairs from a 32-byte seed, signatures, verification,
// and a check that 32 bytes are a usable public key.
//
// Wire forms: public key 32 bytes (compressed point), signature 64 bytes
// (R point, then S scalar little-endian), seed 32 bytes.

#include <array>
#include <cstdint>
#include <span>

#include "platform/crypto/bytes.hpp"

namespace vael::crypto {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// A signing key with its public key. Any 32 bytes are a valid seed. The seed
// is wiped when the key pair is destroyed; copies carry their own copy.
class Ed25519KeyPair {
 public:
  [[nodiscard]] static Ed25519KeyPair from_seed(std::span<const std::uint8_t, 32> seed);

  Ed25519KeyPair(const Ed25519KeyPair&) = default;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = default;
  ~Ed25519KeyPair();

  const Ed25519Seed& seed() const { return seed_; }
  const Ed25519PublicKey& public_key() const { return public_key_; }

  // Deterministic: the same message always gives the same signature. Thread-safe.
  // Requires a message below 2 GiB (fatal otherwise).
  [[nodiscard]] Ed25519Signature sign(ByteView message) const;

 private:
  Ed25519KeyPair() = default;
  Ed25519Seed seed_{};               // the secret
  Ed25519PublicKey public_key_{};    // derived from the seed
};

// True when `signature` (64 bytes expected; any other length is refused) is a
// valid signature of `message` (below 2 GiB, else false) under `public_key`.
// Refuses public keys that are not points of the curve and non-canonical S
// (S >= the group order). Also refuses public keys with a coordinate below
// 2^192 (the identity, (0, -1), points of order 4, points with a tiny x or y):
// libgcrypt aborts the process on them, and no key made from a seed is one
// (odds about 2^-62). Thread-safe.
[[nodiscard]] bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message, ByteView signature);

// True when the 32 bytes decode to a point of the curve under RFC 8032: y
// below 2^255 - 19, an x exists for it, and no sign bit on x = 0.
[[nodiscard]] bool ed25519_is_valid_point(std::span<const std::uint8_t, 32> bytes);

// True when `ed25519_verify` can take the 32 bytes as a public key: a valid
// point with neither coordinate below 2^192. Every key made from a seed is
// one (but for odds of about 2^-62); a key this refuses verifies nothing.
[[nodiscard]] bool ed25519_is_usable_public_key(std::span<const std::uint8_t, 32> bytes);

}  // namespace vael::crypto
