#pragma once

// The sync engine: the one shared object of the core. It owns both stores,
// the transport endpoint (under the "endpoint" lock, shared with live sync),
// the pairing slots, the recent connections and the live manager; the
// commands, the accept loop and the sync runs reach everything through it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pairing/state.hpp"
#include "core/store/notes/note_store.hpp"
#include "core/store/peer/peer_store.hpp"
#include "core/sync/accept.hpp"
#include "core/sync/adoption.hpp"
#include "core/sync/connections.hpp"
#include "core/sync/live/live_manager.hpp"
#include "core/sync/sync_context.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/rt/join_handle.hpp"
#include "platform/rt/runtime.hpp"

namespace vael::core {

inline constexpr const char* kSyncAlpn = "vael/1";
inline constexpr std::uint64_t kTombstoneTtlSecs = 2'592'000;  // 30 days

// What opening a data directory gives.
struct OpenedEngine {
  NoteStore note_store;
  PeerStore peer_store;
  net::SecretSeed secret_key;             // the endpoint's Ed25519 seed
  std::optional<StorageKey> storage_key;  // the persisted key, active already
};

// Binds for exactly "vael/1" and "notes-pair/1"; errors under "bind endpoint".
Result<net::Endpoint> bind_endpoint(rt::Executor executor, const net::SecretSeed& secret_key,
                                    net::EndpointOptions options = {});

// The first 8 bytes of the id, little-endian: the device's CRDT peer id.
std::uint64_t peer_id_of(const net::EndpointId& id);
// "linux-" and the first 4 characters of the id text.
std::string default_device_name(const net::EndpointId& id);

class SyncEngine {
 public:
  // Opens both stores, activates a persisted storage key, loads or creates
  // the endpoint's secret key. Refuses a store marked encrypted whose key is gone.
  static Result<OpenedEngine> open(const std::filesystem::path& data_dir);

  // Assembles the engine around a bound endpoint: compacts old tombstones and
  // starts the accept loop. Must run on the run time. Live sync's supervisor
  // is not started here: its messages wait in supervisor_queue().
  // `bind_options` are the ones `endpoint` was bound with; a rebind uses them again.
  static std::shared_ptr<SyncEngine> start(net::Endpoint endpoint, OpenedEngine opened,
                                           std::filesystem::path data_dir, std::shared_ptr<const SyncNoteDocs> docs,
                                           std::chrono::seconds handshake_limit = kHandshakeLimit,
                                           net::EndpointOptions bind_options = {});

  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // ---- identity ----
  net::Endpoint endpoint() const { return endpoint_->get(); }
  net::EndpointId endpoint_id() const { return endpoint().id(); }
  std::uint64_t peer_id() const { return peer_id_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // ---- device and peers ----
  std::string device_name() const;
  static std::string read_device_name(const NoteStore& store, const net::EndpointId& id);
  // Both refuse a text that is not UTF-8; what they store is normalised.
  Result<std::string> set_device_name(std::string_view name);
  Result<void> rename_peer(const net::EndpointId& id, std::optional<std::string> nickname);
  Result<bool> unpair_peer(const net::EndpointId& id);
  std::vector<std::pair<std::string, PeerState>> peer_states() const { return live_->peer_states(); }

  // ---- pairing ----
  bool storage_encrypted() const { return pairing_->storage_encrypted(); }
  bool pairing_pending() const { return pairing_->pairing_pending(); }
  std::optional<std::string> just_paired() const { return pairing_->just_paired(); }
  void clear_just_paired() { pairing_->clear_just_paired(); }
  // Both log their event (the pairing slots do).
  void set_pending_ticket(PendingTicket ticket);
  void cancel_pairing();
  // See KeyAdoption::adopt_storage_key.
  Result<void> adopt_storage_key(
      const StorageKey& derived,
      std::chrono::steady_clock::time_point keyring_deadline = std::chrono::steady_clock::time_point::max()) {
    return adoption_->adopt_storage_key(derived, keyring_deadline);
  }

  // ---- connections ----
  std::vector<ConnectionRecord> recent_connections() const { return recent_->list(); }
  void record_connection(ConnectionRecord record) { recent_->record(std::move(record)); }

  const NoteStore& note_store() const { return ctx_.store; }
  const PeerStore& peer_store() const { return peer_store_; }
  const SyncContext& sync_context() const { return ctx_; }
  LiveManager& live() const { return *live_; }
  const std::shared_ptr<LiveManager>& live_handle() const { return live_; }
  // The supervisor's end of its queue; taken once by whoever runs it.
  std::optional<rt::UnboundedReceiver<SupervisorMessage>> take_supervisor_queue();

 private:
  SyncEngine(std::filesystem::path data_dir, net::Endpoint endpoint, OpenedEngine opened,
             std::shared_ptr<const SyncNoteDocs> docs);

  std::filesystem::path data_dir_;
  std::shared_ptr<EndpointCell> endpoint_;
  SyncContext ctx_;
  PeerStore peer_store_;
  std::shared_ptr<PairingState> pairing_;
  std::shared_ptr<KeyAdoption> adoption_;
  std::shared_ptr<RecentConnections> recent_;
  std::shared_ptr<LiveManager> live_;
  std::uint64_t peer_id_ = 0;
  net::SecretSeed secret_key_{};  // kept for rebinding

  std::shared_ptr<AcceptTaskSlot> accept_task_ = std::make_shared<AcceptTaskSlot>();
  std::mutex supervisor_lock_;  // "supervisor"
  std::optional<rt::UnboundedReceiver<SupervisorMessage>> supervisor_rx_;
};

}  // namespace vael::core
