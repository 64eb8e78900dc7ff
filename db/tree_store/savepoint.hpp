#pragma once

// Persistent savepoints as the "persistent_savepoints" system table stores
// them (value, little-endian):
//   0   u8   version (2)
//   1   u64  savepoint id            9   u64 transaction id
//   17  u8   first root present      18  32 bytes root (address | u128 checksum | u64 length)
//   50  u8   second root present     51  32 bytes root
//   83  u8   third root present      84  32 bytes root
//   116 u32  n records               120 u32 g bytes per record
//   124 n × g record bytes (exactly; nothing after them)
// "next_savepoint_id": empty key "()" → u64 next savepoint id.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/common/error.hpp"
#include "db/page_store/base.hpp"

namespace vael::db {

using SavepointId = uint64_t;

inline const std::string kPersistentSavepointsTable = "persistent_savepoints";
inline const std::string kNextSavepointIdTable = "next_savepoint_id";
inline const std::string kSavepointIdType = "nesk::SavepointId";
inline const std::string kSerializedSavepointType = "nesk::SerializedSavepoint";
inline const std::string kUnitType = "()";

struct Savepoint {
  SavepointId id = 0;
  TransactionId transaction_id{0};
  uint8_t version = 2;
  bool ephemeral = false;
  std::optional<TreeRoot> first, second, third;
  std::vector<std::vector<uint8_t>> records;
};

struct SerializedSavepoint {
  static constexpr size_t kFixedSize = 124;
  // The file is outside data: a damaged value is Corrupted, never fatal.
  [[nodiscard]] static std::expected<Savepoint, StorageError> decode(Bytes bytes);
  static std::vector<uint8_t> encode(const Savepoint& s);
};

// Deleting a persistent savepoint: refused unless the transaction commits
// durably with immediate sync.
class [[nodiscard]] SavepointDeleteError {
 public:
  enum class Kind : uint8_t { NeedsImmediateDurability, Storage };
  static SavepointDeleteError needs_immediate_durability() { return SavepointDeleteError(Kind::NeedsImmediateDurability, {}); }
  static SavepointDeleteError storage(StorageError e) { return SavepointDeleteError(Kind::Storage, std::move(e)); }
  Kind kind() const { return kind_; }
  const std::optional<StorageError>& storage_error() const { return storage_; }
  std::string message() const {
    return storage_ ? storage_->message() : "Deleting a savepoint requires immediate durability";
  }

 private:
  SavepointDeleteError(Kind k, std::optional<StorageError> e) : kind_(k), storage_(std::move(e)) {}
  Kind kind_;
  std::optional<StorageError> storage_;
};

}  // namespace vael::db
