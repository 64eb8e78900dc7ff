#pragma once

// The shared state of live sync: per peer the one registered live channel
// (its connection and notes queue) and the peer's link state, the dial-loop
// and address-hint tables, and the change fan-out that queues notes_changed
// to every registered channel except the one the changes came from.
//
// Every operation takes at most one of the locks below, briefly, and never
// waits while holding it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include <atomic>

#include "core/note/note_id.hpp"
#include "core/store/peer/peer_store.hpp"
#include "core/sync/sync_context.hpp"
#include "platform/net/connection.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/rt/async_mutex.hpp"
#include "platform/rt/bounded_queue.hpp"
#include "platform/rt/clock.hpp"
#include "platform/rt/signal.hpp"
#include "platform/rt/join_handle.hpp"
#include "platform/rt/task_failure.hpp"
#include "platform/rt/unbounded_queue.hpp"

namespace vael::core {

inline constexpr std::size_t NOTES_QUEUE_CAPACITY = 64;

class SessionTrigger;

using NotesSender = rt::BoundedSender<std::vector<NoteId>>;

// The "endpoint" lock and the endpoint it guards, shared by the engine and live sync.
class EndpointCell {
 public:
  explicit EndpointCell(net::Endpoint ep) : ep_(std::move(ep)) {}
  net::Endpoint get() const {
    std::shared_lock g(lock_);
    return ep_;
  }
  // The endpoint taken out.
  net::Endpoint replace(net::Endpoint ep) {
    std::unique_lock g(lock_);
    return std::exchange(ep_, std::move(ep));
  }

 private:
  mutable std::shared_mutex lock_;  // "endpoint"
  net::Endpoint ep_;
};

struct PeerState {
  std::string state;   // "offline", "connecting", "backoff", "live"
  std::string detail;
  std::uint64_t since = 0;  // Unix seconds of the last update
  friend bool operator==(const PeerState&, const PeerState&) = default;
};

struct PeerSlot {
  PeerState state{"offline", "no channel yet", 0};
  std::optional<net::Connection> conn;   // the registered channel's connection
  std::optional<NotesSender> notes_tx;   // the registered channel's notes queue
  std::uint64_t channel_generation = 0;  // registrations so far
  std::weak_ptr<SessionTrigger> trigger;  // starts sessions on the registered channel
  bool session_owed = false;             // a live-triggered session failed; the next channel runs it
};

struct IncomingChannel {
  net::Connection connection;  // authorised; its remote id is the peer
  net::SendStream send;        // the first stream, tag 2 already read
  net::RecvStream recv;
};
struct ImportedChanges {
  std::vector<NoteId> note_ids;
  net::EndpointId source;
};
using SupervisorMessage = std::variant<IncomingChannel, ImportedChanges>;
using SupervisorSender = rt::UnboundedSender<SupervisorMessage>;

// The "accept-task" mutex and the running accept loop, shared by the engine and live sync.
struct AcceptTaskSlot {
  std::mutex lock;  // "accept-task"
  rt::JoinHandle<void> task;
};

// How live sync rebuilds the endpoint without reaching into the engine.
struct EndpointRebuild {
  // Binds a new endpoint with the engine's secret key and presets, as start-up does.
  std::function<Result<net::Endpoint>()> bind;
  // Starts an accept loop on `endpoint` with the engine's parts.
  std::function<rt::JoinHandle<void>(net::Endpoint)> spawn_accept_loop;
  // Closes a replaced endpoint: the transport's close unless a test needs a slow
  // one. A coroutine of its own, so that the handle lives through the close.
  std::function<asio::awaitable<void>(net::Endpoint)> close = [](net::Endpoint ep) -> asio::awaitable<void> {
    co_await ep.close();
  };
};

class LiveManager {
 public:
  LiveManager(SyncContext sync, PeerStore peers, std::shared_ptr<EndpointCell> endpoint,
              std::shared_ptr<AcceptTaskSlot> accept_task, SupervisorSender supervisor_tx, EndpointRebuild rebuild,
              net::EndpointId own_id);
  LiveManager(const LiveManager&) = delete;
  LiveManager& operator=(const LiveManager&) = delete;

  void notify_local_change(const std::vector<NoteId>& ids);
  void fanout_imported_changes(const std::vector<NoteId>& ids, std::optional<net::EndpointId> skip);
  // Offers a copy of `ids` to every registered channel but `skip`'s, without waiting.
  void queue_notes_changed(const std::vector<NoteId>& ids, std::optional<net::EndpointId> skip);

  // Records the peer's new channel, closing the one it replaces; its generation (1 first).
  std::uint64_t register_channel(const net::EndpointId& peer, NotesSender notes_tx, net::Connection conn);
  void unregister_channel(const net::EndpointId& peer, std::uint64_t generation);
  // Keeps the session trigger of the channel of `generation`; true when a
  // failed session is owed to the peer (the flag is cleared): run it now.
  bool attach_trigger(const net::EndpointId& peer, std::uint64_t generation, std::shared_ptr<SessionTrigger> trigger);
  // A live-triggered session on the channel of `generation` ended. A success
  // settles what was owed. After a failure: when a newer channel is
  // registered, its trigger (run the session there); otherwise the session
  // is owed to the next channel and null is returned.
  std::shared_ptr<SessionTrigger> session_ended(const net::EndpointId& peer, std::uint64_t generation, bool failed);
  // Skipped when the channel of `generation` has been replaced.
  void set_peer_state(const net::EndpointId& peer, std::uint64_t generation, std::string state, std::string detail);
  void set_dial_state(const net::EndpointId& peer, std::string state, std::string detail);
  bool has_live_channel(const net::EndpointId& peer) const;
  // Whether any peer has a registered channel: the endpoint works then.
  bool any_live_channel() const;
  Result<bool> dial_peer_authorized(const net::EndpointId& peer) const;
  net::Endpoint current_endpoint() const { return endpoint_->get(); }

  // Sorted by id text.
  std::vector<std::pair<std::string, PeerState>> peer_states() const;
  // Unpairing: aborts the dial loop, drops the hints and the slot, closing
  // its channel with 3 "unpaired".
  void drop_peer(const net::EndpointId& peer);
  // Keeps a dial loop's handle (the supervisor does this).
  void set_dial_task(const net::EndpointId& peer, rt::JoinHandle<void> task);
  // Under "dial-tasks": when the peer has no running loop, `spawn` starts one
  // and its handle is kept; true when it did.
  bool ensure_dial_task(const net::EndpointId& peer, const std::function<rt::JoinHandle<void>()>& spawn);
  // A copy of the peer's address hint, if any.
  std::optional<net::EndpointAddr> addr_hint(const net::EndpointId& peer) const;

  // The shutdown signal: nothing in the program raises it, only tests.
  void raise_shutdown();
  bool shutting_down() const { return shutting_down_.load(); }
  rt::Signal& shutdown_signal() { return shutdown_; }

  // "last-restart": when the endpoint was last rebuilt.
  std::optional<rt::Clock::time_point> last_restart() const;
  void set_last_restart(rt::Clock::time_point at);
  // Serialises rebinds: a second one waits and then decides afresh.
  rt::AsyncMutex& rebind_lock() { return rebind_lock_; }
  const EndpointRebuild& rebuild() const { return rebuild_; }
  // Tests only: a bind that fails, a close that takes its time.
  void set_rebuild(EndpointRebuild rebuild) { rebuild_ = std::move(rebuild); }
  // Puts `ep` in the "endpoint" slot; the endpoint taken out.
  net::Endpoint swap_endpoint(net::Endpoint ep) { return endpoint_->replace(std::move(ep)); }
  // Puts `task` in the "accept-task" slot; the handle taken out.
  rt::JoinHandle<void> swap_accept_task(rt::JoinHandle<void> task);

  // Keeps the supervisor's handle ("supervisor"), dropping any earlier one.
  void set_supervisor(rt::JoinHandle<void> task);
  bool supervisor_running() const;

  const SupervisorSender& supervisor_tx() const { return supervisor_tx_; }
  const SyncContext& sync_context() const { return sync_; }
  const NoteStore& note_store() const { return sync_.store; }
  const PeerStore& peer_store() const { return peer_store_; }
  std::uint64_t peer_id() const { return sync_.peer_id; }
  const net::EndpointId& own_id() const { return own_id_; }

 private:
  SyncContext sync_;
  PeerStore peer_store_;
  std::shared_ptr<EndpointCell> endpoint_;
  std::shared_ptr<AcceptTaskSlot> accept_task_;
  SupervisorSender supervisor_tx_;
  EndpointRebuild rebuild_;
  net::EndpointId own_id_;

  rt::Signal shutdown_;
  std::atomic<bool> shutting_down_{false};
  mutable std::mutex restart_lock_;  // "last-restart"
  std::optional<rt::Clock::time_point> last_restart_;
  rt::AsyncMutex rebind_lock_;
  mutable std::mutex supervisor_lock_;  // "supervisor"
  rt::JoinHandle<void> supervisor_;

  mutable std::mutex peers_lock_;  // "peers"
  std::unordered_map<net::EndpointId, PeerSlot> peers_;
  mutable std::mutex dial_lock_;  // "dial-tasks"
  std::unordered_map<net::EndpointId, rt::JoinHandle<void>> dial_tasks_;
  mutable std::mutex hints_lock_;  // "addr-hints"
  std::unordered_map<net::EndpointId, net::EndpointAddr> addr_hints_;
};

// Why a channel task ended: "clean shutdown", the error's text, "cancelled" or "task failed: ...".
std::string describe_task_end(const rt::JoinResult<Result<void>>& end);

}  // namespace vael::core
