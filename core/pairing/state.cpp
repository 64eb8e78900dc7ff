/*
 * Moves a ticket from its pending slot into a claim and keeps the results of pairing. The slot,
 * its hash and the claim count change under one lock, so pairing_pending() sees no gap between a
 * ticket being taken and its exchange running.
 */
#include "core/pairing/state.hpp"

#include "platform/crypto/blake3.hpp"
#include "platform/crypto/bytes.hpp"
#include "platform/log/log.hpp"

namespace vael::core {

namespace {
constexpr const char* kTarget = "vael_core::sync";
}

// A moved-from claim has a null state_ and leaves the count alone, so each claim is subtracted
// once.
PairingState::TicketClaim::~TicketClaim() {
  crypto::wipe(ticket_.secret);
  if (state_ == nullptr) return;
  std::lock_guard g(state_->pending_lock_);
  --state_->claims_;
}

void PairingState::set_pending_ticket(PendingTicket ticket) {
  VAEL_INFO(kTarget, "pairing ticket set as pending; accept loop will route notes-pair/1 to it");
  // Hashed before locking, then stored together with the ticket, so a proof is never compared with
  // another ticket's hash.
  const auto hash = crypto::blake3(ticket.secret);
  std::lock_guard g(pending_lock_);
  pending_ = std::move(ticket);
  pending_hash_ = hash;
}

void PairingState::cancel_pairing() {
  VAEL_INFO(kTarget, "pending pairing ticket cleared (cancelled by user)");
  std::lock_guard g(pending_lock_);
  pending_.reset();
}

bool PairingState::pairing_pending() const {
  std::lock_guard g(pending_lock_);
  return pending_.has_value() || claims_ > 0;
}

bool PairingState::ticket_pending() const {
  std::lock_guard g(pending_lock_);
  return pending_.has_value();
}

std::expected<PairingState::TicketClaim, PairingState::ClaimRefused> PairingState::claim_with_proof(
    const std::array<std::uint8_t, 32>& secret_hash) {
  std::lock_guard g(pending_lock_);
  if (!pending_) return std::unexpected(ClaimRefused::NoTicket);
  if (!crypto::equal_constant_time(pending_hash_, secret_hash)) return std::unexpected(ClaimRefused::SecretMismatch);
  PendingTicket ticket = std::move(*pending_);
  // Moving the ticket out leaves the optional engaged; without the reset a second request could
  // claim it.
  pending_.reset();
  ++claims_;
  // The temporary is destroyed while the lock is still held; its nulled state_ keeps the
  // destructor from locking again.
  return TicketClaim(this, std::move(ticket));
}

std::optional<std::string> PairingState::just_paired() const {
  std::lock_guard g(just_paired_lock_);
  return just_paired_;
}

void PairingState::set_just_paired(std::string endpoint_id) {
  std::lock_guard g(just_paired_lock_);
  just_paired_ = std::move(endpoint_id);
}

void PairingState::clear_just_paired() {
  std::lock_guard g(just_paired_lock_);
  just_paired_.reset();
}

std::optional<StorageKey> PairingState::active_storage_key() const {
  std::lock_guard g(key_lock_);
  return active_key_;
}

void PairingState::set_active_storage_key(const StorageKey& key) {
  std::lock_guard g(key_lock_);
  active_key_ = key;
}

}  // namespace vael::core
