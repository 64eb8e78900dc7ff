#include "crdt/encoding/blob_header.hpp"

#include <xxhash.h>

#include "platform/log/error.hpp"

namespace vael::crdt {

std::uint32_t blob_checksum(std::span<const std::uint8_t> blob) {
  if (blob.size() < kBlobHeaderLen) vael::fatal("blob_checksum: a blob shorter than its header");
  return XXH32(blob.data() + 20, blob.size() - 20, kBlobChecksumSeed);
}

std::expected<std::vector<std::uint8_t>, ExportError> encode_blob_with_header(EncodeMode mode,
                                                                              const BlobBodyWriter& write_body) {
  std::vector<std::uint8_t> out(kBlobHeaderLen, 0);
  out[0] = 'r';
  out[1] = 'u';
  out[2] = 'v';
  out[3] = 'o';
  out[20] = 0;
  out[21] = std::uint8_t(mode);
  if (auto r = write_body(out); !r) return std::unexpected(std::move(r.error()));
  const std::uint32_t sum = blob_checksum(out);
  for (int i = 0; i < 4; ++i) out[16 + i] = std::uint8_t(sum >> (8 * i));
  return out;
}

}  // namespace vael::crdt
