#pragma once

// Captures the warning lines (and worse) logged while it lives.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace vael::crdt::test {

class WarnCapture {
 public:
  WarnCapture() {
    log::install(*log::Filter::parse("warn"), false, [this](std::string_view l) {
      std::lock_guard g(m_);
      lines_.emplace_back(l);
    });
  }
  ~WarnCapture() { log::install(log::Filter::default_filter(), false); }
  WarnCapture(const WarnCapture&) = delete;
  WarnCapture& operator=(const WarnCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard g(m_);
    return lines_;
  }
  // How many lines hold `text`.
  std::size_t count(std::string_view text) const {
    std::lock_guard g(m_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool saw(std::string_view text) const { return count(text) > 0; }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;  // in logging order
};

}  // namespace vael::crdt::test
