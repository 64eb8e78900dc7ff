/*
 * Splits version text into numbers and labels, cutting from the right: build, then pre-release,
 * then the three numbers.
 */
#include "platform/shell/context.hpp"

#include <charconv>

namespace vael::shell {

namespace {

std::optional<unsigned> number(std::string_view s) {
  // Leading zeros are refused, yet a lone "0" passes: "10" is read, "01" is not.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // The build goes first because it may hold a '-': "1.2.3+a-b" has build "a-b" and no
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto a = number(text.substr(0, d1)), b = number(text.substr(d1 + 1, d2 - d1 - 1)),
       c = number(text.substr(d2 + 1));
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  return v;
}

}  // namespace vael::shell
