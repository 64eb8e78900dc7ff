#pragma once

// The log lines written while a capture lives, in place of standard output.

#include <initializer_list>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace vael::testing {

class LogCapture {
 public:
  // Every line at trace level and below.
  LogCapture();
  // The lines `filter` lets through; REQUIRES `filter` parses.
  explicit LogCapture(std::string_view filter);
  explicit LogCapture(log::Filter filter);
  // Back to the default filter, no colour, standard output.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // In logging order.
  std::vector<std::string> lines() const;
  // Lines holding every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const;
  bool has(std::initializer_list<std::string_view> parts) const { return !matching(parts).empty(); }
  bool has(std::string_view text) const { return count(text) > 0; }
  // How many lines hold `text`.
  std::size_t count(std::string_view text) const;
  void clear();
  // Blocks until a line holding every one of `parts` has been captured,
  // looking again at each line as it comes; false after `limit`.
  bool wait_for(std::initializer_list<std::string_view> parts, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable logged_;  // a line came
  std::vector<std::string> lines_;  // in logging order
};

}  // namespace vael::testing
