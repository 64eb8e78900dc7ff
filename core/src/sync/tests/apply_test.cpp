/*
 * Drives apply_synced_note against the store of one running engine and checks the outcome, the
 * changed flag and what is stored afterwards. The tests build the copy that a sync exchange would
 * deliver, mostly with an edit made under a foreign peer id, and bring the local store into the
 * state that copy should meet. Local state is a recorded tombstone, a stored note, or a change
 * made after the copy was taken, so the order of steps inside a test matters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/src/sync/apply.hpp"
#include "core/src/sync/tests/sync_fixture.hpp"

namespace vael::core::testing {
namespace {

class ApplyTest : public SyncTest {
 protected:
  void SetUp() override { engine_ = start(); }
  const SyncContext& ctx() const { return engine_->sync_context(); }
  Result<NoteApplyResult> apply(const SyncNoteDoc& copy) {
    // block_on wraps the answer twice: the outer result tells whether the task ran, the inner one
    // whether the apply succeeded. A failed task becomes an Error, so callers need only one check.
    auto r = rt_.block_on(apply_synced_note(ctx(), copy));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::unexpected(Error("task failed"));
  }
  void record_deleted(const NoteId& id, std::uint64_t gen) {
    auto g = ctx().store.lock_note(id);
    // A failed ASSERT here returns from this helper only; the test itself goes on. The timestamp
    // 100 is the baseline a later re-deletion has to exceed.
    ASSERT_TRUE(ctx().store.apply_tombstone(id, 100, gen, g, generation_reader(ctx().docs)).has_value());
  }
  std::shared_ptr<SyncEngine> engine_;
};

constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();

TEST_F(ApplyTest, GenerationAndZombieRules) {
  struct Case {
    const char* name;
    std::int64_t copy_gen;                 // 0: the peer's note has none
    std::optional<std::uint64_t> deleted;  // recorded deleted generation here
    NoteApplyOutcome outcome;
    std::int64_t stored_gen;               // 0: not stored afterwards
  };
  // A copy survives only with a generation above the deleted one: 6 beats 5, while 5 against 5 is
  // deleted again. A copy without a generation is given the next one, so deleted 5 stores 6. After
  // i64::MAX there is no next one, so that copy is deleted again.
  const Case cases[] = {
      {"gen 0, no deleted gen", 0, std::nullopt, NoteApplyOutcome::Saved, 1},
      {"gen 0, deleted 5", 0, 5, NoteApplyOutcome::Saved, 6},
      {"gen 5, deleted 5", 5, 5, NoteApplyOutcome::ZombieReDeleted, 0},
      {"gen 6, deleted 5", 6, 5, NoteApplyOutcome::Saved, 6},
      {"gen 1, no deleted gen", 1, std::nullopt, NoteApplyOutcome::Saved, 1},
      {"deleted i64::MAX, gen 0", 0, std::uint64_t(kI64Max), NoteApplyOutcome::ZombieReDeleted, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = *NoteId::generate();
    if (c.deleted) record_deleted(id, *c.deleted);
    // Dereferenced further down only for the ZombieReDeleted cases, which all record a deletion
    // first.
    const auto before = ctx().store.get_tombstone(id);
    auto copy = empty_note(id);
    copy.set_device_peer(99);
    add_edit(copy, "from the peer");
    if (c.copy_gen != 0) copy.assign_generation(c.copy_gen);

    auto r = apply(copy);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(outcome_name(r->outcome), outcome_name(c.outcome));
    // True for ZombieReDeleted as well: the note is not stored, but its tombstone is renewed.
    EXPECT_TRUE(r->changed);
    auto doc = load(*engine_, id);
    EXPECT_EQ(doc ? doc->generation() : 0, c.stored_gen);
    if (c.outcome == NoteApplyOutcome::ZombieReDeleted) {
      auto t = ctx().store.get_tombstone(id);
      ASSERT_TRUE(t && *t);
      EXPECT_GT((*t)->ts, (*before)->ts) << "a fresh tombstone";
    }
  }
}

TEST_F(ApplyTest, NothingGainedIsNeitherStoredNorAnnounced) {
  // A note this device stores, the copy identical: no write at all.
  const auto id = put_note(*engine_, {"mine"});
  auto copy = load(*engine_, id);
  auto r = apply(*copy);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, NoteApplyOutcome::Unchanged);
  EXPECT_FALSE(r->changed);

  // Not stored here and nothing came: stays unstored, so a note deleted
  // meanwhile never comes back blank.
  const auto absent = *NoteId::generate();
  auto empty = empty_note(absent);
  r = apply(empty);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, NoteApplyOutcome::Empty);
  EXPECT_FALSE(r->changed);
  EXPECT_FALSE(stored(*engine_, absent));
}

TEST_F(ApplyTest, ReloadsUnderTheLockSoALocalEditMadeMeanwhileStays) {
  const auto id = put_note(*engine_, {"first"});
  auto copy = load(*engine_, id);  // what the exchange started from
  copy->set_device_peer(77);
  add_edit(*copy, "from the peer");
  // Made after the copy was loaded, so the copy lacks this edit. Writing the copy over the stored
  // note would lose it; the apply has to merge into the current state.
  edit_note(*engine_, id, "local, during the exchange");

  auto r = apply(*copy);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, NoteApplyOutcome::Saved);
  EXPECT_EQ(sorted_edits(*engine_, id),
            (std::vector<std::string>{"first", "from the peer", "local, during the exchange"}));
}

TEST_F(ApplyTest, NoteDeletedDuringTheExchangeStaysDeleted) {
  const auto id = put_note(*engine_, {"first"});
  auto copy = load(*engine_, id);
  copy->set_device_peer(77);
  add_edit(*copy, "from the peer");
  {
    // The guard lives only in this block, so the note lock is released before apply runs.
    auto g = ctx().store.lock_note(id);
    ASSERT_TRUE(ctx().store.delete_note(id, g, generation_reader(ctx().docs)).has_value());
  }
  auto r = apply(*copy);
  ASSERT_TRUE(r.has_value());
  // The copy was loaded before the deletion and still carries the generation that was deleted, the
  // same situation as gen 5 against deleted 5 above.
  EXPECT_EQ(r->outcome, NoteApplyOutcome::ZombieReDeleted);
  EXPECT_FALSE(stored(*engine_, id));
}

}  // namespace
}  // namespace vael::core::testing
