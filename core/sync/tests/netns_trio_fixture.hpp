#pragma once

// Three devices A, B and C with live sync, one host process each in its own
// network namespace, and what their tests ask of them: notes saved (and
// remembered as reported saved), live links, convergence.

#include <map>
#include <set>

#include "core/sync/tests/netns_fixture.hpp"

namespace vael::core::testing {

class NetnsTrioTest : public NetnsSyncTest {
 protected:
  static constexpr int A = 0, B = 1, C = 2;
  NetnsTrioTest() : NetnsSyncTest(3) {}

  // Starts A, B and C with live sync, pairs each with each other and waits
  // for their live channels.
  void start_paired_trio() {
    for (int i : {A, B, C}) ASSERT_TRUE(start_host(i, true).running());
    ASSERT_NO_FATAL_FAILURE(pair(A, B));
    ASSERT_NO_FATAL_FAILURE(pair(A, C));
    ASSERT_NO_FATAL_FAILURE(pair(B, C));
    ASSERT_TRUE(all_live(std::chrono::seconds(180))) << host(A).log_tail();
  }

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

  // Waits until no session among the three runs, waits or is owed: each
  // host waits on its own pair sessions' marks. Once a round finds all three
  // settled at once, nothing more is coming (the hosts run no periodic sync).
  bool settle_all(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool at_once = true;
      for (int i : {A, B, C}) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const auto answer = host(i).call(fmt::format("settle {}", left.count()), limit + std::chrono::seconds(10));
        if (answer != "ok") return false;
      }
      for (int i : {A, B, C}) at_once = at_once && host(i).call("settle 0") == "ok";
      if (at_once) return true;
    }
  }

  // Once the three have settled, they hold the same notes and tombstones,
  // with every edit reported saved; checked note by note.
  void expect_converged(std::chrono::seconds limit) {
    EXPECT_TRUE(settle_all(limit)) << host(A).log_tail();
    std::string dumps[3];
    for (int i : {A, B, C}) dumps[i] = host(i).ok("dump");
    for (int i : {A, B, C}) {
      SCOPED_TRACE(std::string("device ") + "ABC"[i]);
      auto d = nlohmann::json::parse(dumps[i], nullptr, false);
      ASSERT_FALSE(d.is_discarded());
      EXPECT_EQ(d["notes"].size(), saved_.size());
      for (const auto& [id, edits] : saved_) {
        ASSERT_TRUE(d["notes"].contains(id)) << "note " << id << " is missing";
        auto got = d["notes"][id]["edits"].get<std::vector<std::string>>();
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), edits) << "note " << id;
      }
    }
    EXPECT_EQ(dumps[A], dumps[B]);
    EXPECT_EQ(dumps[B], dumps[C]);
  }

  // Every note id to every edit of it that some device reported saved.
  std::map<std::string, std::set<std::string>> saved_;
};

}  // namespace vael::core::testing
