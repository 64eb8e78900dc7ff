#pragma once

// Text rules of what the note list shows and search reads: Unicode
// White_Space, full lower-casing (ICU, final sigma included), counts in
// Unicode scalar values. Texts are UTF-8; stray bytes count as U+FFFD, one
// per maximal subpart. Trimming is the base library's trim_unicode_white_space.

#include <cstddef>
#include <string>
#include <string_view>

namespace vael::core {

// Scalar values of a note's preview in the list.
inline constexpr std::size_t kPreviewChars = 80;

// Full lower-casing in the root locale.
std::string lower_case(std::string_view text);
// What search compares: the lower-cased text in Unicode normal form C, so
// that a letter written precomposed or as a base and its combining marks
// reads the same on both sides of a search.
std::string search_form(std::string_view text);
// The pieces between runs of White_Space joined by single spaces, cut after
// `max_chars` scalar values (nothing appended).
std::string collapsed_prefix(std::string_view text, std::size_t max_chars);

}  // namespace vael::core
