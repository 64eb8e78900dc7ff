/*
 * Tracks the live link to each peer and hands lists of changed note ids to the linked ones.
 * Registering a channel returns a generation, which must be passed back to update that channel's
 * state or to unregister it; once a later registration has taken the slot, such calls do nothing.
 * Fan-out, registration and state queries share one map under one mutex, so a slot's sender,
 * connection and state change together. Dial progress is recorded without a generation, because no
 * channel need exist yet.
 */
#include "core/src/sync/live/live_manager.hpp"

#include <algorithm>

#include "core/src/store/mod/note_store.hpp"
#include "platform/log/log.hpp"

namespace vael::core {
namespace {
constexpr const char* kTarget = "vael_core::sync::live";

std::string skip_text(const std::optional<net::EndpointId>& skip) {
  return skip ? "Some(" + skip->to_string() + ")" : "None";
}
}  // namespace

LiveManager::LiveManager(PeerStore peers, std::shared_ptr<EndpointCell> endpoint, SupervisorSender supervisor_tx,
                         std::uint64_t peer_id, net::EndpointId own_id)
    : peer_store_(std::move(peers)),
      endpoint_(std::move(endpoint)),
      supervisor_tx_(std::move(supervisor_tx)),
      peer_id_(peer_id),
      own_id_(own_id) {}

// A local edit came from no peer, so no channel is skipped.
void LiveManager::notify_local_change(const std::vector<NoteId>& ids) {
  VAEL_INFO(kTarget, "live: local change, queueing notes_changed to all channels", {"count", ids.size()});
  queue_notes_changed(ids, std::nullopt);
}

// Skipping the source keeps a change from being announced straight back to the peer that sent it.
void LiveManager::fanout_imported_changes(const std::vector<NoteId>& ids, std::optional<net::EndpointId> skip) {
  VAEL_INFO(kTarget, "live: fanout of imported changes", {"count", ids.size()}, {"skip", skip_text(skip)});
  queue_notes_changed(ids, skip);
}

void LiveManager::queue_notes_changed(const std::vector<NoteId>& ids, std::optional<net::EndpointId> skip) {
  if (ids.empty()) return;
  std::lock_guard g(peers_lock_);
  for (auto& [peer, slot] : peers_) {
    if (skip && peer == *skip) continue;
    // A slot can exist without a channel, for example when only a dial state was recorded or its
    // channel was unregistered.
    if (!slot.notes_tx) continue;
    // The send does not wait, so one peer with an unavailable queue cannot hold up the others or
    // the lock. The failed announcement is only logged and not retried here.
    if (auto sent = slot.notes_tx->try_send(ids); sent) {
      VAEL_INFO(kTarget, "live: notes_changed queued", {"peer", peer.to_string()}, {"count", ids.size()});
    } else {
      VAEL_DEBUG(kTarget, "live: notes_changed queue unavailable", {"peer", peer.to_string()},
                 {"error", sent.error().message()});
    }
  }
}

std::uint64_t LiveManager::register_channel(const net::EndpointId& peer, NotesSender notes_tx, net::Connection conn) {
  // Declared outside the locked block so that the old connection handle is destroyed after the
  // mutex is released.
  std::optional<net::Connection> previous;
  std::uint64_t generation = 0;
  {
    std::lock_guard g(peers_lock_);
    auto& slot = peers_[peer];
    // Counts up under the lock, so each replacement gets a new number. If channel 1 is replaced by
    // channel 2, a late unregister with 1 no longer matches and leaves the new channel alone.
    generation = ++slot.channel_generation;
    previous = std::exchange(slot.conn, std::move(conn));
    slot.notes_tx = std::move(notes_tx);  // drops the old sender: that writer's queue closes
    if (previous) {
      VAEL_INFO(kTarget, "live: replacing existing channel", {"peer", peer.to_string()});
      previous->close(0, "replaced by new live channel");  // only starts the close
    }
  }
  return generation;
}

// The slot stays in the map, which preserves its generation counter and last state; the state has
// to be updated separately.
void LiveManager::unregister_channel(const net::EndpointId& peer, std::uint64_t generation) {
  std::lock_guard g(peers_lock_);
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.channel_generation != generation) return;
  it->second.notes_tx.reset();
  it->second.conn.reset();
}

void LiveManager::set_peer_state(const net::EndpointId& peer, std::uint64_t generation, std::string state,
                                 std::string detail) {
  std::lock_guard g(peers_lock_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  if (it->second.channel_generation != generation) {
    VAEL_DEBUG(kTarget, "live: stale channel state update skipped", {"peer", peer.to_string()}, {"state", state});
    return;
  }
  VAEL_INFO(kTarget, "live peer state", {"peer", peer.to_string()}, {"state", state}, {"detail", detail});
  it->second.state = PeerState{std::move(state), std::move(detail), unix_now()};
}

// Creates the slot if the peer has none, so a peer shows up in peer_states before its first
// channel.
void LiveManager::set_dial_state(const net::EndpointId& peer, std::string state, std::string detail) {
  std::lock_guard g(peers_lock_);
  VAEL_INFO(kTarget, "live peer state", {"peer", peer.to_string()}, {"state", state}, {"detail", detail});
  peers_[peer].state = PeerState{std::move(state), std::move(detail), unix_now()};
}

// Reports that a connection is registered, without asking the connection whether it is still open.
bool LiveManager::has_live_channel(const net::EndpointId& peer) const {
  std::lock_guard g(peers_lock_);
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.conn.has_value();
}

// A peer without a record counts as not authorised, while a failed store read is an error, so
// callers can tell the two apart.
Result<bool> LiveManager::dial_peer_authorized(const net::EndpointId& peer) const {
  auto rec = peer_store_.get(peer.to_string());
  if (!rec) return std::unexpected(std::move(rec.error()));
  return rec->has_value() && (*rec)->authorized;
}

std::vector<std::pair<std::string, PeerState>> LiveManager::peer_states() const {
  std::vector<std::pair<std::string, PeerState>> out;
  {
    std::lock_guard g(peers_lock_);
    out.reserve(peers_.size());
    for (const auto& [peer, slot] : peers_) out.emplace_back(peer.to_string(), slot.state);
  }
  // The map has no fixed order, and sorting the copy after the lock is released keeps the locked
  // part short.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void LiveManager::drop_peer(const net::EndpointId& peer) {
  {
    std::lock_guard g(dial_lock_);
    if (auto it = dial_tasks_.find(peer); it != dial_tasks_.end()) {
      it->second.abort();
      dial_tasks_.erase(it);
    }
  }
  {
    std::lock_guard g(hints_lock_);
    addr_hints_.erase(peer);
  }
  // The slot is moved out so that its connection can be closed without holding the lock.
  std::optional<PeerSlot> removed;
  {
    std::lock_guard g(peers_lock_);
    if (auto it = peers_.find(peer); it != peers_.end()) {
      removed = std::move(it->second);
      peers_.erase(it);
    }
  }
  // Closed after "peers" is released; dropping notes_tx ends that channel's writer.
  if (removed && removed->conn) removed->conn->close(3, "unpaired");
  VAEL_INFO(kTarget, "live: dropped unpaired peer", {"peer", peer.to_string()});
}

// Kept so that drop_peer can abort the loop. There is one handle per peer, and a later one takes
// the earlier one's place.
void LiveManager::set_dial_task(const net::EndpointId& peer, rt::JoinHandle<void> task) {
  std::lock_guard g(dial_lock_);
  dial_tasks_[peer] = std::move(task);
}

// The outer result is checked first, because the task's own result exists only if the task ran to
// its end.
std::string describe_task_end(const rt::JoinResult<Result<void>>& end) {
  if (!end) return end.error().message();
  if (!*end) return end->error().message();
  return "clean shutdown";
}

}  // namespace vael::core
