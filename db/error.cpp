/*
 * Builds the database layer's error values and turns them into text. Each error is one class with
 * a kind tag plus the payload fields that kind needs; the named factories set both together, and
 * the text functions switch on the kind to pick which fields to read. message() gives a sentence
 * for people, debug() a structured form with the variant's name. Errors nest: table, open and
 * begin errors can carry a StorageError, which can carry an IoError, and each outer text is built
 * from the inner one.
 */
#include "db/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "platform/log/error.hpp"

namespace vael::db {

std::string SourceLocation::text() const { return fmt::format("{}:{}:{}", file, line, column); }

// Takes errno by value, so callers pass it before any other call can overwrite it. The detail
// stays empty, since text() derives the wording from the code.
IoError IoError::from_errno(int code) { return IoError{Kind::Os, code, {}}; }

std::string IoError::text() const {
  // On Linux, code 2 gives "No such file or directory (os error 2)". Other kinds have no system
  // code, so their detail is the whole text.
  if (kind == Kind::Os) return fmt::format("{} (os error {})", std::strerror(code), code);
  return detail;
}

namespace {
// Quotes a string for debug output, putting a backslash before quotes and backslashes: a"b becomes
// "a\"b". Other characters, newlines included, pass through unchanged.
std::string debug_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
std::string io_kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::Os: return "Os";
    case IoError::Kind::UnexpectedEof: return "UnexpectedEof";
    case IoError::Kind::WriteZero: return "WriteZero";
    case IoError::Kind::InvalidInput: return "InvalidInput";
    case IoError::Kind::InvalidData: return "InvalidData";
    case IoError::Kind::Other: return "Other";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new kind lacks a case.
  return "Other";
}
}  // namespace

// The pattern of the factories below: construct with the kind, then fill only the field that
// message() and debug() read for that kind.
StorageError StorageError::corrupted(std::string message) {
  StorageError e(Kind::Corrupted);
  e.text_ = std::move(message);
  return e;
}
StorageError StorageError::value_too_large(uint64_t length) {
  StorageError e(Kind::ValueTooLarge);
  e.length_ = length;
  return e;
}
StorageError StorageError::io(IoError error) {
  StorageError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}
StorageError StorageError::previous_io() { return StorageError(Kind::PreviousIo); }
StorageError StorageError::lock_poisoned(SourceLocation where) {
  StorageError e(Kind::LockPoisoned);
  e.location_ = std::move(where);
  return e;
}

std::string StorageError::message() const {
  switch (kind_) {
    case Kind::Corrupted: return "DB corrupted: " + text_;
    case Kind::ValueTooLarge:
      // Only reports the length; the limit is part of the wording and nothing is compared here.
      return fmt::format("The value (length={}) being inserted exceeds the maximum of {}GiB", length_, 3);
    case Kind::Io: return "I/O error: " + io_.text();
    case Kind::PreviousIo: return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::LockPoisoned: return "Poisoned internal lock: " + location_.text();
  }
  return {};
}

std::string StorageError::debug() const {
  switch (kind_) {
    case Kind::Corrupted: return "Corrupted(" + debug_string(text_) + ")";
    case Kind::ValueTooLarge: return fmt::format("ValueTooLarge({})", length_);
    case Kind::Io:
      // System errors show just the number, as in Io(Os { code: 5 }), without the strerror wording
      // that message() includes. The other kinds carry their name and quoted detail instead.
      if (io_.kind == IoError::Kind::Os) return fmt::format("Io(Os {{ code: {} }})", io_.code);
      return fmt::format("Io(Custom {{ kind: {}, error: {} }})", io_kind_name(io_.kind), debug_string(io_.detail));
    case Kind::PreviousIo: return "PreviousIo";
    case Kind::LockPoisoned: return "LockPoisoned(" + location_.text() + ")";
  }
  return {};
}

// Here key and value are type names, not data: message() prints them inside Table<key, value>.
TableError TableError::type_mismatch(std::string table, std::string key, std::string value) {
  TableError e(Kind::TableTypeMismatch, std::move(table));
  e.key_ = std::move(key);
  e.value_ = std::move(value);
  return e;
}
TableError TableError::is_multimap(std::string table) { return TableError(Kind::TableIsMultimap, std::move(table)); }
TableError TableError::is_not_multimap(std::string table) {
  return TableError(Kind::TableIsNotMultimap, std::move(table));
}
TableError TableError::type_definition_changed(std::string name, uint64_t alignment,
                                               std::optional<uint64_t> width) {
  TableError e(Kind::TypeDefinitionChanged, std::move(name));
  e.alignment_ = alignment;
  e.width_ = width;
  return e;
}
TableError TableError::does_not_exist(std::string table) {
  return TableError(Kind::TableDoesNotExist, std::move(table));
}
TableError TableError::already_open(std::string table, SourceLocation where) {
  TableError e(Kind::TableAlreadyOpen, std::move(table));
  e.location_ = std::move(where);
  return e;
}
// The table name is left empty because a storage failure is reported through the nested error
// alone; no text for this kind reads table_.
TableError TableError::storage(StorageError error) {
  TableError e(Kind::Storage, {});
  e.storage_ = std::move(error);
  return e;
}

// Unwraps the nested error. Callers must already know that the kind is Storage.
StorageError TableError::into_storage_error() const {
  // Checked before the dereference, since storage() is the factory that fills storage_; for the
  // other kinds there is nothing in it to return.
  if (kind_ != Kind::Storage) vael::fatal("a table error other than Storage taken as a storage error");
  return *storage_;
}

namespace {
// An optional width prints as Some(8) or None, so an absent width can't be mistaken for a width of
// zero.
std::string width_debug(const std::optional<uint64_t>& w) {
  return w ? fmt::format("Some({})", *w) : std::string("None");
}
}  // namespace

std::string TableError::message() const {
  switch (kind_) {
    case Kind::TableTypeMismatch: return fmt::format("{} is of type Table<{}, {}>", table_, key_, value_);
    case Kind::TableIsMultimap: return table_ + " is a multimap table";
    case Kind::TableIsNotMultimap: return table_ + " is not a multimap table";
    case Kind::TypeDefinitionChanged:
      return fmt::format("Current definition of {} does not match stored definition (width={}, alignment={})",
                         table_, width_debug(width_), alignment_);
    case Kind::TableDoesNotExist: return fmt::format("Table '{}' does not exist", table_);
    case Kind::TableAlreadyOpen: return fmt::format("Table '{}' already opened at: {}", table_, location_.text());
    // Passed on without a prefix, so a storage failure reads the same whether it surfaced from a
    // table or from the storage layer. debug() does keep the nesting, as in Storage(PreviousIo).
    case Kind::Storage: return storage_->message();
  }
  return {};
}

std::string TableError::debug() const {
  switch (kind_) {
    case Kind::TableTypeMismatch:
      // Only the table name is quoted and escaped; the key and value type names are printed bare.
      return fmt::format("TableTypeMismatch {{ table: {}, key: {}, value: {} }}", debug_string(table_), key_, value_);
    case Kind::TableIsMultimap: return "TableIsMultimap(" + debug_string(table_) + ")";
    case Kind::TableIsNotMultimap: return "TableIsNotMultimap(" + debug_string(table_) + ")";
    case Kind::TypeDefinitionChanged:
      return fmt::format("TypeDefinitionChanged {{ name: {}, alignment: {}, width: {} }}", table_, alignment_,
                         width_debug(width_));
    case Kind::TableDoesNotExist: return "TableDoesNotExist(" + debug_string(table_) + ")";
    case Kind::TableAlreadyOpen:
      return "TableAlreadyOpen(" + debug_string(table_) + ", " + location_.text() + ")";
    case Kind::Storage: return "Storage(" + storage_->debug() + ")";
  }
  return {};
}

DatabaseOpenError DatabaseOpenError::already_open() { return DatabaseOpenError(Kind::DatabaseAlreadyOpen); }
DatabaseOpenError DatabaseOpenError::repair_aborted() { return DatabaseOpenError(Kind::RepairAborted); }
// Keeps the version found in the file; the expected one is the constant kFormatVersion, added when
// the message is built.
DatabaseOpenError DatabaseOpenError::upgrade_required(uint8_t file_version) {
  DatabaseOpenError e(Kind::UpgradeRequired);
  e.version_ = file_version;
  return e;
}
DatabaseOpenError DatabaseOpenError::storage(StorageError error) {
  DatabaseOpenError e(Kind::Storage);
  e.storage_ = std::move(error);
  return e;
}

std::string DatabaseOpenError::message() const {
  switch (kind_) {
    case Kind::DatabaseAlreadyOpen: return "Database already open. Cannot acquire lock.";
    case Kind::RepairAborted: return "Database repair aborted.";
    case Kind::UpgradeRequired:
      return fmt::format("Manual upgrade required. Expected file format version {}, but file is version {}",
                         kFormatVersion, version_);
    case Kind::Storage: return storage_->message();
  }
  return {};
}

std::string DatabaseOpenError::debug() const {
  switch (kind_) {
    case Kind::DatabaseAlreadyOpen: return "DatabaseAlreadyOpen";
    case Kind::RepairAborted: return "RepairAborted";
    // fmt prints a uint8_t as a number, not as a character, so file version 2 gives
    // UpgradeRequired(2).
    case Kind::UpgradeRequired: return fmt::format("UpgradeRequired({})", version_);
    case Kind::Storage: return "Storage(" + storage_->debug() + ")";
  }
  return {};
}

// Two kinds are told apart with an if, so whatever is not ReadTransactionStillInUse is reported
// from storage_. A further kind would need its own branch here and in debug().
std::string BeginTransactionError::message() const {
  if (kind_ == Kind::ReadTransactionStillInUse) return "Transaction still in use";
  return storage_.message();
}
std::string BeginTransactionError::debug() const {
  if (kind_ == Kind::ReadTransactionStillInUse) return "ReadTransactionStillInUse";
  return "Storage(" + storage_.debug() + ")";
}

}  // namespace vael::db
