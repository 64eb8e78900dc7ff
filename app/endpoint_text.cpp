/*
 * Turns an endpoint id's text into a key. The trimmed length alone picks the notation, 64 for hex
 * and 52 for Base32. Both decode into the same 32 bytes, which must pass one key check before an
 * id is made. Offsets in error texts count from the trimmed start.
 */
#include "app/endpoint_text.hpp"

#include <array>
#include <cstdint>

#include "platform/base/utf8.hpp"

namespace vael::app {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not the form we write
}

// Takes either letter case, unlike the hex digits.
int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::expected<net::EndpointId, std::string> parse_endpoint_text(std::string_view text) {
  const std::string_view t = trim_unicode_white_space(text);
  std::array<std::uint8_t, 32> bytes{};
  if (t.size() == 64) {
    for (std::size_t i = 0; i < 32; ++i) {
      const int hi = hex_value(t[2 * i]), lo = hex_value(t[2 * i + 1]);
      if (hi < 0 || lo < 0)
        return std::unexpected("invalid hex character at offset " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1) +
                               " (64 lower-case hex characters expected)");
      bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
  } else {
    // 32 bytes are 52 symbols, the last carrying 4 unused bits.
    if (t.size() != 52)
      return std::unexpected("endpoint id must be 64 hex characters or 52 Base32 characters, got " +
                             std::to_string(t.size()));
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t out = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const int v = base32_value(t[i]);
      if (v < 0) return std::unexpected("invalid Base32 character at offset " + std::to_string(i));
      // Used bits drift upward and fall off; at most the low 12 matter. After two symbols `bits`
      // is 10, so the first byte is acc >> 2.
      acc = (acc << 5) | static_cast<std::uint32_t>(v);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        bytes[out++] = static_cast<std::uint8_t>(acc >> bits);
      }
    }
    // 52 symbols carry 260 bits, so 4 are left over here. They must be zero, which allows only A
    // or Q, in either case, as the last symbol.
    if ((acc & ((1u << bits) - 1)) != 0) return std::unexpected(std::string("invalid Base32 trailing bits"));
  }
  if (!net::is_usable_endpoint_key(bytes)) return std::unexpected(std::string("not a valid Ed25519 public key"));
  auto id = net::EndpointId::from_bytes(bytes);
  if (!id) return std::unexpected(id.error().message());
  return *id;
}

}  // namespace vael::app
