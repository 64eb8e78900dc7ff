/*
 * Runs the syncs with authorised peers and reduces each run's per-peer results to one summary
 * line, which goes to the log and to the shared last_sync cell that the status command reads. The
 * start-up pass and the loop take the sync as a SyncRun, so a caller can supply another function
 * than the one sync_all_of builds, while sync_now_command calls the engine's sync directly. The
 * loop waits on live_trigger or a timer, lets edits settle, and runs only if some peer is
 * authorised.
 */
#include "app/sync_tasks.hpp"

#include <fmt/format.h>

#include <variant>

#include "app/command_support.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/first_of.hpp"
#include "platform/rt/time_limit.hpp"

namespace vael::app {

// Failed peers count only in the total. Three results, one failed and the others with 5 and 2
// notes and one tombstone between them, give "2/3 peers synced, 7 notes, 1 tombstones"; an empty
// list gives "0/0".
std::string format_sync_summary(const std::vector<core::PeerSyncResult>& results) {
  std::uint64_t ok = 0, notes = 0, tombstones = 0;
  for (const auto& r : results) {
    if (!r.result) continue;
    ++ok;
    notes += r.result->notes_synced;
    tombstones += r.result->tombstones_applied;
  }
  std::string summary =
      fmt::format("{}/{} peers synced, {} notes, {} tombstones", ok, results.size(), notes, tombstones);
  VAEL_INFO(kCommandTarget, "sync-all-peers summary", {"summary", summary});
  return summary;
}

// The closure holds a share of the state, which keeps the engine reachable for as long as the
// SyncRun exists.
SyncRun sync_all_of(std::shared_ptr<AppState> state) {
  return [state = std::move(state)](core::SyncNeeds needs, std::chrono::nanoseconds period) {
    return core::sync_all_peers(state->engine, core::kPerPeerLimit, needs, period);
  };
}

asio::awaitable<void> run_startup_sync(std::shared_ptr<AppState> state, SyncRun run) {
  VAEL_INFO(kCommandTarget, "startup sync: syncing all authorized peers", {"dir", state->data_dir.string()});
  auto results = co_await run(core::SyncNeeds::Everything, {});
  state->last_sync->store(format_sync_summary(results), core::unix_now());
}

asio::awaitable<void> run_live_sync_loop(std::shared_ptr<AppState> state, LoopTiming timing, SyncRun run) {
  // The reference stays valid because the coroutine keeps `state` by value.
  rt::Notify& trigger = *state->live_trigger;
  for (;;) {
    auto woke = co_await rt::first_of(trigger.notified(), rt::sleep(timing.period));
    // An edit's run is for the edit: the peer's pull of it may carry it already.
    const auto needs = woke.index() == 0 ? core::SyncNeeds::OurChanges : core::SyncNeeds::Periodic;
    if (woke.index() == 0)
      VAEL_DEBUG(kCommandTarget, "live sync: edit trigger received");
    else
      VAEL_DEBUG(kCommandTarget, "live sync: periodic timer fired");
    co_await rt::sleep(timing.settle);
    // Takes a trigger that came in while settling, which would otherwise wake the next pass at
    // once. It has to happen before the run: a trigger raised during the run must stay for the
    // next pass.
    if (trigger.try_take()) VAEL_DEBUG(kCommandTarget, "live sync: drained extra trigger");

    // A failed listing leaves this false, so it ends in the same skip as having no authorised
    // peer, and the next pass lists again. A skipped pass leaves last_sync as it was.
    bool any_authorized = false;
    if (auto peers = state->engine->peer_store().list(); !peers)
      VAEL_WARN(kCommandTarget, "live sync: failed to list peers; skipping run", {"error", peers.error().message()});
    else
      for (const auto& p : *peers) any_authorized = any_authorized || p.authorized;
    if (!any_authorized) {
      VAEL_DEBUG(kCommandTarget, "live sync: no authorized peers; skipping run");
      continue;
    }
    VAEL_INFO(kCommandTarget, "live sync: syncing all authorized peers");
    auto results = co_await run(needs, timing.period);
    state->last_sync->store(format_sync_summary(results), core::unix_now());
  }
}

// Peers that fail do not make the command fail; they show only as a gap between the two peer
// counts in the answer.
asio::awaitable<Answer> sync_now_command(std::shared_ptr<AppState> state) {
  VAEL_INFO(kCommandTarget, "cmd: sync_now");
  auto results = co_await core::sync_all_peers(state->engine, core::kPerPeerLimit);
  std::string summary = format_sync_summary(results);
  state->last_sync->store(summary, core::unix_now());
  co_return summary;
}

}  // namespace vael::app
