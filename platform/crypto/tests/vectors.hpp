#pragma once

// Reading the published known-answer vectors kept under the shared data folder.

#include <nlohmann/json.hpp>

#include <string>

#include "platform/crypto/bytes.hpp"

namespace vael::crypto::testing {

// Parses platform/crypto/tests/vectors/<name> of this repository; fails the test (fatally) when missing.
nlohmann::json load_vectors(const std::string& name);

// Hex text of a vector field; fails the test when malformed.
Bytes unhex(const std::string& text);

}  // namespace vael::crypto::testing
