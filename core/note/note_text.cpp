/*
 * Prepares note text for search and for the list preview. lowered is the shared first step of
 * lower_case and search_form, and works on UTF-16; collapsed_prefix walks the UTF-8 directly.
 */
#include "core/note/note_text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/base/utf8.hpp"

namespace vael::core {

namespace {
icu::UnicodeString lowered(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  return s;
}
}  // namespace

std::string lower_case(std::string_view text) {
  std::string out;
  lowered(text).toUTF8String(out);
  return out;
}

std::string search_form(std::string_view text) {
  icu::UnicodeString s = lowered(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    // Most text is in that form already: only the rest past the first span is rewritten.
    const std::int32_t done = nfc->spanQuickCheckYes(s, status);
    if (U_SUCCESS(status) && done < s.length()) {
      icu::UnicodeString head(s, 0, done);
      const icu::UnicodeString tail(s, done);
      // The head is already in normal form; this call also composes across the join, so a
      // combining mark at the start of the tail is not left apart.
      nfc->normalizeSecondAndAppend(head, tail, status);
      if (U_SUCCESS(status)) s = std::move(head);
    }
  }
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
      // White space just sets a flag, so leading and trailing runs leave nothing behind.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      // The joining space counts too: "ab  c" cut at 3 gives "ab " and stops before the c.
      if (++count == max_chars) break;
    }
    out.append(text.substr(start, i - start));
    ++count;
  }
  return out;
}

}  // namespace vael::core
