// The blob header writer: magic, zeros, checksum over mode and body, and
// the big-endian mode; a failing body writer leaves no blob.

#include <gtest/gtest.h>

#include <xxhash.h>

#include "crdt/encoding/blob_header.hpp"

namespace vael::crdt {
namespace {

TEST(BlobHeader, WritesMagicChecksumAndModeAroundTheBody) {
  auto blob = encode_blob_with_header(EncodeMode::FastUpdates, [](std::vector<std::uint8_t>& out) {
    out.insert(out.end(), {0x03, 0xAA, 0xBB, 0xCC});
    return std::expected<void, ExportError>{};
  });
  ASSERT_TRUE(blob.has_value());
  const std::vector<std::uint8_t> tail{0x00, 0x04, 0x03, 0xAA, 0xBB, 0xCC};
  const std::uint32_t sum = XXH32(tail.data(), tail.size(), 0x4F565552);
  std::vector<std::uint8_t> want{'r', 'u', 'v', 'o', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) want.push_back(std::uint8_t(sum >> (8 * i)));
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(*blob, want);
  EXPECT_EQ(blob_checksum(*blob), sum);

  auto failed = encode_blob_with_header(EncodeMode::FastSnapshot, [](std::vector<std::uint8_t>&) {
    return std::expected<void, ExportError>(std::unexpected(ExportError::internal_error("boom")));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ExportError::internal_error("boom"));
}

}  // namespace
}  // namespace vael::crdt
