/*
 * Checks how a sync engine settles on one storage key when a pairing hands it a derived one. The
 * table test puts a fresh data directory into a starting state, writes a note, adopts the derived
 * key, then compares the result, the log, the active key and the key file. The second test runs
 * two adoptions at once and reopens the directory to see that the notes and the peer record can be
 * read with the key that stayed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/testing/sync_fixture.hpp"

namespace vael::core::testing {
namespace {

class AdoptionTest : public SyncTest {};

// Repeats one byte through the whole key, so two keys are equal exactly when their numbers are.
StorageKey key_of(std::uint8_t b) {
  StorageKey k;
  k.bytes.fill(b);
  return k;
}

TEST_F(AdoptionTest, DecisionTable) {
  enum class Before { Nothing, Active, Persisted, Unreadable, Unpersistable };
  struct Case {
    const char* name;
    Before before;
    std::uint8_t held;      // the key active or persisted before
    std::uint8_t derived;   // what the pairing derived
    const char* event;      // expected log text, or the error's start
    bool ok;
    std::uint8_t active;    // the key active afterwards; 0: none
  };
  const Case cases[] = {
      {"active, identical", Before::Active, 1, 1, "storage key already active and identical; nothing to do", true, 1},
      {"active, different", Before::Active, 1, 2,
       "pairing derived a DIFFERENT storage key than the one already active; keeping the existing key "
       "(first-pairing-wins)",
       true, 1},
      {"persisted key unreadable", Before::Unreadable, 0, 2, "check persisted storage key: storage key file ", false, 0},
      {"persisted, equal", Before::Persisted, 2, 2, "storage key already persisted and matches; activating it", true, 2},
      {"persisted, different", Before::Persisted, 1, 2,
       "pairing derived a DIFFERENT storage key than the persisted one; keeping the persisted key (first-pairing-wins)",
       true, 1},
      {"nothing, persisting fails", Before::Unpersistable, 0, 2, "persist storage key: write storage key file ", false,
       0},
      {"nothing, persisted now", Before::Nothing, 0, 2, "storage key persisted (first pairing)", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = new_dir();
    auto engine = start_at(dir);
    // The engine is already running here, so a key file written now lies on disk while no key is
    // active; that is what sets Persisted apart from Active.
    switch (c.before) {
      case Before::Active: ASSERT_TRUE(engine->adopt_storage_key(key_of(c.held)).has_value()); break;
      case Before::Persisted: ASSERT_TRUE(write_storage_key_file(dir, key_of(c.held)).has_value()); break;
      case Before::Unreadable: {
        std::ofstream(dir / "storage.key") << "short";
        break;
      }
      // A directory occupying the temporary file's name makes writing the key fail, so this row
      // depends on that name.
      case Before::Unpersistable: std::filesystem::create_directory(dir / "storage.key.tmp"); break;
      case Before::Nothing: break;
    }
    const auto id = put_note(*engine, {"plain before"});
    // Capturing starts after the setup, so messages from the Active rows' first adoption cannot
    // satisfy the checks below.
    LogCapture logs;
    auto r = engine->adopt_storage_key(key_of(c.derived));
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(logs.has({c.event}));
    } else {
      // Matches only at position 0, leaving the rest of the message free to vary.
      EXPECT_EQ(r.error().message().rfind(c.event, 0), 0u) << r.error().message();
    }
    EXPECT_EQ(engine->storage_encrypted(), c.active != 0);
    if (c.active != 0) {
      auto readable = engine->note_store().load_snapshot(id);
      EXPECT_TRUE(readable && *readable);
      // Active rows are left out because their encryption was switched on during setup, before the
      // capture.
      if (c.before == Before::Nothing || c.before == Before::Persisted) {
        EXPECT_TRUE(logs.has({"storage encryption active; plaintext migration done"}));
      }
      // Disk and memory must agree: with 1 persisted and 2 derived, both end as 1.
      auto loaded = load_storage_key(dir);
      ASSERT_TRUE(loaded && loaded->key);
      EXPECT_TRUE(*loaded->key == key_of(c.active));
    }
  }
}

TEST_F(AdoptionTest, TwoFirstPairingsAtOnceLeaveOneKey) {
  const auto dir = new_dir();
  auto engine = start_at(dir);
  const auto before = put_note(*engine, {"before"});
  authorize(*engine, *engine);  // any peer record, to be sealed too
  std::vector<bool> ok(2);
  {
    std::jthread t1([&] { ok[0] = engine->adopt_storage_key(key_of(0xA1)).has_value(); });
    std::jthread t2([&] { ok[1] = engine->adopt_storage_key(key_of(0xB2)).has_value(); });
  }
  EXPECT_TRUE(ok[0] && ok[1]);
  auto persisted = load_storage_key(dir);
  ASSERT_TRUE(persisted && persisted->key);
  // Either thread may win, so the test accepts both keys and holds everything later to the one
  // found on disk.
  const bool first_a = *persisted->key == key_of(0xA1);
  EXPECT_TRUE(first_a || *persisted->key == key_of(0xB2));
  const auto after = put_note(*engine, {"after"});
  stop(engine);

  auto again = reopen(dir);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE(again->storage_key);
  EXPECT_TRUE(*again->storage_key == *persisted->key);
  // One note predates encryption and the other follows it, covering both migrated and newly
  // written data.
  for (const auto& id : {before, after}) {
    auto snap = again->note_store.load_snapshot(id);
    ASSERT_TRUE(snap.has_value()) << snap.error().message();
    EXPECT_TRUE(snap->has_value());
  }
  auto peers = again->peer_store.list();
  ASSERT_TRUE(peers.has_value());
  EXPECT_EQ(peers->size(), 1u);
}

}  // namespace
}  // namespace vael::core::testing
