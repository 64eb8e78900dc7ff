/*
 * Exercises a note store over a database file: how values written in the clear are read, sealed
 * and finally erased once a cipher is set, and how blobs and meta values behave at their limits.
 * The tests write through the store, or place raw table values with put_raw, then set a cipher,
 * call migrate_plaintext and compare two views: what the store returns and what get_raw or the
 * file's own bytes hold. The store, its cipher cell and the directory come from the shared
 * fixture, which is built anew for each test. A cipher has to be set before a migration, since
 * without one the call is refused before it begins a write transaction.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>

#include "core/store/notes/migrate.hpp"
#include "core/store/notes/tests/store_fixture.hpp"
#include "platform/crypto/blake3.hpp"

namespace vael::core {
namespace {

using namespace testing;
using namespace store_detail;

using StoreEncryptionTest = StoreFixture;
using StoreBlobsTest = StoreFixture;

const std::string kDeviceName = "\xE1\xBA\xA4n";  // "Ấn" begins with 0xE1

TEST_F(StoreEncryptionTest, PlainValuesStartingLikeEnvelopesSurviveActivationAndMigration) {
  // The blob and the device name begin with 0xE1 and the key is all 0xE0, so a reader that judged
  // a value by its first byte alone could take these plain values for sealed ones.
  Bytes attachment{0xE1, 0x00, 0x01, 0x02};
  Bytes secret_key(32, 0xE0);
  TestNote note(id_of(1), 1, "hello");
  save(note);
  auto hash = store.put_blob(attachment).value();
  ASSERT_TRUE(store.set_meta("secret_key", secret_key).has_value());
  ASSERT_TRUE(store.set_meta("device_name", to_bytes(kDeviceName)).has_value());

  // The same four reads run at each stage, so neither setting the cipher nor sealing the values
  // may change what a caller gets back. The trace names the stage in which a read failed.
  auto check = [&](const char* stage) {
    SCOPED_TRACE(stage);
    EXPECT_EQ(store.get_blob(hash).value(), attachment);
    EXPECT_EQ(store.get_meta("secret_key").value(), secret_key);
    EXPECT_EQ(store.get_meta("device_name").value(), to_bytes(kDeviceName));
    EXPECT_EQ(load(id_of(1))->body(), "hello");
  };
  check("before activation");
  EXPECT_FALSE(store.is_encrypted().value());
  // Setting the cipher rewrites nothing already stored, so until the migration runs the store has
  // to read plain values with a cipher present.
  store.set_cipher(StoreCipher(test_key(5)));
  check("after activation");
  auto migrated = store.migrate_plaintext();
  ASSERT_TRUE(migrated.has_value()) << migrated.error().message();
  // Four values are sealed: one note, one blob and two meta values.
  EXPECT_EQ(*migrated, 4u);
  check("after migration");
  // The reads in check would pass on plain values too, so only the raw table contents show that
  // the migration rewrote them.
  EXPECT_TRUE(is_envelope(*get_raw(kBlobsTable, hash.bytes)));
  EXPECT_TRUE(is_envelope(*get_raw(kMetaTable, crypto::bytes_of("device_name"))));
}

TEST_F(StoreEncryptionTest, MigrationSealsPlainValuesOnce) {
  // Two plain snapshots and three envelopes in "notes".
  CipherCell sealing;
  // This cell is separate from the fixture's, which has no cipher yet, but it uses the same key
  // the store gets below, so the store can open what is sealed here.
  sealing.set(StoreCipher(test_key(5)));
  for (std::uint8_t i = 1; i <= 5; ++i) {
    TestNote n(id_of(i), i, "note " + std::to_string(i));
    // Notes 1 and 2 go through the fixture's cell, which without a cipher leaves them plain; notes
    // 3 to 5 become envelopes.
    put_raw(kNotesTable, id_of(i).bytes, store::encrypt_value(i <= 2 ? cell : sealing, n.export_snapshot().value()));
  }
  // An empty value is still a value: it has to be sealed and counted, not passed over as absent.
  put_raw(kMetaTable, crypto::bytes_of("empty"), Bytes{});
  store.set_cipher(StoreCipher(test_key(5)));
  LogCapture logs;
  // Two plain notes and one plain meta value make 3; the three envelopes are left as they are.
  EXPECT_EQ(store.migrate_plaintext().value(), 3u);
  EXPECT_TRUE(logs.has({"migrated table values", "table=notes", "migrated=2", "already_encrypted=3"}));
  EXPECT_TRUE(logs.has({"migrated table values", "table=meta", "migrated=1", "already_encrypted=0"}));
  EXPECT_TRUE(logs.has({"INFO", "plaintext value migration complete (note store)", "migrated=3"}));
  for (std::uint8_t i = 1; i <= 5; ++i) EXPECT_EQ(load(id_of(i))->body(), "note " + std::to_string(i));
  auto empty = get_raw(kMetaTable, crypto::bytes_of("empty"));
  // An envelope is 29 bytes longer than what it holds, so the sealed form of an empty value is 29
  // bytes long.
  EXPECT_EQ(empty->size(), 29u);
  EXPECT_EQ(store.get_meta("empty").value(), Bytes{});
  EXPECT_EQ(store.migrate_plaintext().value(), 0u);
}

// Whatever the store held in the clear, also in versions it replaced or
// removed before the key came, is gone from its file once the migration
// returns.
TEST_F(StoreEncryptionTest, MigrationLeavesNoPlaintextInTheFile) {
  const auto file = dir.path / "data" / kNotesFile;
  // Reads the raw file past the store, so that pages the database no longer refers to are searched
  // as well.
  auto read_file = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  std::vector<std::string> written;
  // One note is saved three times, so the first two drafts are replaced versions that no table
  // entry holds any longer when the migration starts.
  TestNote note(id_of(1), 1, "");
  for (const char* body : {"first draft ALPHA-1", "second draft BRAVO-2", "final text CHARLIE-3"}) {
    note.body() = body;
    save(note);
    written.push_back(body);
  }
  TestNote doomed(id_of(2), 1, "deleted text DELTA-4");
  save(doomed);
  written.push_back(doomed.body());
  {
    // delete_note needs the guard of this very note, and the block lets the guard go before the
    // store is used again.
    auto guard = store.lock_note(id_of(2));
    ASSERT_TRUE(store.delete_note(id_of(2), guard, kGenOf).has_value());
  }
  for (const char* name : {"old device name ECHO-5", "new device name FOXTROT-6"}) {
    ASSERT_TRUE(store.set_meta("device_name", to_bytes(name)).has_value());
    written.push_back(name);
  }
  std::string seed(32, '\0');
  // The bytes run from 0x40 in steps of 3 up to 0x9D for i = 31, a pattern that other file
  // contents are unlikely to match by chance.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = char(0x40 + i * 3);
  ASSERT_TRUE(store.set_meta("secret_key", to_bytes(seed)).has_value());
  written.push_back(seed);
  const std::string blob = "attachment bytes GOLF-7 " + std::string(20000, 'g');
  ASSERT_TRUE(store.put_blob(to_bytes(blob)).has_value());
  // Only the first 40 bytes are searched for, the 24 bytes of marked text and 16 of the filler,
  // since a value this large may not lie in one piece in the file.
  written.push_back(blob.substr(0, 40));
  EXPECT_NE(read_file().find("final text CHARLIE-3"), std::string::npos) << "the search must see plain values";

  store.set_cipher(StoreCipher(test_key(5)));
  LogCapture logs;
  ASSERT_TRUE(store.migrate_plaintext().has_value());
  EXPECT_TRUE(logs.has({"INFO", "free pages zeroed after migration"}));
  // The file is read while the store is still open, so the erasure must have reached it by the
  // time the migration returned and cannot wait for a close.
  const std::string bytes = read_file();
  for (const auto& w : written) EXPECT_EQ(bytes.find(w), std::string::npos) << w.substr(0, 30);
  EXPECT_EQ(load(id_of(1))->body(), "final text CHARLIE-3");
  EXPECT_EQ(store.get_meta("device_name").value(), to_bytes("new device name FOXTROT-6"));

  // Nothing left to seal: nothing to erase either.
  logs.clear();
  EXPECT_EQ(store.migrate_plaintext().value(), 0u);
  EXPECT_FALSE(logs.has({"free pages zeroed after migration"}));
}

// A migration whose process ended after its commit but before the erasure
// (or whose erasure failed) leaves its mark: the next migration seals nothing
// and still erases, once.
TEST_F(StoreEncryptionTest, AnErasureCutShortIsDoneByTheNextMigration) {
  const auto file = dir.path / "data" / kNotesFile;
  auto read_file = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  TestNote note(id_of(1), 1, "first draft HOTEL-8");
  save(note);
  note.body() = "final text INDIA-9";
  save(note);
  ASSERT_TRUE(store.set_meta("device_name", to_bytes("device name JULIET-10")).has_value());

  // The migration's commit, then nothing: as if the process died there.
  const StoreCipher cipher(test_key(5));
  {
    auto w = store.database()->begin_write().value();
    for (const auto* spec : {&kNotesTable, &kMetaTable}) ASSERT_TRUE(store::migrate_table_values(*w, *spec, cipher).has_value());
    // The mark is set in the transaction that seals the values, so both are committed together and
    // no crash can leave sealed values without the note that old pages still need erasing.
    ASSERT_TRUE(store::mark_plaintext_erase_pending(*w).has_value());
    ASSERT_TRUE(w->commit().has_value());
  }
  ASSERT_NE(read_file().find("final text INDIA-9"), std::string::npos) << "replaced pages still hold the plaintext";

  store.set_cipher(StoreCipher(test_key(5)));
  LogCapture logs;
  // Everything is sealed already, so the count is 0; the erasure logged below is therefore owed to
  // the mark and not to newly sealed values.
  EXPECT_EQ(store.migrate_plaintext().value(), 0u);
  EXPECT_TRUE(logs.has({"INFO", "free pages zeroed after migration"}));
  const std::string bytes = read_file();
  for (const char* w : {"first draft HOTEL-8", "final text INDIA-9", "device name JULIET-10"})
    EXPECT_EQ(bytes.find(w), std::string::npos) << w;
  EXPECT_EQ(load(id_of(1))->body(), "final text INDIA-9");

  logs.clear();
  EXPECT_EQ(store.migrate_plaintext().value(), 0u);
  EXPECT_FALSE(logs.has({"free pages zeroed after migration"})) << "the mark goes with the erasure";
}

TEST_F(StoreEncryptionTest, FreshStoreMigrationCreatesEveryTable) {
  store.set_cipher(StoreCipher(test_key(5)));
  LogCapture logs;
  EXPECT_EQ(store.migrate_plaintext().value(), 0u);
  EXPECT_EQ(logs.matching({"migrated table values", "migrated=0", "already_encrypted=0"}).size(), 9u);
  // Opening a missing table in a read transaction is an error, so success here shows that the
  // migration made the table although it had nothing to seal.
  auto r = store.database()->begin_read().value();
  for (const auto* spec : {&kNotesTable, &kMetaTable, &kTombstonesTable, &kGenerationsTable, &kBlobsTable, &kHeadsTable,
                           &kListingsTable, &kTextsTable, &kCategoriesTable})
    EXPECT_TRUE(r.open_table(*spec).has_value()) << spec->name;
}

TEST_F(StoreEncryptionTest, MigrationWithoutCipherOpensNothing) {
  // Held here: a migration that began a write transaction would wait on it.
  auto held = store.database()->begin_write().value();
  // The call runs on its own thread so that the test can bound the wait; made directly, a
  // migration that waited for the held transaction would hang the test.
  auto migration = std::async(std::launch::async, [&] { return store.migrate_plaintext(); });
  if (migration.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // The held transaction must go first. FAIL returns from the test, and the destructor of a
    // future made by std::async waits for its thread, which would still be waiting for this
    // transaction.
    held.reset();
    FAIL() << "the migration waited for the write transaction";
  }
  auto r = migration.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cannot migrate plaintext values without a storage cipher");
}

// A file in memory that cannot grow once armed, as on a full disk.
class FullDiskBackend : public db::MemoryBackend {
 public:
  // The flag is shared because the database takes ownership of the backend, and the test still has
  // to switch it on and off afterwards.
  explicit FullDiskBackend(std::shared_ptr<bool> armed) : armed_(std::move(armed)) {}
  std::expected<void, db::IoError> set_len(uint64_t len) override {
    // Shrinking or keeping the length still works when armed; only growth is refused.
    if (*armed_ && len > bytes().size()) return std::unexpected(db::IoError::from_errno(ENOSPC));
    return MemoryBackend::set_len(len);
  }
  std::expected<void, db::IoError> write(uint64_t offset, db::Bytes data) override {
    // Overwriting existing bytes stays possible. With 100 bytes held, 10 bytes at offset 90 end at
    // 100 and pass, while 11 bytes there fail with ENOSPC.
    if (*armed_ && offset + data.size() > bytes().size()) return std::unexpected(db::IoError::from_errno(ENOSPC));
    return MemoryBackend::write(offset, data);
  }

 private:
  std::shared_ptr<bool> armed_;
};

TEST_F(StoreEncryptionTest, FailureInBlobsCommitsNothingAnywhere) {
  // Both cases fail at the last table, after the tables before it were rewritten in the same
  // transaction, so they show whether those changes are undone. The prefix pins down the step that
  // failed.
  struct Case {
    const char* name;
    const char* error_prefix;
  };
  // The first case runs on the fixture's fresh file store.
  const std::vector<Case> cases = {
      // "blobs" of the wrong key kind: the last table cannot be opened.
      {"blobs table unreadable", "open blobs table for migration: "},
      // The sealed copy of a large blob needs room the disk no longer has.
      {"disk full while rewriting blobs", "rewrite blobs value encrypted: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto armed = std::make_shared<bool>(false);
    // The case's name picks the backend, so the second name has to keep its beginning.
    bool disk_full = std::string_view(c.name).starts_with("disk full");
    if (disk_full) {
      auto database = db::Database::open(std::make_unique<FullDiskBackend>(armed));
      ASSERT_TRUE(database.has_value());
      // The case before left a cipher set, so this one needs an empty cell as well as a new
      // database to write plain values again.
      cell = CipherCell();
      store = NoteStore::over(std::shared_ptr<db::Database>(std::move(*database)), cell);
    }
    TestNote note(id_of(1), 1, "plain");
    save(note);
    ASSERT_TRUE(store.set_meta("device_name", to_bytes("laptop")).has_value());
    {
      // Note 2 was never saved, but deleting it still writes a tombstone and a deleted generation,
      // which gives those two tables a plain value each.
      auto guard = store.lock_note(id_of(2));
      ASSERT_TRUE(store.delete_note(id_of(2), guard, kGenOf).has_value());
    }
    if (disk_full) {
      // The blob is 4 MiB, more than the file can take in sealed form without growing.
      ASSERT_TRUE(store.put_blob(Bytes(4 << 20, 0x33)).has_value());
    } else {
      put_raw(db::TableSpec{"blobs", db::TableSpec::Key::Str}, crypto::bytes_of("k"), to_bytes("v"));
    }

    // The disk is armed only once the plain values are in place, so that the migration is what
    // runs out of room. In the first case no backend looks at the flag.
    store.set_cipher(StoreCipher(test_key(5)));
    *armed = true;
    auto r = store.migrate_plaintext();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message();
    *armed = false;
    EXPECT_FALSE(is_envelope(*get_raw(kNotesTable, id_of(1).bytes)));
    EXPECT_FALSE(is_envelope(*get_raw(kMetaTable, crypto::bytes_of("device_name"))));
    EXPECT_FALSE(is_envelope(*get_raw(kTombstonesTable, id_of(2).bytes)));
    EXPECT_FALSE(is_envelope(*get_raw(kGenerationsTable, id_of(2).bytes)));
    // The marker has to be missing too, or the store would call itself encrypted while its values
    // are still plain.
    EXPECT_FALSE(get_raw(kMetaTable, crypto::bytes_of(kEncryptedMarkerKey)).has_value());
    EXPECT_FALSE(store.is_encrypted().value());
    EXPECT_EQ(load(id_of(1))->body(), "plain");
    if (disk_full) {
      // With room again the same open store takes the migration.
      auto again = store.migrate_plaintext();
      ASSERT_TRUE(again.has_value()) << again.error().message();
      EXPECT_TRUE(store.is_encrypted().value());
      EXPECT_TRUE(is_envelope(*get_raw(kNotesTable, id_of(1).bytes)));
      EXPECT_EQ(load(id_of(1))->body(), "plain");
    }
  }
}

TEST_F(StoreEncryptionTest, AnEncryptedStoreSaysSoWithoutItsKey) {
  TestNote note(id_of(1), 1, "secret");
  save(note);
  store.set_cipher(StoreCipher(test_key(5)));
  ASSERT_TRUE(store.migrate_plaintext().has_value());

  // The same file on a device that lost the key.
  auto path = dir.path / "data";
  // This copy keeps the database alive past the change of store below, so it too has to be reset
  // before the file is opened again.
  auto database = store.database();
  store = NoteStore::over(nullptr, CipherCell());  // release the handle before reopening
  database.reset();
  // Opening succeeds with an empty cell, and is_encrypted needs no key; only reading a sealed
  // value fails.
  auto keyless = NoteStore::open(path, CipherCell()).value();
  EXPECT_TRUE(keyless.is_encrypted().value());
  auto loaded = keyless.load_snapshot(id_of(1));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message().starts_with("encrypted store but no storage key available"));
}

TEST_F(StoreEncryptionTest, SecretKeyEnvelopeAloneMarksTheStore) {
  CipherCell sealing;
  sealing.set(StoreCipher(test_key(5)));
  // Written straight into the table with no migration, so no marker is stored and the sealed
  // secret_key is the only sign of encryption.
  put_raw(kMetaTable, crypto::bytes_of("secret_key"), store::encrypt_value(sealing, Bytes(32, 1)));
  EXPECT_TRUE(store.is_encrypted().value());
}

TEST_F(StoreEncryptionTest, NotesWrittenSealedNeedTheKey) {
  TestNote plain(id_of(1), 1, "written plain");
  save(plain);
  store.set_cipher(StoreCipher(test_key(5)));
  TestNote sealed(id_of(2), 1, "written sealed");
  save(sealed);
  EXPECT_TRUE(is_envelope(*get_raw(kNotesTable, id_of(2).bytes)));
  EXPECT_EQ(load(id_of(1))->body(), "written plain");
  // Taking the cipher away affects only sealed values: note 1 was never migrated and still reads,
  // note 2 does not.
  store.set_cipher(std::nullopt);
  EXPECT_EQ(load(id_of(1))->body(), "written plain");
  EXPECT_TRUE(store.load_snapshot(id_of(2)).error().message().starts_with("encrypted store but no storage key"));
}

TEST_F(StoreBlobsTest, SizeLimitAndPresence) {
  LogCapture logs;
  // A store without a blobs table answers that the blob is absent, which is no error.
  EXPECT_FALSE(store.get_blob(BlobHash{}).value().has_value());
  EXPECT_TRUE(logs.has({"DEBUG", "blobs table does not exist yet"}));
  EXPECT_FALSE(store.has_blob(BlobHash{}).value());
  EXPECT_FALSE(store.get_meta("device_name").value().has_value());

  // Exactly the limit of 33554432 bytes (32 MiB) is accepted; the single byte added below makes it
  // too large.
  Bytes big(MAX_BLOB_BYTES, 0x5A);
  auto hash = store.put_blob(big);
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_EQ(hash->bytes, crypto::blake3(big));
  big.push_back(0);
  EXPECT_EQ(store.put_blob(big).error().message(), "blob of 33554433 bytes exceeds MAX_BLOB_BYTES 33554432");

  // An empty blob is stored like any other, and reading it gives empty bytes, which differs from
  // the empty optional of a missing blob.
  auto empty = store.put_blob({}).value();
  EXPECT_EQ(empty.bytes, crypto::blake3({}));
  EXPECT_EQ(store.get_blob(empty).value(), Bytes{});
  EXPECT_EQ(store.put_blob({}).value(), empty);
  auto txn = store.database()->begin_read().value();
  // Two entries, the large blob and the empty one: putting the empty blob twice gave the same hash
  // and added no second entry.
  EXPECT_EQ(txn.open_table(kBlobsTable).value().len(), 2u);

  // Present but unreadable: an envelope under a key this store lacks.
  CipherCell other;
  other.set(StoreCipher(test_key(0x42)));
  BlobHash foreign{crypto::blake3(to_bytes("foreign"))};
  put_raw(kBlobsTable, foreign.bytes, store::encrypt_value(other, to_bytes("foreign")));
  // Presence is answered without decrypting, so it holds even for a blob this store cannot read.
  EXPECT_TRUE(store.has_blob(foreign).value());
  store.set_cipher(StoreCipher(test_key(5)));
  EXPECT_EQ(store.get_blob(foreign).error().message(), "storage decryption failed (wrong key or corrupted data)");
}

TEST_F(StoreBlobsTest, MetaWritesReportTheStoredLength) {
  LogCapture logs;
  ASSERT_TRUE(store.set_meta("device_name", to_bytes("desk")).has_value());
  EXPECT_TRUE(logs.has({"wrote meta", "key=device_name", "bytes=4"}));
  store.set_cipher(StoreCipher(test_key(5)));
  ASSERT_TRUE(store.set_meta("device_name", to_bytes("laptop")).has_value());
  // The stored length is logged, not the length given: the 6 bytes of the new name plus the 29 of
  // the envelope make 35, while the plain name above counted 4.
  EXPECT_TRUE(logs.has({"wrote meta", "key=device_name", "bytes=35"}));
  EXPECT_EQ(store.get_meta("device_name").value(), to_bytes("laptop"));
}

}  // namespace
}  // namespace vael::core
