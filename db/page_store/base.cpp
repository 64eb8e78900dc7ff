/*
 * Hashes page bytes into one 128-bit number, the hash's high half on top, and renders page
 * addresses and transaction ids as text.
 */
#include "db/page_store/base.hpp"

#include <fmt/format.h>
#include <xxhash.h>

namespace vael::db {

PageChecksum xxh3_128(Bytes bytes) {
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return (static_cast<PageChecksum>(h.high64) << 64) | h.low64;
}

std::string PageAddress::text() const { return fmt::format("r{}.{}/{}", region, page_index, page_order); }

std::string TransactionId::debug() const { return fmt::format("TransactionId({})", value); }

}  // namespace vael::db
