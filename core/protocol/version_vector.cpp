/*
 * Adapts the engine's version vector codec to note-sync payloads, adding context to its errors.
 */
#include "core/protocol/version_vector.hpp"

namespace vael::core {

std::vector<std::uint8_t> encode_version_vector(const crdt::VersionVector& vv) { return vv.encode(); }

Result<crdt::VersionVector> decode_version_vector(std::span<const std::uint8_t> payload) {
  // Encoding does not produce this form: an empty vector is written as one zero byte.
  if (payload.empty()) return crdt::VersionVector{};
  auto vv = crdt::VersionVector::decode(payload);
  if (!vv) return std::unexpected(error_from(vv.error(), "decode peer version vector"));
  return std::move(*vv);
}

}  // namespace vael::core
