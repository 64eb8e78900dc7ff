/*
 * Syncs two paired engines three times and compares their notes with what they announce to their
 * supervisor queue or log. The first run exchanges one note each way, the second finds nothing
 * new, and the third carries a single edit from the dialer. An announcement is expected only on a
 * side whose own store changed.
 */
#include <gtest/gtest.h>

#include "core/src/sync/tests/sync_fixture.hpp"

namespace vael::core::testing {
namespace {

class SessionTest : public SyncTest {};

// Gives an empty list for a timeout or another kind of message, so a comparison with the expected
// ids fails cleanly instead of std::get throwing.
std::vector<NoteId> imported_ids(const std::optional<SupervisorMessage>& m) {
  if (!m || !std::holds_alternative<ImportedChanges>(*m)) return {};
  return std::get<ImportedChanges>(*m).note_ids;
}

TEST_F(SessionTest, TwoEnginesConvergeAndOnlyRealChangesAreAnnounced) {
  auto a = start(), b = start();
  pair(*a, *b);
  auto b_rx = b->take_supervisor_queue();
  ASSERT_TRUE(b_rx);
  const auto n1 = put_note(*a, {"a-1"});
  const auto n2 = put_note(*b, {"b-1"});

  auto results = sync(a);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].result.has_value()) << results[0].result.error();
  EXPECT_EQ(results[0].result->notes_synced, 2u);
  EXPECT_EQ(sorted_edits(*a, n2), std::vector<std::string>{"b-1"});
  EXPECT_EQ(sorted_edits(*b, n1), std::vector<std::string>{"a-1"});
  const auto first = next_message(*b_rx);
  // Only n1 is new to b. The session covers n2 as well, hence the count of 2 above, but b wrote
  // that note itself.
  EXPECT_EQ(imported_ids(first), std::vector<NoteId>{n1});
  if (first) {
    EXPECT_EQ(std::get<ImportedChanges>(*first).source, a->endpoint_id());
  }

  // Nothing new: neither side announces anything.
  LogCapture logs;
  expect_synced(sync(a));
  EXPECT_FALSE(next_message(*b_rx, std::chrono::seconds(1)).has_value());
  EXPECT_FALSE(logs.has({"live: fanout of imported changes"}));

  // One edit on the dialer: only the receiving side changed.
  edit_note(*a, n1, "a-2");
  // Drops the lines of the previous run, so the check below covers this sync alone.
  logs.clear();
  expect_synced(sync(a));
  EXPECT_EQ(imported_ids(next_message(*b_rx)), std::vector<NoteId>{n1});
  EXPECT_FALSE(logs.has({"live: fanout of imported changes"}));
  EXPECT_EQ(sorted_edits(*b, n1), (std::vector<std::string>{"a-1", "a-2"}));
}

}  // namespace
}  // namespace vael::core::testing
