/*
 * Trims, lower-cases and shortens UTF-8 text by Unicode scalars rather than bytes, with trimming
 * and shortening both stepping through next_scalar.
 */
#include "app/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/locid.h>

namespace vael::app {

namespace {

// The scalar at `i` and where the next one starts.
UChar32 next_scalar(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  std::int32_t at = static_cast<std::int32_t>(i);
  // Malformed bytes come back as U+FFFD and still move `at` forward, so the callers' loops end on
  // any input.
  U8_NEXT_OR_FFFD(reinterpret_cast<const std::uint8_t*>(text.data()), at, static_cast<std::int32_t>(text.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!u_isUWhiteSpace(next_scalar(text, next))) break;
    start = next;
  }
  std::size_t end = start;
  // `end` stays just past the last scalar that isn't white space, so inner spaces survive and
  // all-blank text gives an empty view.
  for (std::size_t i = start; i < text.size();) {
    const bool space = u_isUWhiteSpace(next_scalar(text, i));
    if (!space) end = i;
  }
  return text.substr(start, end - start);
}

std::string lower_case(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result independent of the system language.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string collapsed_prefix(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t count = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size() && count < max_chars;) {
    const std::size_t start = i;
    const UChar32 c = next_scalar(text, i);
    if (u_isUWhiteSpace(c)) {
      // A run is only noted here, so leading and trailing white space adds nothing.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      // The space counts too: "a b" with a limit of 2 gives "a ".
      if (++count == max_chars) break;
    }
    out.append(text.substr(start, i - start));
    ++count;
  }
  return out;
}

}  // namespace vael::app
