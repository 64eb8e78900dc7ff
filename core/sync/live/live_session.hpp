#pragma once

// Sessions over a live connection. Besides its tag-2 stream, a live
// connection carries the streams of sync sessions (tag 0 and its tag-1 note
// streams) and blob fetches (tag 3), opened by either side:
//   - a notes_changed received starts a live-triggered session: this side
//     runs the dialer session over the connection;
//   - the dispatcher accepts the peer's streams: tag 0 hosts the peer's
//     session, tag 3 serves its blob fetch, anything else ends the channel;
//   - after a hosted session this side fetches the blobs it lacks.
// Every stream this side opens is opened under the connection's session
// lock, so the peer never sees two of our sessions or fetches interleaved.
// Sessions and fetches end after their stall limit (30 s) without progress: a stalled peer must
// not hold the lock for ever while heartbeats keep the channel up, and a
// large store that keeps moving must still sync to the end.
// A live-triggered session that fails is owed to the peer: it runs again as
// soon as a channel to that peer is up again. A channel this side dialled
// runs a catch-up session when it comes up: changes made while no channel
// was up were announced to nobody. It joins a session with the peer that
// runs already (the first sync after pairing, mostly) when that one carries
// them; the side that accepted the channel then runs a catch-up of its own
// changes if it made any while that session ran (pair_sessions.hpp).
// Every session takes its peer's turn (pair_sessions.hpp): a notice that
// comes while any session with the peer runs waits for it.

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "core/sync/live/live_manager.hpp"
#include "platform/rt/async_mutex.hpp"

namespace vael::core {

// Without progress; the context's PairSessions::stall_limit() rules (a test may shorten it).
inline constexpr std::chrono::seconds kLiveSessionLimit = kSessionStallLimit;

// What the tasks of one live connection share.
struct LiveLink {
  net::Connection conn;
  net::EndpointId peer;  // the connection's authenticated remote id
  std::shared_ptr<rt::AsyncMutex> session_lock = std::make_shared<rt::AsyncMutex>();
  std::uint64_t generation = 0;  // the channel's registration with the live manager
};

// At most one running and one pending live-triggered session per channel.
class SessionTrigger : public std::enable_shared_from_this<SessionTrigger> {
 public:
  SessionTrigger(LiveLink link, std::shared_ptr<LiveManager> manager)
      : link_(std::move(link)), manager_(std::move(manager)) {}
  // Starts a session task that carries what `needs` asks unless one runs;
  // while one runs, marks one more as pending, a pull (a pending one absorbs
  // any further notice: a session pulls every difference anyway).
  void notice(SyncNeeds needs = SyncNeeds::Announced);
  // The peer's notes_changed came: counted for the pair's sessions, then pulled.
  void notice_heard();
  const SyncContext& sync_context() const { return manager_->sync_context(); }

 private:
  static asio::awaitable<void> run(std::shared_ptr<SessionTrigger> self, SyncNeeds needs);
  const LiveLink link_;
  const std::shared_ptr<LiveManager> manager_;
  std::mutex lock_;
  bool running_ = false;  // a session task runs
  bool pending_ = false;  // it runs once more when done
};

// One dialer session over the link under the session lock and the limit,
// unless a session with the peer carried what `needs` asks; logs its outcome
// and fans the changes out to the other channels. False when it failed.
asio::awaitable<bool> run_live_triggered_session(LiveLink link, std::shared_ptr<LiveManager> manager,
                                                 SyncNeeds needs = SyncNeeds::Announced);

// Serves the peer's streams until one step fails; never ends with success.
asio::awaitable<Result<void>> handle_live_connection(LiveLink link, std::shared_ptr<LiveManager> manager);

// Fetches the blobs that the notes of `synced` lack, under the session lock.
asio::awaitable<void> run_post_session_blob_fetch(std::vector<NoteId> synced, LiveLink link,
                                                  std::shared_ptr<LiveManager> manager);
asio::awaitable<void> serve_live_blob_fetch(net::BiStream stream, NoteStore store, net::EndpointId peer);

}  // namespace vael::core
