#pragma once

// The engine's pairing slots and the bounds on pairing attempts. Each has its
// own lock (all are called "pairing" in logs); no operation holds two of
// them, and none is held across a network wait.

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "core/crypto/storage_key.hpp"
#include "core/pairing/attempts.hpp"
#include "core/pairing/ticket.hpp"

namespace vael::core {

// The ticket this device shows and waits on: its secret and the address it was made with.
using PendingTicket = ParsedTicket;

class PairingState {
 public:
  // A pending ticket taken out of its slot by a pairing connection that
  // proved its secret. While it lives, pairing_pending() stays true: the
  // showing device's pairing is still running. Move-only; must not outlive
  // its PairingState.
  class TicketClaim {
   public:
    TicketClaim(TicketClaim&& other) noexcept : state_(other.state_), ticket_(std::move(other.ticket_)) {
      other.state_ = nullptr;
    }
    TicketClaim& operator=(TicketClaim&&) = delete;
    ~TicketClaim();
    const PendingTicket& ticket() const { return ticket_; }

   private:
    friend class PairingState;
    TicketClaim(PairingState* state, PendingTicket ticket) : state_(state), ticket_(std::move(ticket)) {}
    PairingState* state_;
    PendingTicket ticket_;
  };

  PairingState() = default;
  PairingState(const PairingState&) = delete;
  PairingState& operator=(const PairingState&) = delete;

  // Why claim_with_proof gave no claim.
  enum class ClaimRefused { NoTicket, SecretMismatch };

  // Replaces any pending ticket.
  void set_pending_ticket(PendingTicket ticket);
  // Drops the pending ticket, if any. A pairing already holding a claim runs on.
  void cancel_pairing();
  // True while a ticket is pending or a pairing connection is running on one.
  bool pairing_pending() const;
  // Whether a ticket waits in the slot (a running pairing's claim aside).
  bool ticket_pending() const;
  // Empties the slot for a request whose hash is BLAKE3 of the pending
  // ticket's secret (compared in constant time), so a ticket serves the one
  // connection that proves it; a wrong hash leaves the ticket pending.
  std::expected<TicketClaim, ClaimRefused> claim_with_proof(const std::array<std::uint8_t, 32>& secret_hash);

  // Bounds for the attempts that have not proven the secret yet.
  PairingAttempts& attempts() { return attempts_; }

  // The endpoint id text of the last device that completed pairing with this one as listener.
  std::optional<std::string> just_paired() const;
  void set_just_paired(std::string endpoint_id);
  void clear_just_paired();

  // The storage key in force, once encryption at rest is active.
  std::optional<StorageKey> active_storage_key() const;
  bool storage_encrypted() const { return active_storage_key().has_value(); }
  void set_active_storage_key(const StorageKey& key);

 private:
  mutable std::mutex pending_lock_;       // "pairing"
  std::optional<PendingTicket> pending_;  // guarded by pending_lock_
  std::array<std::uint8_t, 32> pending_hash_{};  // BLAKE3 of pending_'s secret; guarded by pending_lock_
  unsigned claims_ = 0;                   // running listener exchanges; guarded by pending_lock_

  mutable std::mutex key_lock_;            // "pairing"
  std::optional<StorageKey> active_key_;   // guarded by key_lock_

  mutable std::mutex just_paired_lock_;    // "pairing"
  std::optional<std::string> just_paired_; // guarded by just_paired_lock_

  PairingAttempts attempts_;
};

}  // namespace vael::core
