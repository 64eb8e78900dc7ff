/*
 * Walks the stored peers one at a time and gathers a result for each authorised one; an error
 * stays in that peer's entry and the loop goes on to the next. For each peer the pair's dial is
 * awaited first: it yields either the stats of a session that already did the work, or a turn
 * under which sync_peer connects, runs the dialer session and fans out the changes. That wait and
 * the session are timed separately, both against the progress the pair keeps for the peer.
 */
#include "core/sync/run.hpp"
#include "core/sync/sync_common.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/rt/progress.hpp"

namespace vael::core {
namespace {
using sync_log::kTarget;

// Connect, session, close and fan-out of one peer: the part under the limit.
asio::awaitable<Result<SyncStats>> sync_peer(std::shared_ptr<SyncEngine> engine, net::EndpointId id,
                                             std::shared_ptr<rt::Progress> progress) {
  using R = Result<SyncStats>;
  VAEL_INFO(kTarget, "connecting for sync", {"peer", id.to_string()});
  auto endpoint = engine->endpoint();
  auto conn = co_await endpoint.connect(net::EndpointAddr{id, {}}, kSyncAlpn);
  if (!conn) co_return R(std::unexpected(error_from(conn.error(), "connect to peer")));
  // Being connected counts as progress: with a limit of 30 s and 25 s spent connecting, the peer's
  // manifest still gets 30 s.
  progress->mark();
  engine->record_connection(log_connection_paths(*conn, kSideDialer));
  // With false the session also runs the blob phase in both directions, so the close below comes
  // after the peer's own fetches were served.
  auto outcome = co_await run_dialer_session(*conn, engine->sync_context(), false, progress.get());
  if (!outcome) co_return R(std::unexpected(std::move(outcome.error())));
  if (outcome->stats.notes_synced == 0)
    VAEL_DEBUG(kTarget, "dialer: closing connection (empty union)");
  else
    VAEL_DEBUG(kTarget, "dialer: closing connection (blob phase complete on both sides)");
  conn->close(0, "done");
  VAEL_INFO(kTarget, "sync session complete", {"stats", debug_text(outcome->stats)});
  if (!outcome->changed.empty()) engine->live().fanout_imported_changes(outcome->changed, id);
  co_return outcome->stats;
}
}  // namespace

asio::awaitable<std::vector<PeerSyncResult>> sync_all_peers(std::shared_ptr<SyncEngine> engine,
                                                            std::chrono::nanoseconds per_peer_limit,
                                                            SyncNeeds needs, std::chrono::nanoseconds period) {
  std::vector<PeerSyncResult> results;
  auto peers = engine->peer_store().list();
  if (!peers) {
    VAEL_WARN(kTarget, "failed to list peers; skipping sync", {"error", peers.error().message()});
    co_return results;
  }
  for (const auto& peer : *peers) {
    // Leaves no entry, so the results can be fewer than the stored peers.
    if (!peer.authorized) continue;
    // A placeholder error, which every branch below replaces.
    PeerSyncResult entry{peer.endpoint_id, std::unexpected(std::string())};
    if (auto id = net::parse_endpoint_id(peer.endpoint_id); !id) {
      entry.result = std::unexpected("invalid endpoint id in peer store: " + id.error().text);
    } else {
      // The wait counts the progress of the session it waits for.
      auto& pairs = *engine->sync_context().pairs;
      // Of a pair, the smaller CRDT peer id's loop runs the periodic
      // session, and the other's run takes it (core/sync/pair_sessions.hpp).
      const auto recent = needs == SyncNeeds::Periodic && engine->peer_id() > sync_detail::peer_id_of_remote(*id)
                              ? 2 * period
                              : std::chrono::nanoseconds::zero();
      // For a period of 60 s, a periodic run on the side with the larger peer id passes 120 s as
      // recent; any other run passes zero.
      auto waited =
          co_await rt::timeout_without_progress(per_peer_limit, pairs.progress(*id), pairs.dial(*id, needs, false, recent));
      if (!waited) {
        entry.result = std::unexpected("timed out after " + format_duration(per_peer_limit) +
                                       " waiting for another session with the peer");
      } else if (auto* covered = std::get_if<SyncStats>(&*waited)) {
        VAEL_DEBUG(kTarget, "a session with the peer has carried what this run asked", {"peer", peer.endpoint_id});
        entry.result = *covered;
      } else {
        auto progress = pairs.progress(*id);
        // Two layers: the outer one is empty on a timeout, the inner one holds the session's own
        // result.
        auto done = co_await rt::timeout_without_progress(per_peer_limit, progress, sync_peer(engine, *id, progress));
        if (!done)
          entry.result = std::unexpected("timed out after " + format_duration(per_peer_limit));
        else if (!*done)
          entry.result = std::unexpected(done->error().message());
        else
          entry.result = **done;
        // Only a success is reported to the turn, which lives in waited and so is held throughout
        // the session.
        if (entry.result) std::get<0>(*waited).succeeded(*entry.result);
      }
    }
    if (entry.result)
      VAEL_INFO(kTarget, "peer synced", {"peer", entry.peer}, {"stats", debug_text(*entry.result)});
    else
      VAEL_WARN(kTarget, "peer sync failed", {"peer", entry.peer}, {"error", entry.result.error()});
    // Moved from only after the log lines above have read it.
    results.push_back(std::move(entry));
  }
  co_return results;
}

}  // namespace vael::core
