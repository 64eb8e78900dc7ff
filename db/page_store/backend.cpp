/*
 * Moves bytes between the page store and its storage, either one open file or a vector in memory.
 * The file versions loop over positioned system calls until the whole range is done, because the
 * kernel may transfer less than asked or be interrupted by a signal. Callers therefore see full
 * success or an error, though a failed write may leave its first part in place. The base class
 * supplies fallbacks built on read() and write(), which the memory backend uses.
 */
#include "db/page_store/backend.hpp"

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <vector>

namespace vael::db {

// A flock belongs to the open file description, so the explicit unlock frees it even if a
// duplicate of the descriptor is still open elsewhere.
FileBackend::~FileBackend() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::string FileBackend::debug() const { return fmt::format("FileBackend {{ file: {} }}", fd_); }

std::expected<uint64_t, IoError> FileBackend::len() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

// Fallback through a temporary vector. The size check must precede the copy, which would otherwise
// read past the end of a short result.
std::expected<void, IoError> DatabaseBackend::read_into(uint64_t offset, MutBytes out) const {
  auto bytes = read(offset, out.size());
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != out.size()) return std::unexpected(IoError::make(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
  std::memcpy(out.data(), bytes->data(), out.size());
  return {};
}

std::expected<void, IoError> DatabaseBackend::write_vectored(uint64_t offset, std::span<const Bytes> pieces) {
  for (Bytes piece : pieces) {
    // Stops at the first failure; pieces before it stay written.
    if (auto w = write(offset, piece); !w) return w;
    offset += piece.size();
  }
  return {};
}

std::expected<std::vector<uint8_t>, IoError> FileBackend::read(uint64_t offset, size_t len) const {
  std::vector<uint8_t> out(len);
  if (auto r = read_into(offset, out); !r) return std::unexpected(r.error());
  return out;
}

// pread takes its own offset and leaves the shared file position alone, which lets threads read
// through one descriptor. If 4096 bytes are asked for and 1000 arrive, the next round asks for
// 3096 at offset + 1000.
std::expected<void, IoError> FileBackend::read_into(uint64_t offset, MutBytes out) const {
  size_t len = out.size(), done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd_, out.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // Zero bytes for a non-empty request means end of file. An empty request never enters the loop
    // and succeeds.
    if (n == 0) return std::unexpected(IoError::make(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, IoError> FileBackend::set_len(uint64_t len) {
  // off_t is signed, so a larger length would turn negative in the cast below.
  if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::unexpected(IoError::make(IoError::Kind::InvalidInput, "file length too large"));
  while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// The flag is ignored: an eventual sync gets the same full fdatasync as any other.
std::expected<void, IoError> FileBackend::sync_data(bool) {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::expected<void, IoError> FileBackend::write(uint64_t offset, Bytes data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::make(IoError::Kind::WriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, IoError> FileBackend::write_vectored(uint64_t offset, std::span<const Bytes> pieces) {
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  size_t next = 0;
  while (next < pieces.size()) {
    iov.clear();
    // The kernel refuses more than IOV_MAX entries per call, so longer lists go out in batches.
    // The const_cast is needed because iovec has a non-const pointer; pwritev only reads through
    // it.
    for (size_t i = next; i < pieces.size() && iov.size() < IOV_MAX; ++i)
      iov.push_back(iovec{const_cast<uint8_t*>(pieces[i].data()), pieces[i].size()});
    next += iov.size();
    size_t first = 0;
    while (first < iov.size()) {
      ssize_t n = ::pwritev(fd_, iov.data() + first, int(iov.size() - first), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      if (n == 0) return std::unexpected(IoError::make(IoError::Kind::WriteZero, "failed to write whole buffer"));
      offset += static_cast<uint64_t>(n);
      // Step over what went out; a short write leaves part of one piece.
      for (size_t done = static_cast<size_t>(n); done > 0;) {
        // With two 4096-byte pieces and n = 5000, the first piece is used up, then 904 bytes come
        // off the second, leaving 3192 for the next call at the advanced offset.
        size_t take = std::min(done, iov[first].iov_len);
        iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + take;
        iov[first].iov_len -= take;
        done -= take;
        // Also steps over empty pieces, for which take is 0. The loop after this one drops empty
        // pieces at the tail, since a call with nothing left to write would return 0 and count as
        // an error.
        if (iov[first].iov_len == 0) ++first;
      }
      while (first < iov.size() && iov[first].iov_len == 0) ++first;
    }
  }
  return {};
}

std::expected<std::vector<uint8_t>, IoError> MemoryBackend::read(uint64_t offset, size_t len) const {
  // Subtracting after the first test can't wrap, whereas offset + len could. With 100 bytes held,
  // reading 20 at 90 fails because 20 > 10.
  if (offset > data_.size() || len > data_.size() - offset)
    return std::unexpected(IoError::make(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
  return std::vector<uint8_t>(data_.begin() + offset, data_.begin() + offset + len);
}

std::expected<void, IoError> MemoryBackend::set_len(uint64_t len) {
  // Growing fills with zeros, as ftruncate does for a file.
  data_.resize(len);
  return {};
}

std::expected<void, IoError> MemoryBackend::write(uint64_t offset, Bytes data) {
  // Writing past the end extends the data, like pwrite on a file: 20 bytes at 90 turn 100 bytes
  // into 110, and a gap before the offset becomes zeros.
  if (offset + data.size() > data_.size()) data_.resize(offset + data.size());
  std::memcpy(data_.data() + offset, data.data(), data.size());
  return {};
}

}  // namespace vael::db
