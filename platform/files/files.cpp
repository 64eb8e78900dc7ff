/*
 * Creates private directories, replaces a file through a synced temporary and a rename, and reads
 * small regular files up to a cap. System calls that a signal can interrupt go through one retry
 * helper, and errors are built from errno before cleanup can change it. The replacement depends on
 * its order: write, sync the file, close, rename, then sync the directory that holds the name.
 */
#include "platform/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <string>

namespace vael::files {

namespace {

Error os_error(int code) { return Error(ErrorKind::Io, std::strerror(code)); }

// Retries calls interrupted by a signal.
template <class F>
auto retry_eintr(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

Result<void> sync_dir(const std::filesystem::path& dir) {
  int fd = retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(os_error(errno));
  int r = retry_eintr([&] { return ::fsync(fd); });
  // Saved here because close() may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (r != 0) return std::unexpected(os_error(saved));
  return {};
}

}  // namespace

Result<void> create_private_dir(const std::filesystem::path& dir) {
  auto fail = [&](int code) {
    return std::unexpected(os_error(code).context(fmt::format("create store dir {}", dir.string())));
  };
  std::filesystem::path prefix;
  // For "/a/b" the prefixes are "/", "/a" and "/a/b". One that exists already gives EEXIST and
  // passes if stat(), which follows symbolic links, finds a directory.
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return fail(errno);
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0) return fail(errno);
    if (!S_ISDIR(st.st_mode)) return fail(EEXIST);
  }
  return {};
}

std::expected<void, ReplaceFileError> replace_file_durably(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> content) {
  auto tmp = path;
  tmp += ".tmp";
  int fd = retry_eintr(
      [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600); });
  if (fd < 0) return std::unexpected(ReplaceFileError{os_error(errno)});
  // The code arrives by value, so close() and unlink() cannot change the error that is reported.
  auto fail = [&](int code, bool chmod_failed = false) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ReplaceFileError{os_error(code), chmod_failed});
  };
  // A leftover temporary file of a crashed run may carry other bits.
  if (retry_eintr([&] { return ::fchmod(fd, 0600); }) != 0) return fail(errno, true);
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take only part of the data, so each round continues after the `done` bytes
    // already written.
    auto n = retry_eintr([&] { return ::write(fd, content.data() + done, content.size() - done); });
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return fail(errno);
  // The descriptor must not be closed a second time, so this failure and those below do not go
  // through fail().
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(ReplaceFileError{os_error(saved)});
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(ReplaceFileError{os_error(saved)});
  }
  // The rename has already happened: an error from here on leaves the new content under `path`. A
  // bare file name has no parent, so "." is synced.
  if (auto synced = sync_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path(".")); !synced)
    return std::unexpected(ReplaceFileError{std::move(synced.error())});
  return {};
}

std::expected<SmallFile, int> read_small_file(const std::filesystem::path& path, std::size_t cap) {
  // O_NONBLOCK lets the open of a FIFO without a writer return, so that the type check below can
  // refuse it.
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  SmallFile out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (out.size > cap) return out;
  out.bytes.resize(static_cast<std::size_t>(out.size));
  std::size_t done = 0;
  while (done < out.bytes.size()) {
    auto n = retry_eintr([&] { return ::read(fd, out.bytes.data() + done, out.bytes.size() - done); });
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;  // shrunk since fstat
    done += static_cast<std::size_t>(n);
  }
  out.bytes.resize(done);
  // The size follows what was read: if fstat gave 10 and the file ended after 6, both size and
  // bytes say 6.
  out.size = done;
  return out;
}

}  // namespace vael::files
