// The writer slot and the transaction ids, as callers of the database see
// them: one write transaction at a time, and ids that count from the newest
// commit the way the tracker hands them out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "db/tests/db_test_support.hpp"

namespace vael::db {
namespace {

using testing::B;

uint64_t committed_id(const Database& db) {
  auto r = db.begin_read();
  EXPECT_TRUE(r) << r.error().message();
  return r && r->id() ? r->id()->value : 0;
}

// The tracker's counter starts one above the newest commit and counts up
// before it hands an id out, and the open spends one on a transaction it
// aborts: the first write after an open is the newest commit + 3. Every
// begin_write takes the next id, whether it commits or aborts.
TEST(TransactionIds, CountFromTheNewestCommit) {
  testing::TempDir dir;
  const std::string path = dir.file("ids.nesk");
  for (int open = 0; open < 2; ++open) {
    auto db = Database::create(path);
    ASSERT_TRUE(db) << db.error().message();
    const uint64_t c = committed_id(**db);
    auto w = (*db)->begin_write();
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)->id().value, c + 3) << "open " << open;
    {
      auto t = (*w)->open_table(testing::kNotes);
      ASSERT_TRUE(t);
      ASSERT_TRUE(t->insert(B("k"), B("v")));
    }
    ASSERT_TRUE((*w)->commit());
    w->reset();
    EXPECT_EQ(committed_id(**db), c + 3);

    auto aborted = (*db)->begin_write();
    ASSERT_TRUE(aborted);
    EXPECT_EQ((*aborted)->id().value, c + 4);
    ASSERT_TRUE((*aborted)->abort());
    aborted->reset();
    EXPECT_EQ(committed_id(**db), c + 3);

    auto next = (*db)->begin_write();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->id().value, c + 5);  // the aborted one used its id up
    ASSERT_TRUE((*next)->commit());
    next->reset();
    EXPECT_EQ(committed_id(**db), c + 5);
  }
}

// A second begin_write returns only once the live writer is gone, with the
// next id; readers are never held up by the writer.
TEST(WriterSlot, ASecondBeginWriteWaitsForTheFirst) {
  testing::TempDir dir;
  auto db = Database::create(dir.file("slot.nesk"));
  ASSERT_TRUE(db) << db.error().message();
  auto first = (*db)->begin_write();
  ASSERT_TRUE(first);
  const uint64_t first_id = (*first)->id().value;

  std::atomic<bool> released{false};
  std::atomic<bool> asking{false};
  std::optional<uint64_t> second_id;
  bool second_saw_release = false;
  std::thread second([&] {
    asking = true;
    auto w = (*db)->begin_write();
    second_saw_release = released.load();
    if (w) second_id = (*w)->id().value;
  });
  while (!asking) std::this_thread::yield();
  // Time for the second writer to reach the slot; it must still be waiting
  // however long this is.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE((*db)->begin_read());
  released = true;
  ASSERT_TRUE((*first)->commit());
  first->reset();
  second.join();
  EXPECT_TRUE(second_saw_release);
  ASSERT_TRUE(second_id);
  EXPECT_EQ(*second_id, first_id + 1);
}

}  // namespace
}  // namespace vael::db
