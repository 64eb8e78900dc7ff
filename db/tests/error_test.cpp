// Fixed texts and debug forms of the engine's errors.

#include <gtest/gtest.h>

#include "db/common/error.hpp"
#include "db/page_store/base.hpp"

namespace vael::db {
namespace {

TEST(DbErrorText, StorageAndTableErrors) {
  struct Case {
    std::string got, want;
  };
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
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vael::db
