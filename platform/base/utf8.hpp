#pragma once

#include <string_view>

namespace vael {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` without the characters of Unicode's White_Space property at either
// end. Bytes that are not UTF-8 are kept as they are.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace vael
