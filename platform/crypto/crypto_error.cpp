/*
 * Turns an error's code and detail into one line of text.
 */
#include "platform/crypto/crypto_error.hpp"

namespace vael::crypto {

std::string CryptoError::message() const {
  switch (code_) {
    case Code::authentication_failed:
      return "AES-GCM-SIV: authentication failed";
    case Code::sealed_too_short:
      return "AES-GCM-SIV: sealed data of " + detail_ + " bytes is shorter than the 16-byte tag";
    case Code::plaintext_too_long:
      return "AES-GCM-SIV: plaintext of " + detail_ + " bytes exceeds 2^36 bytes";
    case Code::output_too_long:
      return "HKDF-SHA256: output of " + detail_ + " bytes exceeds 8160 bytes";
    case Code::random_failed:
      return "getrandom failed: " + detail_;
  }
  // Reached only if code_ holds none of the enumerators; the switch has no default, so a compiler
  // can warn when a new code is left out.
  return "unknown crypto error";
}

}  // namespace vael::crypto
