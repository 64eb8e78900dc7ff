/*
 * Turns UTF-8 bytes into scalar values and back, and finds where a text stops being well formed.
 * decode_utf8 does the reading and keeps no state; next_scalar adds the choice of how far a bad
 * sequence advances, and utf8_scalars and the trimming loops walk a text through it. check_utf8
 * calls the decoder directly because it needs the truncated flag and the length, which next_scalar
 * drops. The loops test the position first, since the decoder reads the lead byte unchecked.
 */
#include "platform/base/utf8.hpp"

namespace vael {

Utf8Sequence decode_utf8(std::string_view text, std::size_t at) {
  // Plain char may be signed, and then 0xC3 would be negative and pass the ASCII test below.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1, true, false};
  // The second byte's range rules out overlong forms, surrogates and values
  // above U+10FFFF, so that a bad sequence is cut where it goes wrong.
  std::uint8_t need;
  char32_t scalar;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    scalar = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false, false};
  }
  for (std::uint8_t k = 1; k <= need; ++k) {
    // k counts the bytes accepted so far, lead included: E2 82 at the end of the text gives 2.
    if (at + k >= text.size()) return {kReplacementCharacter, k, false, true};
    const std::uint8_t next = byte(at + k);
    // The offending byte is not counted, so it is read again as a possible lead: E2 41 gives
    // length 1, then 'A'.
    if (next < lo || next > hi) return {kReplacementCharacter, k, false, false};
    // Only the second byte has a narrowed range.
    lo = 0x80, hi = 0xBF;
    // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
    scalar = (scalar << 6) | (next & 0x3F);
  }
  return {scalar, std::uint8_t(need + 1), true, false};
}

char32_t next_scalar(std::string_view text, std::size_t& at, BadUtf8 bad) {
  const Utf8Sequence s = decode_utf8(text, at);
  at += s.valid || bad == BadUtf8::PerMaximalSubpart ? s.length : 1;
  return s.scalar;
}

std::vector<std::uint32_t> utf8_scalars(std::string_view text, BadUtf8 bad) {
  std::vector<std::uint32_t> out;
  // Each step consumes at least one byte, so there are never more scalars than bytes.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) out.push_back(next_scalar(text, at, bad));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c >= 0xD800 && (c <= 0xDFFF || c > 0x10FFFF)) c = kReplacementCharacter;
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

std::optional<Utf8Error> check_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<std::uint8_t>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Sequence s = decode_utf8(text, at);
    if (!s.valid) return Utf8Error{at, s.truncated ? std::nullopt : std::optional<std::uint8_t>(s.length)};
    at += s.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !check_utf8(text); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // A bad sequence reads as U+FFFD, which is not white space, so it stays.
  std::size_t start = 0;
  // start follows next only after white space, so it stops at the first character to keep.
  for (std::size_t next = 0; start < text.size(); start = next)
    if (!is_white_space(next_scalar(text, next, BadUtf8::PerMaximalSubpart))) break;
  // end moves only past kept characters, so inner spaces survive: " a b " gives start 1, end 4.
  std::size_t end = start;
  for (std::size_t at = start; at < text.size();)
    if (!is_white_space(next_scalar(text, at, BadUtf8::PerMaximalSubpart))) end = at;
  return text.substr(start, end - start);
}

}  // namespace vael
