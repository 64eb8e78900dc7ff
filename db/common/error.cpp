/*
 * Builds the database's error values and turns them into text and into general error kinds. Named
 * constructors pair a kind with the payload that belongs to it, and the later switches on the kind
 * rely on that pairing when they take the payload out. A storage error can travel inside a table,
 * open, begin or commit error; the wrapper then passes text and classification on to it. For most
 * errors message() gives a sentence for people, while debug() gives a compact form that names the
 * kind and its fields.
 */
#include "db/common/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::db {

std::string SourceLocation::text() const { return fmt::format("{}:{}:{}", file, line, column); }

SourceLocation SourceLocation::of(const std::source_location& where) {
  return SourceLocation{where.file_name(), where.line(), where.column()};
}

// Keeps the bare code and leaves detail empty; text() looks up the system's wording when it is
// asked for.
IoError IoError::from_errno(int code) { return IoError{Kind::Os, code, {}}; }

std::string IoError::text() const {
  if (kind == Kind::Os) return fmt::format("{} (os error {})", std::strerror(code), code);
  return detail;
}

namespace {
// Puts the text in quotes and escapes quotes and backslashes, so the end of a field stays
// recognizable. Other characters, line breaks included, pass through unchanged.
std::string debug_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
// The switch has no default, so a compiler can warn when a new kind is not named here; the last
// return serves values outside the enum.
std::string io_kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::Os: return "Os";
    case IoError::Kind::UnexpectedEof: return "UnexpectedEof";
    case IoError::Kind::WriteZero: return "WriteZero";
    case IoError::Kind::InvalidInput: return "InvalidInput";
    case IoError::Kind::InvalidData: return "InvalidData";
    case IoError::Kind::Other: return "Other";
  }
  return "Other";
}
}  // namespace

// Creating the error also logs it, so a caller needs no warning of its own, and handing the error
// on adds no further entry.
StorageError StorageError::corrupted(std::string message, std::source_location where) {
  // Must come before the return, which moves the message away.
  VAEL_WARN("vael_db", "database damage noticed", {"error", message}, {"at", SourceLocation::of(where).text()});
  return StorageError(Kind::Corrupted, Corruption{std::move(message), where});
}
StorageError StorageError::value_too_large(uint64_t length) { return StorageError(Kind::ValueTooLarge, length); }
StorageError StorageError::io(IoError error) { return StorageError(Kind::Io, std::move(error)); }
StorageError StorageError::previous_io() { return StorageError(Kind::PreviousIo); }
StorageError StorageError::lock_poisoned(SourceLocation where) {
  return StorageError(Kind::LockPoisoned, std::move(where));
}

// Returns a reference in every case. For other kinds it points to a static empty string, which
// stays valid; for Corrupted it points into this error and must not outlive it.
const std::string& StorageError::corruption() const {
  static const std::string none;
  const auto* c = std::get_if<Corruption>(&payload_);
  return c ? c->message : none;
}
// Answers for Corrupted only. A LockPoisoned error also carries a location, but under another
// payload type, so it gives the default location here.
SourceLocation StorageError::noticed_at() const {
  const auto* c = std::get_if<Corruption>(&payload_);
  return c ? SourceLocation::of(c->noticed_at) : SourceLocation{};
}
// 0 stands for every kind without a length, so check the kind before reading it as a size.
uint64_t StorageError::length() const {
  const auto* length = std::get_if<uint64_t>(&payload_);
  return length ? *length : 0;
}
// Like corruption(), falls back to a static default object, so the reference is valid for any
// kind.
const IoError& StorageError::io_error() const {
  static const IoError none;
  const auto* io = std::get_if<IoError>(&payload_);
  return io ? *io : none;
}

std::string StorageError::message() const {
  switch (kind_) {
    case Kind::Corrupted: return "DB corrupted: " + corruption();
    case Kind::ValueTooLarge:
      return fmt::format("The value (length={}) being inserted exceeds the maximum of {}GiB", length(), 3);
    case Kind::Io: return "I/O error: " + io_error().text();
    case Kind::PreviousIo: return "Previous I/O error occurred. Please close and re-open the database.";
    // std::get throws when the payload has another type, so a LockPoisoned error must always be
    // made with its location, as lock_poisoned does.
    case Kind::LockPoisoned: return "Poisoned internal lock: " + std::get<SourceLocation>(payload_).text();
  }
  return {};
}

std::string StorageError::debug() const {
  switch (kind_) {
    case Kind::Corrupted: return "Corrupted(" + debug_string(corruption()) + ")";
    case Kind::ValueTooLarge: return fmt::format("ValueTooLarge({})", length());
    case Kind::Io: {
      const IoError& io = io_error();
      // Doubled braces are literal ones in a format string: code 5 gives Io(Os { code: 5 }). An Os
      // error shows only its code, the other kinds their name and quoted detail.
      if (io.kind == IoError::Kind::Os) return fmt::format("Io(Os {{ code: {} }})", io.code);
      return fmt::format("Io(Custom {{ kind: {}, error: {} }})", io_kind_name(io.kind), debug_string(io.detail));
    }
    case Kind::PreviousIo: return "PreviousIo";
    case Kind::LockPoisoned: return "LockPoisoned(" + std::get<SourceLocation>(payload_).text() + ")";
  }
  return {};
}

TableError TableError::type_mismatch(std::string table, std::string key, std::string value) {
  return TableError(Kind::TableTypeMismatch, std::move(table), TypeNames{std::move(key), std::move(value)});
}
TableError TableError::is_multimap(std::string table) { return TableError(Kind::TableIsMultimap, std::move(table)); }
TableError TableError::is_not_multimap(std::string table) {
  return TableError(Kind::TableIsNotMultimap, std::move(table));
}
// Both numbers are those of the stored definition. They are kept with the alignment first, while
// message() prints the width first.
TableError TableError::type_definition_changed(std::string name, uint64_t alignment,
                                               std::optional<uint64_t> width) {
  return TableError(Kind::TypeDefinitionChanged, std::move(name), StoredDefinition{alignment, width});
}
TableError TableError::does_not_exist(std::string table) {
  return TableError(Kind::TableDoesNotExist, std::move(table));
}
TableError TableError::already_open(std::string table, SourceLocation where) {
  return TableError(Kind::TableAlreadyOpen, std::move(table), std::move(where));
}
// The table name stays empty, since neither message() nor debug() reads it for a storage error.
TableError TableError::storage(StorageError error) { return TableError(Kind::Storage, {}, std::move(error)); }

// Callers must check the kind first: any other kind is treated as a programming error and ends in
// vael::fatal. The result is a copy, so this error keeps its own.
StorageError TableError::into_storage_error() const {
  if (kind_ != Kind::Storage) vael::fatal("a table error other than Storage taken as a storage error");
  return std::get<StorageError>(payload_);
}

namespace {
// An absent width means that no fixed width was stored; it reads None, and a width of 8 reads
// Some(8).
std::string width_debug(const std::optional<uint64_t>& w) {
  return w ? fmt::format("Some({})", *w) : std::string("None");
}
}  // namespace

// Each case takes out the payload type that the matching constructor stored. A new kind needs both
// sides changed together, or std::get throws while the error is being reported.
std::string TableError::message() const {
  switch (kind_) {
    case Kind::TableTypeMismatch: {
      const auto& types = std::get<TypeNames>(payload_);
      return fmt::format("{} is of type Table<{}, {}>", table_, types.key, types.value);
    }
    case Kind::TableIsMultimap: return table_ + " is a multimap table";
    case Kind::TableIsNotMultimap: return table_ + " is not a multimap table";
    case Kind::TypeDefinitionChanged: {
      const auto& stored = std::get<StoredDefinition>(payload_);
      return fmt::format("Current definition of {} does not match stored definition (width={}, alignment={})",
                         table_, width_debug(stored.width), stored.alignment);
    }
    case Kind::TableDoesNotExist: return fmt::format("Table '{}' does not exist", table_);
    case Kind::TableAlreadyOpen: return fmt::format("Table '{}' already opened at: {}", table_, std::get<SourceLocation>(payload_).text());
    case Kind::Storage: return std::get<StorageError>(payload_).message();
  }
  return {};
}

// Reads the payloads under the same pairing as message(). Type names appear without quotes, since
// they are names and not free text.
std::string TableError::debug() const {
  switch (kind_) {
    case Kind::TableTypeMismatch: {
      const auto& types = std::get<TypeNames>(payload_);
      return fmt::format("TableTypeMismatch {{ table: {}, key: {}, value: {} }}", debug_string(table_), types.key,
                         types.value);
    }
    case Kind::TableIsMultimap: return "TableIsMultimap(" + debug_string(table_) + ")";
    case Kind::TableIsNotMultimap: return "TableIsNotMultimap(" + debug_string(table_) + ")";
    case Kind::TypeDefinitionChanged: {
      const auto& stored = std::get<StoredDefinition>(payload_);
      return fmt::format("TypeDefinitionChanged {{ name: {}, alignment: {}, width: {} }}", table_, stored.alignment,
                         width_debug(stored.width));
    }
    case Kind::TableDoesNotExist: return "TableDoesNotExist(" + debug_string(table_) + ")";
    case Kind::TableAlreadyOpen:
      return "TableAlreadyOpen(" + debug_string(table_) + ", " + std::get<SourceLocation>(payload_).text() + ")";
    case Kind::Storage: return "Storage(" + std::get<StorageError>(payload_).debug() + ")";
  }
  return {};
}

DatabaseOpenError DatabaseOpenError::already_open() { return DatabaseOpenError(Kind::DatabaseAlreadyOpen); }
DatabaseOpenError DatabaseOpenError::repair_aborted() { return DatabaseOpenError(Kind::RepairAborted); }
DatabaseOpenError DatabaseOpenError::upgrade_required(uint8_t file_version) {
  return DatabaseOpenError(Kind::UpgradeRequired, file_version);
}
// The 0 only fills the version field, which is read for UpgradeRequired alone. The storage error
// must be set here, because message(), debug() and error_kind() dereference it for this kind
// without a check.
DatabaseOpenError DatabaseOpenError::storage(StorageError error) {
  return DatabaseOpenError(Kind::Storage, 0, std::move(error));
}

std::string DatabaseOpenError::message() const {
  switch (kind_) {
    case Kind::DatabaseAlreadyOpen: return "Database already open. Cannot acquire lock.";
    case Kind::RepairAborted: return "Database repair aborted.";
    case Kind::UpgradeRequired:
      // The expected version is the constant of this build; version_ is the one passed to
      // upgrade_required.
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
    case Kind::UpgradeRequired: return fmt::format("UpgradeRequired({})", version_);
    case Kind::Storage: return "Storage(" + storage_->debug() + ")";
  }
  return {};
}

// The kind is tested first because the storage error is a plain member that can be read at any
// time; it carries meaning only when the kind is not ReadTransactionStillInUse.
std::string BeginTransactionError::message() const {
  if (kind_ == Kind::ReadTransactionStillInUse) return "Transaction still in use";
  return storage_.message();
}
std::string BeginTransactionError::debug() const {
  if (kind_ == Kind::ReadTransactionStillInUse) return "ReadTransactionStillInUse";
  return "Storage(" + storage_.debug() + ")";
}

// Reduces the detailed kinds to the few that callers act on. PreviousIo counts as Io like the
// failure it refers back to, and a value that is too large is the caller's input.
ErrorKind error_kind(const StorageError& e) {
  switch (e.kind()) {
    case StorageError::Kind::Corrupted: return ErrorKind::Damaged;
    case StorageError::Kind::Io:
    case StorageError::Kind::PreviousIo: return ErrorKind::Io;
    case StorageError::Kind::ValueTooLarge: return ErrorKind::InvalidInput;
    case StorageError::Kind::LockPoisoned: return ErrorKind::Other;
  }
  return ErrorKind::Other;
}

// A wrapped storage error gets the same kind as a bare one. The case label ensures that
// into_storage_error is called only for Storage, so it cannot reach its fatal branch. Mismatched,
// changed or already open tables all fall under Other.
ErrorKind error_kind(const TableError& e) {
  switch (e.kind()) {
    case TableError::Kind::TableDoesNotExist: return ErrorKind::NotFound;
    case TableError::Kind::Storage: return error_kind(e.into_storage_error());
    default: return ErrorKind::Other;
  }
}

// A database that is already open is Busy, which sets it apart from real failures, and an aborted
// repair is Cancelled. A file that needs an upgrade has no closer kind than Other.
ErrorKind error_kind(const DatabaseOpenError& e) {
  switch (e.kind()) {
    case DatabaseOpenError::Kind::DatabaseAlreadyOpen: return ErrorKind::Busy;
    case DatabaseOpenError::Kind::RepairAborted: return ErrorKind::Cancelled;
    case DatabaseOpenError::Kind::UpgradeRequired: return ErrorKind::Other;
    case DatabaseOpenError::Kind::Storage: return error_kind(*e.storage_error());
  }
  return ErrorKind::Other;
}

ErrorKind error_kind(const BeginTransactionError& e) {
  if (e.kind() == BeginTransactionError::Kind::ReadTransactionStillInUse) return ErrorKind::Busy;
  return error_kind(e.storage_error());
}

// A commit error is classified purely by the storage error it carries; its own kind plays no part.
ErrorKind error_kind(const CommitError& e) { return error_kind(e.storage_error()); }

}  // namespace vael::db
