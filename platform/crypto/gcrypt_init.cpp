/*
 * Brings libgcrypt up once per process and turns its error codes into fatal exits.
 */
#include "platform/crypto/gcrypt_init.hpp"

#include <gcrypt.h>

#include <mutex>
#include <string>

#include "platform/base/error.hpp"

namespace vael::crypto::detail {

void ensure_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Another part of the process may have set libgcrypt up already.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    // Besides comparing versions, this call initialises the library's own subsystems, so it has to
    // come before the control calls below.
    if (!gcry_check_version("1.10.0")) vael::fatal("libgcrypt 1.10 or newer is required (GCM-SIV)");
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

void check(unsigned int err, const char* what) {
  if (err == 0) return;
  vael::fatal(std::string("libgcrypt: ") + what + ": " + gcry_strerror(err));
}

}  // namespace vael::crypto::detail
