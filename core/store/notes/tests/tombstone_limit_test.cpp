// The store holds what it can send: tombstones dated to come are dated now,
// and beyond the limit the oldest go, their deleted generations kept.

#include <gtest/gtest.h>

#include "core/store/notes/tests/store_fixture.hpp"

namespace vael::core {
namespace {

using namespace testing;
using TombstoneLimitTest = StoreFixture;

// A year of 365 days in seconds, the unit of unix_now and of tombstone dates.
constexpr std::uint64_t kYear = 365ull * 24 * 3600;

TEST_F(TombstoneLimitTest, APeerTombstoneDatedToComeIsKeptAsDatedNow) {
  const auto before = unix_now();
  const Tombstone sent[] = {{id_of(1), before + 10 * kYear, 3}, {id_of(2), before - 100, 2}};
  std::vector<NoteGuard> guards;
  // The guards stand in the same order as the tombstones, one for each.
  for (const auto& t : sent) guards.push_back(store.lock_note(t.note_id));
  EXPECT_EQ(store.tombstones_to_apply(sent).value(), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(store.apply_tombstones(sent, guards, kGenOf).value(), (std::vector<bool>{true, true}));
  const auto after = unix_now();
  auto future = store.get_tombstone(id_of(1)).value();
  ASSERT_TRUE(future);
  // The store reads the clock itself between the two readings taken here, so the date can only be
  // bounded, not compared exactly.
  EXPECT_GE(future->ts, before);
  EXPECT_LE(future->ts, after);
  EXPECT_EQ(future->gen, 3u);
  EXPECT_EQ(store.deleted_generation(id_of(1)).value(), 3u);
  EXPECT_EQ(store.get_tombstone(id_of(2)).value()->ts, before - 100) << "a past date stays";
}

TEST_F(TombstoneLimitTest, StoredTombstonesDatedToComeAreDatedNow) {
  const auto now = unix_now();
  // Placed straight in the table, because apply_tombstones would already have cut the date down to
  // now.
  put_tombstone_value(id_of(1), tomb_bytes(now + kYear, 4));
  put_tombstone_value(id_of(2), tomb_bytes(now - 5, 1));
  EXPECT_EQ(store.date_future_tombstones().value(), 1u);
  const auto t1 = store.get_tombstone(id_of(1)).value();
  EXPECT_LE(t1->ts, unix_now());
  EXPECT_GE(t1->ts, now);
  EXPECT_EQ(t1->gen, 4u);
  EXPECT_EQ(store.get_tombstone(id_of(2)).value()->ts, now - 5);
  EXPECT_EQ(store.date_future_tombstones().value(), 0u) << "once is enough";
}

// Over the limit the oldest go, by date and then id; a tombstone written
// again since it was picked is newer and stays; deleted generations stay.
TEST_F(TombstoneLimitTest, BeyondTheLimitTheOldestGoAndTheirGenerationsStay) {
  store.set_tombstone_limit(3);
  EXPECT_TRUE(store.tombstones_over_limit().value().empty()) << "no table yet";
  // Pairs of id and date; each tombstone's generation equals its id.
  const std::pair<std::uint8_t, std::uint64_t> stored[] = {{1, 50}, {2, 10}, {3, 30}, {4, 10}, {5, 40}};
  for (auto [id, ts] : stored) {
    put_tombstone_value(id_of(id), tomb_bytes(ts, id));
    set_deleted_generation(id_of(id), id);
  }
  auto over = store.tombstones_over_limit().value();
  // Five stored against a limit of 3 leaves two to go. Ids 2 and 4 share the oldest date, 10, and
  // the lower id comes first.
  EXPECT_EQ(over, (std::vector<Tombstone>{{id_of(2), 10, 2}, {id_of(4), 10, 4}}));

  put_tombstone_value(id_of(4), tomb_bytes(60, 4));  // deleted again meanwhile
  // Id 4 now carries date 60, later than the 10 it was picked with, so only id 2 is dropped.
  EXPECT_EQ(store.drop_tombstones(over).value(), 1u);
  // The listing is ordered by id, unlike the oldest-first order of the picks.
  EXPECT_EQ(store.list_tombstones().value(),
            (std::vector<Tombstone>{{id_of(1), 50, 1}, {id_of(3), 30, 3}, {id_of(4), 60, 4}, {id_of(5), 40, 5}}));
  for (std::uint8_t id = 1; id <= 5; ++id) EXPECT_EQ(store.deleted_generation(id_of(id)).value(), id);

  // Four remain against a limit of 3, and 30 is now the oldest date. Raising the limit to 4 leaves
  // nothing over it.
  EXPECT_EQ(store.tombstones_over_limit().value(), (std::vector<Tombstone>{{id_of(3), 30, 3}}));
  store.set_tombstone_limit(4);
  EXPECT_TRUE(store.tombstones_over_limit().value().empty());
}

TEST_F(TombstoneLimitTest, TheLimitIsSharedByEveryCopyAndBelowTheManifestCap) {
  auto copy = store;
  // Set on the copy and read from the original, while a store opened separately below still has
  // the default.
  copy.set_tombstone_limit(7);
  EXPECT_EQ(store.tombstone_limit(), 7u);
  EXPECT_EQ(NoteStore::open(dir.path / "other", cell).value().tombstone_limit(), kMaxTombstones);
  EXPECT_LT(kMaxTombstones, 1'000'000u);
}

}  // namespace
}  // namespace vael::core
