// What a file holds, from its first 320 bytes (a database file) or, for a
// file without the magic, from every sector of it (what a cut creation
// leaves is at most one new file long).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "db/db.hpp"
#include "db/page_store/header.hpp"
#include "db/page_store/new_file.hpp"

namespace vael::db {

std::expected<FileContent, IoError> probe_backend(const DatabaseBackend& backend, const DatabaseSettings& settings) {
  auto len = backend.len();
  if (!len) return std::unexpected(len.error());
  if (*len == 0) return FileContent::Empty;
  const uint64_t page_size = settings.page_size;
  const uint64_t region_size = std::min(page_size << 20, settings.region_size.value_or(1ull << 32));
  auto head = backend.read(0, std::min<uint64_t>(*len, kDbHeaderSize));
  if (!head) return std::unexpected(head.error());
  const bool magic =
      head->size() >= kMagicNumber.size() && std::equal(kMagicNumber.begin(), kMagicNumber.end(), head->begin());
  if (!magic) {
    if (*len > new_file_image(page_size, region_size).size()) return FileContent::Foreign;
    auto all = backend.read(0, *len);
    if (!all) return std::unexpected(all.error());
    return is_unfinished_creation(*all, page_size, region_size) ? FileContent::Unfinished : FileContent::Foreign;
  }
  // With the magic, a header that cannot be read or a slot that fails its
  // checksum may stand for committed data: only two intact slots without a
  // table catalogue say there is none.
  if (head->size() < kDbHeaderSize) return FileContent::Committed;
  auto parsed = FileHeader::from_bytes(*head);
  if (!parsed) return FileContent::Committed;
  const auto& [header, info] = *parsed;
  if (info.primary_corrupted || info.secondary_corrupted) return FileContent::Committed;
  for (const CommitSlot& slot : header.slots)
    if (slot.data_root) return FileContent::Committed;
  return FileContent::Uncommitted;
}

std::expected<FileContent, IoError> probe_file(const std::string& path, const DatabaseSettings& settings) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return FileContent::Missing;
    return std::unexpected(IoError::from_errno(errno));
  }
  // Only read: its release unlocks a lock never taken, which changes nothing.
  FileBackend file(fd);
  return probe_backend(file, settings);
}

}  // namespace vael::db
