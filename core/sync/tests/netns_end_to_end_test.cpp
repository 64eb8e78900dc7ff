// Two engines in separate processes, each in its own network namespace: they
// pair by ticket and then sync notes, a tombstone and a 5 MiB attachment,
// dialling each other by endpoint id alone; and a large store synced to the
// end in one run.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/sync/tests/netns_fixture.hpp"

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

// Notes of the large case: VAEL_NETNS_LARGE_NOTES when set (a run by hand,
// with VAEL_SYNC_HOST_PROGRAM naming a Release host), else as many as a
// sanitizer build on two CPUs syncs in a few minutes.
std::size_t large_note_count() {
  if (const char* n = std::getenv("VAEL_NETNS_LARGE_NOTES"); n != nullptr && std::atoi(n) > 0)
    return std::size_t(std::atoi(n));
  return 2000;
}

// A store far larger than one limit's worth of notes, most of them on one
// side, syncs to the end in one run and leaves both stores the same; after
// one edit a further run brings it across and they are the same again.
TEST_F(NetnsEndToEndTest, ALargeStoreSyncsToTheEndInOneRun) {
  const std::size_t n = large_note_count(), theirs = n / 10 + 1;
  // Generous for a sanitizer build on a loaded machine; what is checked is the end state.
  const auto limit = std::chrono::seconds(600 + n / 10);
  // Where the time went, for a run by hand; nothing depends on it.
  auto phase = [t = std::chrono::steady_clock::now()](const char* what) mutable {
    const auto now = std::chrono::steady_clock::now();
    std::printf("  %s: %.1f s\n", what, std::chrono::duration<double>(now - t).count());
    t = now;
  };
  // Lines per note at debug would cost more than the sync.
  auto& a = start_host(0, false, "warn");
  auto& b = start_host(1, false, "warn");
  ASSERT_TRUE(a.running() && b.running());
  ASSERT_NO_FATAL_FAILURE(pair(0, 1));
  EXPECT_EQ(a.ok(fmt::format("put-notes {} 1024 a", n), limit), std::to_string(n));
  EXPECT_EQ(b.ok(fmt::format("put-notes {} 1024 b", theirs), limit), std::to_string(theirs));
  const auto edited = b.ok("put-note edited later");
  phase("notes made");

  auto r = single_synced(b.ok_json("sync", limit), a.id());
  phase("first run");
  EXPECT_EQ(r.value("notes_synced", std::size_t(0)), n + theirs + 1);
  const auto want = fmt::format("{} 0 ", n + theirs + 1);
  const auto on_a = a.ok("digest", limit);
  EXPECT_TRUE(on_a.starts_with(want)) << on_a;
  EXPECT_EQ(b.ok("digest", limit), on_a);
  phase("stores compared");

  b.ok(fmt::format("edit-note {} and a second line", edited));
  r = single_synced(a.ok_json("sync", limit), b.id());
  phase("run after one edit");
  EXPECT_EQ(r.value("notes_synced", std::size_t(0)), n + theirs + 1);
  const auto after = a.ok("digest", limit);
  EXPECT_NE(after, on_a);
  EXPECT_EQ(b.ok("digest", limit), after);
}

}  // namespace
}  // namespace vael::core::testing
