#pragma once

// Captures the warning lines (and worse) logged while it lives.

#include <string_view>

#include "platform/testing/log_capture.hpp"

namespace vael::crdt::test {

class WarnCapture : public vael::testing::LogCapture {
 public:
  WarnCapture() : LogCapture(std::string_view("warn")) {}
  bool saw(std::string_view text) const { return count(text) > 0; }
};

}  // namespace vael::crdt::test
