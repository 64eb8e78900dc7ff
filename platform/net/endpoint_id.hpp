#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/net/error.hpp"

namespace vael::net {

// The 32-byte Ed25519 secret seed an endpoint is bound with.
using SecretSeed = std::array<std::uint8_t, 32>;

// An endpoint's identity: its Ed25519 public key in compressed form.
// Text form: 64 lower-case hexadecimal characters.
class EndpointId {
 public:
  EndpointId() = default;  // all zero; not a valid id, only a placeholder
  // Takes the bytes as they are; use `from_bytes` to check them.
  explicit EndpointId(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}

  // Refuses bytes that are not a usable Ed25519 public key (see
  // `is_usable_endpoint_key`).
  [[nodiscard]] static std::expected<EndpointId, NetError> from_bytes(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  std::string to_string() const;  // 64 lower-case hex characters
  std::string short_string() const;  // first 10 hex characters, for logs

  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// Parses the text form. Fails with a readable message for text that is not
// 64 hex characters (upper case is accepted) or whose bytes are not a usable
// Ed25519 public key.
[[nodiscard]] std::expected<EndpointId, NetError> parse_endpoint_id(std::string_view text);

// True when the 32 bytes are a public key the crypto layer verifies with: a
// point of the Ed25519 curve without a tiny coordinate. Ids are refused
// exactly when this is false, so no id names a key nothing could verify.
[[nodiscard]] bool is_usable_endpoint_key(std::span<const std::uint8_t, 32> bytes);
// The same check under the name callers outside the transport know it by.
[[nodiscard]] inline bool is_valid_ed25519_point(std::span<const std::uint8_t, 32> bytes) {
  return is_usable_endpoint_key(bytes);
}

// The public key of a seed (RFC 8032 key generation).
[[nodiscard]] std::expected<EndpointId, NetError> endpoint_id_from_seed(const SecretSeed& seed);

}  // namespace vael::net

template <>
struct std::hash<vael::net::EndpointId> {
  std::size_t operator()(const vael::net::EndpointId& id) const noexcept {
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | id.bytes()[i];
    return h;
  }
};
