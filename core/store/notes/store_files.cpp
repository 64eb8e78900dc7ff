#include "core/store/notes/store_files.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "core/crypto/storage_key.hpp"
#include "platform/log/log.hpp"

namespace vael::core::store {

namespace {

constexpr const char* kTarget = "vael_core::store";

// One store file as found: what it holds (none when it could not be read:
// the open itself says what is wrong with it) and its length.
struct Found {
  std::optional<db::FileContent> content;
  std::uint64_t size = 0;
};

Found find(const std::filesystem::path& path) {
  Found f;
  auto content = db::probe_file(path.string());
  if (!content) return f;
  f.content = *content;
  std::error_code ec;
  if (*content != db::FileContent::Missing) f.size = std::filesystem::file_size(path, ec);
  return f;
}

// Whether the file holds, or may hold, a committed store.
bool holds_commits(const Found& f) {
  return !f.content || *f.content == db::FileContent::Committed || *f.content == db::FileContent::Foreign;
}

// Whether the file's creation went through (or it may have).
bool whole(const Found& f) {
  return !f.content || (*f.content != db::FileContent::Missing && *f.content != db::FileContent::Empty &&
                        *f.content != db::FileContent::Unfinished);
}

const char* lost_as(db::FileContent c) {
  switch (c) {
    case db::FileContent::Missing: return "missing";
    case db::FileContent::Empty: return "empty";
    case db::FileContent::Unfinished: return "unfinished";
    default: return nullptr;
  }
}

struct LostFileRule {
  std::string_view file;                    // the store file
  bool missing_is_lost;                     // a missing file counts, not only an empty or unfinished one
  std::vector<std::string_view> whole;      // store files that, made whole, show the directory was in use
  std::vector<std::string_view> committed;  // store files that, holding commits, show it
  std::vector<std::string_view> present;    // files whose mere presence shows it
  std::string_view lost;                    // what the user lost
  std::string_view remedy;                  // what to do about it
  const char* log;                          // the ERROR event
};

Result<void> refuse_lost_file(const std::filesystem::path& dir, const LostFileRule& rule) {
  const auto path = dir / rule.file;
  const Found found = find(path);
  if (!found.content) return {};
  const db::FileContent c = *found.content;
  if (c == db::FileContent::Foreign && found.size < db::kMinFileBytes)
    return std::unexpected(Error(fmt::format("{} is cut short ({} bytes, too few for a store file): {}; {}",
                                             path.string(), found.size, rule.lost, rule.remedy)));
  const char* state = lost_as(c);
  if (!state || (c == db::FileContent::Missing && !rule.missing_is_lost)) return {};
  std::vector<std::string_view> left;
  for (auto name : rule.whole)
    if (whole(find(dir / name))) left.push_back(name);
  for (auto name : rule.committed)
    if (holds_commits(find(dir / name))) left.push_back(name);
  std::error_code ec;
  for (auto name : rule.present)
    if (std::filesystem::exists(dir / name, ec)) left.push_back(name);
  if (left.empty()) return {};  // a new data directory, or a first start that went no further
  return std::unexpected(Error(fmt::format("{} is {}, but this data directory was in use before (it holds {}): {}; {}",
                                           path.string(), state, fmt::join(left, " and "), rule.lost, rule.remedy)));
}

}  // namespace

Result<void> refuse_lost_store_files(const std::filesystem::path& dir) {
  // Notes: the identity and notes would be made anew, a stranger to its peers.
  // A start makes the peers file only once the notes file is whole, so a
  // whole peers file beside a lost notes file was no first start cut short.
  // Peers: every pairing gone, the partners refused as strangers. The notes
  // file holds its first commit (the identity) only once the peers file is
  // whole, so a notes file without commits beside a lost peers file is a
  // first start cut short. A key file is no sign of its own here: without
  // a committed notes file beside it the notes rule has refused already.
  static const LostFileRule kRules[] = {
      {kNotesFile, true, {kPeersFile}, {}, {kStorageKeyFile},
       "this device's notes and its identity are missing, so it does not start as a new device",
       "restore notes.nesk from a backup, or move the data directory away to start afresh",
       "notes file lost; not opening"},
      {kPeersFile, false, {}, {kNotesFile}, {},
       "this device's pairings are missing, so it does not start without them",
       "restore peers.nesk from a backup, or delete it to pair this device again", "peers file lost; not opening"},
  };
  for (const auto& rule : kRules) {
    if (auto r = refuse_lost_file(dir, rule); !r) {
      VAEL_ERROR(kTarget, rule.log, {"error", r.error().message()});
      return r;
    }
  }
  return {};
}

Result<std::shared_ptr<db::Database>> open_store_file(const std::filesystem::path& dir, std::string_view file,
                                                      std::string_view context, const BackendWrap& wrap,
                                                      db::DatabaseSettings settings) {
  const auto path = (dir / file).string();
  auto locked = db::Database::lock_file(path);
  if (!locked) return std::unexpected(error_from(locked.error(), std::string(context)));
  // Looked at again under the lock: nobody else lays it out meanwhile.
  auto content = db::probe_backend(**locked);
  if (content && *content == db::FileContent::Unfinished) {
    // No commit of it ever reached the disk; made again unless the
    // directory held a committed store beside it.
    if (auto r = refuse_lost_store_files(dir); !r) return std::unexpected(std::move(r.error()));
    VAEL_WARN(kTarget, "store file was never finished; made anew", {"path", path});
    if (auto t = (*locked)->set_len(0); !t)
      return std::unexpected(error_from(db::StorageError::io(t.error()), std::string(context)));
  }
  std::unique_ptr<db::DatabaseBackend> backend = std::move(*locked);
  if (wrap) backend = wrap(file, std::move(backend));
  auto database = db::Database::open(std::move(backend), std::move(settings));
  if (!database) return std::unexpected(error_from(database.error(), std::string(context)));
  return std::shared_ptr<db::Database>(std::move(*database));
}

}  // namespace vael::core::store
