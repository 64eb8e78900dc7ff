#pragma once

// UTF-8 for every layer: one decoder, its validator, the encoder and the
// Unicode White_Space rules.
//
// Readers differ in how they count bytes that are not UTF-8, and each keeps
// its own choice: text that is edited and diffed (note bodies, command texts)
// gives one U+FFFD per maximal subpart, as ICU and browsers do; names and
// debug text give one U+FFFD per bad byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vael {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// What one U+FFFD stands for when a reader meets bytes that are not UTF-8.
enum class BadUtf8 {
  PerMaximalSubpart,  // the longest start of a well-formed sequence (at least one byte)
  PerByte,            // each byte that does not start a well-formed sequence
};

// One sequence read from the front of a text.
struct Utf8Sequence {
  char32_t scalar = 0;      // the value; U+FFFD when !valid
  std::uint8_t length = 0;  // bytes read: the sequence, or the maximal subpart of a bad one (at least 1)
  bool valid = false;
  bool truncated = false;   // bad only because the text ends inside the sequence
};

// The sequence that starts at `text[at]`: well-formed means shortest form,
// no surrogate, nothing above U+10FFFF. REQUIRES: at < text.size().
Utf8Sequence decode_utf8(std::string_view text, std::size_t at);

// The scalar value at `at`, moving `at` past it; a bad sequence gives U+FFFD
// and moves past as much as `bad` says. REQUIRES: at < text.size().
char32_t next_scalar(std::string_view text, std::size_t& at, BadUtf8 bad);

// Every scalar value of `text`, bad bytes replaced as `bad` says.
std::vector<std::uint32_t> utf8_scalars(std::string_view text, BadUtf8 bad);

// Appends the UTF-8 form of `scalar`; a surrogate or a value above U+10FFFF
// is written as U+FFFD.
void append_utf8(std::string& out, char32_t scalar);

// Where the first bad sequence starts: the bytes of the valid prefix, and the
// length of the bad sequence's maximal subpart (none when the text ends
// inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};
// None for well-formed UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without the characters of Unicode's White_Space property at either
// end. Bytes that are not UTF-8 are kept as they are. The view is into `text`.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace vael
