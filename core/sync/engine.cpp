/*
 * Opens the two stores with their storage key, then assembles the shared engine that syncs them.
 * open yields the stores and the secret seed, bind_endpoint can turn that seed into an endpoint,
 * and start takes the results, tidies old tombstones, starts the accept loop and builds the live
 * manager. The accept loop and the live manager send to one supervisor queue, whose receiving end
 * waits in the engine until it is taken. Device names and nicknames are checked for UTF-8 and
 * normalised before they are stored.
 */
#include "core/sync/engine.hpp"
#include "core/sync/sync_common.hpp"

#include <fmt/format.h>

#include "core/pairing/name.hpp"
#include "core/sync/accept.hpp"
#include "platform/base/little_endian.hpp"
#include "platform/base/utf8.hpp"
#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"

namespace vael::core {
namespace {
using sync_log::kTarget;
constexpr std::string_view kSecretKeyMeta = "secret_key";
constexpr std::string_view kDeviceNameMeta = "device_name";

// Gives open the cause for its refusal, and is called only when the load produced no key. NoEntry
// and Found both leave the switch and share the last text.
std::string missing_key_reason(const StorageKeyLoad& load) {
  switch (load.keyring) {
    case KeyringState::Unavailable: return "the secret store was unavailable: " + load.keyring_reason + "; no key file";
    case KeyringState::WrongLength: return "the secret store entry is not 32 bytes; no key file";
    case KeyringState::NoEntry:
    case KeyringState::Found: break;
  }
  return "the secret store has no entry; no key file";
}
}  // namespace

Result<net::Endpoint> bind_endpoint(rt::Executor executor, const net::SecretSeed& secret_key,
                                    net::EndpointOptions options) {
  auto ep = net::Endpoint::bind(std::move(executor), secret_key, {kSyncAlpn, "notes-pair/1"}, std::move(options));
  if (!ep) return std::unexpected(error_from(ep.error(), "bind endpoint"));
  return std::move(*ep);
}

// The lowest byte comes first: an id starting 01 02 and then six zero bytes gives 0x0201, that is
// 513.
std::uint64_t peer_id_of(const net::EndpointId& id) {
  return load_le64(id.bytes().data());
}

// An id text starting with "ab12" gives "linux-ab12". It depends on the id alone, so the default
// stays the same from run to run.
std::string default_device_name(const net::EndpointId& id) { return "linux-" + id.to_string().substr(0, 4); }

// Each failure returns at once, so the caller gets both stores and a seed, or an error. The
// storage key is settled before the seed is read: the seed is a value of the note store, which
// must have its cipher by then if it is sealed.
Result<OpenedEngine> SyncEngine::open(const std::filesystem::path& data_dir) {
  auto notes = NoteStore::open(data_dir, CipherCell{});
  if (!notes) return std::unexpected(std::move(notes.error()));
  auto peers = PeerStore::open(data_dir, CipherCell{});
  if (!peers) return std::unexpected(std::move(peers.error()));
  auto load = load_storage_key(data_dir);
  if (!load) return std::unexpected(std::move(load.error()).context("load persisted storage key"));

  if (load->key) {
    VAEL_INFO(kTarget, "storage key available; activating encryption at rest");
    // The ciphers go in first, so that the migration after them finds them in place. It deals with
    // values still in plaintext, such as those written before a first pairing.
    if (auto i = install_ciphers(*notes, *peers, *load->key); !i) return std::unexpected(std::move(i.error()));
    auto counts = migrate_both(*notes, *peers);
    if (!counts) return std::unexpected(std::move(counts.error()));
    VAEL_INFO(kTarget, "startup plaintext migration done", {"note_store_values", counts->first},
              {"peer_store_values", counts->second});
  } else {
    // Without its key a sealed store would be half read and then written in
    // the clear or under a second key.
    auto sealed = notes->is_encrypted();
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (*sealed)
      return std::unexpected(Error(fmt::format(
          "notes.nesk is encrypted at rest but no storage key could be loaded ({}); not opening", missing_key_reason(*load))));
    VAEL_INFO(kTarget, "no storage key persisted yet; store values stay plaintext until first pairing");
  }

  auto stored = notes->get_meta(kSecretKeyMeta);
  if (!stored) return std::unexpected(std::move(stored.error()));
  net::SecretSeed seed{};
  if (!*stored) {
    auto fresh = crypto::random_array<32>();
    if (!fresh) return std::unexpected(error_from(fresh.error(), "generate secret key"));
    seed = *fresh;
    // The new seed must be stored before it is used. If the write fails, so does the open;
    // otherwise the device would run under an identity that is gone at the next start.
    if (auto w = notes->set_meta(kSecretKeyMeta, seed); !w) return std::unexpected(std::move(w.error()));
    VAEL_INFO(kTarget, "generated and stored new secret key");
  } else if ((*stored)->size() == seed.size()) {
    std::copy((*stored)->begin(), (*stored)->end(), seed.begin());
    VAEL_DEBUG(kTarget, "loaded existing secret key from store");
  } else {
    // A stored seed of the wrong length is an error and is not replaced: a fresh one would change
    // the endpoint id, by which peers know this device.
    return std::unexpected(Error("stored secret_key is not 32 bytes"));
  }
  return OpenedEngine{std::move(*notes), std::move(*peers), seed, load->key};
}

// Leaves the engine incomplete: live_ is still null and no task runs until start has done the
// rest. endpoint is read three times here, so it must not be moved into the first use.
SyncEngine::SyncEngine(std::filesystem::path data_dir, net::Endpoint endpoint, OpenedEngine opened,
                       std::shared_ptr<const SyncNoteDocs> docs)
    : data_dir_(std::move(data_dir)),
      endpoint_(std::make_shared<EndpointCell>(endpoint)),
      ctx_{opened.note_store, std::move(docs), peer_id_of(endpoint.id())},
      peer_store_(opened.peer_store),
      pairing_(std::make_shared<PairingState>()),
      recent_(std::make_shared<RecentConnections>()),
      peer_id_(peer_id_of(endpoint.id())),
      secret_key_(opened.secret_key) {
  // The persisted key is made active in the pairing state before the adoption object is built on
  // that state. With no key, the slot is left as it was made.
  if (opened.storage_key) pairing_->set_active_storage_key(*opened.storage_key);
  adoption_ = std::make_shared<KeyAdoption>(ctx_.store, peer_store_, pairing_, data_dir_);
}

namespace {
// What an earlier version kept of its peers' tombstones may be dated to
// come (never expiring) or more than a peer takes in one manifest. Nothing
// else runs yet: one pass each. Failures leave the store as it was.
void keep_tombstones_sendable(const NoteStore& store) {
  // A failure here is only logged, and the limit pass below still runs.
  if (auto dated = store.date_future_tombstones(); !dated)
    VAEL_WARN(kTarget, "startup tombstone dating failed", {"error", dated.error().message()});
  else if (*dated != 0)
    VAEL_WARN(kTarget, "tombstones dated in the future are dated now", {"count", *dated});
  auto over = store.tombstones_over_limit();
  // If counting the excess failed, its error is passed on as the result of the drop, so one
  // warning covers both steps.
  auto dropped = over ? store.drop_tombstones(*over) : Result<std::uint64_t>(std::unexpected(std::move(over.error())));
  if (!dropped)
    VAEL_WARN(kTarget, "startup tombstone limit failed", {"error", dropped.error().message()});
  else if (*dropped != 0)
    VAEL_WARN(kTarget, "oldest tombstones dropped to stay within the limit", {"dropped", *dropped},
              {"limit", store.tombstone_limit()});
}
}  // namespace

std::shared_ptr<SyncEngine> SyncEngine::start(net::Endpoint endpoint, OpenedEngine opened,
                                              std::filesystem::path data_dir, std::shared_ptr<const SyncNoteDocs> docs,
                                              std::chrono::seconds handshake_limit, net::EndpointOptions bind_options) {
  // Uses new because the constructor is private, which std::make_shared could not reach.
  std::shared_ptr<SyncEngine> engine(new SyncEngine(std::move(data_dir), endpoint, std::move(opened), std::move(docs)));
  VAEL_INFO(kTarget, "sync engine up", {"endpoint_id", endpoint.id().to_string()},
            {"addr", net::to_debug_string(endpoint.addr())}, {"peer_id", engine->peer_id_});
  // Tombstone upkeep is done before the accept loop starts, so no peer is served meanwhile. The
  // limit is 2'592'000 s = 30 × 86'400 s; a failure is logged and does not stop the start.
  if (auto n = engine->ctx_.store.compact_tombstones(kTombstoneTtlSecs); n)
    VAEL_INFO(kTarget, "startup tombstone compaction done", {"compacted", *n});
  else
    VAEL_WARN(kTarget, "startup tombstone compaction failed", {"error", n.error().message()});
  keep_tombstones_sendable(engine->ctx_.store);

  // The queue has no bound and its receiver is stored before any sender is handed out, so messages
  // sent before the supervisor runs wait there.
  auto [tx, rx] = rt::unbounded_queue<SupervisorMessage>();
  {
    std::lock_guard g(engine->supervisor_lock_);
    engine->supervisor_rx_.emplace(std::move(rx));
  }
  // Copied into the accept loop and again into the rebuild step below, so a loop started after a
  // rebind works on the same pairing, adoption and recent-connection objects and the same queue.
  const AcceptContext accept{engine->ctx_,     engine->peer_store_, engine->pairing_, engine->adoption_,
                             engine->recent_,  engine->data_dir_,   tx,                endpoint.id(),
                             handshake_limit};
  auto handle = spawn_accept_loop(engine->endpoint(), accept);
  {
    // The slot is shared with the live manager, so its handle is written under the slot's lock.
    std::lock_guard g(engine->accept_task_->lock);
    engine->accept_task_->task = std::move(handle);
  }
  rt::Runtime* runtime = rt::Runtime::current();
  if (runtime == nullptr) fatal("the sync engine must start on the asynchronous run time");
  EndpointRebuild rebuild;
  // The lambda owns copies of the executor, seed and options and passes copies on, so it can run
  // more than once. The same seed gives the new endpoint the same id.
  rebuild.bind = [executor = runtime->executor(), key = engine->secret_key_, options = std::move(bind_options)] {
    return bind_endpoint(executor, key, options);
  };
  rebuild.spawn_accept_loop = [accept](net::Endpoint ep) { return spawn_accept_loop(std::move(ep), accept); };
  // Built last, since it needs the accept task slot and the rebuild steps. unpair_peer and
  // peer_states dereference live_, so the engine must not be handed out before this.
  engine->live_ = std::make_shared<LiveManager>(engine->ctx_, engine->peer_store_, engine->endpoint_,
                                                engine->accept_task_, tx, std::move(rebuild),
                                                engine->endpoint_->get().id());
  return engine;
}

std::optional<rt::UnboundedReceiver<SupervisorMessage>> SyncEngine::take_supervisor_queue() {
  std::lock_guard g(supervisor_lock_);
  // std::exchange empties the slot, which a plain move from the optional would not do. A second
  // call therefore gets std::nullopt instead of a moved-from receiver.
  return std::exchange(supervisor_rx_, std::nullopt);
}

std::string SyncEngine::device_name() const { return read_device_name(ctx_.store, endpoint_id()); }

// Gives a usable name in every case: a failed read, a missing value, bytes that are not UTF-8 and
// a name with nothing left after normalising all end in the default.
std::string SyncEngine::read_device_name(const NoteStore& store, const net::EndpointId& id) {
  auto stored = store.get_meta(kDeviceNameMeta);
  if (!stored) {
    VAEL_WARN(kTarget, "failed to read device name; using the default", {"error", stored.error().message()});
    return default_device_name(id);
  }
  if (!*stored) return default_device_name(id);
  std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
  if (!is_valid_utf8(text)) return default_device_name(id);
  auto name = normalize_name(text);
  return name ? *name : default_device_name(id);
}

Result<std::string> SyncEngine::set_device_name(std::string_view name) {
  // Normalising would quietly turn stray bytes into U+FFFD; a caller gets told instead.
  if (!is_valid_utf8(name)) return std::unexpected(Error("a device name must be valid UTF-8"));
  auto normalized = normalize_name(name);
  if (!normalized) return std::unexpected(Error("a device name needs at least one non-blank character"));
  if (auto w = ctx_.store.set_meta(kDeviceNameMeta, crypto::bytes_of(*normalized)); !w)
    return std::unexpected(std::move(w.error()));
  // Lengths only: the log is not encrypted.
  VAEL_INFO(kTarget, "device renamed", {"name_len", normalized->size()});
  // Returns the stored form, which may differ from the text passed in, so a caller should show
  // this one.
  return *normalized;
}

Result<void> SyncEngine::rename_peer(const net::EndpointId& id, std::optional<std::string> nickname) {
  if (nickname && !is_valid_utf8(*nickname)) return std::unexpected(Error("a nickname must be valid UTF-8"));
  const auto text = id.to_string();
  auto record = peer_store_.get(text);
  if (!record) return std::unexpected(std::move(record.error()));
  // Two levels of result: the outer one tells of a failed read, the inner one of a peer that is
  // not in the store. Renaming never creates a record.
  if (!*record) return std::unexpected(Error("no paired peer " + text));
  auto peer = std::move(**record);
  // Both std::nullopt and a nickname that normalises to nothing clear the nickname. The other
  // fields go back as they were read.
  peer.nickname = nickname ? normalize_name(*nickname) : std::nullopt;
  if (auto w = peer_store_.put(peer); !w) return w;
  VAEL_INFO(kTarget, "peer renamed locally", {"peer", text},
            {"nickname_len", name_length_field(peer.nickname)});
  return {};
}

Result<bool> SyncEngine::unpair_peer(const net::EndpointId& id) {
  const auto text = id.to_string();
  auto removed = peer_store_.remove(text);
  if (!removed) return removed;
  // Comes after the removal, so a store failure leaves the live link alone. It also runs when no
  // record was removed, which drops a channel that might remain without one.
  live_->drop_peer(id);
  VAEL_INFO(kTarget, "unpaired peer", {"peer", text}, {"removed", *removed});
  return *removed;
}

void SyncEngine::set_pending_ticket(PendingTicket ticket) {
  pairing_->set_pending_ticket(std::move(ticket));
}

void SyncEngine::cancel_pairing() {
  pairing_->cancel_pairing();
}

}  // namespace vael::core
