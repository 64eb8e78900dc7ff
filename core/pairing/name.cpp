#include "core/pairing/name.hpp"

#include <vector>

#include "platform/base/utf8.hpp"

namespace vael::core {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<std::string> normalize_name(std::string_view text) {
  std::vector<char32_t> joined;
  bool pending_space = false;
  // Lenient: anything malformed is one U+FFFD per byte.
  for (char32_t c : utf8_scalars(text, BadUtf8::PerByte)) {
    if (is_control(c) || is_white_space(c)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
  }
  if (joined.size() > MAX_NAME_CHARS) joined.resize(MAX_NAME_CHARS);
  // A cut right behind a joining space must not leave it at the end.
  while (!joined.empty() && joined.back() == U' ') joined.pop_back();
  if (joined.empty()) return std::nullopt;
  std::string out;
  for (char32_t c : joined) append_utf8(out, c);
  return out;
}

std::string name_length_field(const std::optional<std::string>& name) {
  return name ? std::to_string(name->size()) : std::string("None");
}

}  // namespace vael::core
