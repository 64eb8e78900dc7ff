/*
 * Counts and locates characters by stepping from lead byte to lead byte, each giving the length of
 * its sequence. count_unicode instead counts the bytes that do not continue a character, so it can
 * work on whole words.
 */
#include "crdt/utils/utf16.hpp"

#include <cstring>

namespace vael::crdt {

TextLens count_unicode_and_utf16(std::string_view s) {
  TextLens n;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t l = utf8_seq_len(std::uint8_t(s[i]));
    ++n.unicode;
    n.utf16 += l == 4 ? 2 : 1;
    i += l;
  }
  return n;
}

std::uint32_t count_unicode(std::string_view s) {
  std::size_t i = 0;
  std::uint64_t n = 0;
  if (s.size() >= 32) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      // memcpy permits an unaligned load, and byte order does not matter because the bits are only
      // counted.
      std::memcpy(&w, s.data() + i, 8);
      // A continuation byte has bit 7 set and bit 6 clear.
      std::uint64_t cont = (w >> 7) & ~(w >> 6) & kOnes;
      // Two characters of two bytes and four ASCII letters fill a word with two continuation
      // bytes, so it adds 8 - 2 = 6.
      n += 8 - std::uint64_t(__builtin_popcountll(cont));
    }
  }
  for (; i < s.size(); ++i) n += (std::uint8_t(s[i]) & 0xC0) != 0x80;
  return std::uint32_t(n);
}

std::optional<std::size_t> unicode_to_utf8_offset(std::string_view s, std::uint64_t n) {
  std::size_t i = 0;
  for (; n > 0; --n) {
    if (i >= s.size()) return std::nullopt;
    i += utf8_seq_len(std::uint8_t(s[i]));
  }
  // A sequence cut short at the end would carry i past s, hence the clamp.
  return i > s.size() ? s.size() : i;
}

std::uint32_t utf16_units_before(std::string_view s, std::uint64_t n) {
  std::uint32_t u = 0;
  for (std::size_t i = 0; n > 0 && i < s.size(); --n) {
    std::uint32_t l = utf8_seq_len(std::uint8_t(s[i]));
    u += l == 4 ? 2 : 1;
    i += l;
  }
  return u;
}

}  // namespace vael::crdt
