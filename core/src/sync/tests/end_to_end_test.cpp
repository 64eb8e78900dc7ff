/*
 * Takes two engines in one process from an unpaired state to synced stores. The ticket passes
 * through its text form, the entering side adopts the storage key it gets from pairing, and only
 * then are notes written and synced. The first sync is started by the entering side and moves data
 * both ways; the second is started by the showing side and carries a deletion across.
 */
#include <gtest/gtest.h>

#include "core/src/pairing/exchange.hpp"
#include "core/src/sync/tests/sync_fixture.hpp"
#include "platform/crypto/blake3.hpp"

namespace vael::core::testing {
namespace {

class EndToEndTest : public SyncTest {};

// Two engines pair by ticket through the accept loop, then sync notes, a
// tombstone and a 5 MiB attachment, dialling each other by id alone.
TEST_F(EndToEndTest, PairByTicketThenSyncEverything) {
  auto shows = start(), enters = start();
  ParsedTicket ticket;
  ticket.secret = *crypto::random_array<32>();
  ticket.addr = shows->endpoint().addr();
  const auto text = encode_pairing_ticket(ticket);
  ASSERT_TRUE(text.has_value());
  // Cleared before the ticket becomes pending, so that the wait below can only see a pairing made
  // with this ticket.
  shows->clear_just_paired();
  shows->set_pending_ticket(ticket);

  auto parsed = parse_pairing_ticket(*text);
  ASSERT_TRUE(parsed.has_value());
  auto key = rt_.block_on(pair_with_ticket(enters->endpoint(), *parsed, enters->device_name(), enters->peer_store()));
  ASSERT_TRUE(key.has_value() && key->has_value()) << (key ? key->error().message() : "task failed");
  ASSERT_TRUE(enters->adopt_storage_key(**key).has_value());
  // The showing side stays pending until just after it records the pairing.
  for (int i = 0; i < 200 && (!shows->just_paired() || shows->pairing_pending()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(shows->just_paired(), enters->endpoint_id().to_string());
  EXPECT_FALSE(shows->pairing_pending());
  EXPECT_TRUE(shows->storage_encrypted());
  EXPECT_TRUE(enters->storage_encrypted());

  Bytes attachment(5 * 1024 * 1024);
  // The low byte of i * 131 repeats every 256 bytes; the shifted term adds one for each 8 KiB, so
  // byte 0 is 0 and byte 8192 is 1. Neighbouring 8 KiB pieces thus differ, and a swapped piece
  // shows up in the comparison.
  for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = std::uint8_t(i * 131 + (i >> 13));
  const auto with_file = put_with_attachment(*shows, attachment);
  // Blobs are keyed by the BLAKE3 hash of their plain bytes, so the test can work out the key
  // itself.
  const BlobHash hash{crypto::blake3(attachment)};
  const auto doomed = put_note(*enters, {"delete me later"});

  expect_synced(sync(enters));
  EXPECT_EQ(sorted_edits(*enters, with_file), std::vector<std::string>{"see attached"});
  EXPECT_EQ(enters->note_store().get_blob(hash).value(), attachment);
  EXPECT_TRUE(stored(*shows, doomed));

  {
    // The lock guard ends with this block, before the sync that passes the deletion on.
    auto g = shows->note_store().lock_note(doomed);
    ASSERT_TRUE(shows->note_store().delete_note(doomed, g, generation_reader(shows->sync_context().docs)));
  }
  expect_synced(sync(shows));
  EXPECT_FALSE(stored(*enters, doomed));
}

}  // namespace
}  // namespace vael::core::testing
