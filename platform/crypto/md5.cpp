/*
 * Computes an MD5 digest with one libgcrypt call, once the library is known to be initialised.
 */
#include "platform/crypto/md5.hpp"

#include <gcrypt.h>

#include "platform/crypto/gcrypt_init.hpp"

namespace vael::crypto {

Md5Digest md5(ByteView input) {
  detail::ensure_gcrypt();
  Md5Digest out;
  gcry_md_hash_buffer(GCRY_MD_MD5, out.data(), input.data(), input.size());
  return out;
}

}  // namespace vael::crypto
