#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vael::core {

inline constexpr std::size_t MAX_NAME_CHARS = 64;

// A device name or nickname as it is sent, stored and shown: control
// characters become spaces, runs of white space one space, the ends are
// trimmed, at most 64 characters (code points) are kept and the cut is trimmed
// again. None when nothing is left. `text` is UTF-8; a stray byte counts as
// U+FFFD.
std::optional<std::string> normalize_name(std::string_view text);

// How logs show a name, as they are not encrypted: its length in bytes, or
// "None" without one.
std::string name_length_field(const std::optional<std::string>& name);

}  // namespace vael::core
