#pragma once

// The background-mode flag file of the data directory.
//
// "background.enabled": one byte, "1" (on) or "0" (off), no line end. It reads
// as off only when its text, trimmed of Unicode white space, is exactly "0".

#include <filesystem>
#include <string_view>

#include "platform/base/error.hpp"

namespace vael::core {

inline constexpr std::string_view kBackgroundFlagFile = "background.enabled";

// Whether background mode is on; never fails (anything unreadable is on).
bool read_background_flag(const std::filesystem::path& dir);
// Creates the directory when missing, then writes "1" or "0" (mode 0600).
Result<void> write_background_flag(const std::filesystem::path& dir, bool enabled);

}  // namespace vael::core
