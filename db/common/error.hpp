#pragma once

// The database engine's errors: plain values whose members carry fixed texts.
// `message()` is the display form, `debug()` the member-name form used in
// diagnostics. Broken invariants are not reported through these: they stop
// the process with vael::fatal.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <variant>

#include "platform/base/error.hpp"

namespace vael::db {

// Where a lock or a table was taken, shown as "file:line:column".
struct SourceLocation {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
  std::string text() const;
  static SourceLocation of(const std::source_location& where);
  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

// A failed call of the storage backend.
struct IoError {
  enum class Kind : uint8_t { Os, UnexpectedEof, WriteZero, InvalidInput, InvalidData, Other };
  Kind kind = Kind::Other;
  int code = 0;          // errno for Kind::Os, else 0
  std::string detail;    // fixed text for the non-OS kinds

  static IoError from_errno(int code);
  static IoError make(Kind kind, std::string detail) { return IoError{kind, 0, std::move(detail)}; }
  std::string text() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

class [[nodiscard]] StorageError {
 public:
  enum class Kind : uint8_t { Corrupted, ValueTooLarge, Io, PreviousIo, LockPoisoned };

  // Logs the damage with `where`, the place that noticed it (as a warning of
  // "vael_db"), which the texts below leave out.
  static StorageError corrupted(std::string message,
                                std::source_location where = std::source_location::current());
  static StorageError value_too_large(uint64_t length);
  static StorageError io(IoError error);
  static StorageError previous_io();
  static StorageError lock_poisoned(SourceLocation where);

  Kind kind() const { return kind_; }
  // Corrupted: the message; otherwise empty.
  const std::string& corruption() const;
  // Corrupted: where the damage was noticed; otherwise empty.
  SourceLocation noticed_at() const;
  // ValueTooLarge: the value's length; otherwise 0.
  uint64_t length() const;
  // Io: the backend's failure; otherwise a default IoError.
  const IoError& io_error() const;

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  // Corrupted: its message, and its place, which is no part of what the error says.
  struct Corruption {
    std::string message;
    std::source_location noticed_at;
    friend bool operator==(const Corruption& a, const Corruption& b) { return a.message == b.message; }
  };
  // One payload per kind: Corrupted's, ValueTooLarge's length, Io's failure,
  // LockPoisoned's place; PreviousIo carries none.
  using Payload = std::variant<std::monostate, Corruption, uint64_t, IoError, SourceLocation>;
  explicit StorageError(Kind kind) : kind_(kind) {}
  StorageError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_ = Kind::PreviousIo;
  Payload payload_;
};

class [[nodiscard]] TableError {
 public:
  enum class Kind : uint8_t {
    TableTypeMismatch,
    TableIsMultimap,
    TableIsNotMultimap,
    TypeDefinitionChanged,
    TableDoesNotExist,
    TableAlreadyOpen,
    Storage,
  };

  // Type names are carried by their display text ("&str", "&[u8]").
  static TableError type_mismatch(std::string table, std::string key, std::string value);
  static TableError is_multimap(std::string table);
  static TableError is_not_multimap(std::string table);
  static TableError type_definition_changed(std::string name, uint64_t alignment,
                                            std::optional<uint64_t> width);
  static TableError does_not_exist(std::string table);
  static TableError already_open(std::string table, SourceLocation where);
  static TableError storage(StorageError error);

  Kind kind() const { return kind_; }
  const std::string& table() const { return table_; }
  // Storage only; fatal for any other member (the engine's own use).
  StorageError into_storage_error() const;

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const TableError&, const TableError&) = default;

 private:
  struct TypeNames {  // TableTypeMismatch: the stored key and value types
    std::string key;
    std::string value;
    friend bool operator==(const TypeNames&, const TypeNames&) = default;
  };
  struct StoredDefinition {  // TypeDefinitionChanged: what the file holds
    uint64_t alignment = 0;
    std::optional<uint64_t> width;
    friend bool operator==(const StoredDefinition&, const StoredDefinition&) = default;
  };
  // TableAlreadyOpen carries where the table was opened, Storage its error.
  using Payload = std::variant<std::monostate, TypeNames, StoredDefinition, SourceLocation, StorageError>;
  TableError(Kind kind, std::string table, Payload payload = {})
      : kind_(kind), table_(std::move(table)), payload_(std::move(payload)) {}
  Kind kind_ = Kind::Storage;
  std::string table_;   // table name, or the type name for TypeDefinitionChanged
  Payload payload_;
};

class [[nodiscard]] DatabaseOpenError {
 public:
  enum class Kind : uint8_t { DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, Storage };
  static constexpr uint8_t kFormatVersion = 2;

  static DatabaseOpenError already_open();
  static DatabaseOpenError repair_aborted();
  static DatabaseOpenError upgrade_required(uint8_t file_version);
  static DatabaseOpenError storage(StorageError error);

  Kind kind() const { return kind_; }
  uint8_t file_version() const { return version_; }
  const std::optional<StorageError>& storage_error() const { return storage_; }
  std::string message() const;
  std::string debug() const;
  friend bool operator==(const DatabaseOpenError&, const DatabaseOpenError&) = default;

 private:
  explicit DatabaseOpenError(Kind kind, uint8_t version = 0, std::optional<StorageError> storage = {})
      : kind_(kind), version_(version), storage_(std::move(storage)) {}
  Kind kind_ = Kind::Storage;
  uint8_t version_ = 0;
  std::optional<StorageError> storage_;
};

// Errors of begin_read / begin_write and of commit: storage failures only in
// this engine; their texts are the StorageError's unchanged.
class [[nodiscard]] BeginTransactionError {
 public:
  enum class Kind : uint8_t { Storage, ReadTransactionStillInUse };
  static BeginTransactionError storage(StorageError error) { return BeginTransactionError(std::move(error)); }
  Kind kind() const { return kind_; }
  const StorageError& storage_error() const { return storage_; }
  std::string message() const;
  std::string debug() const;

 private:
  explicit BeginTransactionError(StorageError e) : storage_(std::move(e)) {}
  Kind kind_ = Kind::Storage;
  StorageError storage_;
};

class [[nodiscard]] CommitError {
 public:
  static CommitError storage(StorageError error) { return CommitError(std::move(error)); }
  const StorageError& storage_error() const { return storage_; }
  std::string message() const { return storage_.message(); }
  std::string debug() const { return "Storage(" + storage_.debug() + ")"; }

 private:
  explicit CommitError(StorageError e) : storage_(std::move(e)) {}
  StorageError storage_;
};

// The kinds the core's errors carry: damage is Damaged, a failed backend Io,
// a lock held by another process Busy.
ErrorKind error_kind(const StorageError& e);
ErrorKind error_kind(const TableError& e);
ErrorKind error_kind(const DatabaseOpenError& e);
ErrorKind error_kind(const BeginTransactionError& e);
ErrorKind error_kind(const CommitError& e);

}  // namespace vael::db
