// Three devices with live sync, one engine process each, all paired with
// each other: a change on one reaches the others over the live channels, the
// sessions it causes come to an end (each host says when no session with
// its peers runs, waits or is owed), and edits of one note made at once on
// all three merge.

#include <gtest/gtest.h>

#include <array>

#include "core/sync/tests/netns_trio_fixture.hpp"

namespace vael::core::testing {
namespace {

class NetnsLiveTest : public NetnsTrioTest {
 protected:
  using Marks = std::array<std::uintmax_t, 3>;
  Marks log_marks() { return {host(A).log_size(), host(B).log_size(), host(C).log_size()}; }
  // Sessions over live channels since `from`; the hosting side logs each once.
  std::size_t sessions_since(const Marks& from) {
    std::size_t n = 0;
    for (int i : {A, B, C}) n += host(i).count_log("live: peer initiated a sync session over the channel", from[i]);
    return n;
  }
};

TEST_F(NetnsLiveTest, OneEditReachesBothOthersAndItsSessionsStop) {
  ASSERT_NO_FATAL_FAILURE(start_paired_trio());
  const auto from = log_marks();
  const auto id = put(A, "one edit on A");
  ASSERT_TRUE(holds(B, id));
  ASSERT_TRUE(holds(C, id));

  // Once no session runs, waits or is owed on any of the three, none is coming.
  ASSERT_TRUE(settle_all(std::chrono::seconds(120))) << host(A).log_tail();
  const auto sessions = sessions_since(from);
  EXPECT_GE(sessions, 2u) << "B and C each pull the edit";
  EXPECT_LE(sessions, 6u);
  expect_converged(std::chrono::seconds(60));
}

TEST_F(NetnsLiveTest, EditsOfOneNoteMadeAtOnceOnAllThreeConverge) {
  ASSERT_NO_FATAL_FAILURE(start_paired_trio());
  const auto id = put(A, "shared note");
  ASSERT_TRUE(holds(B, id));
  ASSERT_TRUE(holds(C, id));

  for (int i : {A, B, C}) {
    const auto text = fmt::format("{} was here", "ABC"[i]);
    ASSERT_TRUE(host(i).send(fmt::format("edit-note {} {}", id, text)));
    saved_[id].insert(text);
  }
  for (int i : {A, B, C}) EXPECT_EQ(host(i).answer(), "ok") << "ABC"[i];
  expect_converged(std::chrono::seconds(180));
}

// C's link goes down for 30 s while A and C edit; once it is back, nothing
// more is changed: the channel that returns catches up by itself (the hosts
// run no periodic sync, so nothing else could deliver the edits). The cut
// shows: C's channels are not "live" before the link returns. Runs by hand
// (VAEL_NETNS_LINK_CUT=1): the cut alone takes half a minute. Prints how long
// after the link's return the three held the same.
TEST_F(NetnsLiveTest, EditsOnBothSidesOfACutArriveWhenTheLinkReturns) {
  if (const char* on = std::getenv("VAEL_NETNS_LINK_CUT"); on == nullptr || std::atoi(on) <= 0)
    GTEST_SKIP() << "set VAEL_NETNS_LINK_CUT=1 to run the 30-s link cut";
  ASSERT_NO_FATAL_FAILURE(start_paired_trio());
  const auto shared = put(A, "shared before the cut");
  ASSERT_TRUE(holds(C, shared));

  ASSERT_TRUE(lan_.set_link(C, false));
  const auto cut = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  put(A, "made on A during the cut");
  put(C, "made on C during the cut");
  edit(A, shared, "A edits during the cut");
  edit(C, shared, "C edits during the cut");
  std::this_thread::sleep_until(cut + std::chrono::seconds(28));
  EXPECT_TRUE(live_peers(C).empty()) << "C's channels stayed live through the cut\n" << host(C).log_tail();
  std::this_thread::sleep_until(cut + std::chrono::seconds(30));
  ASSERT_TRUE(lan_.set_link(C, true));
  const auto back = std::chrono::steady_clock::now();

  expect_converged(std::chrono::seconds(120));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("  converged %.1f s after the link returned\n", took);
}

}  // namespace
}  // namespace vael::core::testing
