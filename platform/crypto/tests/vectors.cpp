/*
 * Loads JSON vectors from the source tree and decodes their hex fields, recording a test failure
 * when either goes wrong.
 */
#include "platform/crypto/tests/vectors.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/crypto/hex.hpp"

namespace vael::crypto::testing {

nlohmann::json load_vectors(const std::string& name) {
  std::string path = std::string(VAEL_SOURCE_DIR) + "/platform/crypto/tests/vectors/" + name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    // ADD_FAILURE does not stop the test, so the caller carries on with an empty object.
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(in);
}

Bytes unhex(const std::string& text) {
  auto bytes = from_hex(text);
  if (!bytes) {
    ADD_FAILURE() << "bad hex in vector: " << bytes.error().message();
    return {};
  }
  return *bytes;
}

}  // namespace vael::crypto::testing
