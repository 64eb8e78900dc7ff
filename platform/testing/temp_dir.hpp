#pragma once

// A private folder under /tmp for one test or benchmark, removed with all it
// holds when the owner goes.

#include <filesystem>
#include <string>
#include <string_view>

namespace vael::testing {

// A new empty folder /tmp/<prefix>_XXXXXX. A test cannot go on without its
// folder: when none can be made this says why on standard error and aborts.
std::filesystem::path make_temp_dir(std::string_view prefix);

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vael_test") : path(make_temp_dir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // `name` inside the folder.
  std::string file(std::string_view name) const { return (path / name).string(); }

  std::filesystem::path path;
};

}  // namespace vael::testing
