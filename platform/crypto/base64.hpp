#pragma once

// Base64 (RFC 4648) with the standard alphabet ("+", "/", section 4) or the
// URL-safe one ("-", "_", section 5), padded with "=" or not. Decoding is
// strict: one alphabet, no white space, padding exactly as configured, and
// zero unused bits in the last symbol, so every byte string has one text.
//
// Text layout: groups of four symbols, each carrying three bytes; the last
// group may carry one byte (two symbols, 4 unused bits) or two bytes (three
// symbols, 2 unused bits), completed to four with "=" when padding is on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.hpp"

namespace vael::crypto {

struct Base64Config {
  enum class Alphabet { standard, url_safe };
  Alphabet alphabet;
  bool padded;  // encoder writes "=", decoder requires it; else both refuse it
};

// The two forms in use: attachment data and CSP hashes; pairing tickets.
inline constexpr Base64Config kBase64Standard{Base64Config::Alphabet::standard, true};
inline constexpr Base64Config kBase64UrlNoPad{Base64Config::Alphabet::url_safe, false};

struct [[nodiscard]] Base64Error {
  enum class Kind { invalid_symbol, invalid_length, invalid_last_symbol, invalid_padding };
  Kind kind;
  std::uint8_t symbol = 0;  // invalid_symbol, invalid_last_symbol: the byte
  std::size_t offset = 0;   // ... and its zero-based position
  std::size_t length = 0;   // invalid_length: the text's length

  // "Invalid symbol 61, offset 4.", "Invalid input length: 5",
  // "Invalid last symbol 66, offset 2.", "Invalid padding".
  std::string message() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

std::string base64_encode(ByteView bytes, Base64Config config);

// Faults are reported in this order: a byte that is not a symbol where one is
// due (a foreign byte; "=" outside the last two places of the last group;
// a symbol after "=", reported as that first "="), a last group of a single
// symbol, padding missing or present against the config, non-zero unused bits.
// The empty text decodes to no bytes. Allocates at most 3/4 of the text length.
[[nodiscard]] std::expected<Bytes, Base64Error> base64_decode(std::string_view text, Base64Config config);

}  // namespace vael::crypto
