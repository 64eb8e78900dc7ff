// Three devices with live sync, one process each in its own network
// namespace, all paired with each other. B's process is killed with SIGKILL
// in the middle of a sync session, then C's link goes down while A and C
// keep editing; once B runs again and the link is back, all three hold the
// same notes, and every note a device reported saved is on each of them.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/src/sync/tests/netns_fixture.hpp"

namespace vael::core::testing {
namespace {

constexpr int A = 0, B = 1, C = 2;

class NetnsFaultsTest : public NetnsSyncTest {
 protected:
  NetnsFaultsTest() : NetnsSyncTest(3) {}

  // Saves a new note on device i; remembered as reported saved.
  std::string put(int i, const std::string& text) {
    auto id = host(i).ok("put-note " + text);
    EXPECT_EQ(id.size(), 32u);
    saved_[id].insert(text);
    return id;
  }
  void edit(int i, const std::string& id, const std::string& text) {
    host(i).ok(fmt::format("edit-note {} {}", id, text));
    saved_[id].insert(text);
  }

  // Device i's view of its peers: the ones whose link is "live".
  std::set<std::string> live_peers(int i) {
    std::set<std::string> out;
    for (const auto& p : host(i).ok_json("peers"))
      if (p.value("state", "") == "live") out.insert(p.value("peer", ""));
    return out;
  }
  // Waits until each device has a live channel to both others.
  bool all_live(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool all = true;
      for (int i : {A, B, C}) {
        std::set<std::string> others;
        for (int j : {A, B, C})
          if (j != i) others.insert(host(j).id());
        all = all && live_peers(i) == others;
      }
      if (all) return true;
      if (std::chrono::steady_clock::now() > deadline || HasFailure()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  // Waits until device i holds note `id`.
  bool holds(int i, const std::string& id) {
    auto d = poll_json(host(i), "dump", [&](const nlohmann::json& j) { return j["notes"].contains(id); },
                       std::chrono::seconds(120));
    return d["notes"].contains(id);
  }

  // Every note id to every edit of it that some device reported saved.
  std::map<std::string, std::set<std::string>> saved_;
};

TEST_F(NetnsFaultsTest, KilledProcessAndLostLinkConvergeWithEverySavedNote) {
  for (int i : {A, B, C}) ASSERT_TRUE(start_host(i, true).running());
  ASSERT_NO_FATAL_FAILURE(pair(A, B));
  ASSERT_NO_FATAL_FAILURE(pair(A, C));
  ASSERT_NO_FATAL_FAILURE(pair(B, C));
  ASSERT_TRUE(all_live(std::chrono::seconds(180))) << host(A).log_tail();

  const auto from_a = put(A, "written on A");
  const auto from_b = put(B, "written on B");
  const auto from_c = put(C, "written on C");
  // A large attachment keeps B's pull of A's burst busy for a while.
  const auto hash = host(A).ok(fmt::format("put-attachment {} {} 3", from_a, 24 * 1024 * 1024));
  ASSERT_EQ(hash.size(), 64u);

  // The notes the offline edits below change have arrived.
  ASSERT_TRUE(holds(A, from_b));
  ASSERT_TRUE(holds(C, from_a));

  // SIGKILL on B while it pulls a burst of A's notes.
  const auto b_log = host(B).log_size();
  for (int n = 0; n < 20; ++n) put(A, fmt::format("burst {} on A", n));
  ASSERT_TRUE(host(B).wait_log("note synced", b_log, std::chrono::seconds(120))) << host(B).log_tail();
  host(B).kill_now();

  // C's link goes down while A and C go on editing, for longer than the
  // transport keeps an idle connection.
  ASSERT_TRUE(lan_.set_link(C, false));
  const auto outage = std::chrono::steady_clock::now();
  for (int round = 0; round < 4; ++round) {
    put(A, fmt::format("A offline round {}", round));
    put(C, fmt::format("C offline round {}", round));
    edit(A, from_b, fmt::format("A edits B's note, round {}", round));
    edit(C, from_a, fmt::format("C edits A's note, round {}", round));
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  // The fault took: C sees no live channel before the link returns.
  for (int i = 0; i < 600 && !live_peers(C).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(live_peers(C).empty()) << host(C).log_tail();
  std::this_thread::sleep_until(outage + std::chrono::seconds(35));

  ASSERT_TRUE(start_host(B, true).running());
  ASSERT_TRUE(lan_.set_link(C, true));
  ASSERT_TRUE(all_live(std::chrono::seconds(300))) << host(C).log_tail();

  // One more change on each device announces it; the sessions it causes pull
  // every difference.
  for (int i : {A, B, C}) put(i, fmt::format("after the faults on {}", "ABC"[i]));
  edit(B, from_b, "B edits its own note after its restart");

  std::string dumps[3];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  for (;;) {
    for (int i : {A, B, C}) dumps[i] = host(i).ok("dump");
    bool complete = dumps[A] == dumps[B] && dumps[B] == dumps[C];
    if (complete) {
      auto d = nlohmann::json::parse(dumps[A]);
      for (const auto& [id, edits] : saved_)
        for (const auto& e : edits) {
          const auto& got = d["notes"][id]["edits"];
          complete = complete && std::find(got.begin(), got.end(), e) != got.end();
        }
    }
    if (complete || std::chrono::steady_clock::now() > deadline || HasFailure()) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  // Checked note by note, for a readable failure.
  for (int i : {A, B, C}) {
    SCOPED_TRACE(std::string("device ") + "ABC"[i]);
    auto d = nlohmann::json::parse(dumps[i]);
    EXPECT_EQ(d["notes"].size(), saved_.size());
    for (const auto& [id, edits] : saved_) {
      ASSERT_TRUE(d["notes"].contains(id)) << "note " << id << " is missing";
      auto got = d["notes"][id]["edits"].get<std::vector<std::string>>();
      EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), edits) << "note " << id;
    }
  }
  EXPECT_EQ(dumps[A], dumps[B]);
  EXPECT_EQ(dumps[B], dumps[C]);
  // The attachment reached both others whole.
  const auto whole = fmt::format("{} {}", 24 * 1024 * 1024, hash);
  for (int i : {B, C}) {
    std::string got;
    for (int n = 0; n < 600 && (got = host(i).ok("blob " + hash)) != whole; ++n)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(got, whole) << "ABC"[i];
  }
}

}  // namespace
}  // namespace vael::core::testing
