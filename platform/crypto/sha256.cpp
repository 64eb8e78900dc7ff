/*
 * Computes SHA-256, HMAC-SHA256 and HKDF-SHA256 on top of libgcrypt. Both HKDF steps go through
 * one HMAC helper that takes its message in pieces, so the expansion need not join them in a
 * buffer first. The combined form extracts a key, expands it and then wipes it.
 */
#include "platform/crypto/sha256.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "platform/base/error.hpp"
#include "platform/crypto/gcrypt_init.hpp"

namespace vael::crypto {
namespace {

// HMAC-SHA256 of the concatenation of `parts`.
Sha256Digest hmac_parts(ByteView key, std::initializer_list<ByteView> parts) {
  detail::ensure_gcrypt();
  gcry_md_hd_t hd = nullptr;
  detail::check(gcry_md_open(&hd, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC), "open HMAC-SHA256");
  // libgcrypt's key pointer must not be null even for an empty key.
  static const std::uint8_t empty = 0;
  detail::check(gcry_md_setkey(hd, key.empty() ? &empty : key.data(), key.size()), "set HMAC-SHA256 key");
  for (ByteView part : parts)
    if (!part.empty()) gcry_md_write(hd, part.data(), part.size());
  Sha256Digest out;
  // The result lies in memory owned by the handle, so it is copied out before the close.
  const unsigned char* mac = gcry_md_read(hd, GCRY_MD_SHA256);
  if (mac == nullptr) vael::fatal("libgcrypt: HMAC-SHA256 gave no result");
  std::copy_n(mac, out.size(), out.begin());
  gcry_md_close(hd);
  return out;
}

}  // namespace

Sha256Digest sha256(ByteView input) {
  detail::ensure_gcrypt();
  Sha256Digest out;
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), input.data(), input.size());
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView message) { return hmac_parts(key, {message}); }

Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  static const std::array<std::uint8_t, 32> zero_salt{};
  return hmac_parts(salt.empty() ? ByteView(zero_salt) : salt, {ikm});
}

std::expected<Bytes, CryptoError> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t size) {
  if (size > kHkdfSha256MaxOutput)
    return std::unexpected(CryptoError(CryptoError::Code::output_too_long, std::to_string(size)));
  Bytes okm;
  okm.reserve(size);
  // T(i) = HMAC(PRK, T(i-1) | info | i), T(0) empty.
  Sha256Digest t{};
  ByteView previous;
  // At the limit of 8160 bytes the last block uses counter 255, and the increment wraps to 0 just
  // as the loop ends.
  for (std::uint8_t i = 1; okm.size() < size; ++i) {
    const std::uint8_t counter[1] = {i};
    t = hmac_parts(prk, {previous, info, ByteView(counter)});
    // A view of t itself: the next round reads it in full before the new block is assigned over
    // it.
    previous = t;
    // For a size of 42, the first block gives 32 bytes and the second min(32, 10) = 10.
    std::size_t take = std::min(t.size(), size - okm.size());
    okm.insert(okm.end(), t.begin(), t.begin() + take);
  }
  wipe(t);
  return okm;
}

std::expected<Bytes, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t size) {
  Sha256Digest prk = hkdf_sha256_extract(salt, ikm);
  auto okm = hkdf_sha256_expand(prk, info, size);
  wipe(prk);
  return okm;
}

}  // namespace vael::crypto
