#pragma once

// Files of the data directory besides the databases: the directory itself,
// small files replaced whole, and the background-mode flag file.
//
// "background.enabled": one byte, "1" (on) or "0" (off), no line end. It reads
// as off only when its text, trimmed of Unicode white space, is exactly "0".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/crypto/bytes.hpp"
#include "platform/log/error.hpp"

namespace vael::core {

// Creates `dir` and every missing parent with mode 0700 (the directory holds
// notes and keys, possibly in the clear). Existing directories are left as
// they are. Fails with "create store dir <dir>" over the OS error.
Result<void> create_private_dir(const std::filesystem::path& dir);

// Replaces `path` by a file of exactly `content`, mode 0600: written to a
// temporary file beside it, synced, renamed over it, and the directory
// synced, so a crash leaves either the old file (or none) or the new one.
// The error is the OS error text; callers add their context, told whether
// setting the mode was the step that failed.
struct ReplaceFileError {
  Error error;
  bool chmod_failed = false;
};
std::expected<void, ReplaceFileError> replace_file_durably(const std::filesystem::path& path,
                                                           crypto::ByteView content);

// A small file of the data directory read whole. Only regular files are
// read (a directory or a FIFO planted under the name fails instead of
// blocking or reading a listing), and never more than `cap` bytes: a longer
// file reports its size alone. Fails with the errno (ENOENT when missing).
struct SmallFile {
  std::uint64_t size = 0;
  crypto::Bytes bytes;  // the content; empty when size > cap
};
std::expected<SmallFile, int> read_small_file(const std::filesystem::path& path, std::size_t cap);

inline constexpr std::string_view kBackgroundFlagFile = "background.enabled";

// Whether background mode is on; never fails (anything unreadable is on).
bool read_background_flag(const std::filesystem::path& dir);
// Creates the directory when missing, then writes "1" or "0" (mode 0600).
Result<void> write_background_flag(const std::filesystem::path& dir, bool enabled);

}  // namespace vael::core
