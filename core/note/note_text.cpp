#include "core/note/note_text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/base/utf8.hpp"

namespace vael::core {

std::string lower_case(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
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
    const char32_t c = next_scalar(text, i, BadUtf8::PerMaximalSubpart);
    if (is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      if (++count == max_chars) break;
    }
    out.append(text.substr(start, i - start));
    ++count;
  }
  return out;
}

}  // namespace vael::core
