// Persistent savepoints: the stored form, their registration at open, and
// the deletion bookkeeping settled by commit and abort.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/page_store/backend.hpp"
#include "db/tests/db_test_support.hpp"
#include "db/tree_store/savepoint.hpp"

namespace vael::db {

// Stores savepoints the way a taking engine would, so that opens can find them.
struct SavepointTestAccess {
  // Writes one row: the id as eight little-endian bytes for the key, the encoded savepoint for the
  // value. It belongs to txn, so it lasts only if the caller commits. ASSERT_TRUE leaves just this
  // helper on failure; the calling test runs on.
  static void store(WriteTransaction& txn, const Savepoint& s) {
    WriteTransaction::Impl& w = impl_of(txn);
    auto r = w.with_system_table(WriteTransaction::Impl::savepoints_table(), [&](MutableBtree& t) -> std::expected<void, StorageError> {
      uint8_t key[8];
      store_le64(key, s.id);
      auto bytes = SerializedSavepoint::encode(s);
      auto v = t.insert(Bytes(key, 8), Bytes(bytes));
      if (!v) return std::unexpected(v.error());
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  static void store_next(WriteTransaction& txn, SavepointId id) {
    WriteTransaction::Impl& w = impl_of(txn);
    auto r = w.with_system_table(WriteTransaction::Impl::next_savepoint_table(), [&](MutableBtree& t) -> std::expected<void, StorageError> {
      uint8_t v[8];
      store_le64(v, id);
      // The key is empty because this table holds a single value, the id the next savepoint will
      // get.
      auto x = t.insert(Bytes(), Bytes(v, 8));
      if (!x) return std::unexpected(x.error());
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  // Counts the deletions this transaction has noted but not yet settled, under the lock that
  // belongs to the list.
  static size_t deleted(WriteTransaction& txn) {
    WriteTransaction::Impl& w = impl_of(txn);
    std::lock_guard g(w.deleted_lock_);
    return w.deleted_savepoints_.size();
  }
};

namespace {

using testing::Content;

TEST(SerializedSavepoint, StoredFormRoundTripsAndRefusesDamage) {
  Savepoint s;
  s.id = 7;
  s.transaction_id = TransactionId{42};
  // The first and third roots are set and the second is left out, so a decoder that mixed up the
  // positions would be caught. The checksum has different values in its upper and lower 64 bits,
  // so swapping or losing a half shows too.
  s.first = TreeRoot{PageAddress{1, 5, 2}, (PageChecksum(0x5678) << 64) | 0x1234, 99};
  s.third = TreeRoot{PageAddress{0, 3, 0}, PageChecksum(2), 1};
  s.records = {std::vector<uint8_t>(20, 0xAA), std::vector<uint8_t>(20, 0xBB)};
  auto bytes = SerializedSavepoint::encode(s);
  // 164 is 124 fixed bytes plus two records of 20. The empty savepoint checked further down takes
  // 124 without any root, so a root takes the same room whether it is set or not.
  ASSERT_EQ(bytes.size(), 164u);
  auto back = SerializedSavepoint::decode(Bytes(bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 7u);
  EXPECT_EQ(back->transaction_id.value, 42u);
  EXPECT_FALSE(back->ephemeral);
  EXPECT_EQ(back->first, s.first);
  EXPECT_FALSE(back->second);
  EXPECT_EQ(back->third, s.third);
  EXPECT_EQ(back->records, s.records);
  EXPECT_EQ(SerializedSavepoint::encode(Savepoint{}).size(), 124u);

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // The record count is at byte 116 and the record length at 120, which ends the fixed part at
  // 124. In the last row the length is 0, so 0xFFFFFFFF records need 0 bytes and the total size
  // fits exactly; a check of the size alone would accept it and leave a loop over four billion
  // empty records.
  std::vector<Case> cases{
      {"one byte too many", [](auto& b) { b.push_back(0); }},
      {"one byte short", [](auto& b) { b.pop_back(); }},
      {"shorter than the header", [](auto& b) { b.resize(100); }},
      {"version 3", [](auto& b) { b[0] = 3; }},
      {"root flag 2", [](auto& b) { b[50] = 2; }},
      {"record count far past the bytes", [](auto& b) { store_le32(b.data() + 116, 0xFFFFFFFF); }},
      {"record length far past the bytes", [](auto& b) { store_le32(b.data() + 120, 0xFFFFFFFF); }},
      {"huge count of empty records", [](auto& b) { b.resize(124); store_le32(b.data() + 116, 0xFFFFFFFF); store_le32(b.data() + 120, 0); }},
  };
  for (auto& c : cases) {
    auto damaged = bytes;
    c.damage(damaged);
    auto r = SerializedSavepoint::decode(Bytes(damaged));
    // This has to stop the test when decoding succeeds, because error() may not be called on a
    // result that holds a value.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted) << c.what;
  }
}

// The 30 keys are the same in each round and only the values differ, so applying a round replaces
// the whole table and gives up the pages of the round before.
Content rows(int round) {
  Content c;
  for (int i = 0; i < 30; ++i) c[fmt::format("k{:02}", i)] = fmt::format("r{}-", round) + std::string(400, 'x');
  return c;
}

// Reads the notes table through a catalogue root a savepoint recorded.
Content read_at(const Database& db, const std::optional<TreeRoot>& catalogue) {
  // Builds a read transaction by hand over the recorded root instead of the newest one. The guard
  // is made without a transaction id and is shared by the tree and the transaction.
  Content out;
  auto guard = std::make_shared<TrackedTransaction>(std::nullopt, db.tracker(), false);
  auto tree = Btree::make(catalogue, PageHint::None, db.page_manager(), TreeTypes::str_table(), guard);
  EXPECT_TRUE(tree);
  if (!tree) return out;
  ReadTransaction r(db.page_manager(), guard, std::move(*tree));
  auto t = r.open_table(testing::kNotes);
  EXPECT_TRUE(t) << t.error().message();
  if (!t) return out;
  auto it = t->iter();
  // If iter() fails, the loop is skipped and the result stays empty, which the callers notice
  // because they expect rows.
  while (it) {
    auto e = it->next();
    EXPECT_TRUE(e);
    if (!e || !*e) break;
    out[testing::S((*e)->key())] = testing::S((*e)->value());
  }
  return out;
}

// 1 removed, 0 not found, -1 refused.
int deleted(const std::expected<bool, SavepointDeleteError>& r) {
  // The message is streamed only when the check fails, so error() is not touched on a result that
  // holds a value.
  EXPECT_TRUE(r) << r.error().message();
  return r ? int(*r) : -1;
}

TEST(PersistentSavepoints, OpenWithoutSavepointTablesRegistersNothing) {
  testing::TempDir dir;
  auto db = Database::create(dir.file("a.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(testing::apply(**db, rows(0)));
  EXPECT_FALSE((*db)->tracker()->has_savepoints());
  EXPECT_EQ((*db)->tracker()->next_savepoint_id(), 0u);
}

// Two stored savepoints at one transaction: both registered at open with
// one reader each, the counter restored, their pages held back while the
// table is rewritten; deletion settles only at commit.
TEST(PersistentSavepoints, RegisteredAtOpenAndReleasedByCommittedDeletion) {
  testing::TempDir dir;
  std::string path = dir.file("a.db");
  Content old_rows = rows(0);
  TransactionId at{0};
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(testing::apply(**db, old_rows));
    // Read after the old rows are committed and before the next writer begins, so the savepoints
    // name the transaction that wrote those rows.
    at = (*db)->page_manager()->committed_transaction_id();
    auto w = (*db)->begin_write();
    ASSERT_TRUE(w);
    // In little-endian bytes 256 starts 00 01 and 1 starts 01 00, so plain byte order would put
    // 256 first. The list read back later must be {1, 256}, in order of number.
    for (SavepointId id : {256u, 1u}) {
      Savepoint s;
      s.id = id;
      s.transaction_id = at;
      s.first = (*db)->page_manager()->data_root();
      SavepointTestAccess::store(**w, s);
    }
    // 300 is not the highest stored id plus one, which would be 257, so the check after reopening
    // shows that the counter was read and not worked out from the ids.
    SavepointTestAccess::store_next(**w, 300);
    ASSERT_TRUE((*w)->commit());
  }
  {
    // Reopening is the step under test: the tracker is new and can know the savepoints only from
    // the tables in the file.
    auto db = Database::create(path);
    ASSERT_TRUE(db);
    auto& tracker = (*db)->tracker();
    EXPECT_TRUE(tracker->is_valid_savepoint(1));
    EXPECT_TRUE(tracker->is_valid_savepoint(256));
    EXPECT_EQ(tracker->next_savepoint_id(), 300u);
    EXPECT_EQ(tracker->reader_count(at), 2u);
    // The savepoints keep their transaction's pages: the old rows stay readable.
    std::optional<TreeRoot> first;
    {
      auto w = (*db)->begin_write();
      ASSERT_TRUE(w);
      auto ids = (*w)->list_persistent_savepoints();
      ASSERT_TRUE(ids);
      EXPECT_EQ(*ids, (std::vector<SavepointId>{1, 256}));
      auto sp = (*w)->load_persistent_savepoint(256);
      ASSERT_TRUE(sp && *sp);
      first = (*sp)->first;
      // An id that is not stored is a success with an empty optional, not an error.
      auto none = (*w)->load_persistent_savepoint(2);
      ASSERT_TRUE(none);
      EXPECT_FALSE(*none);
      ASSERT_TRUE((*w)->abort());
    }
    // Eight full rewrites give the engine many chances to reuse freed pages. If the old ones were
    // not held back, the read through the recorded root would no longer find the old rows.
    for (int round = 1; round <= 8; ++round) ASSERT_TRUE(testing::apply(**db, rows(round)));
    EXPECT_EQ(read_at(**db, first), old_rows);

    {
      auto w = (*db)->begin_write();
      ASSERT_TRUE(w);
      (*w)->set_durability(CommitDurability::NonDurable);
      // A deletion is refused under NonDurable, and the deletions that follow in this same
      // transaction work once durability is set back.
      auto refused = (*w)->delete_persistent_savepoint(1);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), SavepointDeleteError::Kind::NeedsImmediateDurability);
      (*w)->set_durability(CommitDurability::DurableImmediateSync);
      EXPECT_EQ(deleted((*w)->delete_persistent_savepoint(9)), 0);
      EXPECT_EQ(SavepointTestAccess::deleted(**w), 0u);
      EXPECT_EQ(deleted((*w)->delete_persistent_savepoint(1)), 1);
      // The row is already gone inside this transaction, so the second try finds nothing and the
      // list stays at one entry.
      EXPECT_EQ(deleted((*w)->delete_persistent_savepoint(1)), 0);
      EXPECT_EQ(SavepointTestAccess::deleted(**w), 1u);
      ASSERT_TRUE((*w)->abort());
    }
    // After the abort the tracker is unchanged: id 1 is still valid and both readers still count.
    EXPECT_TRUE(tracker->is_valid_savepoint(1));
    EXPECT_EQ(tracker->reader_count(at), 2u);
    {
      auto w = (*db)->begin_write();
      ASSERT_TRUE(w);
      // The abort also brought the row back, so deleting id 1 succeeds again, this time with a
      // commit to settle it.
      EXPECT_EQ(deleted((*w)->delete_persistent_savepoint(1)), 1);
      ASSERT_TRUE((*w)->commit());
    }
    EXPECT_FALSE(tracker->is_valid_savepoint(1));
    EXPECT_TRUE(tracker->is_valid_savepoint(256));
    // Savepoint 256 names the same transaction, so one reader remains, and the old rows must
    // survive four more rewrites.
    EXPECT_EQ(tracker->reader_count(at), 1u);
    for (int round = 9; round <= 12; ++round) ASSERT_TRUE(testing::apply(**db, rows(round)));
    EXPECT_EQ(read_at(**db, first), old_rows);
  }
  auto db = Database::create(path);
  ASSERT_TRUE(db);
  // The tracker is built afresh from the file here, so this shows that the deletion itself reached
  // the disk.
  EXPECT_FALSE((*db)->tracker()->is_valid_savepoint(1));
  EXPECT_TRUE((*db)->tracker()->is_valid_savepoint(256));
  EXPECT_EQ(testing::read_all(**db), rows(12));
}

}  // namespace
}  // namespace vael::db
