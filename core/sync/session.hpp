#pragma once

// A sync session over one "vael/1" connection. The dialer drives:
//
//   stream tag 00 (manifest, open for the whole session)
//     D -> L  frame: dialer's manifest      L -> D  frame: listener's manifest
//   then, per id of the sync union, a new stream opened in ascending order:
//     tag 01 | frame: 16-byte note id | the per-note version-vector exchange
//   many note streams at once (the context's window), each served as it comes;
//   a peer that keeps one at a time syncs with this one all the same.
//   then, over a dedicated connection and only for a non-empty union:
//     the dialer's blob-fetch stream (tag 03), then the listener's.
//
// Both sides apply the other's tombstones before the notes and compute the
// same union from the two manifests as exchanged.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "core/sync/pair_sessions.hpp"
#include "core/sync/sync_context.hpp"
#include "platform/net/connection.hpp"
#include "platform/rt/progress.hpp"

namespace vael::core {

// "SyncStats { notes_synced: 3, tombstones_applied: 1 }"
std::string debug_text(const SyncStats& stats);

struct SessionOutcome {
  std::vector<NoteId> changed;  // notes whose stored state or blobs changed here, ascending, unique
  std::vector<NoteId> synced;   // the sync union
  SyncStats stats;
};

// Both run in a task: the note streams run on its strand.
// `progress`, when given, is marked at every step the peer completes (its
// manifest, each note, each blob), for a limit on the time without progress.
asio::awaitable<Result<SessionOutcome>> run_dialer_session(net::Connection conn, const SyncContext& ctx,
                                                           bool on_live_connection,
                                                           rt::Progress* progress = nullptr);
// On the tag-0 stream the caller accepted and whose tag it read.
asio::awaitable<Result<SessionOutcome>> run_listener_session(net::SendStream send, net::RecvStream recv,
                                                             net::Connection conn, const SyncContext& ctx,
                                                             bool on_live_connection,
                                                             rt::Progress* progress = nullptr);

}  // namespace vael::core
