#pragma once

// Helpers for the core's tests: private temporary directories and a capture
// of the log lines written while it lives (every line, at trace level and
// below, unless given a filter).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/temp_dir.hpp"

namespace vael::core::testing {

using vael::testing::LogCapture;
using vael::testing::TempDir;

}  // namespace vael::core::testing
