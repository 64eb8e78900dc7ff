#pragma once

// The server side of the engine: one task per endpoint accepting every
// incoming connection, and one task per connection routing it:
//   "notes-pair/1"  -> the pairing listener (served only while a ticket is pending)
//   "vael/1"        -> authorised peers only; first stream tag 0 runs a listener
//                      session, tag 2 hands the connection to live sync
// Connections not yet authorised get a 10-s handshake limit and at most 32
// are in flight at once: a newer attempt displaces the oldest one. An
// authorised peer has at most two sync connections served at once, and a
// listener session ends once it has gone its stall limit without progress.

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/pairing/state.hpp"
#include "core/sync/admission.hpp"
#include "core/sync/adoption.hpp"
#include "core/sync/connections.hpp"
#include "core/sync/live/live_manager.hpp"
#include "core/sync/sync_context.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/rt/join_handle.hpp"

namespace vael::core {

inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr std::chrono::seconds kDialerCloseWait{10};

// Everything a connection handler needs; copied into each handler.
struct AcceptContext {
  SyncContext sync;
  PeerStore peers;
  std::shared_ptr<PairingState> pairing;
  std::shared_ptr<KeyAdoption> adoption;
  std::shared_ptr<RecentConnections> recent;
  std::filesystem::path data_dir;
  SupervisorSender supervisor_tx;
  net::EndpointId own_id;  // this device's endpoint id
  std::chrono::seconds handshake_limit = kHandshakeLimit;  // shorter only in tests
  // Shared by every accept loop of the engine: a rebind keeps the count.
  std::shared_ptr<PeerConnections> peer_connections = std::make_shared<PeerConnections>();
};

// Spawns the accept loop for `endpoint` on the calling task's run time.
rt::JoinHandle<void> spawn_accept_loop(net::Endpoint endpoint, AcceptContext ctx);

}  // namespace vael::core
