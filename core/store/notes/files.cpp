#include "core/store/notes/files.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>

#include "platform/base/utf8.hpp"
#include "platform/files/files.hpp"

namespace vael::core {

bool read_background_flag(const std::filesystem::path& dir) {
  // One byte when we wrote it; a file past the cap cannot be a trimmed "0"
  // in any sane encoding and is not read.
  auto file = files::read_small_file(dir / kBackgroundFlagFile, 1 << 16);
  if (!file || file->size > (1 << 16)) return true;
  std::string_view text(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
  if (!is_valid_utf8(text)) return true;
  return trim_unicode_white_space(text) != "0";
}

Result<void> write_background_flag(const std::filesystem::path& dir, bool enabled) {
  if (auto made = files::create_private_dir(dir); !made) return made;
  auto path = dir / kBackgroundFlagFile;
  std::uint8_t byte = enabled ? '1' : '0';
  if (auto r = files::replace_file_durably(path, std::span<const std::uint8_t>(&byte, 1)); !r)
    return std::unexpected(std::move(r.error().error).context(fmt::format("write {}", path.string())));
  return {};
}

}  // namespace vael::core
