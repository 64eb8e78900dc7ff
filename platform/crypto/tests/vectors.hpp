#pragma once

// Reading the published known-answer vectors kept under the shared data folder.

#include <nlohmann/json.hpp>

#include <string>

#include "platform/crypto/bytes.hpp"

namespace vael::crypto::testing {

// Parses ${VAEL_SHARED_DATA_DIR}/vectors/<name>; fails the test (fatally) when missing.
nlohmann::json load_vectors(const std::string& name);

// Hex text of a vector field; fails the test when malformed.
Bytes unhex(const std::string& text);

}  // namespace vael::crypto::testing
