#pragma once

// The header every exported document blob starts with:
//
//   offset  size  field
//   0       4     magic "ruvo"
//   4       12    zero
//   16      4     XXH32 (seed "RUVO" as a u32 LE) of bytes 20.., little-endian
//   20      2     encode mode, big-endian u16
//   22      ..    body, laid out as the mode says
//
// The checksum covers the mode and the body, never the magic or itself.
// (Modes 1 and 2 carry an MD5 digest in bytes 4..20 instead; only the
// reader knows them.)

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "crdt/common/error.hpp"

namespace vael::crdt {

enum class EncodeMode : std::uint8_t {
  LegacyUpdates = 1,
  LegacySnapshot = 2,
  FastSnapshot = 3,
  FastUpdates = 4,
  Auto = 255,
};

inline constexpr std::size_t kBlobHeaderLen = 22;
inline constexpr std::uint32_t kBlobChecksumSeed = 0x4F565552;  // "RUVO" read little-endian

// The XXH32 a blob of modes 3 and 4 stores: over bytes 20 to the end.
// REQUIRES: blob.size() >= 22.
std::uint32_t blob_checksum(std::span<const std::uint8_t> blob);

// A blob of `mode` whose body `write_body` appends to the buffer it is
// given (the 22 header bytes already in it). On the writer's error the
// buffer is dropped and the error returned.
using BlobBodyWriter = std::function<std::expected<void, ExportError>(std::vector<std::uint8_t>&)>;
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ExportError> encode_blob_with_header(
    EncodeMode mode, const BlobBodyWriter& write_body);

}  // namespace vael::crdt
