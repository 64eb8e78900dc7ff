#include "core/src/crypto/storage_key.hpp"

#include <string_view>

#include "platform/crypto/bytes.hpp"
#include "platform/crypto/sha256.hpp"

namespace vael::core {

namespace {
// Fixed for good: every build that must pair with another derives with these.
constexpr std::string_view kSaltLabel = "vael-storage";   // 12 bytes
constexpr std::string_view kInfoLabel = "storage-key-1";  // 13 bytes
static_assert(kSaltLabel.size() == 12 && kInfoLabel.size() == 13);
}  // namespace

bool operator==(const StorageKey& a, const StorageKey& b) {
  return crypto::equal_constant_time(a.bytes, b.bytes);
}

StorageKey derive_storage_key(std::span<const std::uint8_t, 32> ticket_secret) {
  auto prk = crypto::hkdf_sha256_extract(crypto::bytes_of(kSaltLabel), ticket_secret);
  // One block: T(1) = HMAC(PRK, info | 0x01).
  crypto::Bytes message(kInfoLabel.begin(), kInfoLabel.end());
  message.push_back(0x01);
  auto block = crypto::hmac_sha256(prk, message);
  StorageKey key;
  std::copy(block.begin(), block.end(), key.bytes.begin());
  crypto::wipe(prk);
  crypto::wipe(block);
  return key;
}

}  // namespace vael::core
