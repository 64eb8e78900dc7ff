#pragma once

// The tests' one way inside an endpoint; production code never includes it.

#include <mutex>

#include "platform/net/detail/core.hpp"
#include "platform/net/endpoint.hpp"

namespace vael::net::detail {

struct EndpointTestAccess {
  // Later dials present no client certificate, so the peer's refusal can be tested.
  static void dial_without_certificate(Endpoint& ep, bool on) {
    static const gnutls_certificate_credentials_t none = [] {
      gnutls_certificate_credentials_t cr = nullptr;
      gnutls_certificate_allocate_credentials(&cr);
      return cr;
    }();
    std::lock_guard guard(ep.core_->lock);
    ep.core_->dial_credentials = on ? none : nullptr;
  }
  // Sends one datagram per packet instead of segmented batches (as on a
  // kernel without segmentation offload), and receives without coalescing.
  static void set_batching(Endpoint& ep, bool segment_sends, bool coalesce_receives) {
    std::lock_guard guard(ep.core_->lock);
    ep.core_->gso = segment_sends;
    ep.core_->set_gro(coalesce_receives);
  }
  // A smaller handshake table, so that filling it takes a few datagrams.
  static void set_handshake_limits(Endpoint& ep, std::size_t slots, std::size_t retry_above) {
    std::lock_guard guard(ep.core_->lock);
    ep.core_->handshake_slots = slots;
    ep.core_->retry_above = retry_above;
  }
  static std::size_t pending_handshakes(Endpoint& ep) {
    std::lock_guard guard(ep.core_->lock);
    return ep.core_->pending_handshakes();
  }
  // As if `id` was last heard long ago: its next announcement is a return.
  static void heard_long_ago(Endpoint& ep, const EndpointId& id) {
    std::lock_guard guard(ep.core_->lock);
    ep.core_->book.heard(id, 1, UINT64_MAX);
  }
  static std::size_t retry_above(Endpoint& ep) {
    std::lock_guard guard(ep.core_->lock);
    return ep.core_->retry_above;
  }
};

}  // namespace vael::net::detail
