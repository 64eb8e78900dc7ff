#pragma once

// The error value of the crypto layer: a code with a fixed text, plus a detail
// (an errno or libgcrypt text, or a number) where the code needs one.

#include <string>
#include <utility>

#include "platform/base/error.hpp"

namespace vael::crypto {

class [[nodiscard]] CryptoError {
 public:
  enum class Code {
    authentication_failed,  // sealed data was altered or the key/nonce is wrong
    sealed_too_short,       // fewer bytes than the 16-byte tag
    plaintext_too_long,     // more than AES-GCM-SIV admits (2^36 bytes)
    output_too_long,        // HKDF asked for more than 255 blocks
    random_failed,          // the OS random source failed; detail is strerror
  };

  explicit CryptoError(Code code, std::string detail = {}) : code_(code), detail_(std::move(detail)) {}

  Code code() const { return code_; }
  const std::string& detail() const { return detail_; }
  // "AES-GCM-SIV: authentication failed", "getrandom failed: <errno text>", ...
  std::string message() const;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;

 private:
  Code code_;
  std::string detail_;
};

// Sealed data that does not open is Damaged; the OS random source failing is Io.
inline ErrorKind error_kind(const CryptoError& e) {
  switch (e.code()) {
    case CryptoError::Code::authentication_failed:
    case CryptoError::Code::sealed_too_short: return ErrorKind::Damaged;
    case CryptoError::Code::plaintext_too_long:
    case CryptoError::Code::output_too_long: return ErrorKind::InvalidInput;
    case CryptoError::Code::random_failed: return ErrorKind::Io;
  }
  return ErrorKind::Other;
}

}  // namespace vael::crypto
