/*
 * Turns raw bytes or hexadecimal text into checked endpoint ids, and ids back into text.
 * parse_endpoint_id decodes its text and passes the bytes to from_bytes, so both ways in end at
 * the same key test. Failures come back as invalid_input with a readable text.
 */
#include "platform/net/endpoint_id.hpp"

#include <algorithm>

#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/hex.hpp"

namespace vael::net {

bool is_usable_endpoint_key(std::span<const std::uint8_t, 32> bytes) {
  return crypto::ed25519_is_usable_public_key(bytes);
}

std::expected<EndpointId, NetError> EndpointId::from_bytes(std::span<const std::uint8_t> bytes) {
  // Must precede the copy, which writes as many bytes as it is given into a 32-byte array.
  if (bytes.size() != 32)
    return std::unexpected(NetError::make(NetErrorKind::invalid_input,
                                          "endpoint id must be 32 bytes, got " + std::to_string(bytes.size())));
  std::array<std::uint8_t, 32> raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  if (!is_usable_endpoint_key(raw))
    return std::unexpected(
        NetError::make(NetErrorKind::invalid_input, "endpoint id is not a valid Ed25519 public key"));
  return EndpointId(raw);
}

std::string EndpointId::to_string() const { return crypto::to_hex(bytes_); }

// Covers only the first five bytes, so different ids can share it; do not compare ids by it.
std::string EndpointId::short_string() const { return to_string().substr(0, 10); }

std::expected<EndpointId, NetError> parse_endpoint_id(std::string_view text) {
  if (text.size() != 64)
    return std::unexpected(NetError::make(
        NetErrorKind::invalid_input,
        "invalid endpoint id: expected 64 hex characters (32 bytes), got " + std::to_string(text.size()) +
            " characters"));
  std::array<std::uint8_t, 32> raw{};
  if (!crypto::from_hex_into(text, raw))
    return std::unexpected(NetError::make(NetErrorKind::invalid_input, "invalid endpoint id: not a hexadecimal text"));
  auto id = EndpointId::from_bytes(raw);
  if (!id) return std::unexpected(NetError::make(NetErrorKind::invalid_input, "invalid endpoint id: " + id.error().text));
  return id;
}

}  // namespace vael::net
