#include "core/sync/session.hpp"
#include "core/sync/sync_common.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/protocol/frame.hpp"
#include "core/protocol/manifest.hpp"
#include "core/sync/apply.hpp"
#include "core/sync/blobs.hpp"
#include "core/sync/sync_manifest.hpp"
#include "platform/base/little_endian.hpp"
#include "platform/log/log.hpp"

namespace vael::core {
namespace {
using sync_log::kTarget;

using sync_detail::net_error;

// The CRDT peer id of an endpoint id, as the engine derives its own.
std::uint64_t peer_id_of_remote(const net::EndpointId& id) { return load_le64(id.bytes().data()); }

void finish_changed(std::vector<NoteId>& changed) {
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
}

// Applies the peer's tombstones (they start `changed`) and computes the union
// from the two manifests as exchanged.
asio::awaitable<Result<SessionOutcome>> tombstones_and_union(const SyncContext& ctx, const SyncManifest& local,
                                                             const SyncManifest& peer, rt::Progress* progress) {
  SessionOutcome out;
  auto applied = co_await apply_peer_tombstones(ctx, peer.tombstones, kTombstoneBatch, progress);
  if (!applied) co_return Result<SessionOutcome>(std::unexpected(std::move(applied.error())));
  out.changed = std::move(*applied);
  out.stats.tombstones_applied = out.changed.size();
  out.synced = union_manifests(local, peer);
  out.stats.notes_synced = out.synced.size();
  co_return out;
}

// The peer's manifest; its frame is let go of once decoded.
asio::awaitable<Result<SyncManifest>> read_manifest(net::RecvStream& recv, const char* decode_context) {
  auto frame = co_await read_frame(recv);
  if (!frame) co_return Result<SyncManifest>(std::unexpected(std::move(frame.error())));
  auto manifest = decode_sync_manifest(*frame);
  if (!manifest) co_return Result<SyncManifest>(std::unexpected(std::move(manifest.error()).context(decode_context)));
  co_return std::move(*manifest);
}

}  // namespace

// Named rather than anonymous: the sessions' coroutine frames hold a phase.
namespace session_detail {
// The store side of a note phase. Each note of the union is exchanged on a
// copy; a copy that never opened brought nothing and the note stays as it is
// stored, any other goes into a batch stored a batch at a time. Results go
// into `out` as they are known; a phase that fails still stores the copies
// whose exchange completed.
class NotePhase {
 public:
  NotePhase(const SyncContext& ctx, SessionOutcome& out, const char* synced_event)
      : ctx_(ctx), out_(out), ahead_(ctx.store, out.synced), batch_(ctx), synced_event_(synced_event) {}

  // Union note `i` on its stream, after the tag and id frame.
  asio::awaitable<Result<void>> exchange(std::size_t i, net::BiStream& s, ExchangeRole role) {
    const auto& id = out_.synced[i];
    auto read = ahead_.take(i);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto copy = load_note_for_sync(ctx_, id, std::move(*read));
    if (!copy) co_return std::unexpected(std::move(copy.error()));
    auto exchanged = co_await exchange_note_updates(*copy, s.send, s.recv, role);
    if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
    if (!copy->is_open()) {
      record(id, {copy->was_stored() ? NoteApplyOutcome::Unchanged : NoteApplyOutcome::Empty, false});
      co_return Result<void>{};
    }
    if (batch_.add(std::move(*copy))) co_return co_await flush();
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> flush() {
    if (batch_.empty()) co_return Result<void>{};
    auto stored = co_await batch_.flush();
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    for (const auto& [id, result] : *stored) record(id, result);
    co_return Result<void>{};
  }

  // Ends a phase that failed with `error`: what was exchanged in full is stored.
  asio::awaitable<Error> fail(Error error) {
    if (auto f = co_await flush(); !f)
      VAEL_WARN(kTarget, "failed to store the notes exchanged before the session failed",
                {"error", f.error().message()});
    co_return error;
  }

 private:
  void record(const NoteId& id, const NoteApplyResult& result) {
    if (result.changed) out_.changed.push_back(id);
    VAEL_DEBUG(kTarget, synced_event_, {"note_id", id.to_hex()}, {"outcome", outcome_name(result.outcome)});
  }

  const SyncContext& ctx_;
  SessionOutcome& out_;
  HeadsAhead ahead_;
  ApplyBatch batch_;
  const char* synced_event_;
};

asio::awaitable<Result<void>> dial_notes(net::Connection& conn, NotePhase& phase, const std::vector<NoteId>& ids,
                                         rt::Progress* progress) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto stream = co_await conn.open_bi();
    if (!stream) co_return std::unexpected(net_error(stream.error(), "open note-sync stream"));
    if (auto w = co_await write_stream_kind(stream->send, StreamKind::NoteSync); !w) co_return w;
    if (auto w = co_await write_frame(stream->send, ids[i].bytes); !w) co_return w;
    if (auto r = co_await phase.exchange(i, *stream, ExchangeRole::Dialer); !r) co_return r;
    mark_progress(progress);
  }
  co_return co_await phase.flush();
}

asio::awaitable<Result<void>> host_notes(net::Connection& conn, NotePhase& phase, const std::vector<NoteId>& ids,
                                         rt::Progress* progress) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return std::unexpected(net_error(stream.error(), "accept note-sync stream"));
    auto tag = co_await read_stream_kind(stream->recv);
    if (!tag) co_return std::unexpected(std::move(tag.error()));
    if (*tag != std::uint8_t(StreamKind::NoteSync))
      co_return std::unexpected(Error(fmt::format("expected kind 1 (note sync), got {}", *tag)));
    auto id_frame = co_await read_frame(stream->recv);
    if (!id_frame) co_return std::unexpected(std::move(id_frame.error()));
    if (id_frame->size() != 16)
      co_return std::unexpected(Error(fmt::format("note-id frame must be 16 bytes, got {}", id_frame->size())));
    NoteId id;
    std::copy(id_frame->begin(), id_frame->end(), id.bytes.begin());
    // Only the union's ids, in its order: anything else would let a dialer
    // store blank notes under any id or revive deleted ones.
    if (id != ids[i])
      co_return std::unexpected(
          Error(fmt::format("note-sync stream for {} where the union expects {}", id.to_hex(), ids[i].to_hex())));
    VAEL_DEBUG(kTarget, "listener: syncing note", {"note_id", id.to_hex()});
    if (auto r = co_await phase.exchange(i, *stream, ExchangeRole::Listener); !r) co_return r;
    mark_progress(progress);
  }
  co_return co_await phase.flush();
}
}  // namespace session_detail

using session_detail::dial_notes;
using session_detail::host_notes;
using session_detail::NotePhase;

std::string debug_text(const SyncStats& stats) {
  return fmt::format("SyncStats {{ notes_synced: {}, tombstones_applied: {} }}", stats.notes_synced,
                     stats.tombstones_applied);
}

// GCC 12 sees asio's frame come from aligned_alloc and reach the frame's operator delete, which frees it rightly (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<SessionOutcome>> run_dialer_session(net::Connection conn, const SyncContext& ctx,
                                                           bool on_live_connection, rt::Progress* progress) {
  using R = Result<SessionOutcome>;
  const auto pair_progress = ctx.pairs->progress(conn.remote_id());
  if (progress == nullptr) progress = pair_progress.get();
  auto manifest_stream = co_await conn.open_bi();
  if (!manifest_stream) co_return R(std::unexpected(net_error(manifest_stream.error(), "open manifest stream")));
  auto& ms = *manifest_stream;
  if (auto w = co_await write_stream_kind(ms.send, StreamKind::Manifest); !w)
    co_return R(std::unexpected(std::move(w.error())));

  SessionOutcome out;
  {  // the manifests are let go of once the union is known
    auto local = build_sync_manifest(ctx);
    if (!local) co_return R(std::unexpected(std::move(local.error())));
    VAEL_INFO(kTarget, "dialer: sending sync manifest", {"notes", local->notes.size()},
              {"tombstones", local->tombstones.size()});
    if (auto w = co_await write_frame(ms.send, encode_sync_manifest(*local)); !w)
      co_return R(std::unexpected(std::move(w.error())));

    auto peer = co_await read_manifest(ms.recv, "decode peer sync manifest");
    if (!peer) co_return R(std::unexpected(std::move(peer.error())));
    mark_progress(progress);
    VAEL_INFO(kTarget, "dialer: received sync manifest", {"notes", peer->notes.size()},
              {"tombstones", peer->tombstones.size()});

    auto started = co_await tombstones_and_union(ctx, *local, *peer, progress);
    if (!started) co_return R(std::unexpected(std::move(started.error())));
    out = std::move(*started);
  }
  VAEL_INFO(kTarget, "dialer: computed sync union", {"notes", out.synced.size()});
  const auto exchange = co_await ctx.pairs->dialled_exchange(conn.remote_id());

  {
    NotePhase phase(ctx, out, "dialer: note synced");
    if (auto notes = co_await dial_notes(conn, phase, out.synced, progress); !notes)
      co_return R(std::unexpected(co_await phase.fail(std::move(notes.error()))));
  }

  if (!out.synced.empty()) {
    auto hashes = blob_requests(ctx, conn, out.synced);
    if (!on_live_connection) {
      if (auto f = co_await fetch_blobs(conn, ctx.store, hashes, progress, ctx.blob_backoff.get()); !f)
        co_return R(std::unexpected(std::move(f.error())));
      if (auto s = co_await accept_blob_fetch_stream(conn, ctx.store, progress); !s)
        co_return R(std::unexpected(std::move(s.error())));
    } else if (!hashes.empty()) {
      if (auto f = co_await fetch_blobs(conn, ctx.store, hashes, progress, ctx.blob_backoff.get()); !f)
        co_return R(std::unexpected(std::move(f.error())));
    }
  }
  finish_changed(out.changed);
  co_return out;
}
#pragma GCC diagnostic pop

// GCC 12 sees asio's frame come from aligned_alloc and reach the frame's operator delete, which frees it rightly (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<SessionOutcome>> run_listener_session(net::SendStream send, net::RecvStream recv,
                                                             net::Connection conn, const SyncContext& ctx,
                                                             bool on_live_connection, rt::Progress* progress) {
  using R = Result<SessionOutcome>;
  const auto remote = conn.remote_id();
  // Counted from its first byte, so that our own dialers wait for it; the
  // smaller id lets its own dialled session finish first.
  auto turn = co_await ctx.pairs->host(remote, ctx.peer_id < peer_id_of_remote(remote));
  const auto pair_progress = ctx.pairs->progress(remote);
  if (progress == nullptr) progress = pair_progress.get();
  SessionOutcome out;
  {  // the manifests are let go of once the union is known
    auto dialer = co_await read_manifest(recv, "decode dialer sync manifest");
    if (!dialer) co_return R(std::unexpected(std::move(dialer.error())));
    mark_progress(progress);
    VAEL_INFO(kTarget, "listener: received sync manifest", {"notes", dialer->notes.size()},
              {"tombstones", dialer->tombstones.size()});

    auto local = build_sync_manifest(ctx);
    if (!local) co_return R(std::unexpected(std::move(local.error())));
    if (auto w = co_await write_frame(send, encode_sync_manifest(*local)); !w)
      co_return R(std::unexpected(std::move(w.error())));
    VAEL_INFO(kTarget, "listener: sent sync manifest", {"notes", local->notes.size()},
              {"tombstones", local->tombstones.size()});

    auto started = co_await tombstones_and_union(ctx, *local, *dialer, progress);
    if (!started) co_return R(std::unexpected(std::move(started.error())));
    out = std::move(*started);
  }
  VAEL_INFO(kTarget, "listener: computed sync union", {"notes", out.synced.size()},
            {"tombstones_applied", out.stats.tombstones_applied});
  const auto exchange = ctx.pairs->exchanging(remote, false);

  {
    NotePhase phase(ctx, out, "listener: note synced");
    if (auto notes = co_await host_notes(conn, phase, out.synced, progress); !notes)
      co_return R(std::unexpected(co_await phase.fail(std::move(notes.error()))));
  }

  if (!out.synced.empty() && !on_live_connection) {
    if (auto s = co_await accept_blob_fetch_stream(conn, ctx.store, progress); !s)
      co_return R(std::unexpected(std::move(s.error())));
    auto hashes = blob_requests(ctx, conn, out.synced);
    if (auto f = co_await fetch_blobs(conn, ctx.store, hashes, progress, ctx.blob_backoff.get()); !f)
      co_return R(std::unexpected(std::move(f.error())));
  }
  finish_changed(out.changed);
  turn.succeeded(out.stats);  // it carried what this side held when it began
  co_return out;
}
#pragma GCC diagnostic pop

}  // namespace vael::core
