#pragma once

// The tests' one way inside an endpoint; production code never includes it.

#include <mutex>

#include "platform/net/detail/core.hpp"
#include "platform/net/endpoint.hpp"

namespace vael::net::detail {

struct EndpointTestAccess {
  // Later dials present no client certificate, so the peer's refusal can be tested.
  static void dial_without_certificate(Endpoint& ep, bool on) {
    std::lock_guard guard(ep.core_->lock);
    ep.core_->dial_without_certificate = on;
  }
};

}  // namespace vael::net::detail
