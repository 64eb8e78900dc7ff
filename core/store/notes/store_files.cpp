#include "core/store/notes/store_files.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/crypto/storage_key.hpp"
#include "db/db.hpp"
#include "platform/log/log.hpp"

namespace vael::core::store {

namespace {

struct LostFileRule {
  std::string_view file;                  // the store file
  bool missing_is_lost;                   // a missing file counts, not only an empty one
  std::vector<std::string_view> written;  // files that, holding bytes, show the directory was in use
  std::vector<std::string_view> present;  // files whose mere presence shows it
  std::string_view lost;                  // what the user lost
  std::string_view remedy;                // what to do about it
  const char* log;                        // the ERROR event
};

Result<void> refuse_lost_file(const std::filesystem::path& dir, const LostFileRule& rule) {
  const auto path = dir / rule.file;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  const bool missing = ec == std::errc::no_such_file_or_directory;
  if (ec && !missing) return {};  // the open itself says what is wrong with it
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

}  // namespace

Result<void> refuse_lost_store_files(const std::filesystem::path& dir) {
  // Notes: the identity and notes would be made anew, a stranger to its peers.
  // Peers: every pairing gone, the partners refused as strangers. A key file
  // is no sign of its own here: without a written notes file beside it the
  // notes rule has refused already.
  static const LostFileRule kRules[] = {
      {kNotesFile, true, {kPeersFile}, {kStorageKeyFile},
       "this device's notes and its identity are missing, so it does not start as a new device",
       "restore notes.nesk from a backup, or move the data directory away to start afresh",
       "notes file lost; not opening"},
      {kPeersFile, false, {kNotesFile}, {},
       "this device's pairings are missing, so it does not start without them",
       "restore peers.nesk from a backup, or delete it to pair this device again", "peers file lost; not opening"},
  };
  for (const auto& rule : kRules) {
    if (auto r = refuse_lost_file(dir, rule); !r) {
      VAEL_ERROR("vael_core::store", rule.log, {"error", r.error().message()});
      return r;
    }
  }
  return {};
}

}  // namespace vael::core::store
