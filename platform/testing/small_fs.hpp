#pragma once

// A file system of a few MiB of its own (a tmpfs with a size limit) mounted
// on a folder, for tests that fill a disk to its last byte. Mounting needs
// root: where it cannot be had, `mounted()` is false and `why()` says so.

#include <filesystem>
#include <string>

namespace vael::testing {

class SmallFileSystem {
 public:
  // Mounts `bytes` of tmpfs on `at`, an existing empty folder.
  SmallFileSystem(const std::filesystem::path& at, unsigned long bytes);
  ~SmallFileSystem();  // unmounts (lazily: open files may still be closing)
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }  // why it is not mounted

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace vael::testing
