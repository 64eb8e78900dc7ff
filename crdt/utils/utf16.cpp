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
      std::memcpy(&w, s.data() + i, 8);
      // A continuation byte has bit 7 set and bit 6 clear.
      std::uint64_t cont = (w >> 7) & ~(w >> 6) & kOnes;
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

std::optional<Utf8Error> check_utf8(std::string_view s) {
  auto b = [&](std::size_t i) { return std::uint8_t(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = b(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) return Utf8Error{i, std::nullopt};
      std::uint8_t x = b(i + k);
      bool ok = k == 1 ? (x >= lo && x <= hi) : (x & 0xC0) == 0x80;
      if (!ok) return Utf8Error{i, std::uint8_t(k)};
    }
    i += need + 1;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

}  // namespace vael::crdt
