#pragma once

// Small files of a private directory, written so that a crash leaves either
// the old content or the new, and read so that nothing planted under the
// name (a directory, a FIFO, a huge file) blocks or floods the reader.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/base/error.hpp"

namespace vael::files {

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
                                                           std::span<const std::uint8_t> content);

// A small file read whole. Only regular files are read (a directory or a
// FIFO planted under the name fails instead of blocking or reading a
// listing), and never more than `cap` bytes: a longer file reports its size
// alone. Fails with the errno (ENOENT when missing).
struct SmallFile {
  std::uint64_t size = 0;
  std::vector<std::uint8_t> bytes;  // the content; empty when size > cap
};
std::expected<SmallFile, int> read_small_file(const std::filesystem::path& path, std::size_t cap);

}  // namespace vael::files
