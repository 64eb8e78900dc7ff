#pragma once

// One pass over the peer store: every authorised peer in store order is
// dialled with "vael/1" by id alone, synced by a dialer session under the
// per-peer limit, closed with 0 "done", and the notes that changed here are
// announced to every other live channel.

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/src/sync/engine.hpp"
#include "core/src/sync/session.hpp"

namespace vael::core {

inline constexpr std::chrono::seconds kPerPeerLimit{30};

struct PeerSyncResult {
  std::string peer;                                // the endpoint id text as stored
  std::expected<SyncStats, std::string> result;    // the stats, or the error's full text
};

// Never fails: a peer store that cannot be listed gives an empty list.
asio::awaitable<std::vector<PeerSyncResult>> sync_all_peers(std::shared_ptr<SyncEngine> engine,
                                                            std::chrono::nanoseconds per_peer_limit);

}  // namespace vael::core
