/*
 * Holds the tables of live sync and passes changes on to the channels. A channel registers and
 * gets a generation number, attaches its session trigger, and later hands the number back with
 * each update, so that a task whose channel was replaced can't disturb its successor. Change
 * notices go from the notify and fan-out calls through queue_notes_changed into each channel's
 * queue, with sync_.pairs told about changes, notices and channels along the way. The peer slots,
 * dial tasks and address hints each have their own lock, and drop_peer takes these one after
 * another, never nested.
 */
#include "core/sync/live/live_manager.hpp"
#include "core/sync/sync_common.hpp"

#include <algorithm>

#include "core/store/notes/note_store.hpp"
#include "platform/log/log.hpp"

namespace vael::core {
namespace {
using live_log::kTarget;

std::string skip_text(const std::optional<net::EndpointId>& skip) {
  return skip ? "Some(" + skip->to_string() + ")" : "None";
}
}  // namespace

LiveManager::LiveManager(SyncContext sync, PeerStore peers, std::shared_ptr<EndpointCell> endpoint,
                         std::shared_ptr<AcceptTaskSlot> accept_task, SupervisorSender supervisor_tx,
                         EndpointRebuild rebuild, net::EndpointId own_id)
    : sync_(std::move(sync)),
      peer_store_(std::move(peers)),
      endpoint_(std::move(endpoint)),
      accept_task_(std::move(accept_task)),
      supervisor_tx_(std::move(supervisor_tx)),
      rebuild_(std::move(rebuild)),
      own_id_(own_id) {}

// The change is recorded in sync_.pairs first, so the count that queue_notes_changed reads is
// taken after it.
void LiveManager::notify_local_change(const std::vector<NoteId>& ids) {
  VAEL_INFO(kTarget, "live: local change, queueing notes_changed to all channels", {"count", ids.size()});
  sync_.pairs->local_change();
  queue_notes_changed(ids, std::nullopt);
}

// `skip` is the peer the changes came from, which has them already. It is left out both of the
// record in sync_.pairs and of the notices; without a `skip`, every registered channel is told.
void LiveManager::fanout_imported_changes(const std::vector<NoteId>& ids, std::optional<net::EndpointId> skip) {
  VAEL_INFO(kTarget, "live: fanout of imported changes", {"count", ids.size()}, {"skip", skip_text(skip)});
  if (!ids.empty()) sync_.pairs->local_change(skip);
  queue_notes_changed(ids, skip);
}

void LiveManager::queue_notes_changed(const std::vector<NoteId>& ids, std::optional<net::EndpointId> skip) {
  if (ids.empty()) return;
  // Counted before the notices leave: the pull each one causes begins after.
  const auto changes = sync_.pairs->changes();
  std::lock_guard g(peers_lock_);
  for (auto& [peer, slot] : peers_) {
    if (skip && peer == *skip) continue;
    // A slot can exist without a channel, for instance when only a dial state was set or the
    // channel has ended.
    if (!slot.notes_tx) continue;
    // try_send doesn't wait, so a slow or finished writer can't hold up the other peers while the
    // lock is held. A refused notice is not retried here, and notice_queued is called only for one
    // that was really queued.
    if (auto sent = slot.notes_tx->try_send(ids); sent) {
      VAEL_INFO(kTarget, "live: notes_changed queued", {"peer", peer.to_string()}, {"count", ids.size()});
      sync_.pairs->notice_queued(peer, changes);
    } else {
      VAEL_DEBUG(kTarget, "live: notes_changed queue unavailable", {"peer", peer.to_string()},
                 {"error", sent.error().message()});
    }
  }
}

std::uint64_t LiveManager::register_channel(const net::EndpointId& peer, NotesSender notes_tx, net::Connection conn) {
  // Declared outside the locked block, so that the last use of the old handle, its destruction,
  // comes after the lock is released.
  std::optional<net::Connection> previous;
  std::uint64_t generation = 0;
  {
    std::lock_guard g(peers_lock_);
    auto& slot = peers_[peer];
    // A new slot starts at 0, so its first channel gets 1. When a second channel replaces it and
    // gets 2, the first one's later unregister_channel(peer, 1) no longer matches and leaves the
    // new connection in place.
    generation = ++slot.channel_generation;
    previous = std::exchange(slot.conn, std::move(conn));
    slot.notes_tx = std::move(notes_tx);  // drops the old sender: that writer's queue closes
    if (previous) {
      VAEL_INFO(kTarget, "live: replacing existing channel", {"peer", peer.to_string()});
      previous->close(0, "replaced by new live channel");  // only starts the close
    }
    // Reported lost before channel_up, so that the loss is put down to the old queue and not to
    // the new channel.
    sync_.pairs->notices_lost(peer);  // whatever the old queue held
    sync_.pairs->channel_up(peer, generation);
  }
  return generation;
}

void LiveManager::unregister_channel(const net::EndpointId& peer, std::uint64_t generation) {
  std::lock_guard g(peers_lock_);
  auto it = peers_.find(peer);
  // A replaced channel still runs its clean-up; without the generation check it would tear down
  // the channel that took its place.
  if (it == peers_.end() || it->second.channel_generation != generation) return;
  // Only the channel's parts are cleared. The slot stays, and with it the state shown, the
  // generation count and any session owed to the next channel.
  it->second.notes_tx.reset();
  it->second.conn.reset();
  it->second.trigger.reset();
  sync_.pairs->notices_lost(peer);
  sync_.pairs->channel_down(peer, generation);
}

bool LiveManager::attach_trigger(const net::EndpointId& peer, std::uint64_t generation,
                                 std::shared_ptr<SessionTrigger> trigger) {
  std::lock_guard g(peers_lock_);
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.channel_generation != generation) return false;
  // The slot keeps only a weak reference, so it doesn't extend the trigger's life beyond that of
  // its channel.
  it->second.trigger = trigger;
  // Reading and clearing in one step under the lock hands an owed session to exactly one channel.
  // A stale channel returned above without touching the flag, so the debt stays for the current
  // one.
  return std::exchange(it->second.session_owed, false);
}

std::shared_ptr<SessionTrigger> LiveManager::session_ended(const net::EndpointId& peer, std::uint64_t generation,
                                                           bool failed) {
  std::lock_guard g(peers_lock_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return nullptr;  // unpaired meanwhile: nothing is owed
  auto& slot = it->second;
  if (!failed) {
    // A late success on an older channel settles nothing, since the debt may stem from a failure
    // after it.
    if (slot.channel_generation == generation) slot.session_owed = false;
    return nullptr;
  }
  if (slot.channel_generation != generation && slot.conn)
    if (auto newer = slot.trigger.lock()) return newer;
  // Reached when the failed channel is still the current one, when no channel is registered, or
  // when the trigger has expired. The next attach_trigger then returns true and the session is run
  // there.
  slot.session_owed = true;
  return nullptr;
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

// Unlike set_peer_state, this takes no generation and creates the slot if there is none, so a peer
// appears in peer_states from its first dial on, before any channel exists.
void LiveManager::set_dial_state(const net::EndpointId& peer, std::string state, std::string detail) {
  std::lock_guard g(peers_lock_);
  VAEL_INFO(kTarget, "live peer state", {"peer", peer.to_string()}, {"state", state}, {"detail", detail});
  peers_[peer].state = PeerState{std::move(state), std::move(detail), unix_now()};
}

// A connection in the slot is what marks a registered channel: register_channel puts it there and
// unregister_channel removes it.
bool LiveManager::has_live_channel(const net::EndpointId& peer) const {
  std::lock_guard g(peers_lock_);
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.conn.has_value();
}

bool LiveManager::any_live_channel() const {
  std::lock_guard g(peers_lock_);
  return std::any_of(peers_.begin(), peers_.end(), [](const auto& p) { return p.second.conn.has_value(); });
}

// An error means the store couldn't be read, false that the peer is unknown or not authorized. The
// dial loop relies on the difference: it keeps going on an error and ends on false.
Result<bool> LiveManager::dial_peer_authorized(const net::EndpointId& peer) const {
  auto rec = peer_store_.get(peer.to_string());
  if (!rec) return std::unexpected(std::move(rec.error()));
  if (rec->has_value()) return (*rec)->authorized;
  // A record stored under another accepted form of the id (upper case) is
  // still this peer's: the supervisor matched it by id.
  auto all = peer_store_.list();
  if (!all) return std::unexpected(std::move(all.error()));
  // Stored ids that don't parse are passed over, so one bad record doesn't hide the right one.
  for (const auto& p : *all)
    if (auto id = net::parse_endpoint_id(p.endpoint_id); id && *id == peer) return p.authorized;
  return false;
}

std::vector<std::pair<std::string, PeerState>> LiveManager::peer_states() const {
  std::vector<std::pair<std::string, PeerState>> out;
  {
    // Only the copying is done under the lock; the sorting waits until it is released.
    std::lock_guard g(peers_lock_);
    out.reserve(peers_.size());
    for (const auto& [peer, slot] : peers_) out.emplace_back(peer.to_string(), slot.state);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void LiveManager::drop_peer(const net::EndpointId& peer) {
  {
    std::lock_guard g(dial_lock_);
    // The dial loop is aborted first, because one left running would go on dialing the peer.
    if (auto it = dial_tasks_.find(peer); it != dial_tasks_.end()) {
      it->second.abort();
      dial_tasks_.erase(it);
    }
  }
  {
    std::lock_guard g(hints_lock_);
    addr_hints_.erase(peer);
  }
  // The slot is moved out here so that it outlives the locked block and its connection can be
  // closed afterwards.
  std::optional<PeerSlot> removed;
  {
    std::lock_guard g(peers_lock_);
    if (auto it = peers_.find(peer); it != peers_.end()) {
      // Must come before the erase, as the generation is read from the slot.
      sync_.pairs->channel_down(peer, it->second.channel_generation);
      removed = std::move(it->second);
      peers_.erase(it);
    }
    sync_.pairs->notices_lost(peer);
  }
  // Closed after "peers" is released; dropping notes_tx ends that channel's writer.
  if (removed && removed->conn) removed->conn->close(3, "unpaired");
  VAEL_INFO(kTarget, "live: dropped unpaired peer", {"peer", peer.to_string()});
}

void LiveManager::set_dial_task(const net::EndpointId& peer, rt::JoinHandle<void> task) {
  std::lock_guard g(dial_lock_);
  dial_tasks_[peer] = std::move(task);
}

// The check and the start happen under one lock, so two callers can't both start a loop for the
// same peer. `spawn` therefore must not call anything that takes the "dial-tasks" lock, such as
// set_dial_task or drop_peer: the mutex isn't recursive and would deadlock.
bool LiveManager::ensure_dial_task(const net::EndpointId& peer, const std::function<rt::JoinHandle<void>()>& spawn) {
  std::lock_guard g(dial_lock_);
  auto it = dial_tasks_.find(peer);
  if (it != dial_tasks_.end() && it->second.valid() && !it->second.is_finished()) return false;
  dial_tasks_[peer] = spawn();  // a finished loop's handle is dropped, not aborted
  return true;
}

std::optional<net::EndpointAddr> LiveManager::addr_hint(const net::EndpointId& peer) const {
  std::lock_guard g(hints_lock_);
  auto it = addr_hints_.find(peer);
  if (it == addr_hints_.end()) return std::nullopt;
  return it->second;
}

void LiveManager::raise_shutdown() {
  // The flag is set before the waiters wake. In the other order, a loop could wake, still read
  // false and carry on.
  shutting_down_.store(true);
  shutdown_.notify_all();
}

std::optional<rt::Clock::time_point> LiveManager::last_restart() const {
  std::lock_guard g(restart_lock_);
  return last_restart_;
}

void LiveManager::set_last_restart(rt::Clock::time_point at) {
  std::lock_guard g(restart_lock_);
  last_restart_ = at;
}

// The old handle goes back to the caller, who decides what becomes of the loop it stands for.
rt::JoinHandle<void> LiveManager::swap_accept_task(rt::JoinHandle<void> task) {
  std::lock_guard g(accept_task_->lock);
  return std::exchange(accept_task_->task, std::move(task));
}

void LiveManager::set_supervisor(rt::JoinHandle<void> task) {
  std::lock_guard g(supervisor_lock_);
  supervisor_ = std::move(task);
}

bool LiveManager::supervisor_running() const {
  std::lock_guard g(supervisor_lock_);
  return supervisor_.valid() && !supervisor_.is_finished();
}

// The outer result fails when the task was cancelled or threw, the inner one when it ran to its
// end and returned an error. The outer is tested first, since without it there is no inner result
// to read.
std::string describe_task_end(const rt::JoinResult<Result<void>>& end) {
  if (!end) return end.error().message();
  if (!*end) return end->error().message();
  return "clean shutdown";
}

}  // namespace vael::core
