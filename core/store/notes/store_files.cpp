#include "core/store/notes/store_files.hpp"

#include <fmt/format.h>

#include <string>

#include "db/db.hpp"

namespace vael::core::store {

Result<void> refuse_lost_file(const std::filesystem::path& dir, const LostFileRule& rule) {
  const auto path = dir / rule.file;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  const bool missing = ec == std::errc::no_such_file_or_directory;
  if (ec && !missing) return {};
  if (!missing && size >= db::kMinFileBytes) return {};
  if (!missing && size > 0)
    return std::unexpected(Error(fmt::format("{} is cut short ({} bytes, too few for a store file): {}; {}",
                                             path.string(), size, rule.lost, rule.remedy)));
  if (missing && !rule.missing_is_lost) return {};
  std::vector<std::string_view> left;
  for (auto name : rule.written)
    if (const auto n = std::filesystem::file_size(dir / name, ec); !ec && n > 0) left.push_back(name);
  for (auto name : rule.present)
    if (std::filesystem::exists(dir / name, ec)) left.push_back(name);
  if (left.empty()) return {};  // a new data directory, or a first start that went no further
  return std::unexpected(Error(fmt::format("{} is {}, but this data directory was in use before (it holds {}): {}; {}",
                                           path.string(), missing ? "missing" : "empty", fmt::join(left, " and "),
                                           rule.lost, rule.remedy)));
}

}  // namespace vael::core::store
