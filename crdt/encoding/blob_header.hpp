#pragma once

// The document blob: every export of a document is one of these.
//
//   offset size
//   0      4    magic "ruvo"
//   4      16   checksum field: modes 3, 4: bytes 4-15 zero, 16-19 the XXH32
//               (seed "RUVO" as u32 LE) as u32 LE; modes 1, 2: an MD5 digest
//   20     2    mode, u16 big-endian
//   22     ...  body, laid out as the mode says (may be empty)
//
// Both checksums cover bytes 20 to the end (mode and body). Bodies:
//
//   mode 3  u32 LE len + change store | u32 LE len + state store, or the one
//           byte "E" for no state | u32 LE len + shallow-root state store
//           (empty for a full history)
//   mode 4  blocks up to the end, each LEB128 len + one change block
//
// The exporter writes modes 3 and 4 only; 1 and 2 are recognised so that
// their digest can be checked before they are refused.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crdt/common/container_id.hpp"
#include "crdt/common/error.hpp"

namespace vael::crdt {

enum class EncodeMode : std::uint16_t {
  LegacyUpdates = 1,
  LegacySnapshot = 2,
  FastSnapshot = 3,
  FastUpdates = 4,
  Auto = 255,
};

std::string_view encode_mode_name(EncodeMode mode);

inline constexpr std::size_t kBlobHeaderLen = 22;
inline constexpr std::array<std::uint8_t, 4> kBlobMagic = {'r', 'u', 'v', 'o'};
inline constexpr std::uint32_t kBlobChecksumSeed = 0x4F565552;  // "RUVO" as u32 LE
// The state section of a snapshot without state.
inline constexpr std::uint8_t kNoStateMarker = 'E';

// A blob that passed the header check. The spans point into the bytes
// given to parse_blob_header and live as long as they do.
struct ParsedBlob {
  EncodeMode mode = EncodeMode::FastUpdates;  // 1 to 4
  std::array<std::uint8_t, 16> checksum{};     // bytes 4-19
  std::span<const std::uint8_t> checksummed;   // bytes 20 to the end
  std::span<const std::uint8_t> body;          // bytes 22 to the end
};

// Appends a body to the buffer it is given (which already holds the header).
using BlobBodyWriter = std::function<std::expected<void, ExportError>(std::vector<std::uint8_t>&)>;

// Header, body, then the XXH32 patched in. A failed writer's error is
// returned and its partial buffer dropped. `mode` must be 3 or 4.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ExportError> encode_blob_with_header(
    EncodeMode mode, const BlobBodyWriter& write_body);

// The 22 header bytes with a zero checksum, for writers that append the
// body themselves and then call patch_blob_checksum.
std::vector<std::uint8_t> blob_header(EncodeMode mode);
// Stores the XXH32 of bytes 20.. at 16-19. REQUIRES: blob.size() >= 22.
void patch_blob_checksum(std::vector<std::uint8_t>& blob);

// Checks length, magic, mode and checksum, in this order; the first
// failure is the result: DecodeError "Invalid import data" (21 bytes or
// less), "Invalid magic bytes", "Invalid import mode `Auto` in encoded
// blob", IncompatibleFutureEncodingError (mode outside 1-4 and 255),
// DecodeChecksumMismatchError.
[[nodiscard]] std::expected<ParsedBlob, CrdtError> parse_blob_header(std::span<const std::uint8_t> blob);

// The mode field of bytes that open with the magic and hold a whole header;
// none for anything else. Nothing more is checked (not the mode's range, not
// the checksum): for a reader that sorts blobs by mode and leaves judging
// them to import.
std::optional<std::uint16_t> read_blob_mode(std::span<const std::uint8_t> blob);

// Takes a u32 LE off the front of `rest`. Fewer than 4 bytes: DecodeError
// "decode_snapshot: unexpected end of snapshot bytes", the bytes consumed.
[[nodiscard]] std::expected<std::uint32_t, CrdtError> read_snapshot_len_prefix(std::span<const std::uint8_t>& rest);

}  // namespace vael::crdt
