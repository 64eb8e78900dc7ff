#pragma once

// Helpers for the core's tests: private temporary directories and a capture
// of the log lines written while it lives.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace vael::core::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/vael_core_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Captures every line at trace level and below while it lives.
class LogCapture {
 public:
  LogCapture() {
    auto filter = log::Filter::parse("trace");
    log::install(*filter, false, [this](std::string_view line) {
      std::lock_guard g(lock_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::install(log::Filter::default_filter(), false); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard g(lock_);
    return lines_;
  }
  // Lines holding every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  bool has(std::initializer_list<std::string_view> parts) const { return !matching(parts).empty(); }
  void clear() {
    std::lock_guard g(lock_);
    lines_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace vael::core::testing
