#include "platform/crypto/ed25519.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>

#include "platform/base/error.hpp"
#include "platform/crypto/gcrypt_init.hpp"

namespace vael::crypto {
namespace {

// Owns one libgcrypt S-expression.
struct Sexp {
  gcry_sexp_t s = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(s); }
};

// libgcrypt takes lengths as int.
constexpr std::size_t kMaxMessage = 0x7fffffff;

// libgcrypt wants a valid pointer even for zero bytes.
const void* ptr(ByteView b) {
  static const std::uint8_t empty = 0;
  return b.empty() ? &empty : b.data();
}

// The group order L, little-endian.
constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool scalar_is_canonical(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to L
}

// Copies the data of the token `name` inside `sexp`; it must be exactly out.size() bytes.
void read_token(gcry_sexp_t sexp, const char* name, std::span<std::uint8_t> out) {
  Sexp token;
  token.s = gcry_sexp_find_token(sexp, name, 0);
  if (token.s == nullptr) vael::fatal(std::string("libgcrypt: Ed25519 result has no ") + name);
  std::size_t len = 0;
  const char* data = gcry_sexp_nth_data(token.s, 1, &len);
  if (data == nullptr || len != out.size()) vael::fatal(std::string("libgcrypt: Ed25519 ") + name + " has a wrong length");
  std::copy_n(reinterpret_cast<const std::uint8_t*>(data), len, out.begin());
}

// libgcrypt's verification alone, none of our checks; `signature` is 64 bytes.
bool libgcrypt_verify(std::span<const std::uint8_t, 32> public_key, ByteView message, ByteView signature) {
  Sexp key, data, sig;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32,
                      public_key.data()) != 0)
    return false;
  detail::check(gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                                static_cast<int>(message.size()), ptr(message)),
                "build Ed25519 message");
  detail::check(gcry_sexp_build(&sig.s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                                signature.data() + 32),
                "build Ed25519 signature");
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

// libgcrypt keeps a process-wide cache of curve constants that its first
// Ed25519 verification fills without a lock: two threads verifying at once
// for the first time both fill it and one entry is lost (a leak that the
// leak checker reports). One verification while the once flag is held fills
// it before any caller runs: RFC 8032's first test vector (the empty message).
void ensure_ed25519() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::ensure_gcrypt();
    static constexpr std::uint8_t key[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                             0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                             0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    static constexpr std::uint8_t sig[64] = {
        0xe5, 0x56, 0x43, 0x00, 0xc3, 0x60, 0xac, 0x72, 0x90, 0x86, 0xe2, 0xcc, 0x80, 0x6e, 0x82, 0x8a,
        0x84, 0x87, 0x7f, 0x1e, 0xb8, 0xe5, 0xd9, 0x74, 0xd8, 0x73, 0xe0, 0x65, 0x22, 0x49, 0x01, 0x55,
        0x5f, 0xb8, 0x82, 0x15, 0x90, 0xa3, 0x3b, 0xac, 0xc6, 0x1e, 0x39, 0x70, 0x1c, 0xf9, 0xb4, 0x6b,
        0xd2, 0x5b, 0xf5, 0xf0, 0x59, 0x5b, 0xbe, 0x24, 0x65, 0x51, 0x41, 0x43, 0x8e, 0x7a, 0x10, 0x0b};
    if (!libgcrypt_verify(key, {}, sig)) vael::fatal("libgcrypt: RFC 8032's first test vector does not verify");
  });
}

// Owns one libgcrypt big number.
struct Mpi {
  gcry_mpi_t m;
  Mpi() : m(gcry_mpi_new(256)) {}
  explicit Mpi(unsigned long v) : m(gcry_mpi_set_ui(nullptr, v)) {}
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  ~Mpi() { gcry_mpi_release(m); }
};

struct DecodedPoint {
  bool valid = false;         // the bytes name a point of the curve (RFC 8032 decoding)
  bool libgcrypt_safe = false;  // neither coordinate is below 2^192
};

// RFC 8032 point decoding, done with libgcrypt's generic big-number
// arithmetic. libgcrypt's own curve code aborts the process ("mulm_25519:
// different sizes") on a decoded public key with a coordinate below 2^192 --
// the identity, (0, -1), points with small x or y -- so such keys are found
// here, before any of them reaches it.
DecodedPoint decode_point(std::span<const std::uint8_t, 32> bytes) {
  ensure_ed25519();
  std::uint8_t be[32];  // y, big-endian, sign bit cleared
  for (int i = 0; i < 32; ++i) be[i] = bytes[31 - i];
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;

  Mpi p, y, one(1), d, t, u, v, w, x, e, sq;
  // p = 2^255 - 19
  gcry_mpi_set_bit(p.m, 255);
  gcry_mpi_sub_ui(p.m, p.m, 19);
  gcry_mpi_release(y.m);
  y.m = nullptr;
  detail::check(gcry_mpi_scan(&y.m, GCRYMPI_FMT_USG, be, sizeof be, nullptr), "read Ed25519 point");
  if (gcry_mpi_cmp(y.m, p.m) >= 0) return {};  // non-canonical y

  // d = -121665 / 121666 mod p
  Mpi num(121665), den(121666), pm2;
  gcry_mpi_sub_ui(pm2.m, p.m, 2);
  gcry_mpi_powm(den.m, den.m, pm2.m, p.m);
  gcry_mpi_mulm(d.m, num.m, den.m, p.m);
  gcry_mpi_sub(d.m, p.m, d.m);

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  gcry_mpi_mulm(t.m, y.m, y.m, p.m);
  gcry_mpi_subm(u.m, t.m, one.m, p.m);
  gcry_mpi_mulm(v.m, d.m, t.m, p.m);
  gcry_mpi_addm(v.m, v.m, one.m, p.m);
  gcry_mpi_powm(v.m, v.m, pm2.m, p.m);
  gcry_mpi_mulm(w.m, u.m, v.m, p.m);

  // A square root candidate w^((p+3)/8); times sqrt(-1) = 2^((p-1)/4) if needed.
  gcry_mpi_add_ui(e.m, p.m, 3);
  gcry_mpi_rshift(e.m, e.m, 3);
  gcry_mpi_powm(x.m, w.m, e.m, p.m);
  gcry_mpi_mulm(sq.m, x.m, x.m, p.m);
  if (gcry_mpi_cmp(sq.m, w.m) != 0) {
    Mpi two(2), i, q;
    gcry_mpi_sub_ui(q.m, p.m, 1);
    gcry_mpi_rshift(q.m, q.m, 2);
    gcry_mpi_powm(i.m, two.m, q.m, p.m);
    gcry_mpi_mulm(x.m, x.m, i.m, p.m);
    gcry_mpi_mulm(sq.m, x.m, x.m, p.m);
    if (gcry_mpi_cmp(sq.m, w.m) != 0) return {};  // no x for this y
  }
  if (gcry_mpi_cmp_ui(x.m, 0) == 0 && sign) return {};  // -0 is not an encoding

  DecodedPoint out;
  out.valid = true;
  // The point's x is the root whose low bit is the sign bit.
  Mpi neg_x;
  gcry_mpi_sub(neg_x.m, p.m, x.m);
  const gcry_mpi_t real_x = (gcry_mpi_test_bit(x.m, 0) != 0) == sign ? x.m : neg_x.m;
  out.libgcrypt_safe = gcry_mpi_get_nbits(real_x) > 192 && gcry_mpi_get_nbits(y.m) > 192;
  return out;
}

}  // namespace

Ed25519KeyPair::~Ed25519KeyPair() { wipe(seed_); }

Ed25519KeyPair Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_ed25519();
  Ed25519KeyPair pair;
  std::copy(seed.begin(), seed.end(), pair.seed_.begin());

  Sexp key;
  detail::check(gcry_sexp_build(&key.s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                                static_cast<int>(seed.size()), seed.data()),
                "build Ed25519 secret key");
  gcry_ctx_t ctx = nullptr;
  detail::check(gcry_mpi_ec_new(&ctx, key.s, nullptr), "open Ed25519 context");
  // "q@eddsa" is the public key in its 32-byte encoding, computed from d.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  if (q == nullptr) vael::fatal("libgcrypt: no Ed25519 public key from the seed");
  unsigned int nbits = 0;
  const void* bytes = gcry_mpi_get_opaque(q, &nbits);
  if (bytes == nullptr || nbits != 256) vael::fatal("libgcrypt: Ed25519 public key has a wrong length");
  std::copy_n(static_cast<const std::uint8_t*>(bytes), 32, pair.public_key_.begin());
  gcry_mpi_release(q);
  gcry_ctx_release(ctx);
  return pair;
}

Ed25519Signature Ed25519KeyPair::sign(ByteView message) const {
  if (message.size() > kMaxMessage) vael::fatal("Ed25519: message to sign exceeds 2 GiB");
  ensure_ed25519();
  Sexp key, data, sig;
  // Without q: libgcrypt derives it from d rather than decoding our copy.
  detail::check(gcry_sexp_build(&key.s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))", 32,
                                seed_.data()),
                "build Ed25519 key");
  detail::check(gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                                static_cast<int>(message.size()), ptr(message)),
                "build Ed25519 message");
  detail::check(gcry_pk_sign(&sig.s, data.s, key.s), "Ed25519 sign");
  Ed25519Signature out;
  read_token(sig.s, "r", std::span(out).first<32>());
  read_token(sig.s, "s", std::span(out).last<32>());
  return out;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message, ByteView signature) {
  if (signature.size() != 64 || message.size() > kMaxMessage) return false;
  if (!scalar_is_canonical(signature.data() + 32)) return false;
  if (!ed25519_is_usable_public_key(public_key)) return false;
  ensure_ed25519();
  return libgcrypt_verify(public_key, message, signature);
}

bool ed25519_is_valid_point(std::span<const std::uint8_t, 32> bytes) { return decode_point(bytes).valid; }

bool ed25519_is_usable_public_key(std::span<const std::uint8_t, 32> bytes) { return decode_point(bytes).libgcrypt_safe; }

}  // namespace vael::crypto
