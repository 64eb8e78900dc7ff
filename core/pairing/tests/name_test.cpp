/*
 * Checks name normalisation against a table of inputs, where an empty optional means that nothing
 * printable was left.
 */
#include <gtest/gtest.h>

#include "core/pairing/name.hpp"

namespace vael::core {
namespace {

TEST(NormalizeName, CleansJoinsAndCuts) {
  const std::string letters70(70, 'x');
  // With 63 letters the space of " more" is character 64, so a cut at 64 ends in a space, which
  // must be dropped as well.
  const std::string letters63(63, 'y');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" a\tb\nc ", "a b c"},
      {"a\u0007b", "a b"},
      {letters70, std::string(64, 'x')},
      {letters63 + " more", letters63},
      {"   \t\u0001\u0085\u00A0\u3000 ", std::nullopt},
      {"", std::nullopt},
      {"Ada\u2003\u2003Lovelace\u009F", "Ada Lovelace"},
      {"\u00e9" + std::string(70, 'e'), "\u00e9" + std::string(63, 'e')},  // characters, not bytes
      {"a\xE2\x82z\xFF", "a\uFFFD\uFFFDz\uFFFD"},                          // one U+FFFD a bad byte
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_name(in), want) << in;
  // Already normal names are fixed points.
  EXPECT_EQ(normalize_name(*normalize_name(letters63 + " more")), letters63);
}

}  // namespace
}  // namespace vael::core
