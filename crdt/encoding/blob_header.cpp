/*
 * Builds and checks the 22-byte header in front of an encoded body. When writing, the header
 * starts with a zero checksum, the body is appended behind it, and the checksum goes in last
 * because it covers the mode and the finished body. When reading, parse_blob_header hashes only
 * once length, magic and mode have passed, and hands out spans into the caller's bytes;
 * read_blob_mode stops after length and magic. Both directions share one XXH32 helper and the
 * start offset 20, which must stay in step.
 */
#include "crdt/encoding/blob_header.hpp"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "platform/base/error.hpp"
#include "platform/base/little_endian.hpp"
#include "platform/crypto/md5.hpp"

namespace vael::crdt {

std::string_view encode_mode_name(EncodeMode mode) {
  switch (mode) {
    case EncodeMode::LegacyUpdates: return "LegacyUpdates";
    case EncodeMode::LegacySnapshot: return "LegacySnapshot";
    case EncodeMode::FastSnapshot: return "FastSnapshot";
    case EncodeMode::FastUpdates: return "FastUpdates";
    case EncodeMode::Auto: return "Auto";
  }
  return "Unknown";
}

namespace {

std::uint32_t blob_xxh32(std::span<const std::uint8_t> checksummed) {
  return XXH32(checksummed.data(), checksummed.size(), kBlobChecksumSeed);
}

// Bytes 20-21, big-endian. REQUIRES: blob.size() >= kBlobHeaderLen.
std::uint16_t mode_field(std::span<const std::uint8_t> blob) {
  return std::uint16_t((std::uint16_t(blob[20]) << 8) | blob[21]);
}

}  // namespace

std::vector<std::uint8_t> blob_header(EncodeMode mode) {
  std::vector<std::uint8_t> out(kBlobHeaderLen, 0);
  std::copy(kBlobMagic.begin(), kBlobMagic.end(), out.begin());
  // Only modes below 256 are ever written: byte 20 stays 0.
  out[21] = std::uint8_t(std::uint16_t(mode) & 0xFF);
  return out;
}

void patch_blob_checksum(std::vector<std::uint8_t>& blob) {
  if (blob.size() < kBlobHeaderLen) vael::fatal("patch_blob_checksum: a blob shorter than its header");
  // Starting at byte 20 keeps the checksum field out of its own input, so patching twice stores
  // the same value. A change to the mode or body after this call leaves the stored sum stale.
  const std::uint32_t sum = blob_xxh32(std::span(blob).subspan(20));
  store_le32(blob.data() + 16, sum);
}

std::expected<std::vector<std::uint8_t>, ExportError> encode_blob_with_header(EncodeMode mode,
                                                                              const BlobBodyWriter& write_body) {
  std::vector<std::uint8_t> out = blob_header(mode);
  if (auto written = write_body(out); !written) return std::unexpected(std::move(written.error()));
  patch_blob_checksum(out);
  return out;
}

std::optional<std::uint16_t> read_blob_mode(std::span<const std::uint8_t> blob) {
  if (blob.size() < kBlobHeaderLen || !std::equal(kBlobMagic.begin(), kBlobMagic.end(), blob.begin()))
    return std::nullopt;
  return mode_field(blob);
}

std::expected<ParsedBlob, CrdtError> parse_blob_header(std::span<const std::uint8_t> blob) {
  if (blob.size() < kBlobHeaderLen) return std::unexpected(CrdtError::decode_error("Invalid import data"));
  if (!std::equal(kBlobMagic.begin(), kBlobMagic.end(), blob.begin()))
    return std::unexpected(CrdtError::decode_error("Invalid magic bytes"));
  const std::uint16_t mode = mode_field(blob);
  // 255 also lies outside 1 to 4, so this test has to precede the range test, or Auto would be
  // reported as a future encoding.
  if (mode == std::uint16_t(EncodeMode::Auto))
    return std::unexpected(CrdtError::decode_error("Invalid import mode `Auto` in encoded blob"));
  if (mode < 1 || mode > 4) return std::unexpected(CrdtError::incompatible_future_encoding(mode));

  ParsedBlob parsed;
  parsed.mode = EncodeMode(mode);
  std::copy(blob.begin() + 4, blob.begin() + 20, parsed.checksum.begin());
  parsed.checksummed = blob.subspan(20);
  parsed.body = blob.subspan(kBlobHeaderLen);
  bool ok;
  // Modes 1 and 2 compare all 16 bytes of the field with the digest. Modes 3 and 4 compare bytes
  // 16-19 alone, so any content in bytes 4-15 passes.
  if (mode <= 2) {
    const auto digest = vael::crypto::md5({parsed.checksummed.data(), parsed.checksummed.size()});
    ok = std::equal(digest.begin(), digest.end(), parsed.checksum.begin());
  } else {
    ok = load_le32(blob.data() + 16) == blob_xxh32(parsed.checksummed);
  }
  if (!ok) return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeChecksumMismatchError));
  return parsed;
}

std::expected<std::uint32_t, CrdtError> read_snapshot_len_prefix(std::span<const std::uint8_t>& rest) {
  if (rest.size() < 4) {
    rest = rest.subspan(rest.size());
    return std::unexpected(CrdtError::decode_error("decode_snapshot: unexpected end of snapshot bytes"));
  }
  // The length is not compared with what remains in rest; the caller has to do that before
  // slicing.
  const std::uint32_t len = load_le32(rest.data());
  rest = rest.subspan(4);
  return len;
}

}  // namespace vael::crdt
