/*
 * Follows one pairing state through storing, claiming and cancelling a ticket, and checks the two
 * slots kept beside it. A claim takes the ticket out of its slot, yet pairing still counts as
 * pending until the claim object is gone. The order of the steps matters, since each expectation
 * builds on the state left by the one before.
 */
#include <gtest/gtest.h>

#include "core/pairing/state.hpp"
#include "platform/crypto/blake3.hpp"

namespace vael::core {
namespace {

PendingTicket ticket_with(std::uint8_t fill) {
  PendingTicket t;
  t.secret.fill(fill);
  return t;
}

// A claimant shows the BLAKE3 hash of the secret, not the secret itself.
std::array<std::uint8_t, 32> proof_of(std::uint8_t fill) { return crypto::blake3(ticket_with(fill).secret); }

TEST(PairingState, ATicketServesTheOneConnectionThatProvesItAndStaysPendingWhileItRuns) {
  using Refused = PairingState::ClaimRefused;
  PairingState s;
  EXPECT_FALSE(s.pairing_pending());
  EXPECT_EQ(s.claim_with_proof(proof_of(1)).error(), Refused::NoTicket);

  s.set_pending_ticket(ticket_with(1));
  s.set_pending_ticket(ticket_with(2));  // the newer replaces the older
  EXPECT_TRUE(s.pairing_pending());
  // Wrong proofs, the replaced ticket's among them, leave the ticket where it is.
  for (std::uint8_t wrong : {1, 3, 0}) {
    EXPECT_EQ(s.claim_with_proof(proof_of(wrong)).error(), Refused::SecretMismatch) << int(wrong);
    EXPECT_TRUE(s.ticket_pending());
  }
  {
    auto claim = s.claim_with_proof(proof_of(2));
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(claim->ticket().secret[0], 2);
    EXPECT_FALSE(s.ticket_pending());
    EXPECT_EQ(s.claim_with_proof(proof_of(2)).error(), Refused::NoTicket);  // single use
    EXPECT_TRUE(s.pairing_pending());                                       // the first is still running
    // Cancelling drops a waiting ticket but does not end a claim that is already running.
    s.cancel_pairing();
    EXPECT_TRUE(s.pairing_pending());
    // The move must hand the running mark over: neither it nor the emptied source may end the
    // pairing early.
    auto moved = std::move(*claim);
    EXPECT_TRUE(s.pairing_pending());
  }
  // Both claim objects were destroyed with the block, which ends the pairing.
  EXPECT_FALSE(s.pairing_pending());

  s.set_pending_ticket(ticket_with(3));
  s.cancel_pairing();
  EXPECT_FALSE(s.pairing_pending());
  EXPECT_EQ(s.claim_with_proof(proof_of(3)).error(), Refused::NoTicket);
}

TEST(PairingState, JustPairedAndActiveKeySlots) {
  PairingState s;
  EXPECT_EQ(s.just_paired(), std::nullopt);
  s.set_just_paired("aa");
  s.set_pending_ticket(ticket_with(1));
  s.cancel_pairing();
  EXPECT_EQ(s.just_paired(), "aa");  // tickets do not touch it
  s.set_just_paired("bb");
  EXPECT_EQ(s.just_paired(), "bb");
  s.clear_just_paired();
  EXPECT_EQ(s.just_paired(), std::nullopt);

  EXPECT_FALSE(s.storage_encrypted());
  StorageKey k;
  k.bytes.fill(9);
  s.set_active_storage_key(k);
  EXPECT_TRUE(s.storage_encrypted());
  // The key is compared by value with the one stored.
  EXPECT_TRUE(*s.active_storage_key() == k);
}

}  // namespace
}  // namespace vael::core
