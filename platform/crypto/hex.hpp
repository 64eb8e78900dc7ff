#pragma once

// Hexadecimal text: lower case out; in, exactly pairs of digits of either
// case with nothing else (no prefix, no separators, no white space).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.hpp"

namespace vael::crypto {

struct [[nodiscard]] HexError {
  enum class Kind { odd_length, wrong_length, invalid_char };
  Kind kind;
  std::size_t offset = 0;    // invalid_char: position of the first bad byte
  std::uint8_t byte = 0;     // invalid_char: that byte
  std::size_t length = 0;    // odd_length, wrong_length: the text's length
  std::size_t expected = 0;  // wrong_length: the length wanted

  // "invalid hex char: g" (the byte shown as the character with that code
  // point), "odd number of hex digits: 7", "expected 64 hex digits, got 62".
  std::string message() const;
  friend bool operator==(const HexError&, const HexError&) = default;
};

std::string to_hex(ByteView bytes);

// Decodes `text` of any even length.
[[nodiscard]] std::expected<Bytes, HexError> from_hex(std::string_view text);

// Decodes `text` into exactly `out.size()` bytes; the text must be twice as
// long (wrong_length otherwise). `out` is left unspecified on failure.
[[nodiscard]] std::expected<void, HexError> from_hex_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace vael::crypto
