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

#include "core/src/note/note_id.hpp"
#include "core/src/store/peer/peer_store.hpp"
#include "platform/net/connection.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/rt/bounded_queue.hpp"
#include "platform/rt/join_handle.hpp"
#include "platform/rt/task_failure.hpp"
#include "platform/rt/unbounded_queue.hpp"

namespace vael::core {

inline constexpr std::size_t NOTES_QUEUE_CAPACITY = 64;

using NotesSender = rt::BoundedSender<std::vector<NoteId>>;

// The "endpoint" lock and the endpoint it guards, shared by the engine and live sync.
class EndpointCell {
 public:
  explicit EndpointCell(net::Endpoint ep) : ep_(std::move(ep)) {}
  net::Endpoint get() const {
    std::shared_lock g(lock_);
    return ep_;
  }
  void replace(net::Endpoint ep) {
    std::unique_lock g(lock_);
    ep_ = std::move(ep);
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

class LiveManager {
 public:
  LiveManager(PeerStore peers, std::shared_ptr<EndpointCell> endpoint, SupervisorSender supervisor_tx,
              std::uint64_t peer_id, net::EndpointId own_id);
  LiveManager(const LiveManager&) = delete;
  LiveManager& operator=(const LiveManager&) = delete;

  void notify_local_change(const std::vector<NoteId>& ids);
  void fanout_imported_changes(const std::vector<NoteId>& ids, std::optional<net::EndpointId> skip);
  // Offers a copy of `ids` to every registered channel but `skip`'s, without waiting.
  void queue_notes_changed(const std::vector<NoteId>& ids, std::optional<net::EndpointId> skip);

  // Records the peer's new channel, closing the one it replaces; its generation (1 first).
  std::uint64_t register_channel(const net::EndpointId& peer, NotesSender notes_tx, net::Connection conn);
  void unregister_channel(const net::EndpointId& peer, std::uint64_t generation);
  // Skipped when the channel of `generation` has been replaced.
  void set_peer_state(const net::EndpointId& peer, std::uint64_t generation, std::string state, std::string detail);
  void set_dial_state(const net::EndpointId& peer, std::string state, std::string detail);
  bool has_live_channel(const net::EndpointId& peer) const;
  Result<bool> dial_peer_authorized(const net::EndpointId& peer) const;
  net::Endpoint current_endpoint() const { return endpoint_->get(); }

  // Sorted by id text.
  std::vector<std::pair<std::string, PeerState>> peer_states() const;
  // Unpairing: aborts the dial loop, drops the hints and the slot, closing
  // its channel with 3 "unpaired".
  void drop_peer(const net::EndpointId& peer);
  // Keeps a dial loop's handle (the supervisor does this).
  void set_dial_task(const net::EndpointId& peer, rt::JoinHandle<void> task);

  const SupervisorSender& supervisor_tx() const { return supervisor_tx_; }
  std::uint64_t peer_id() const { return peer_id_; }
  const net::EndpointId& own_id() const { return own_id_; }

 private:
  PeerStore peer_store_;
  std::shared_ptr<EndpointCell> endpoint_;
  SupervisorSender supervisor_tx_;
  std::uint64_t peer_id_;
  net::EndpointId own_id_;

  mutable std::mutex peers_lock_;  // "peers"
  std::unordered_map<net::EndpointId, PeerSlot> peers_;
  std::mutex dial_lock_;  // "dial-tasks"
  std::unordered_map<net::EndpointId, rt::JoinHandle<void>> dial_tasks_;
  std::mutex hints_lock_;  // "addr-hints"
  std::unordered_map<net::EndpointId, net::EndpointAddr> addr_hints_;
};

// Why a channel task ended: "clean shutdown", the error's text, "cancelled" or "task failed: ...".
std::string describe_task_end(const rt::JoinResult<Result<void>>& end);

}  // namespace vael::core
