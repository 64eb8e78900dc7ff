/*
 * Keeps two mutex-guarded sets that make room for a newcomer by evicting an older holder instead
 * of refusing it. In both, the static entry function records the newcomer under the lock and
 * signals whoever was evicted after unlocking. The returned handle removes its record on release
 * or destruction; an evicted record is already gone by then, so that late removal changes nothing.
 */
#include "core/sync/admission.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace vael::core {

struct HandshakeGate::Entry {
  rt::Notify displaced;
  std::string source;
};

// At least 1, because a full gate must hold an entry to displace.
HandshakeGate::HandshakeGate(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

HandshakeGate::Place HandshakeGate::enter(const std::shared_ptr<HandshakeGate>& gate, std::string source) {
  auto entry = std::make_shared<Entry>();
  entry->source = std::move(source);
  std::shared_ptr<Entry> displaced;
  {
    std::lock_guard g(gate->lock_);
    auto& places = gate->places_;
    if (places.size() >= gate->capacity_) {
      std::map<std::string_view, std::size_t> held;
      std::size_t most = 0;
      for (const auto& e : places) most = std::max(most, ++held[e->source]);
      const auto own = held.find(entry->source);
      // The newcomer's own source goes first when it holds as many as any.
      const bool own_first = own != held.end() && own->second >= most;
      // Places run oldest first, so the first match is the oldest. With sources A, B, A, C in a
      // gate of four, newcomer D displaces the first A; with A, B, C, E, a second B displaces the
      // earlier B, not A.
      auto victim = std::find_if(places.begin(), places.end(), [&](const auto& e) {
        return own_first ? e->source == entry->source : held[e->source] == most;
      });
      displaced = std::move(*victim);
      places.erase(victim);
    }
    places.push_back(entry);
  }
  if (displaced) displaced->displaced.notify_one();
  return Place(gate, std::move(entry));
}

// Matched by address, since several attempts may share one source.
void HandshakeGate::leave(const Entry& entry) {
  std::lock_guard g(lock_);
  std::erase_if(places_, [&](const auto& e) { return e.get() == &entry; });
}

// Clearing the gate makes a second release, or that of a moved-from place, do nothing.
void HandshakeGate::Place::release() {
  if (gate_) gate_->leave(*entry_);
  gate_.reset();
}

asio::awaitable<void> HandshakeGate::Place::displaced() const {
  auto entry = entry_;  // the wait outlives no place it refers to
  co_await entry->displaced.notified();
}

PeerConnections::Membership PeerConnections::admit(const std::shared_ptr<PeerConnections>& set,
                                                  net::Connection conn) {
  const auto peer = conn.remote_id();
  std::vector<net::Connection> replaced;
  std::uint64_t serial = 0;
  {
    std::lock_guard g(set->lock_);
    serial = set->next_serial_++;
    auto& list = set->peers_[peer];
    list.push_back({serial, std::move(conn)});
    // The newcomer is already at the back: with a limit of 2, a third connection evicts the first.
    while (list.size() > set->per_peer_) {
      replaced.push_back(std::move(list.front().conn));
      list.pop_front();
    }
  }
  // Closing only starts the close; its handler sees its next wait fail.
  for (auto& old : replaced) old.close(0, kReplacedReason);
  return Membership(set, peer, serial);
}

void PeerConnections::leave(const net::EndpointId& peer, std::uint64_t serial) {
  // Declared before the guard, so it is destroyed after the unlock.
  std::optional<net::Connection> dropped;  // let go of outside the lock
  std::lock_guard g(lock_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto& list = it->second;
  auto at = std::find_if(list.begin(), list.end(), [&](const Counted& c) { return c.serial == serial; });
  if (at != list.end()) {
    dropped = std::move(at->conn);
    list.erase(at);
  }
  if (list.empty()) peers_.erase(it);
}

void PeerConnections::Membership::release() {
  if (set_) set_->leave(peer_, serial_);
  set_.reset();
}

}  // namespace vael::core
