/*
 * Turns a 32-byte seed into everything an endpoint needs to prove who it is: an Ed25519 key pair,
 * the id taken from its public half, a self-signed certificate and the GnuTLS credentials holding
 * both. from_seed builds these in a fixed order, since each step needs the handle made before it,
 * and any failure returns an error while the destructor releases what exists so far. Signing uses
 * the private key kept in the object, while verifying needs only the peer's id.
 */
#include "platform/net/detail/identity.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/crypto/ed25519.hpp"
#include "platform/log/log.hpp"

namespace vael::net::detail {
namespace {

constexpr const char* log_target = "vael_net::tls";

// GnuTLS ends its messages with a newline, which is stripped so that each becomes one log entry.
void gnutls_log(int level, const char* text) {
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  VAEL_TRACE(log_target, line, {"level", level});
}

// GnuTLS failures here share one error kind, so only the text, the step plus the library's reason,
// tells them apart.
NetError tls_error(const char* what, int rc) {
  return NetError::make(NetErrorKind::invalid_input, std::string(what) + ": " + gnutls_strerror(rc));
}

// PKCS#8 (RFC 8410) wrapping of a bare Ed25519 seed; GnuTLS derives the
// public key when importing this form, which the raw import does not.
constexpr std::uint8_t pkcs8_prefix[16] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                           0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

}  // namespace

// Concurrent first callers wait until the set-up is done. The log level is decided in that one
// run, so enabling trace later does not turn on GnuTLS output.
void init_gnutls() {
  static std::once_flag once;
  std::call_once(once, [] {
    gnutls_global_init();
    gnutls_global_set_log_function(gnutls_log);
    if (vael::log::enabled(vael::log::Level::trace, log_target)) gnutls_global_set_log_level(3);
  });
}

std::expected<std::shared_ptr<Identity>, NetError> Identity::from_seed(const SecretSeed& seed) {
  init_gnutls();
  std::shared_ptr<Identity> self(new Identity());
  // 16 prefix bytes plus the 32 seed bytes fill the 48 exactly.
  std::uint8_t der[48];
  std::memcpy(der, pkcs8_prefix, 16);
  std::memcpy(der + 16, seed.data(), 32);
  gnutls_datum_t datum{der, sizeof der};
  int rc = gnutls_x509_privkey_init(&self->xkey_);
  if (rc == 0)
    rc = gnutls_x509_privkey_import_pkcs8(self->xkey_, &datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  // Wiped before rc is looked at, so the seed's copy leaves the stack on failure too.
  gnutls_memset(der, 0, sizeof der);
  if (rc < 0) return std::unexpected(tls_error("import Ed25519 seed", rc));

  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{}, k{};
  rc = gnutls_x509_privkey_export_ecc_raw(self->xkey_, &curve, &x, &y, &k);
  if (rc < 0) return std::unexpected(tls_error("export Ed25519 public key", rc));
  // The verdict and the copy are taken first, so the exported buffers are freed on both outcomes.
  const bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32;
  std::array<std::uint8_t, 32> pub{};
  if (ok) std::memcpy(pub.data(), x.data, 32);
  gnutls_free(x.data);
  gnutls_free(y.data);
  // k is the private part, hence the wipe before its memory goes back to the allocator.
  if (k.data) {
    gnutls_memset(k.data, 0, k.size);
    gnutls_free(k.data);
  }
  if (!ok) return std::unexpected(NetError::make(NetErrorKind::invalid_input, "seed did not give an Ed25519 key"));
  self->id_ = EndpointId(pub);

  rc = gnutls_privkey_init(&self->key_);
  // With the copy flag key_ owns its key material and does not depend on the lifetime of xkey_.
  if (rc == 0) rc = gnutls_privkey_import_x509(self->key_, self->xkey_, GNUTLS_PRIVKEY_IMPORT_COPY);
  if (rc < 0) return std::unexpected(tls_error("load Ed25519 key", rc));

  // Self-signed certificate carrying only the key. No keyUsage extension:
  // one without digitalSignature would break the handshake.
  rc = gnutls_x509_crt_init(&self->crt_);
  if (rc < 0) return std::unexpected(tls_error("create certificate", rc));
  std::uint8_t serial[9];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  // A certificate serial is a signed integer that must be positive, so the top bit is cleared:
  // 0x9c becomes 0x1c.
  serial[0] &= 0x7f;
  const std::time_t now = std::time(nullptr);
  const std::string cn = "vael " + self->id_.to_string();
  // The chain stops at the first negative code and leaves it in rc for the message. Signing comes
  // last because the signature covers all fields set before it. The start time lies a day back so
  // that a peer whose clock runs up to 24 hours behind still finds the certificate valid.
  if ((rc = gnutls_x509_crt_set_version(self->crt_, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(self->crt_, serial, sizeof serial)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(self->crt_, now - 24 * 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(self->crt_, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)) < 0 ||
      (rc = gnutls_x509_crt_set_dn_by_oid(self->crt_, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          static_cast<unsigned>(cn.size()))) < 0 ||
      (rc = gnutls_x509_crt_set_key(self->crt_, self->xkey_)) < 0 ||
      (rc = gnutls_x509_crt_sign2(self->crt_, self->crt_, self->xkey_, GNUTLS_DIG_SHA512, 0)) < 0)
    return std::unexpected(tls_error("make self-signed certificate", rc));

  rc = gnutls_certificate_allocate_credentials(&self->cred_);
  if (rc == 0) rc = gnutls_certificate_set_x509_key(self->cred_, &self->crt_, 1, self->xkey_);
  if (rc < 0) return std::unexpected(tls_error("set certificate credentials", rc));
  return self;
}

Identity::~Identity() {
  // Handles start as null, so an identity abandoned halfway through from_seed frees just what it
  // had created.
  if (cred_) gnutls_certificate_free_credentials(cred_);
  if (crt_) gnutls_x509_crt_deinit(crt_);
  if (key_) gnutls_privkey_deinit(key_);
  if (xkey_) gnutls_x509_privkey_deinit(xkey_);
}

std::expected<std::vector<std::uint8_t>, NetError> Identity::sign(std::span<const std::uint8_t> data) const {
  gnutls_datum_t in{const_cast<std::uint8_t*>(data.data()), static_cast<unsigned>(data.size())};
  gnutls_datum_t sig{};
  int rc = gnutls_privkey_sign_data2(key_, GNUTLS_SIGN_EDDSA_ED25519, 0, &in, &sig);
  if (rc < 0) return std::unexpected(tls_error("sign", rc));
  // GnuTLS allocated the signature, so it is copied out and then released with gnutls_free.
  std::vector<std::uint8_t> out(sig.data, sig.data + sig.size);
  gnutls_free(sig.data);
  return out;
}

bool verify_signature(const EndpointId& id, std::span<const std::uint8_t> data, std::span<const std::uint8_t> sig) {
  return crypto::ed25519_verify(id.bytes(), data, sig);
}

}  // namespace vael::net::detail

namespace vael::net {

// Builds a whole temporary identity, certificate included, to read its id, so it fails in the same
// cases as from_seed.
std::expected<EndpointId, NetError> endpoint_id_from_seed(const SecretSeed& seed) {
  auto ident = detail::Identity::from_seed(seed);
  if (!ident) return std::unexpected(ident.error());
  return (*ident)->id();
}

}  // namespace vael::net
