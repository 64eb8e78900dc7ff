#pragma once

// Who an accept loop lets in, and how many at once.
//
// HandshakeGate: attempts whose handshake has not yet proven a key take a
// place; a full gate makes room by displacing an attempt, so that sources
// which never finish a handshake cannot keep a paired device out. The one
// displaced is the oldest of the source holding the most places: a source
// that floods the gate displaces its own attempts, never the one attempt of
// a distant device whose handshake takes longer. Only when every source
// holds one place does a new source displace the oldest of them.
//
// PeerConnections: the sync connections of each authorised peer still served
// here (not yet handed to live sync). A peer's newest connection closes its
// oldest one beyond the limit, so one peer never holds more than that many
// sessions' worth of memory.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/net/connection.hpp"
#include "platform/net/endpoint_id.hpp"
#include "platform/rt/notify.hpp"

namespace vael::core {

inline constexpr std::size_t kMaxUnauthorizedConnections = 32;
// Room for a peer's live channel being set up beside one of its sync runs,
// or two of its runs overlapping.
inline constexpr std::size_t kMaxSyncConnectionsPerPeer = 2;
inline constexpr std::string_view kReplacedReason = "replaced by newer sync connection";

class HandshakeGate {
  struct Entry;

 public:
  explicit HandshakeGate(std::size_t capacity = kMaxUnauthorizedConnections);
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  // A place in the gate; given back when released or destroyed. Move-only.
  class Place {
   public:
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) = delete;
    ~Place() { release(); }
    void release();
    // Completes once a newer attempt has displaced this one.
    [[nodiscard]] asio::awaitable<void> displaced() const;

   private:
    friend class HandshakeGate;
    Place(std::shared_ptr<HandshakeGate> gate, std::shared_ptr<Entry> entry)
        : gate_(std::move(gate)), entry_(std::move(entry)) {}
    std::shared_ptr<HandshakeGate> gate_;
    std::shared_ptr<Entry> entry_;
  };

  // Always admits; in a full gate a place is displaced first. `source` names
  // where the attempt comes from (empty: all such attempts count as one).
  static Place enter(const std::shared_ptr<HandshakeGate>& gate, std::string source = {});

 private:
  void leave(const Entry& entry);
  const std::size_t capacity_;
  std::mutex lock_;                            // "handshake-gate"
  std::deque<std::shared_ptr<Entry>> places_;  // oldest first; guarded by lock_
};

class PeerConnections {
 public:
  explicit PeerConnections(std::size_t per_peer = kMaxSyncConnectionsPerPeer) : per_peer_(per_peer) {}
  PeerConnections(const PeerConnections&) = delete;
  PeerConnections& operator=(const PeerConnections&) = delete;

  // One connection counted for its peer until released or destroyed. Move-only.
  class Membership {
   public:
    Membership(Membership&&) noexcept = default;
    Membership& operator=(Membership&&) = delete;
    ~Membership() { release(); }
    void release();

   private:
    friend class PeerConnections;
    Membership(std::shared_ptr<PeerConnections> set, net::EndpointId peer, std::uint64_t serial)
        : set_(std::move(set)), peer_(peer), serial_(serial) {}
    std::shared_ptr<PeerConnections> set_;
    net::EndpointId peer_;
    std::uint64_t serial_ = 0;
  };

  // Counts `conn` for its remote peer; the peer's oldest counted connection
  // beyond the limit is closed (code 0, kReplacedReason).
  static Membership admit(const std::shared_ptr<PeerConnections>& set, net::Connection conn);

 private:
  struct Counted {
    std::uint64_t serial;
    net::Connection conn;
  };
  void leave(const net::EndpointId& peer, std::uint64_t serial);
  const std::size_t per_peer_;
  std::mutex lock_;                                        // "peer-connections"
  std::uint64_t next_serial_ = 1;                          // guarded by lock_
  std::map<net::EndpointId, std::deque<Counted>> peers_;   // oldest first; guarded by lock_
};

}  // namespace vael::core
