/*
 * Tests the interned string handle: which texts live inside it, how equal texts share one counted
 * entry, and when that entry leaves the interner's set. Counts read through the probe include the
 * set's own reference, so a text with a single handle shows 2. The interner is shared by the whole
 * process, so the tests that look into it use texts of their own. Further cases cover ordering,
 * key registration, lookup and use from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "crdt/common/internal_string.hpp"
#include "crdt/common/tests/internal_string_probe.hpp"
#include "crdt/common/record_codec.hpp"

namespace vael::crdt {
namespace {

TEST(InternalString, InlineAndInterned) {
  EXPECT_TRUE(InternalString("").is_inline());
  EXPECT_TRUE(InternalString("meta").is_inline());
  // Seven bytes still fit in the handle; the eight of "category" already need an interner entry.
  EXPECT_TRUE(InternalString("1234567").is_inline());
  EXPECT_FALSE(InternalString("category").is_inline());
  EXPECT_EQ(InternalString("meta").as_str(), "meta");
  EXPECT_EQ(InternalString("category").as_str(), "category");
}

TEST(InternalString, SharingAndRelease) {
  const std::string text = "shared-text-for-release";
  {
    InternalString a(text), b(text);
    // Equal data pointers show that both handles read one entry, not two equal copies.
    EXPECT_EQ(a.as_str().data(), b.as_str().data());
    EXPECT_EQ(InternalStringProbe::ref_count(a), 3u);  // the set's and two handles
    EXPECT_TRUE(InternalStringProbe::interner_contains(text));
  }
  // The set's own reference does not keep the text alive: once the last handle is gone, the entry
  // must go too.
  EXPECT_FALSE(InternalStringProbe::interner_contains(text));
}

// Releasing a handle whose entry already left the set must not remove a
// newer entry of the same text.
TEST(InternalString, ReleaseRemovesOnlyItsOwnEntry) {
  const std::string text = "release-only-own-entry";
  auto old_a = std::make_unique<InternalString>(text);
  auto old_b = std::make_unique<InternalString>(*old_a);  // set + 2 handles
  // From here a count of 2 means two handles, while normally it means the set and one last handle.
  // A release that went by the count and text alone would mistake one for the other.
  InternalStringProbe::evict(*old_a);  // 2 handles, no set reference
  EXPECT_FALSE(InternalStringProbe::interner_contains(text));
  InternalString fresh(text);  // a new entry of the same text
  EXPECT_TRUE(InternalStringProbe::interner_contains(text));
  EXPECT_NE(fresh.as_str().data(), old_a->as_str().data());
  old_b.reset();  // sees count 2: must not take the fresh entry out
  EXPECT_TRUE(InternalStringProbe::interner_contains(text));
  EXPECT_EQ(InternalStringProbe::ref_count(fresh), 2u);
  // Two separate entries now hold the same text, so equality cannot rest on the entry's address
  // alone.
  EXPECT_EQ(*old_a, fresh);
  old_a.reset();
  EXPECT_TRUE(InternalStringProbe::interner_contains(text));
}

TEST(InternalString, OrderAndEquality) {
  EXPECT_LT(InternalString("a"), InternalString("ab"));
  EXPECT_LT(InternalString("ab"), InternalString("b"));
  EXPECT_LT(InternalString("abcdefgh"), InternalString("abcdefghi"));
  // Crosses the line between inline (7 bytes) and interned (8 bytes) text, where order and
  // equality must still follow the characters.
  EXPECT_LT(InternalString("abcdefg"), InternalString("abcdefgh"));
  EXPECT_NE(InternalString("abcdefg"), InternalString("abcdefgh"));
  InternalStringHash h;
  EXPECT_EQ(h(InternalString("category")), h(InternalString(std::string("category"))));
}

TEST(InternalString, TextForms) {
  EXPECT_EQ(to_debug(InternalString("meta")), "InternalString(\"meta\")");
  EXPECT_EQ(to_string(InternalString("meta")), "meta");
}

TEST(InternalString, KeyRegisterAndLookup) {
  KeyRegister reg;
  EXPECT_EQ(reg.register_key("a"), 0u);
  EXPECT_EQ(reg.register_key("b"), 1u);
  // A repeated key gets its first index back and adds nothing to the list.
  EXPECT_EQ(reg.register_key("a"), 0u);
  EXPECT_EQ(reg.keys().size(), 2u);

  // The entries are in ascending key order and mix inline keys with an interned one.
  std::vector<std::pair<InternalString, int>> sorted{{"a", 1}, {"ab", 2}, {"b", 3}, {"long key text", 4}};
  EXPECT_EQ(*lookup_by_internal_string(sorted, "ab"), 2);
  EXPECT_EQ(*lookup_by_internal_string(sorted, "long key text"), 4);
  EXPECT_EQ(lookup_by_internal_string(sorted, "c"), nullptr);
  std::map<InternalString, int> tree{{"x", 9}};
  EXPECT_EQ(*lookup_by_internal_string(tree, "x"), 9);
  EXPECT_EQ(lookup_by_internal_string(tree, "y"), nullptr);
}

TEST(InternalString, ShrinksAfterRelease) {
  std::vector<InternalString> many;
  for (int i = 0; i < 2000; ++i) many.emplace_back("shrink-test-entry-" + std::to_string(i));
  // Read while all 2000 entries are held, so that the later value can be compared with the peak.
  std::size_t big = InternalStringProbe::interner_capacity();
  many.clear();
  EXPECT_LT(InternalStringProbe::interner_capacity(), big);
}

// An entry left to the set alone is taken out by the next sweep, which an
// insertion runs once the set has grown to its threshold; entries still
// held stay.
TEST(InternalString, SweepTakesOutEntriesHeldByTheSetAlone) {
  const std::string orphan_text = "sweep-orphaned-entry";
  InternalString orphan(orphan_text);
  InternalString kept("sweep-kept-entry");
  InternalStringProbe::abandon_to_set(orphan);
  EXPECT_TRUE(orphan.is_inline());
  ASSERT_TRUE(InternalStringProbe::interner_contains(orphan_text));
  // Holding each filler keeps its entry in the set, so the set really grows towards the sweep. The
  // limit of 400000 ends the loop if no sweep ever takes the orphan out.
  std::vector<InternalString> held;
  while (InternalStringProbe::interner_contains(orphan_text) && held.size() < 400000)
    held.emplace_back("sweep-filler-" + std::to_string(held.size()));
  EXPECT_FALSE(InternalStringProbe::interner_contains(orphan_text));
  EXPECT_GE(held.size(), 1000u);  // not before the set had grown
  EXPECT_TRUE(InternalStringProbe::interner_contains("sweep-kept-entry"));
  EXPECT_EQ(kept.as_str(), "sweep-kept-entry");
  EXPECT_EQ(InternalStringProbe::ref_count(kept), 2u);
  // Samples every 997th filler to check that the sweep left held entries readable.
  for (std::size_t i = 0; i < held.size(); i += 997) EXPECT_EQ(held[i].as_str(), "sweep-filler-" + std::to_string(i));
  // Interning the text again makes a fresh entry.
  InternalString again(orphan_text);
  EXPECT_EQ(InternalStringProbe::ref_count(again), 2u);
}

TEST(InternalString, EightThreads) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go) {}
      std::vector<InternalString> held;
      for (int round = 0; round < 3000; ++round) {
        // Threads meet on the same 40 texts at different times: thread 7 in round 0 and thread 0
        // in round 1 both use number 7. As 7 and 40 share no factor, each thread goes through all
        // 40.
        std::string text = "overlapping-text-" + std::to_string((round * 7 + t) % 40);
        InternalString s(text);
        EXPECT_EQ(s.as_str(), text);
        if (round % 3 == 0) held.push_back(s);
        // Dropping the oldest handle beyond 20 mixes releases with the copies and insertions of
        // other threads.
        if (held.size() > 20) held.erase(held.begin());
        InternalString copy = s;
        EXPECT_EQ(copy, InternalString(text));
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(InternalStringProbe::interner_contains("overlapping-text-" + std::to_string(i)));
}

}  // namespace
}  // namespace vael::crdt
