#pragma once

// The small records the engine uses to name places in the file.
//
// Packed PageAddress (u64):
//   bits  0-19  page_index (in blocks of the address's own order)
//   bits 20-39  region
//   bits 40-58  zero, ignored on read
//   bits 59-63  page_order
//
// TreeRoot (32 bytes, little-endian):
//   0  u64   packed root PageAddress
//   8  u128  PageChecksum of the root page (low half first)
//   24 u64   number of entries
//
// A PageChecksum is XXH3-128 (seed 0) treated as one u128, stored low 64 bits
// first, each half little-endian.

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "platform/base/little_endian.hpp"

namespace vael::db {

using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

using PageChecksum = unsigned __int128;

// What insertion and removal record for a page whose checksum the commit has
// still to compute. Any fixed value would do: it only ever stands for a page
// of the running transaction, which no reader verifies, and the commit's
// finalisation replaces every one before a commit slot can refer to it. 999
// is simply the value this format has always used, so it is kept.
inline constexpr PageChecksum kDeferredChecksum = 999;

PageChecksum xxh3_128(Bytes bytes);

inline void put_checksum(uint8_t* p, PageChecksum c) {
  store_le64(p, static_cast<uint64_t>(c));
  store_le64(p + 8, static_cast<uint64_t>(c >> 64));
}
inline PageChecksum get_checksum(const uint8_t* p) {
  return (static_cast<PageChecksum>(load_le64(p + 8)) << 64) | load_le64(p);
}

struct PageAddress {
  uint32_t region = 0;      // below 2^20
  uint32_t page_index = 0;  // below 2^20
  uint8_t page_order = 0;   // below 32

  uint64_t to_u64() const {
    return (static_cast<uint64_t>(page_index) & 0xFFFFF) | ((static_cast<uint64_t>(region) & 0xFFFFF) << 20) |
           (static_cast<uint64_t>(page_order) << 59);
  }
  static PageAddress from_u64(uint64_t v) {
    return PageAddress{static_cast<uint32_t>((v >> 20) & 0xFFFFF), static_cast<uint32_t>(v & 0xFFFFF),
                       static_cast<uint8_t>(v >> 59)};
  }
  // (byte offset, byte length); region_bytes = (H + D) * P, region_header_bytes = H * P.
  std::pair<uint64_t, uint64_t> address_range(uint64_t page_size, uint64_t region_bytes,
                                              uint64_t region_header_bytes) const {
    uint64_t len = page_size << page_order;
    return {page_size + region * region_bytes + region_header_bytes + page_index * len, len};
  }
  // "r3.5/2"
  std::string text() const;
  friend bool operator==(const PageAddress&, const PageAddress&) = default;
};

struct PageAddressHash {
  size_t operator()(const PageAddress& a) const { return std::hash<uint64_t>()(a.to_u64()); }
};

struct TreeRoot {
  PageAddress root;
  PageChecksum checksum = 0;
  uint64_t length = 0;

  static constexpr size_t kSize = 32;
  void write(uint8_t* out) const {
    store_le64(out, root.to_u64());
    put_checksum(out + 8, checksum);
    store_le64(out + 24, length);
  }
  // `in` must hold kSize bytes.
  static TreeRoot read(const uint8_t* in) {
    return TreeRoot{PageAddress::from_u64(load_le64(in)), get_checksum(in + 8), load_le64(in + 24)};
  }
  friend bool operator==(const TreeRoot&, const TreeRoot&) = default;
};

struct TransactionId {
  uint64_t value = 0;
  std::string debug() const;
  friend auto operator<=>(const TransactionId&, const TransactionId&) = default;
};

}  // namespace vael::db
