/*
 * Accepts incoming connections and serves each in its own task. A connection takes a place in a
 * shared handshake gate, completes its handshake, and is routed by its ALPN to pairing or to sync.
 * Sync requires an authorised record in the peer store before any stream is read; the first
 * stream's kind then selects a one-off manifest session or a live channel handed to the
 * supervisor. Failures end that one connection with a log line, while the loop goes on.
 */
#include "core/sync/accept.hpp"
#include "core/sync/sync_common.hpp"

#include <fmt/format.h>

#include "core/pairing/attempts.hpp"
#include "core/pairing/exchange.hpp"
#include "core/protocol/frame.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/session.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/first_of.hpp"
#include "platform/rt/progress.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/time_limit.hpp"

namespace vael::core {
namespace {
using sync_log::kTarget;

// `counted` is this connection's place among its peer's; a live channel leaves it.
asio::awaitable<Result<void>> serve_sync_connection(net::Connection conn, const AcceptContext& ctx,
                                                    PeerConnections::Membership& counted) {
  using R = Result<void>;
  auto first = co_await conn.accept_bi();
  if (!first) co_return R(std::unexpected(error_from(first.error(), "accept first stream")));
  auto tag = co_await read_stream_kind(first->recv);
  if (!tag) co_return R(std::unexpected(std::move(tag.error())));
  if (*tag == std::uint8_t(StreamKind::Manifest)) {
    // A peer that stops halfway (a silent note stream, a manifest trickled
    // in) must not hold the pair's turn: the session ends after its stall limit.
    auto progress = ctx.sync.pairs->progress(conn.remote_id());
    const auto limit = ctx.sync.pairs->stall_limit();
    // The limit applies to time without progress, not to total length, so a long session that
    // keeps moving is not cut off. The session receives only a raw pointer, so `progress` must
    // outlive it.
    auto hosted = co_await rt::timeout_without_progress(
        limit, progress,
        run_listener_session(std::move(first->send), std::move(first->recv), conn, ctx.sync, false, progress.get()));
    if (!hosted)
      co_return R(std::unexpected(Error("listener session timed out after " + format_duration(limit) +
                                        " without progress")));
    // Two layers: an empty `hosted` meant the stall limit was hit, while an error inside it is the
    // session's own failure.
    auto& outcome = *hosted;
    if (!outcome) co_return R(std::unexpected(std::move(outcome.error())));
    // The session has already succeeded, so a dialer that never closes costs a bounded wait and a
    // warning, and the changes are still announced below.
    if (auto closed = co_await rt::timeout(kDialerCloseWait, conn.closed()); closed)
      VAEL_DEBUG(kTarget, "listener: dialer closed connection");
    else
      VAEL_WARN(kTarget, "timed out waiting for dialer to close the connection");
    // A failed send is ignored on purpose: the imported changes do not depend on the announcement,
    // so the sync still counts as served.
    if (!outcome->changed.empty())
      (void)SupervisorSender(ctx.supervisor_tx).send(ImportedChanges{std::move(outcome->changed), conn.remote_id()});
    co_return R{};
  }
  if (*tag == std::uint8_t(StreamKind::LiveChannel)) {
    VAEL_INFO(kTarget, "incoming live-sync channel", {"remote", conn.remote_id().to_string()});
    counted.release();  // the live manager keeps one channel per peer itself
    // Unlike the announcement above, a failed send is an error here, because nobody would be left
    // to serve the channel.
    if (!SupervisorSender(ctx.supervisor_tx).send(IncomingChannel{conn, std::move(first->send), std::move(first->recv)}))
      co_return R(std::unexpected(Error("live-sync manager is gone")));
    co_return R{};
  }
  co_return R(std::unexpected(Error(fmt::format("first stream must be kind 0 (manifest) or 2 (live), got {}", *tag))));
}

asio::awaitable<void> handle_incoming_connection(net::Incoming incoming, HandshakeGate::Place place,
                                                 AcceptContext ctx) {
  // Index 0 is the handshake's outcome or its timeout, index 1 the loss of this place to a newer
  // connection.
  auto waited = co_await rt::first_of(rt::timeout(ctx.handshake_limit, incoming.accept()), place.displaced());
  if (waited.index() == 1) {
    VAEL_DEBUG(kTarget, "refusing incoming connection: displaced by a newer handshake");
    incoming.refuse();
    co_return;
  }
  auto& handshake = std::get<0>(waited);
  // An empty outer value means the time limit passed; an empty inner one means the handshake
  // itself failed. The log text below picks between them the same way.
  if (!handshake || !*handshake) {
    VAEL_WARN(kTarget, "incoming connection failed",
              {"error", handshake ? handshake->error().text : fmt::format("handshake timed out after {}s", ctx.handshake_limit.count())});
    co_return;
  }
  net::Connection conn = std::move(**handshake);
  const auto remote = conn.remote_id().to_string();
  ctx.recent->record(log_connection_paths(conn, kSideListener));

  Result<void> served;
  if (conn.alpn() == kPairingAlpn) {
    // The place covers the handshake only, so it is given back before the pairing exchange, which
    // may take longer.
    place.release();
    PairingListener listener{*ctx.pairing, ctx.own_id, SyncEngine::read_device_name(ctx.sync.store, ctx.own_id),
                             ctx.peers,
                             [adoption = ctx.adoption](const StorageKey& k) {
                               // The deadline is computed when the key arrives, so time spent
                               // earlier in the pairing does not eat into it.
                               return adoption->adopt_storage_key(
                                   k, std::chrono::steady_clock::now() + kPairingKeyringLimit);
                             }};
    served = co_await handle_pairing_connection(listener, conn);
  } else {
    // Stays false on a failed store read, a missing record and a record whose flag is off, so all
    // three end in the same refusal.
    bool authorized = false;
    if (auto peer = ctx.peers.get(remote); !peer)
      VAEL_WARN(kTarget, "peer store read failed; treating as unauthorized", {"remote", remote},
                {"error", peer.error().message()});
    else
      authorized = peer->has_value() && (*peer)->authorized;
    if (!authorized) {
      VAEL_WARN(kTarget, "refusing sync connection from unauthorized peer", {"remote", remote});
      conn.close(2, "unauthorized");
      co_return;
    }
    // Given back only after the authorisation check, so a refused peer keeps its place until this
    // task returns.
    place.release();
    // Held in this frame so the connection counts among its peer's for the whole session, unless
    // the live branch releases it early.
    auto counted = PeerConnections::admit(ctx.peer_connections, conn);
    served = co_await serve_sync_connection(conn, ctx, counted);
  }
  if (!served) VAEL_WARN(kTarget, "connection handler failed", {"remote", remote}, {"error", served.error().message()});
}

asio::awaitable<void> run_accept_loop(net::Endpoint endpoint, AcceptContext ctx) {
  VAEL_INFO(kTarget, "accept loop started");
  auto gate = std::make_shared<HandshakeGate>();
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) break;
    // Entered here rather than in the spawned task, so places are taken in order of arrival.
    auto place = HandshakeGate::enter(gate, PairingAttempts::address_of(incoming->remote_address()));
    // Spawned so that a slow handshake does not delay the next accept; each task gets its own copy
    // of the context.
    rt::spawn(handle_incoming_connection(std::move(*incoming), std::move(place), ctx));
  }
  VAEL_INFO(kTarget, "accept loop ended");
}
}  // namespace

// The handle covers the loop alone: connection tasks are spawned separately and may still be
// running when it finishes.
rt::JoinHandle<void> spawn_accept_loop(net::Endpoint endpoint, AcceptContext ctx) {
  return rt::spawn(run_accept_loop(std::move(endpoint), std::move(ctx)));
}

}  // namespace vael::core
