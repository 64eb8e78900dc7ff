/*
 * Converts bytes to hex text and back. Both decoding entry points check the text's length first
 * and then share one routine, which may therefore assume an even length and room for half that
 * many bytes. Failures travel as a HexError, whose kind decides which of its fields the message
 * uses.
 */
#include "platform/crypto/hex.hpp"

#include "platform/base/utf8.hpp"

namespace vael::crypto {
namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; 'b' gives 'b' - 'a' + 10 = 11.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks the whole text before writing, so the first bad byte is reported.
std::expected<void, HexError> decode(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (digit_value(text[i]) < 0)
      return std::unexpected(HexError{HexError::Kind::invalid_char, i, static_cast<std::uint8_t>(text[i])});
  // The first digit of a pair is the high half: "3f" gives 3 << 4 | 15 = 63.
  for (std::size_t i = 0; i < text.size() / 2; ++i)
    out[i] = static_cast<std::uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
  return {};
}

}  // namespace

std::string HexError::message() const {
  switch (kind) {
    case Kind::invalid_char: {
      // The byte as the character of that code point.
      std::string text = "invalid hex char: ";
      // The byte is unsigned, so 0xE9 becomes code point U+00E9 and not a sign-extended value.
      append_utf8(text, char32_t(byte));
      return text;
    }
    case Kind::odd_length:
      return "odd number of hex digits: " + std::to_string(length);
    case Kind::wrong_length:
      return "expected " + std::to_string(expected) + " hex digits, got " + std::to_string(length);
  }
  return "invalid hex";
}

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::expected<Bytes, HexError> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) {
    HexError err{HexError::Kind::odd_length};
    err.length = text.size();
    return std::unexpected(err);
  }
  // An empty text passes the length test and decodes to an empty result.
  Bytes out(text.size() / 2);
  if (auto ok = decode(text, out.data()); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, HexError> from_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) {
    HexError err{HexError::Kind::wrong_length};
    err.length = text.size();
    err.expected = out.size() * 2;
    return std::unexpected(err);
  }
  return decode(text, out.data());
}

}  // namespace vael::crypto
