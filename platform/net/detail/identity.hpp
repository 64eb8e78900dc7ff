#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "platform/net/endpoint_id.hpp"

namespace vael::net::detail {

// An endpoint's key pair and its self-signed certificate, ready for TLS.
// The certificate only carries the key; peers judge it by the key alone.
class Identity {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<Identity>, NetError> from_seed(const SecretSeed& seed);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const EndpointId& id() const { return id_; }
  gnutls_certificate_credentials_t credentials() const { return cred_; }

  // Ed25519 signature (64 bytes) over `data`.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, NetError> sign(std::span<const std::uint8_t> data) const;

 private:
  Identity() = default;
  EndpointId id_;
  gnutls_x509_privkey_t xkey_ = nullptr;
  gnutls_privkey_t key_ = nullptr;
  gnutls_x509_crt_t crt_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// True when `sig` is a valid Ed25519 signature of `data` by `id`.
[[nodiscard]] bool verify_signature(const EndpointId& id, std::span<const std::uint8_t> data, std::span<const std::uint8_t> sig);

// GnuTLS global set-up (once): its log goes to platform/log.
void init_gnutls();

}  // namespace vael::net::detail
