#pragma once

// The endpoint watchdog's two measures against a stale endpoint: a notice of
// a network change, and a rebuild of the endpoint under the same identity
// (bind a new one, swap it into the "endpoint" slot, restart the accept loop
// on it, abort the old loop, close the old endpoint within 10 s).

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "core/sync/live/live_manager.hpp"

namespace vael::core {

inline constexpr std::chrono::seconds kOldEndpointCloseWait{10};

// Errors only from the bind, under "rebind endpoint"; nothing is changed then.
// Callers hold the manager's rebind lock.
asio::awaitable<Result<void>> rebind_endpoint(std::shared_ptr<LiveManager> manager);

// Task body: tells `endpoint` that the network may have changed.
asio::awaitable<void> notify_network_change(net::Endpoint endpoint);

}  // namespace vael::core
