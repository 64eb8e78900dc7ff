/*
 * Runs sync sessions and blob transfers over one live connection, in both roles. A notice makes
 * SessionTrigger start a task that runs dialer sessions one after another, while
 * handle_live_connection accepts the peer's streams, hosts its sessions and serves its blob
 * fetches. Notes changed by a session, and notes whose blobs arrive after a hosted one, are fanned
 * out with the peer named as their source. A dialer session takes the pair's turn first and the
 * link's session lock second; the blob fetch takes only the lock.
 */
#include "core/sync/live/live_session.hpp"
#include "core/sync/sync_common.hpp"

#include <fmt/format.h>

#include "core/protocol/frame.hpp"
#include "core/sync/blobs.hpp"
#include "core/sync/connections.hpp"
#include "core/sync/session.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/progress.hpp"

namespace vael::core {
namespace {
using live_log::kTarget;

std::string limit_text(std::chrono::nanoseconds limit) { return "timed out after " + format_duration(limit); }
}  // namespace

void SessionTrigger::notice(SyncNeeds needs) {
  std::lock_guard g(lock_);
  if (running_) {
    // Three notices during one session set the same flag and cause one further session; their
    // `needs` is dropped, since run() picks the value for that round.
    pending_ = true;
    return;
  }
  running_ = true;
  // The task gets a shared owner of the trigger, which therefore lives until run() returns even if
  // the channel lets go of it earlier.
  rt::spawn(run(shared_from_this(), needs));
}

void SessionTrigger::notice_heard() {
  // Counted before notice(), so that the session it starts finds the announcement already counted.
  manager_->sync_context().pairs->notice_heard(link_.peer);
  notice();
}

asio::awaitable<void> SessionTrigger::run(std::shared_ptr<SessionTrigger> self, SyncNeeds needs) {
  for (;;) {
    const bool ok = co_await run_live_triggered_session(self->link_, self->manager_, needs);
    // A failed one is owed to the peer: it runs on the channel that replaced this one, or on the next.
    if (auto newer = self->manager_->session_ended(self->link_.peer, self->link_.generation, !ok)) newer->notice();
    // Locked only after the session, as a std::mutex must not be held across a co_await. Testing
    // pending_ and clearing running_ under one lock leaves no gap: a notice() comes either before
    // this and gets another round, or after it and starts a new task.
    std::lock_guard g(self->lock_);
    if (!self->pending_) {
      self->running_ = false;
      co_return;
    }
    self->pending_ = false;
    needs = SyncNeeds::Announced;  // a pending one is a pull
  }
}

asio::awaitable<bool> run_live_triggered_session(LiveLink link, std::shared_ptr<LiveManager> manager,
                                                 SyncNeeds needs) {
  const auto peer = link.peer.to_string();
  auto& pairs = *manager->sync_context().pairs;
  const auto limit = pairs.stall_limit();
  // The result is either the stats of another session that did the work or the turn to run one
  // here. The limit counts time without progress of the pair, so waiting behind a long session
  // that keeps moving does not fail.
  auto waited =
      co_await rt::timeout_without_progress(limit, pairs.progress(link.peer), pairs.dial(link.peer, needs, true));
  if (!waited) {
    VAEL_WARN(kTarget, "live-triggered sync session failed", {"peer", peer},
              {"error", limit_text(limit) + " waiting for another session with the peer"});
    co_return false;
  }
  auto& turn = *waited;
  if (std::holds_alternative<SyncStats>(turn)) {
    if (needs == SyncNeeds::Announced)
      VAEL_DEBUG(kTarget, "live: a session that started after the notice has carried it", {"peer", peer});
    else
      VAEL_INFO(kTarget, "live: a session with the peer has carried the catch-up", {"peer", peer});
    co_return true;
  }
  // The turn alone is not enough: a post-session blob fetch on this connection takes no turn and
  // is kept apart by this lock.
  auto guard = co_await link.session_lock->lock();
  auto progress = pairs.progress(link.peer);
  auto done = co_await rt::timeout_without_progress(
      limit, progress, run_dialer_session(link.conn, manager->sync_context(), true, progress.get()));
  guard.unlock();
  // An empty `done` means that the limit struck, an empty `*done` that the session returned an
  // error. Only when both hold a value is the turn told of a success.
  if (done && *done) std::get<0>(turn).succeeded((*done)->stats);
  if (!done) {
    VAEL_WARN(kTarget, "live-triggered sync session failed", {"peer", peer}, {"error", limit_text(limit)});
    co_return false;
  }
  if (!*done) {
    VAEL_WARN(kTarget, "live-triggered sync session failed", {"peer", peer}, {"error", done->error().message()});
    co_return false;
  }
  auto& outcome = **done;
  VAEL_INFO(kTarget, "live-triggered sync session complete", {"peer", peer}, {"stats", debug_text(outcome.stats)},
            {"changed", outcome.changed.size()});
  if (!outcome.changed.empty()) manager->fanout_imported_changes(outcome.changed, link.peer);
  co_return true;
}

asio::awaitable<Result<void>> handle_live_connection(LiveLink link, std::shared_ptr<LiveManager> manager) {
  using R = Result<void>;
  const auto peer = link.peer.to_string();
  for (;;) {
    auto stream = co_await link.conn.accept_bi();
    if (!stream) co_return R(std::unexpected(error_from(stream.error(), "accept stream on live connection")));
    auto kind = co_await read_stream_kind(stream->recv);
    if (!kind) co_return R(std::unexpected(std::move(kind.error())));
    if (*kind == std::uint8_t(StreamKind::Manifest)) {
      VAEL_INFO(kTarget, "live: peer initiated a sync session over the channel", {"peer", peer});
      auto progress = manager->sync_context().pairs->progress(link.peer);
      const auto limit = manager->sync_context().pairs->stall_limit();
      // Awaited, not spawned: this loop accepts no stream until the session ends. Otherwise it
      // could take one of the session's own note streams (tag 1) and end the channel over an
      // unexpected kind.
      auto hosted = co_await rt::timeout_without_progress(
          limit, progress,
          run_listener_session(std::move(stream->send), std::move(stream->recv), link.conn, manager->sync_context(),
                               true, progress.get()));
      if (!hosted) {
        VAEL_WARN(kTarget, "live-hosted sync session timed out; ending the channel", {"peer", peer});
        co_return R(std::unexpected(Error("live-hosted sync session " + limit_text(limit))));
      }
      if (!*hosted) co_return R(std::unexpected(std::move(hosted->error())));
      auto& outcome = **hosted;
      VAEL_INFO(kTarget, "live-hosted sync session complete", {"peer", peer}, {"stats", debug_text(outcome.stats)},
                {"changed", outcome.changed.size()});
      if (!outcome.changed.empty()) manager->fanout_imported_changes(outcome.changed, link.peer);
      // Spawned because the fetch may wait for the session lock, and the dispatcher must go on
      // accepting the peer's streams meanwhile.
      if (!outcome.synced.empty()) rt::spawn(run_post_session_blob_fetch(std::move(outcome.synced), link, manager));
    } else if (*kind == std::uint8_t(StreamKind::BlobFetch)) {
      VAEL_INFO(kTarget, "live: peer opened a blob fetch stream", {"peer", peer});
      rt::spawn(serve_live_blob_fetch(std::move(*stream), manager->note_store(), link.peer));
    } else {
      co_return R(std::unexpected(Error(fmt::format("unexpected stream kind {} on live connection", *kind))));
    }
  }
}

asio::awaitable<void> run_post_session_blob_fetch(std::vector<NoteId> synced, LiveLink link,
                                                  std::shared_ptr<LiveManager> manager) {
  const auto& ctx = manager->sync_context();
  BlobWanters wanters;
  auto hashes = blob_requests(ctx, link.conn, synced, nullptr, &wanters);
  // With nothing to fetch it returns before the lock, so it does not wait for a running session.
  if (hashes.empty()) co_return;
  auto guard = co_await link.session_lock->lock();
  auto progress = std::make_shared<rt::Progress>();
  const auto limit = ctx.pairs->stall_limit();
  // Filled through the pointer given to fetch_blobs, so it can be read even when the fetch timed
  // out and returned no result.
  std::vector<BlobHash> stored;
  auto fetched = co_await rt::timeout_without_progress(limit, progress,
                                                       fetch_blobs(link.conn, ctx.store, hashes, progress.get(),
                                                                   ctx.blob_backoff.get(), &stored));
  guard.unlock();
  // What was stored stays stored, whatever became of the rest.
  if (auto news = notes_wanting(wanters, stored); !news.empty()) manager->fanout_imported_changes(news, link.peer);
  if (!fetched)
    VAEL_WARN(kTarget, "live: post-session blob fetch failed", {"peer", link.peer.to_string()},
              {"error", limit_text(limit)});
  else if (!*fetched)
    VAEL_WARN(kTarget, "live: post-session blob fetch failed", {"peer", link.peer.to_string()},
              {"error", fetched->error().message()});
}

asio::awaitable<void> serve_live_blob_fetch(net::BiStream stream, NoteStore store, net::EndpointId peer) {
  auto served = co_await serve_blobs(std::move(stream.send), std::move(stream.recv), store);
  if (!served) VAEL_WARN(kTarget, "live: blob serve failed", {"peer", peer.to_string()}, {"error", served.error().message()});
}

}  // namespace vael::core
