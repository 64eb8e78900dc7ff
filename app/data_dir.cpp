/*
 * Chooses the data directory from environment variables alone, without touching the disk.
 */
#include "app/data_dir.hpp"

#include <cstdlib>

#include "platform/base/utf8.hpp"

namespace vael::app {

DataDirChoice choose_data_dir() {
  const char* env = std::getenv("VAEL_DATA_DIR");
  if (env && is_valid_utf8(env)) return {std::filesystem::path(env), true};
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home && is_valid_utf8(home) ? std::filesystem::path(home) : std::filesystem::path(".");
  // The flag tells presence, not use: an undecodable VAEL_DATA_DIR yields this default with true.
  return {base / ".local/share/vael", env != nullptr};
}

}  // namespace vael::app
