// Fixed texts and debug forms of the engine's errors.

#include <gtest/gtest.h>

#include "db/common/error.hpp"
#include "db/page_store/base.hpp"
#include "platform/testing/log_capture.hpp"

namespace vael::db {
namespace {

// Both sides are whole strings compared for equality, so a change of one comma or quote in a
// message fails here. The rows build their errors directly through the factory functions; no
// database is opened.
TEST(DbErrorText, StorageAndTableErrors) {
  struct Case {
    std::string got, want;
  };
  // The length 3221225473 is 3 * 2^30 + 1, one byte past the 3GiB that the text names. A storage
  // error inside a TableError or BeginTransactionError shows its own text without a prefix from
  // the wrapper. A missing width prints as None and a width of 8 as Some(8), which is why
  // type_definition_changed appears twice.
  const Case cases[] = {
      {StorageError::previous_io().message(), "Previous I/O error occurred. Please close and re-open the database."},
      {StorageError::value_too_large(3221225473ull).message(),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {StorageError::corrupted("x").message(), "DB corrupted: x"},
      {StorageError::io(IoError::make(IoError::Kind::UnexpectedEof, "failed to fill whole buffer")).message(),
       "I/O error: failed to fill whole buffer"},
      {StorageError::lock_poisoned({"db.rs", 12, 7}).message(), "Poisoned internal lock: db.rs:12:7"},
      {TableError::storage(StorageError::corrupted("Both commit slots are corrupted")).message(),
       "DB corrupted: Both commit slots are corrupted"},
      {TableError::type_mismatch("meta", "&str", "&[u8]").message(), "meta is of type Table<&str, &[u8]>"},
      {TableError::is_multimap("t").message(), "t is a multimap table"},
      {TableError::is_not_multimap("t").message(), "t is not a multimap table"},
      {TableError::type_definition_changed("&str", 1, std::nullopt).message(),
       "Current definition of &str does not match stored definition (width=None, alignment=1)"},
      {TableError::type_definition_changed("u64", 8, 8).message(),
       "Current definition of u64 does not match stored definition (width=Some(8), alignment=8)"},
      {TableError::does_not_exist("notes").message(), "Table 'notes' does not exist"},
      {TableError::already_open("notes", {"store.cpp", 40, 3}).message(),
       "Table 'notes' already opened at: store.cpp:40:3"},
      {DatabaseOpenError::already_open().message(), "Database already open. Cannot acquire lock."},
      {DatabaseOpenError::repair_aborted().message(), "Database repair aborted."},
      {DatabaseOpenError::upgrade_required(1).message(),
       "Manual upgrade required. Expected file format version 2, but file is version 1"},
      {BeginTransactionError::storage(StorageError::previous_io()).message(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {TransactionId{7}.debug(), "TransactionId(7)"},
      {StorageError::previous_io().debug(), "PreviousIo"},
      {TableError::does_not_exist("x").debug(), "TableDoesNotExist(\"x\")"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The rows carry no
  // label, because the two printed strings already tell which one failed.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The kind an error keeps when the core wraps it, for every member.
TEST(DbErrorKind, EveryMemberHasItsKind) {
  // The same two storage errors go in bare and again inside the table, open, begin and commit
  // wrappers, so the rows show that wrapping does not change the kind: damaged stays Damaged and
  // io stays Io at whichever layer reports it.
  const StorageError damaged = StorageError::corrupted("x");
  const StorageError io = StorageError::io(IoError::from_errno(5));
  struct Case {
    ErrorKind got, want;
    const char* what;
  } cases[] = {
      {error_kind(damaged), ErrorKind::Damaged, "Corrupted"},
      {error_kind(io), ErrorKind::Io, "Io"},
      {error_kind(StorageError::previous_io()), ErrorKind::Io, "PreviousIo"},
      {error_kind(StorageError::value_too_large(1)), ErrorKind::InvalidInput, "ValueTooLarge"},
      {error_kind(StorageError::lock_poisoned({"a", 1, 1})), ErrorKind::Other, "LockPoisoned"},
      {error_kind(TableError::storage(damaged)), ErrorKind::Damaged, "Table Storage(Corrupted)"},
      {error_kind(TableError::storage(io)), ErrorKind::Io, "Table Storage(Io)"},
      {error_kind(TableError::does_not_exist("t")), ErrorKind::NotFound, "TableDoesNotExist"},
      {error_kind(TableError::already_open("t", {"a", 1, 1})), ErrorKind::Other, "TableAlreadyOpen"},
      {error_kind(TableError::type_mismatch("t", "&str", "u64")), ErrorKind::Other, "TableTypeMismatch"},
      {error_kind(DatabaseOpenError::already_open()), ErrorKind::Busy, "DatabaseAlreadyOpen"},
      {error_kind(DatabaseOpenError::repair_aborted()), ErrorKind::Cancelled, "RepairAborted"},
      {error_kind(DatabaseOpenError::upgrade_required(1)), ErrorKind::Other, "UpgradeRequired"},
      {error_kind(DatabaseOpenError::storage(damaged)), ErrorKind::Damaged, "Open Storage(Corrupted)"},
      {error_kind(BeginTransactionError::storage(io)), ErrorKind::Io, "Begin Storage(Io)"},
      {error_kind(CommitError::storage(damaged)), ErrorKind::Damaged, "Commit Storage(Corrupted)"},
      {error_from(TableError::storage(damaged), "get note snapshot").kind(), ErrorKind::Damaged, "error_from"},
  };
  // The label is needed here: several rows expect the same kind, so the two kinds alone would not
  // tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Damage says where it was noticed, in the log; what the error says (its
// text, its debug form, what it equals) leaves the place out.
TEST(DbErrorText, CorruptionKeepsWhereItWasNoticed) {
  // The capture has to exist before the error is made, or the log line checked further down would
  // be lost.
  vael::testing::LogCapture log("vael_db=warn");
  // This must stay directly above the corrupted() call: __LINE__ + 1 stands for the next line, so
  // a comment or blank line put between the two breaks the checks on the place.
  const uint32_t line = __LINE__ + 1;
  const StorageError e = StorageError::corrupted("Tree deeper than any valid tree");
  // Only the end of the path is compared, because what precedes it can depend on how the build
  // names its source files.
  EXPECT_TRUE(e.noticed_at().file.ends_with("db/tests/error_test.cpp")) << e.noticed_at().text();
  EXPECT_EQ(e.noticed_at().line, line);
  EXPECT_EQ(e.message(), "DB corrupted: Tree deeper than any valid tree");
  EXPECT_EQ(e.debug(), "Corrupted(\"Tree deeper than any valid tree\")");
  // The right-hand error is made on a different line, so equality holds only if the place is left
  // out of the comparison. The check after it, with another text, shows that the text does count.
  EXPECT_EQ(e, StorageError::corrupted("Tree deeper than any valid tree"));
  EXPECT_NE(e, StorageError::corrupted("Both commit slots are corrupted"));
  EXPECT_TRUE(log.has({"database damage noticed", "Tree deeper than any valid tree",
                       "error_test.cpp:" + std::to_string(line) + ":"}))
      << ::testing::PrintToString(log.lines());
  // An earlier I/O failure is not damage, so its place stays a default SourceLocation.
  EXPECT_EQ(StorageError::previous_io().noticed_at(), SourceLocation{});
  // Wrapping the error in a TableError and taking it out again must keep the first place, not the
  // one where it was wrapped.
  EXPECT_EQ(TableError::storage(e).into_storage_error().noticed_at(), e.noticed_at());
}

}  // namespace
}  // namespace vael::db
