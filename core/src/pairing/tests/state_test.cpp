/*
 * Checks how PairingState tracks a ticket from being set to being claimed and released, and how
 * its just-paired and storage-key slots behave beside it. Taking a ticket empties the slot and
 * hands the caller a claim object. Pairing stays pending while a ticket waits or a claim is alive.
 */
#include <gtest/gtest.h>

#include "core/src/pairing/state.hpp"

namespace vael::core {
namespace {

PendingTicket ticket_with(std::uint8_t fill) {
  PendingTicket t;
  t.secret.fill(fill);
  return t;
}

TEST(PairingState, ATicketServesOneConnectionAndStaysPendingWhileItRuns) {
  PairingState s;
  EXPECT_FALSE(s.pairing_pending());
  EXPECT_FALSE(s.take_pending_ticket().has_value());

  s.set_pending_ticket(ticket_with(1));
  s.set_pending_ticket(ticket_with(2));  // the newer replaces the older
  EXPECT_TRUE(s.pairing_pending());
  {
    auto claim = s.take_pending_ticket();
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(claim->ticket().secret[0], 2);
    EXPECT_FALSE(s.take_pending_ticket().has_value());  // a second connection meets an empty slot
    EXPECT_TRUE(s.pairing_pending());                   // the first is still running
    // Cancelling drops a ticket that still waits, but a running claim keeps pairing pending.
    s.cancel_pairing();
    EXPECT_TRUE(s.pairing_pending());
    // The pending mark moves with the claim: resetting the moved-from one changes nothing, and it
    // ends when `moved` leaves this scope.
    auto moved = std::move(*claim);
    claim.reset();
    EXPECT_TRUE(s.pairing_pending());
  }
  EXPECT_FALSE(s.pairing_pending());

  s.set_pending_ticket(ticket_with(3));
  s.cancel_pairing();
  EXPECT_FALSE(s.pairing_pending());
  EXPECT_FALSE(s.take_pending_ticket().has_value());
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
  EXPECT_TRUE(*s.active_storage_key() == k);
}

}  // namespace
}  // namespace vael::core
