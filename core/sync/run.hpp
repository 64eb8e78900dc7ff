#pragma once

// One pass over the peer store: every authorised peer in store order is
// dialled with "vael/1" by id alone, synced by a dialer session under the
// per-peer limit, closed with 0 "done", and the notes that changed here are
// announced to every other live channel.
//
// The per-peer limit bounds the time without progress: connecting, and then
// the wait for each step of the peer (its manifest, each note, each blob). An
// unreachable or stalled peer holds the run up for the limit; a large store
// that keeps moving syncs to the end however long it takes.

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/sync/engine.hpp"
#include "core/sync/session.hpp"

namespace vael::core {

inline constexpr std::chrono::seconds kPerPeerLimit{30};  // without progress

struct PeerSyncResult {
  std::string peer;                                // the endpoint id text as stored
  std::expected<SyncStats, std::string> result;    // the stats, or the error's full text
};

// Never fails: a peer store that cannot be listed gives an empty list. A
// peer whose session with this device, running or just ended, carried what
// `needs` asks, or with which a periodic pass has nothing to carry
// (core/sync/pair_sessions.hpp), is not dialled: its entry holds the stats
// of the session that carried it. `period`: the periodic run's, for SyncNeeds::Periodic.
asio::awaitable<std::vector<PeerSyncResult>> sync_all_peers(std::shared_ptr<SyncEngine> engine,
                                                            std::chrono::nanoseconds per_peer_limit,
                                                            SyncNeeds needs = SyncNeeds::Everything,
                                                            std::chrono::nanoseconds period = {});

}  // namespace vael::core
