/*
 * Encodes bytes as Base64 text and decodes it strictly, for either alphabet, with or without
 * padding. Encoding packs three bytes into 24 bits and cuts them into four 6-bit symbols; decoding
 * reverses this through lookup tables built at compile time. The decoder runs the groups before
 * the last through a plain loop and leaves padding, short groups and leftover bits to the final
 * one. The first fault found ends decoding with a Base64Error, which message() turns into text.
 */
#include "platform/crypto/base64.hpp"

#include <array>

namespace vael::crypto {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Symbol values run from 0 to 63, so this cannot collide with one.
constexpr std::uint8_t kNotSymbol = 0xFF;
constexpr char kPad = '=';

// Inverts an alphabet: 'A' maps to 0, 'a' to 26. "=" is in neither alphabet, so in an early group
// it is rejected like any foreign byte.
constexpr std::array<std::uint8_t, 256> make_table(std::string_view symbols) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotSymbol);
  for (std::size_t i = 0; i < symbols.size(); ++i) table[static_cast<std::uint8_t>(symbols[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

Base64Error invalid_symbol(std::uint8_t symbol, std::size_t offset) {
  return Base64Error{Base64Error::Kind::invalid_symbol, symbol, offset};
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::invalid_symbol:
      return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::invalid_length:
      return "Invalid input length: " + std::to_string(length);
    case Kind::invalid_last_symbol:
      return "Invalid last symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::invalid_padding:
      return "Invalid padding";
  }
  return "Invalid base64";
}

std::string base64_encode(ByteView bytes, Base64Config config) {
  std::string_view symbols = config.alphabet == Base64Config::Alphabet::standard ? kStandard : kUrlSafe;
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters. Without padding this is slightly more
  // than needed.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5, 46: "TWFu".
    std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += symbols[v >> 18];
    out += symbols[(v >> 12) & 63];
    out += symbols[(v >> 6) & 63];
    out += symbols[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero, which leaves the unused bits zero as the decoder demands:
    // 0x4D gives 19, 16, "TQ".
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    out += symbols[v >> 18];
    out += symbols[(v >> 12) & 63];
    if (config.padded) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8;
    out += symbols[v >> 18];
    out += symbols[(v >> 12) & 63];
    out += symbols[(v >> 6) & 63];
    if (config.padded) out += '=';
  }
  return out;
}

std::expected<Bytes, Base64Error> base64_decode(std::string_view text, Base64Config config) {
  const auto& table = config.alphabet == Base64Config::Alphabet::standard ? kStandardTable : kUrlSafeTable;
  const std::size_t n = text.size();
  // Must come first: with n == 0 the formula for last_start would wrap below zero.
  if (n == 0) return Bytes{};
  auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };

  // Every group before the last holds four symbols.
  const std::size_t last_start = n - (n % 4 == 0 ? 4 : n % 4);
  Bytes out;
  out.reserve(last_start / 4 * 3 + 3);
  for (std::size_t g = 0; g < last_start; g += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t m = table[at(g + k)];
      if (m == kNotSymbol) return std::unexpected(invalid_symbol(at(g + k), g + k));
      v = v << 6 | m;
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }

  // The last group: one to four symbols, then only padding.
  std::uint32_t v = 0;
  std::size_t symbols = 0, pads = 0, first_pad = 0;
  for (std::size_t i = last_start; i < n; ++i) {
    std::uint8_t b = at(i);
    if (b == kPad) {
      // A group needs two symbols to carry one byte, so "A===" fails at offset 1.
      if (i - last_start < 2) return std::unexpected(invalid_symbol(b, i));
      if (pads++ == 0) first_pad = i;
      continue;
    }
    if (pads > 0) return std::unexpected(invalid_symbol(kPad, first_pad));
    std::uint8_t m = table[b];
    if (m == kNotSymbol) return std::unexpected(invalid_symbol(b, i));
    v = v << 6 | m;
    ++symbols;
  }
  // A lone symbol holds 6 bits, less than a byte: "TWFuT" is refused with length 5.
  if (symbols < 2) {
    Base64Error err{Base64Error::Kind::invalid_length};
    err.length = n;
    return std::unexpected(err);
  }
  // With padding on, "TQ" and "TQ=" both fail here; with it off, a single "=" is enough to fail.
  if (config.padded ? (symbols + pads) % 4 != 0 : pads > 0)
    return std::unexpected(Base64Error{Base64Error::Kind::invalid_padding});

  const std::size_t bytes = symbols * 6 / 8;  // 2 -> 1, 3 -> 2, 4 -> 3
  const std::size_t unused_bits = symbols * 6 - bytes * 8;
  // "TR==" would yield the same byte as "TQ==", but R is 17 and leaves 0001 in the 4 unused bits,
  // so it is refused at offset 1. A full group has no unused bits and the mask is 0.
  if ((v & ((1u << unused_bits) - 1)) != 0) {
    std::size_t pos = last_start + symbols - 1;
    return std::unexpected(Base64Error{Base64Error::Kind::invalid_last_symbol, at(pos), pos});
  }
  v >>= unused_bits;
  // Writes the highest byte first, matching the order in which the symbols were shifted in.
  for (std::size_t k = bytes; k > 0; --k) out.push_back(static_cast<std::uint8_t>(v >> (8 * (k - 1))));
  return out;
}

}  // namespace vael::crypto
