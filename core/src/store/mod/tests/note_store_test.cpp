/*
 * Tests NoteStore against real database files: opening and locking, listing ids, saving, deleting,
 * applying tombstones from peers and compacting them. Much of it concerns the deleted generation,
 * a number kept for a note id that outlives both the note and its tombstone, so that a new
 * document under that id gets a higher one. Table-driven cases give each row its own id, so rows
 * in one store do not affect each other. Raw writes put in the states that the normal calls would
 * refuse or alter, such as corrupt keys and old formats.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/crypto/hex.hpp"

#include "core/src/store/mod/tests/store_fixture.hpp"

namespace vael::core {
namespace {

using namespace testing;
using store_detail::kGenerationsTable;
using store_detail::kNotesTable;
using NoteStoreTest = StoreFixture;

// A failed stat gives 0, so a missing file fails the mode checks instead of passing them.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(NoteStoreFilesTest, FreshDirectoryIsPrivateAndEmpty) {
  TempDir dir;
  auto data = dir.path / "share" / "vael";
  LogCapture logs;
  auto store = NoteStore::open(data, CipherCell()).value();
  EXPECT_EQ(mode_of(dir.path / "share"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "notes.nesk"), 0600u);
  EXPECT_TRUE(logs.has({"INFO", "opened store", (data / "notes.nesk").string()}));
  // In a fresh store the notes table itself is missing. Loading treats that as "no such note" and
  // logs it, and does not return an error.
  EXPECT_FALSE(store.load_snapshot(id_of(1)).value().has_value());
  EXPECT_TRUE(logs.has({"DEBUG", "notes table does not exist yet", "note_id=01000000000000000000000000000000"}));
  EXPECT_TRUE(store.list_note_ids().value().empty());
  EXPECT_FALSE(store.deleted_generation(id_of(1)).value().has_value());

  std::ofstream(dir.path / "file") << "x";
  auto r = NoteStore::open(dir.path / "file", CipherCell());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain().front(), "create store dir " + (dir.path / "file").string());
}

TEST(NoteStoreFilesTest, SecondProcessCannotOpenTheSameStore) {
  TempDir dir;
  auto store = NoteStore::open(dir.path, CipherCell()).value();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child tries to open the store while the parent still holds it, and sends back either
  // "opened" or the error text. It then leaves by _exit, so the store object it inherited is not
  // destroyed a second time.
  if (child == 0) {
    auto other = NoteStore::open(dir.path, CipherCell());
    std::string text = other ? "opened" : other.error().message();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[256];
  // Reads until end of file. That arrives because the parent has closed its own write end and the
  // child's closes when it exits; with the parent's end still open, this loop would not stop.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(got, "open nesk database at " + (dir.path / "notes.nesk").string() +
                     ": Database already open. Cannot acquire lock.");
}

TEST_F(NoteStoreTest, NoteIdsListAscendingAndCorruptKeysFail) {
  // Saved out of order on purpose, so the ascending list checked below cannot come from insertion
  // order.
  for (auto id : {id_of(0xff), id_of(0x01), id_of(0x01, 2)}) {
    TestNote n(id, 1);
    save(n);
  }
  auto ids = store.list_note_ids().value();
  EXPECT_EQ(ids, (std::vector<NoteId>{id_of(0x01), id_of(0x01, 2), id_of(0xff)}));
  EXPECT_EQ(load(id_of(0xff))->generation(), 1);

  // One bad key makes the whole listing fail. A key of 15 bytes is not skipped, unlike an
  // unreadable tombstone in list_tombstones().
  Bytes short_key(15, 7);
  put_raw(kNotesTable, short_key, to_bytes("x"));
  EXPECT_EQ(store.list_note_ids().error().message(), "corrupt note id key of 15 bytes in store");
}

TEST_F(NoteStoreTest, CorruptDeletedGenerationBlocksTheFirstSave) {
  put_raw(kGenerationsTable, id_of(3).bytes, Bytes{0, 0, 0, 5});
  EXPECT_EQ(store.deleted_generation(id_of(3)).error().message(), "corrupt generations value of 4 bytes in store");
  // The note has no generation of its own, so the save needs the recorded one. Since that cannot
  // be read, the save fails and stores nothing, where going on could hand out a number that is too
  // low.
  TestNote n(id_of(3));
  auto guard = store.lock_note(id_of(3));
  EXPECT_EQ(store.save_note(n, guard).error().message(), "corrupt generations value of 4 bytes in store");
  EXPECT_FALSE(store.load_snapshot(id_of(3)).value().has_value());
}

TEST_F(NoteStoreTest, SavesAssignGenerationsOnce) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> deleted;
    std::int64_t doc_gen;
    std::int64_t saved_gen;
  };
  // A document at generation 0 gets the recorded number plus one, or 1 when none is recorded: 5
  // gives 6. Any other value, even a negative one, is kept although a higher number is recorded.
  // At the top of the signed range the result stays at the maximum and does not wrap.
  const std::vector<Case> cases = {
      {"deleted gen 5", 5, 0, 6},
      {"none recorded", std::nullopt, 0, 1},
      {"negative gen kept", 9, -3, -3},
      {"own gen kept", 9, 2, 2},
      {"saturates at i64::MAX", kI64Max, 0, std::numeric_limits<std::int64_t>::max()},
      {"legacy u64::MAX clamps", std::numeric_limits<std::uint64_t>::max(), 0, std::numeric_limits<std::int64_t>::max()},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = id_of(n++);
    if (c.deleted) set_deleted_generation(id, *c.deleted);
    TestNote note(id, c.doc_gen, "body");
    save(note);
    EXPECT_EQ(note.generation(), c.saved_gen);
    EXPECT_EQ(load(id)->generation(), c.saved_gen);
  }
  // A second save keeps the generation and does not read the generations table.
  LogCapture logs;
  // id_of(1) is the first row, which was saved with generation 6.
  auto again = *load(id_of(1));
  save(again);
  EXPECT_EQ(load(id_of(1))->generation(), 6);
  EXPECT_FALSE(logs.has({"read deleted generation"}));
  EXPECT_FALSE(logs.has({"assigned generation"}));
}

TEST_F(NoteStoreTest, LocalDeletionRecordsTheHigherGeneration) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> stored_gen;  // none: no note stored
    std::optional<std::uint64_t> recorded;
    std::uint64_t gen;  // in the tombstone and as deleted generation
  };
  // The result is the largest of the stored generation, the recorded one and 1. A stored 4 with 9
  // recorded gives 9, a stored 12 with 9 recorded gives 12, and -4 with nothing recorded gives 1.
  const std::vector<Case> cases = {
      {"never stored", std::nullopt, std::nullopt, 1},
      {"unstored, recorded 7", std::nullopt, 7, 7},
      {"unstored, recorded 0", std::nullopt, 0, 1},
      {"stored without gen", 0, std::nullopt, 1},
      {"stored negative gen", -4, std::nullopt, 1},
      {"stored gen 4", 4, std::nullopt, 4},
      {"stored gen 4, recorded 9", 4, 9, 9},
      {"stored gen 12, recorded 9", 12, 9, 12},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = id_of(n++);
    if (c.recorded) set_deleted_generation(id, *c.recorded);
    if (c.stored_gen) {
      // Put the snapshot in directly: a save would assign a generation.
      TestNote note(id, *c.stored_gen);
      put_raw(kNotesTable, id.bytes, note.export_snapshot().value());
    }
    auto guard = store.lock_note(id);
    // The clock is read before and after the deletion, so the tombstone's time is checked against
    // a range and not an exact second.
    auto before = unix_now();
    auto existed = store.delete_note(id, guard, kGenOf);
    ASSERT_TRUE(existed.has_value()) << existed.error().message();
    // The return value says whether a note was stored. A tombstone is written in either case, so a
    // note never seen here can be deleted too.
    EXPECT_EQ(*existed, c.stored_gen.has_value());
    auto tomb = store.get_tombstone(id).value();
    ASSERT_TRUE(tomb.has_value());
    EXPECT_GE(tomb->ts, before);
    EXPECT_LE(tomb->ts, unix_now());
    EXPECT_EQ(tomb->gen, c.gen);
    EXPECT_EQ(store.deleted_generation(id).value(), c.gen);
    EXPECT_FALSE(store.load_snapshot(id).value().has_value());
  }
}

TEST_F(NoteStoreTest, PeerTombstonesNeverLowerTheDeletedGeneration) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> stored_tomb;  // ts, gen
    std::optional<std::uint64_t> recorded;
    std::optional<std::int64_t> local_gen;
    std::uint64_t ts, gen;
    bool applied;
    Tombstone tomb_after;  // note_id filled in below
    std::uint64_t deleted_after;
    bool note_kept;
  };
  const std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
  // Three rules are decided separately. The tombstone is replaced only by a strictly later ts, so
  // an equal one is ignored. The deleted generation becomes the higher of the recorded and the
  // peer's, even when the tombstone is ignored: 2 and 8 give 8. The local note goes when its
  // generation is not above the peer's: 5 against 5 is removed, 6 against 5 is kept. Peer
  // generations above the signed maximum are cut to it.
  const std::vector<Case> cases = {
      {"equal ts: ignored, deleted gen raised", {{100, 2}}, 2, std::nullopt, 100, 8, false, {{}, 100, 2}, 8, false},
      {"older ts: ignored, lower gen kept", {{100, 9}}, 9, std::nullopt, 50, 3, false, {{}, 100, 9}, 9, false},
      {"local gen equal: removed", std::nullopt, std::nullopt, 5, 10, 5, true, {{}, 10, 5}, 5, false},
      {"local gen newer: kept", std::nullopt, 3, 6, 10, 5, true, {{}, 10, 5}, 5, true},
      {"negative local gen counts as 0", std::nullopt, std::nullopt, -2, 10, 0, true, {{}, 10, 0}, 0, false},
      {"later ts, lower gen", {{100, 9}}, 9, std::nullopt, 200, 4, true, {{}, 200, 4}, 9, false},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, 10, 3, true, {{}, 10, 3}, 3, false},
      {"peer gen 2^64-1", std::nullopt, std::nullopt, std::nullopt, 10, u64max, true, {{}, 10, kI64Max}, kI64Max, false},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = id_of(n++);
    // Written directly, so that each row can start from a tombstone and a recorded generation that
    // disagree.
    if (c.stored_tomb) put_tombstone_value(id, tomb_bytes(c.stored_tomb->first, c.stored_tomb->second));
    if (c.recorded) set_deleted_generation(id, *c.recorded);
    if (c.local_gen) {
      TestNote note(id, *c.local_gen);
      put_raw(kNotesTable, id.bytes, note.export_snapshot().value());
    }
    auto guard = store.lock_note(id);
    auto applied = store.apply_tombstone(id, c.ts, c.gen, guard, kGenOf);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    EXPECT_EQ(*applied, c.applied);
    auto expected = c.tomb_after;
    expected.note_id = id;
    EXPECT_EQ(store.get_tombstone(id).value(), expected);
    EXPECT_EQ(store.deleted_generation(id).value(), c.deleted_after);
    EXPECT_EQ(store.load_snapshot(id).value().has_value(), c.note_kept);
  }
}

TEST_F(NoteStoreTest, UnreadableTombstonesAreSkippedNotFatal) {
  put_tombstone_value(id_of(1), tomb_bytes(500, 4));
  put_tombstone_value(id_of(2), Bytes(12, 0));              // corrupt length
  put_tombstone_value(id_of(3), Bytes{0, 0, 0, 0, 0, 0, 0, 7});  // legacy: ts only
  put_raw(store_detail::kTombstonesTable, Bytes(15, 9), tomb_bytes(1, 1));  // bad key
  {
    // An envelope under a key this store does not have.
    CipherCell other;
    // The store under test has no key, so this value is an envelope it cannot open. Listing must
    // pass over it as it does over a corrupt one.
    other.set(StoreCipher(test_key(0x42)));
    put_raw(store_detail::kTombstonesTable, id_of(4).bytes, store::encrypt_value(other, tomb_bytes(5, 5)));
  }
  EXPECT_EQ(store.get_tombstone(id_of(2)).error().message(), "corrupt tombstone value of 12 bytes in store");
  // The old 8-byte form holds the time alone, and its generation reads as 1.
  EXPECT_EQ(store.get_tombstone(id_of(3)).value(), (Tombstone{id_of(3), 7, 1}));

  LogCapture logs;
  auto listed = store.list_tombstones().value();
  EXPECT_EQ(listed, (std::vector<Tombstone>{{id_of(1), 500, 4}, {id_of(3), 7, 1}}));
  EXPECT_TRUE(logs.has({"WARN", "skipping unreadable tombstone", "key=" + id_of(2).to_hex(),
                        "corrupt tombstone value of 12 bytes in store"}));
  EXPECT_TRUE(logs.has({"WARN", "skipping unreadable tombstone", "key=" + crypto::to_hex(Bytes(15, 9)),
                        "corrupt tombstone id key of 15 bytes in store"}));
  EXPECT_TRUE(logs.has({"WARN", "skipping unreadable tombstone", "key=" + id_of(4).to_hex(),
                        "no storage key available"}));

  // Compaction still runs past them: the legacy one (ts 7) expires.
  EXPECT_EQ(store.compact_tombstones_at(10, 20).value(), 1u);
  EXPECT_EQ(store.list_tombstones().value(), (std::vector<Tombstone>{{id_of(1), 500, 4}}));
  // Compaction leaves an entry it cannot read in place, so asking for it directly still gives the
  // error.
  EXPECT_TRUE(store.get_tombstone(id_of(2)).error().message().starts_with("corrupt tombstone value"));
}

TEST_F(NoteStoreTest, CompactionCutsOffAtNowMinusTtlAndKeepsGenerations) {
  LogCapture logs;
  EXPECT_EQ(store.compact_tombstones_at(2592000, 2600000).value(), 0u);  // no table yet: creates it
  EXPECT_TRUE(logs.has({"INFO", "tombstone compaction done (generations entries kept)", "removed=0"}));

  put_tombstone_value(id_of(1), tomb_bytes(8000, 3));
  put_tombstone_value(id_of(2), tomb_bytes(8001, 1));
  put_tombstone_value(id_of(3), tomb_bytes(0, 1));
  set_deleted_generation(id_of(1), 3);
  // Now is smaller than the ttl. The subtraction stops at 0 and does not wrap to a huge cut-off,
  // so the entry with ts 0 is the one removed.
  EXPECT_EQ(store.compact_tombstones_at(2592000, 100).value(), 1u);  // now < ttl: cut-off 0
  // The cut-off is 2600000 - 2592000 = 8000 and is inclusive: ts 8000 goes and ts 8001 stays.
  EXPECT_EQ(store.compact_tombstones_at(2592000, 2600000).value(), 1u);
  EXPECT_EQ(store.list_tombstones().value(), (std::vector<Tombstone>{{id_of(2), 8001, 1}}));
  EXPECT_EQ(store.deleted_generation(id_of(1)).value(), 3u);

  // The expired deletion still counts: a new document under the id gets gen 4.
  TestNote reborn(id_of(1));
  save(reborn);
  EXPECT_EQ(load(id_of(1))->generation(), 4);
}

}  // namespace
}  // namespace vael::core
