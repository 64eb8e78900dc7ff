#pragma once

// Text unit helpers over UTF-8 bytes: sequence lengths, counting scalar
// values and UTF-16 code units, offsets of characters. Decoding, encoding and
// validation are the base library's (platform/base/utf8.hpp).
//
// The helpers assume valid UTF-8 (the shared text bytes are checked once,
// when a chunk is made); on other bytes they never read past the end but
// their counts mean nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/utf8.hpp"

namespace vael::crdt {

// Length of the sequence a lead byte starts: below 0x80 one byte, below 0xE0
// two, below 0xF0 three, else four.
inline std::uint32_t utf8_seq_len(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// UTF-8 length of one scalar value.
inline std::uint32_t utf8_len_of(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

struct TextLens {
  std::int32_t unicode = 0;
  std::int32_t utf16 = 0;
};
// Scalar values and UTF-16 units (2 for a sequence of four bytes) in one pass.
TextLens count_unicode_and_utf16(std::string_view s);

// Scalar values: the bytes that are not continuation bytes (0b10xxxxxx);
// eight bytes at a time from 32 bytes on.
std::uint32_t count_unicode(std::string_view s);

// Byte offset of scalar value n; none when s holds fewer than n values.
std::optional<std::size_t> unicode_to_utf8_offset(std::string_view s, std::uint64_t n);

// UTF-16 units of the first n scalar values (n clamped to s).
std::uint32_t utf16_units_before(std::string_view s, std::uint64_t n);

}  // namespace vael::crdt
