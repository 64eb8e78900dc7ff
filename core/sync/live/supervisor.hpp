#pragma once

// The live supervisor: once a second it starts a dial loop for every
// authorised peer whose id is larger than this device's (of two paired
// devices exactly one dials) and that has no running loop; it gives every
// live channel the accept side hands over a channel task, and fans out the
// notes that listener sessions imported.

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "core/sync/live/live_manager.hpp"

namespace vael::core {

inline constexpr std::chrono::seconds SUPERVISOR_TICK{1};

// Task body; ends on the shutdown signal or when no sender is left.
asio::awaitable<void> run_live_supervisor(std::shared_ptr<LiveManager> manager,
                                          rt::UnboundedReceiver<SupervisorMessage> messages);

// One pass over the peer store; failures are logged.
void reconcile_dial_loops(const std::shared_ptr<LiveManager>& manager);

// The dial rule, on the parsed ids: this device dials when its id is the smaller.
bool dials(const net::EndpointId& own, const net::EndpointId& peer);

}  // namespace vael::core
