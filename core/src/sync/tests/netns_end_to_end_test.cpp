// Two engines in separate processes, each in its own network namespace: they
// pair by ticket and then sync notes, a tombstone and a 5 MiB attachment,
// dialling each other by endpoint id alone.

#include <gtest/gtest.h>

#include "core/src/sync/tests/netns_fixture.hpp"

namespace vael::core::testing {
namespace {

class NetnsEndToEndTest : public NetnsSyncTest {
 protected:
  NetnsEndToEndTest() : NetnsSyncTest(2) {}
};

// The one entry of a sync answer with one peer, checked to be a success.
nlohmann::json single_synced(const nlohmann::json& results, const std::string& peer) {
  EXPECT_TRUE(results.is_array() && results.size() == 1) << results.dump();
  if (!results.is_array() || results.size() != 1) return {};
  const auto& r = results[0];
  EXPECT_EQ(r.value("peer", ""), peer);
  EXPECT_TRUE(r.value("ok", false)) << r.dump();
  return r;
}

TEST_F(NetnsEndToEndTest, PairByTicketThenSyncNotesTombstonesAndAttachmentByIdAlone) {
  auto& shows = start_host(0);
  auto& enters = start_host(1);
  ASSERT_TRUE(shows.running() && enters.running());
  const auto shows_id = shows.id(), enters_id = enters.id();

  // Pairing: the ticket carries the showing device's address.
  ASSERT_NO_FATAL_FAILURE(pair(0, 1));
  auto status = shows.ok_json("status");
  EXPECT_EQ(status["pairing_pending"], false);
  EXPECT_EQ(status["storage_encrypted"], true);
  EXPECT_EQ(enters.ok_json("status")["storage_encrypted"], true);

  // Restarted processes remember no address of each other: every dial below
  // finds its peer by id on the local network.
  shows.quit();
  enters.quit();
  start_host(0);
  start_host(1);
  ASSERT_EQ(shows.id(), shows_id);
  ASSERT_EQ(enters.id(), enters_id);
  for (auto* h : {&shows, &enters}) {
    auto s = h->ok_json("status");
    EXPECT_EQ(s["storage_encrypted"], true) << "the adopted key is read again after a restart";
    ASSERT_EQ(s["peers"].size(), 1u) << s.dump();
    EXPECT_TRUE(s["peers"][0].value("authorized", false));
  }

  const auto with_file = shows.ok("put-note see attached");
  constexpr std::size_t kFive = 5 * 1024 * 1024;
  const auto hash = shows.ok(fmt::format("put-attachment {} {} 7", with_file, kFive));
  ASSERT_EQ(hash.size(), 64u);
  const auto plain = shows.ok("put-note a note with spaces, and \"quotes\"");
  const auto doomed = enters.ok("put-note delete me later");

  auto r = single_synced(enters.ok_json("sync"), shows_id);
  EXPECT_EQ(r.value("notes_synced", 0), 3);
  for (auto* h : {&shows, &enters}) {
    auto d = h->ok_json("dump");
    EXPECT_EQ(d["notes"].size(), 3u) << d.dump();
    EXPECT_EQ(d["notes"][with_file]["edits"], nlohmann::json({"see attached"}));
    EXPECT_EQ(d["notes"][with_file]["attachments"], nlohmann::json({hash}));
    EXPECT_EQ(d["notes"][plain]["edits"], nlohmann::json({"a note with spaces, and \"quotes\""}));
    EXPECT_EQ(d["notes"][doomed]["edits"], nlohmann::json({"delete me later"}));
  }
  EXPECT_EQ(enters.ok("blob " + hash), fmt::format("{} {}", kFive, hash)) << "the attachment arrived whole";

  // The other way round: an edit pushed by the showing device, then a
  // deletion there that the entering device pulls.
  shows.ok(fmt::format("edit-note {} and a second line", with_file));
  r = single_synced(shows.ok_json("sync"), enters_id);
  EXPECT_EQ(r.value("notes_synced", 0), 3);
  EXPECT_EQ(shows.ok("delete-note " + doomed), "true");
  r = single_synced(enters.ok_json("sync"), shows_id);
  EXPECT_EQ(r.value("tombstones_applied", 0), 1);
  auto d = enters.ok_json("dump");
  EXPECT_FALSE(d["notes"].contains(doomed)) << d.dump();
  EXPECT_EQ(d["tombstones"], nlohmann::json({doomed}));
  EXPECT_EQ(d["notes"][with_file]["edits"], nlohmann::json({"and a second line", "see attached"}));

  // Nothing new: a further run applies nothing and both hold the same.
  r = single_synced(shows.ok_json("sync"), enters_id);
  EXPECT_EQ(r.value("tombstones_applied", -1), 0);
  EXPECT_EQ(r.value("notes_synced", -1), 2);
  EXPECT_EQ(shows.ok("dump"), enters.ok("dump"));
}

}  // namespace
}  // namespace vael::core::testing
