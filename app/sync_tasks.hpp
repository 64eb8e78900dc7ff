#pragma once

// The syncs of all authorised peers: once at start-up, by the live-sync loop
// (2 s after local edits settle, else 32 s after its last pass), and on the
// page's "sync_now". Each completed run stores its summary as the last sync.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "core/sync/run.hpp"

namespace vael::app {

// "{ok}/{total} peers synced, {notes} notes, {tombstones} tombstones"; logs it.
std::string format_sync_summary(const std::vector<core::PeerSyncResult>& results);

// One sync of every authorised peer, carrying what the arguments ask: an
// edit's run needs only this device's changes carried, and the periodic one
// dials nothing while a live pair is quiet, but once a safety interval, and
// takes a session with a peer that ended within its period
// (core/sync/pair_sessions.hpp).
using SyncRun =
    std::function<asio::awaitable<std::vector<core::PeerSyncResult>>(core::SyncNeeds, std::chrono::nanoseconds)>;
// `sync_all_peers` of the state's engine with the 30-s limit per peer.
SyncRun sync_all_of(std::shared_ptr<AppState> state);

struct LoopTiming {
  std::chrono::milliseconds period{30'000};  // the wait for an edit, started anew on every pass
  std::chrono::milliseconds settle{2'000};   // after waking, before the run
};

// Runs `run` once and stores its summary.
asio::awaitable<void> run_startup_sync(std::shared_ptr<AppState> state, SyncRun run);
// Never returns; ends with the run time.
asio::awaitable<void> run_live_sync_loop(std::shared_ptr<AppState> state, LoopTiming timing, SyncRun run);

}  // namespace vael::app
