#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include "core/pairing/exchange.hpp"
#include "core/testing/sync_fixture.hpp"
#include "platform/crypto/blake3.hpp"

namespace vael::core::testing {
namespace {

class EndToEndTest : public SyncTest {
 protected:
  // A fresh ticket of `shows`, pending there.
  static ParsedTicket pending_ticket(SyncEngine& shows) {
    ParsedTicket ticket;
    ticket.secret = *crypto::random_array<32>();
    ticket.addr = shows.endpoint().addr();
    shows.clear_just_paired();
    shows.set_pending_ticket(ticket);
    return ticket;
  }
  // `enters` pairs through `ticket` and adopts the key, then waits for the
  // showing side, which stays pending until just after it records the pairing.
  void enter(SyncEngine& enters, const ParsedTicket& ticket, const SyncEngine& shows) {
    auto key = rt_.block_on(pair_with_ticket(enters.endpoint(), ticket, enters.device_name(), enters.peer_store()));
    ASSERT_TRUE(key.has_value() && key->has_value()) << (key ? key->error().message() : "task failed");
    ASSERT_TRUE(enters.adopt_storage_key(**key).has_value());
    for (int i = 0; i < 400 && (!shows.just_paired() || shows.pairing_pending()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
};

// Two engines pair by ticket through the accept loop, then sync notes, a
// tombstone, a 5 MiB attachment and an empty one, dialling each other by id alone.
TEST_F(EndToEndTest, PairByTicketThenSyncEverything) {
  auto shows = start(), enters = start();
  const auto text = encode_pairing_ticket(pending_ticket(*shows));
  ASSERT_TRUE(text.has_value());
  auto parsed = parse_pairing_ticket(*text);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_NO_FATAL_FAILURE(enter(*enters, *parsed, *shows));
  EXPECT_EQ(shows->just_paired(), enters->endpoint_id().to_string());
  EXPECT_FALSE(shows->pairing_pending());
  EXPECT_TRUE(shows->storage_encrypted());
  EXPECT_TRUE(enters->storage_encrypted());

  Bytes attachment(5 * 1024 * 1024);
  for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = std::uint8_t(i * 131 + (i >> 13));
  const auto with_file = put_with_attachment(*shows, attachment);
  const BlobHash hash{crypto::blake3(attachment)};
  put_with_attachment(*shows, Bytes{});  // an empty file, stored encrypted on both sides
  const BlobHash empty{crypto::blake3(Bytes{})};
  const auto doomed = put_note(*enters, {"delete me later"});

  expect_synced(sync(enters));
  EXPECT_EQ(sorted_edits(*enters, with_file), std::vector<std::string>{"see attached"});
  EXPECT_EQ(enters->note_store().get_blob(hash).value(), attachment);
  EXPECT_EQ(enters->note_store().get_blob(empty).value(), std::optional<Bytes>(Bytes{}));
  EXPECT_TRUE(stored(*shows, doomed));

  {
    auto g = shows->note_store().lock_note(doomed);
    ASSERT_TRUE(shows->note_store().delete_note(doomed, g, generation_reader(shows->sync_context().docs)));
  }
  expect_synced(sync(shows));
  EXPECT_FALSE(stored(*enters, doomed));
}

// Whoever reaches the showing engine first cannot spend its ticket: a
// stranger dialling with a wrong secret again and again, and one that
// connects and says nothing, leave it pending for the device that holds the
// real ticket.
TEST_F(EndToEndTest, StrangersWithTheWrongSecretCannotBlockPairing) {
  auto shows = start(), enters = start(), stranger = start(), silent = start();
  const ParsedTicket ticket = pending_ticket(*shows);
  ParsedTicket wrong = ticket;
  wrong.secret[31] ^= 0x80;

  auto quiet = rt_.block_on(silent->endpoint().connect(ticket.addr, kPairingAlpn));
  ASSERT_TRUE(quiet.has_value() && quiet->has_value());
  std::vector<std::string> answers;
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto r = rt_.block_on(pair_with_ticket(stranger->endpoint(), wrong, "stranger", stranger->peer_store()));
    ASSERT_TRUE(r.has_value() && !r->has_value());
    answers.push_back(r->error().message());
    EXPECT_TRUE(shows->pairing_pending()) << attempt;
  }
  EXPECT_EQ(answers.front(), "pairing rejected by peer: secret mismatch");
  EXPECT_NE(answers.back().find("too many pairing attempts"), std::string::npos) << answers.back();
  for (const auto& a : answers) EXPECT_EQ(a.find("no pending pairing ticket"), std::string::npos) << a;

  ASSERT_NO_FATAL_FAILURE(enter(*enters, ticket, *shows));
  EXPECT_EQ(shows->just_paired(), enters->endpoint_id().to_string());
  EXPECT_FALSE(shows->pairing_pending());
  EXPECT_TRUE(shows->storage_encrypted());
  const auto peers = shows->peer_store().list().value();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].endpoint_id, enters->endpoint_id().to_string());
  EXPECT_TRUE(stranger->peer_store().list().value().empty());
}

// What a store held before the pairing turned encryption on is nowhere in
// its files afterwards, on either device: the endpoint's private seed, the
// device name, an attachment, and the name each learnt of the other.
TEST_F(EndToEndTest, AfterPairingNoStoreFileHoldsWhatWasWrittenInTheClear) {
  const auto shows_dir = new_dir(), enters_dir = new_dir();
  auto shows = start_at(shows_dir), enters = start_at(enters_dir);
  struct Needle {
    std::filesystem::path file;
    std::string what;
    Bytes bytes;
  };
  auto find_in = [](const std::filesystem::path& file, const Bytes& needle) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    return std::search(all.begin(), all.end(), needle.begin(), needle.end()) != all.end();
  };
  std::vector<Needle> needles;
  for (auto [engine, dir, other_dir, name] : {std::tuple{shows, shows_dir, enters_dir, "Kitchen shelf laptop 7Q"},
                                              std::tuple{enters, enters_dir, shows_dir, "Attic desk tower 3Z"}}) {
    auto seed = engine->note_store().get_meta("secret_key");
    ASSERT_TRUE(seed.has_value() && seed->has_value());
    ASSERT_EQ((*seed)->size(), 32u);
    ASSERT_TRUE(engine->set_device_name(name).has_value());
    Bytes attachment(70000);
    for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = std::uint8_t(((i * 7919) >> 3) ^ name[0]);
    put_with_attachment(*engine, attachment);
    const std::string_view name_text(name);
    const Bytes name_bytes(name_text.begin(), name_text.end());
    needles.push_back({dir / kNotesFile, "secret seed", **seed});
    needles.push_back({dir / kNotesFile, "attachment", Bytes(attachment.begin(), attachment.begin() + 64)});
    needles.push_back({dir / kNotesFile, "device name", name_bytes});
    // The search finds them while the store is plain.
    for (auto n = needles.end() - 3; n != needles.end(); ++n) EXPECT_TRUE(find_in(n->file, n->bytes)) << n->what;
    needles.push_back({other_dir / "peers.nesk", "peer's name", name_bytes});
  }

  ASSERT_NO_FATAL_FAILURE(enter(*enters, pending_ticket(*shows), *shows));
  ASSERT_FALSE(shows->pairing_pending());
  ASSERT_TRUE(shows->storage_encrypted());
  ASSERT_TRUE(enters->storage_encrypted());

  for (const auto& n : needles)
    EXPECT_FALSE(find_in(n.file, n.bytes)) << n.what << " found in " << n.file.filename() << " of "
                                           << (n.file.parent_path() == shows_dir ? "the showing device" : "the entering one");
  // Both still read what they hold.
  EXPECT_EQ(shows->device_name(), "Kitchen shelf laptop 7Q");
  EXPECT_EQ(enters->peer_store().list().value().at(0).nickname, "Kitchen shelf laptop 7Q");
}

}  // namespace
}  // namespace vael::core::testing
