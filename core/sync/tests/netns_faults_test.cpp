// Three devices with live sync, one process each in its own network
// namespace, all paired with each other. B's process is killed with SIGKILL
// in the middle of a sync session, then C's link goes down while A and C
// keep editing; once B runs again and the link is back, all three hold the
// same notes, and every note a device reported saved is on each of them.

#include <gtest/gtest.h>

#include "core/sync/tests/netns_trio_fixture.hpp"

namespace vael::core::testing {
namespace {

class NetnsFaultsTest : public NetnsTrioTest {};

TEST_F(NetnsFaultsTest, KilledProcessAndLostLinkConvergeWithEverySavedNote) {
  ASSERT_NO_FATAL_FAILURE(start_paired_trio());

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

  expect_converged(std::chrono::seconds(300));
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
