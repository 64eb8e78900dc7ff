#include "platform/crypto/gcrypt_init.hpp"

#include <gcrypt.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/log/error.hpp"

namespace vael::crypto::detail {
namespace {

// libgcrypt keeps a process-wide cache of curve constants that its first
// Ed25519 verification fills without a lock: two threads verifying at once
// for the first time both fill it and one entry is lost (a leak that the
// leak checker reports). One verification while the once flag is held fills
// it before any caller runs. The key and signature are RFC 8032's first
// test vector (the empty message).
void fill_curve_cache() {
  static constexpr std::uint8_t key[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                           0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                           0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  static constexpr std::uint8_t sig[64] = {
      0xe5, 0x56, 0x43, 0x00, 0xc3, 0x60, 0xac, 0x72, 0x90, 0x86, 0xe2, 0xcc, 0x80, 0x6e, 0x82, 0x8a,
      0x84, 0x87, 0x7f, 0x1e, 0xb8, 0xe5, 0xd9, 0x74, 0xd8, 0x73, 0xe0, 0x65, 0x22, 0x49, 0x01, 0x55,
      0x5f, 0xb8, 0x82, 0x15, 0x90, 0xa3, 0x3b, 0xac, 0xc6, 0x1e, 0x39, 0x70, 0x1c, 0xf9, 0xb4, 0x6b,
      0xd2, 0x5b, 0xf5, 0xf0, 0x59, 0x5b, 0xbe, 0x24, 0x65, 0x51, 0x41, 0x43, 0x8e, 0x7a, 0x10, 0x0b};
  gcry_sexp_t k = nullptr, d = nullptr, s = nullptr;
  check(gcry_sexp_build(&k, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32, key),
        "build Ed25519 key");
  check(gcry_sexp_build(&d, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))", 0, ""),
        "build Ed25519 message");
  check(gcry_sexp_build(&s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, sig, 32, sig + 32),
        "build Ed25519 signature");
  check(gcry_pk_verify(s, d, k), "verify RFC 8032 test vector 1");
  gcry_sexp_release(s);
  gcry_sexp_release(d);
  gcry_sexp_release(k);
}

}  // namespace

void ensure_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Another part of the process may have set libgcrypt up already.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      if (!gcry_check_version("1.10.0")) vael::fatal("libgcrypt 1.10 or newer is required (GCM-SIV)");
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    fill_curve_cache();
  });
}

void check(unsigned int err, const char* what) {
  if (err == 0) return;
  vael::fatal(std::string("libgcrypt: ") + what + ": " + gcry_strerror(err));
}

}  // namespace vael::crypto::detail
