#include "platform/testing/small_fs.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vael::testing {

SmallFileSystem::SmallFileSystem(const std::filesystem::path& at, unsigned long bytes) : at_(at) {
  if (::geteuid() != 0) {
    why_ = "mounting a small file system needs root";
    return;
  }
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace vael::testing
