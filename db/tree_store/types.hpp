#pragma once

// Type names and table definitions as the table catalogue stores them.
//
// TypeName bytes: u8 classification (1 internal, 2 user-defined) | UTF-8 name
// StoredTableDefinition bytes (little-endian):
//   0  u8   kind (3 normal, 4 multimap)     1  u64 table length
//   9  u8   root present                    10 u64 root address | 18 u128 checksum | 34 u64 length
//   42 u8   fixed key width present         43 u32 width
//   47 u8   fixed value width present       48 u32 width
//   52 u32  key alignment                   56 u32 value alignment
//   60 u32  L                               64 key TypeName (L bytes) | value TypeName (to the end)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/common/error.hpp"
#include "db/page_store/base.hpp"

namespace vael::db {

struct TypeName {
  enum class Class : uint8_t { Internal = 1, UserDefined = 2 };
  Class classification = Class::Internal;
  std::string name;

  static TypeName internal(std::string n) { return TypeName{Class::Internal, std::move(n)}; }
  static TypeName byte_slice() { return internal("&[u8]"); }
  static TypeName str() { return internal("&str"); }
  std::vector<uint8_t> to_bytes() const;
  [[nodiscard]] static std::expected<TypeName, StorageError> from_bytes(Bytes bytes);
  friend bool operator==(const TypeName&, const TypeName&) = default;
};

enum class TableKind : uint8_t { Normal = 3, Multimap = 4 };

struct StoredTableDefinition {
  TableKind kind = TableKind::Normal;
  uint64_t table_length = 0;
  std::optional<TreeRoot> root;
  std::optional<uint32_t> fixed_key_width;
  std::optional<uint32_t> fixed_value_width;
  uint32_t key_alignment = 1;
  uint32_t value_alignment = 1;
  TypeName key_type;
  TypeName value_type;

  std::vector<uint8_t> to_bytes() const;
  // Damaged or older-layout definitions are StorageError::Corrupted.
  [[nodiscard]] static std::expected<StoredTableDefinition, StorageError> from_bytes(Bytes bytes);
  // Kind and alignment checks against a requested kind.
  [[nodiscard]] std::expected<void, TableError> check_kind(TableKind requested, const std::string& table) const;
};

}  // namespace vael::db
