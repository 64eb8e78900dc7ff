// The note store over the real note document: generations written into the
// stored snapshot, sealed documents, and deletions that read the document's
// own "gen".

#include <gtest/gtest.h>

#include "core/store/notes/tests/store_fixture.hpp"

namespace vael::core {
namespace {

using namespace testing;
using NoteDocStoreTest = StoreFixture;

// With no value given, the document carries no assigned generation, which leaves the choice to the
// store's first save.
NoteDoc note_with_gen(std::optional<std::int64_t> gen) {
  auto d = NoteDoc::create("t").value();
  if (gen) d.assign_generation(*gen);
  EXPECT_TRUE(d.set_body("body").has_value());
  return d;
}

// Absence is a success holding an empty optional, not an error, in both of its forms: first the
// notes table itself is missing, which is logged, then the table exists because of another note
// but has no entry for this id.
TEST_F(NoteDocStoreTest, LoadOfAnAbsentNoteIsNone) {
  LogCapture logs;
  EXPECT_FALSE(store.load_note(id_of(1)).value().has_value());
  EXPECT_TRUE(logs.has({"notes table does not exist yet"}));
  TestNote other(id_of(2), 1);
  save(other);
  EXPECT_FALSE(store.load_note(id_of(1)).value().has_value());
}

TEST_F(NoteDocStoreTest, FirstSaveWritesTheGenerationIntoTheSnapshot) {
  struct Case {
    std::optional<std::uint64_t> deleted;
    std::int64_t expect;
  };
  // A first save takes the generation after the recorded deleted one, so 5 gives 6, and starts at
  // 1 when none is recorded. At the largest signed value there is no next one, so the result stays
  // there instead of overflowing.
  for (const Case& c : {Case{std::nullopt, 1}, Case{5, 6}, Case{kI64Max, std::int64_t(kI64Max)}}) {
    auto d = note_with_gen(std::nullopt);
    if (c.deleted) set_deleted_generation(d.id(), *c.deleted);
    {
      // This guard has to be gone before the same note is locked again further down, since a held
      // lock is waited for and the holder would be this very thread.
      auto guard = store.lock_note(d.id());
      ASSERT_TRUE(store.save_note(d, guard).has_value());
    }
    EXPECT_EQ(d.generation(), c.expect);  // changed in place
    auto loaded = store.load_note(d.id()).value().value();
    EXPECT_EQ(loaded.generation(), c.expect);
    EXPECT_EQ(loaded.body(), "body");
    // A later save keeps it, even after the deleted generation moved on.
    set_deleted_generation(d.id(), 100);
    ASSERT_TRUE(loaded.set_title("again").has_value());
    auto guard = store.lock_note(d.id());
    ASSERT_TRUE(store.save_note(loaded, guard).has_value());
    EXPECT_EQ(store.load_note(d.id()).value()->generation(), c.expect);
  }
}

TEST_F(NoteDocStoreTest, SealedDocumentsLoadOnlyWithTheKey) {
  store.set_cipher(StoreCipher(test_key(3)));
  auto d = note_with_gen(2);
  {
    auto guard = store.lock_note(d.id());
    ASSERT_TRUE(store.save_note(d, guard).has_value());
  }
  EXPECT_TRUE(is_envelope(*get_raw(store_detail::kNotesTable, d.id().bytes)));
  EXPECT_EQ(store.load_note(d.id()).value()->body(), "body");
  // Without a cipher the stored envelope is still found, so the load must fail with an error; an
  // empty result would pass the note off as absent.
  store.set_cipher(std::nullopt);
  auto r = store.load_note(d.id());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("no storage key available"), std::string::npos) << r.error().message();
}

TEST_F(NoteDocStoreTest, AStoredValueThatIsNoDocumentFailsToLoad) {
  put_raw(store_detail::kNotesTable, id_of(4).bytes, to_bytes("G1\nnot a blob"));
  auto r = store.load_note(id_of(4));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain().front(), "import snapshot for note " + id_of(4).to_hex());
  // The document cannot be opened, so its deletion cannot read its generation.
  auto guard = store.lock_note(id_of(4));
  EXPECT_FALSE(store.delete_note(id_of(4), guard).has_value());
}

TEST_F(NoteDocStoreTest, DeletionsReadTheDocumentsGeneration) {
  struct Case {
    std::optional<std::int64_t> gen;
    std::optional<std::uint64_t> recorded;
    std::uint64_t tombstone_gen;
  };
  // The tombstone takes the larger of the document's generation and the recorded one, and is at
  // least 1: 4 alone gives 4, 4 against 9 gives 9, and both a missing generation and -3 give 1.
  for (const Case& c : {Case{std::nullopt, std::nullopt, 1}, Case{4, std::nullopt, 4}, Case{4, 9, 9},
                        Case{-3, std::nullopt, 1}}) {
    auto d = note_with_gen(c.gen);
    auto guard = store.lock_note(d.id());
    // Saving would assign a generation to a document that has none, so that case is written
    // straight into the table to keep it missing.
    if (c.gen) {
      ASSERT_TRUE(store.save_note(d, guard).has_value());
    } else {
      // Stored as it is, without a generation.
      put_raw(store_detail::kNotesTable, d.id().bytes, d.export_snapshot().value());
    }
    // Recorded only after the save, so it can affect nothing but the deletion.
    if (c.recorded) set_deleted_generation(d.id(), *c.recorded);
    EXPECT_TRUE(store.delete_note(d.id(), guard).value());
    EXPECT_EQ(store.get_tombstone(d.id()).value()->gen, c.tombstone_gen);
    EXPECT_EQ(store.deleted_generation(d.id()).value(), c.tombstone_gen);
    EXPECT_FALSE(store.load_note(d.id()).value().has_value());
  }
}

TEST_F(NoteDocStoreTest, PeerTombstonesAgainstTheDocumentsGeneration) {
  struct Case {
    std::int64_t local;
    bool kept;
  };
  // The peer's tombstone carries generation 5. A note at 5 is covered by it and goes, while one at
  // 6 is newer and stays.
  for (const Case& c : {Case{5, false}, Case{6, true}}) {
    auto d = note_with_gen(c.local);
    auto guard = store.lock_note(d.id());
    ASSERT_TRUE(store.save_note(d, guard).has_value());
    // True comes back in both cases, so the result does not tell whether the note was removed;
    // only the load below does.
    EXPECT_TRUE(store.apply_tombstone(d.id(), 100, 5, guard).value());
    EXPECT_EQ(store.load_note(d.id()).value().has_value(), c.kept) << c.local;
    // The deleted generation is raised even when the note survives the tombstone.
    EXPECT_GE(store.deleted_generation(d.id()).value().value(), 5u);
  }
}

}  // namespace
}  // namespace vael::core
