/*
 * Encodes type names and table definitions as bytes and decodes them again. A definition is a
 * 64-byte head with fixed offsets, followed by its two encoded type names, so the encoder and the
 * decoder must change together. Decoding tests sizes and tags before reading what depends on them
 * and reports a mismatch as corrupted storage. The kind check works on an already decoded
 * definition and answers with table errors instead.
 */
#include "db/tree_store/types.hpp"

#include <string_view>

#include "platform/base/utf8.hpp"

namespace vael::db {

// GCC 12 misjudges the bounds of a standard-library copy or compare it inlines here (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
std::vector<uint8_t> TypeName::to_bytes() const {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(classification));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}
#pragma GCC diagnostic pop

std::expected<TypeName, StorageError> TypeName::from_bytes(Bytes b) {
  if (b.empty() || (b[0] != 1 && b[0] != 2))
    return std::unexpected(StorageError::corrupted("Table definition has a bad type name"));
  // At least one byte is present here, so the subtraction cannot wrap. A class byte alone gives an
  // empty name, which is accepted.
  std::string_view text(reinterpret_cast<const char*>(b.data() + 1), b.size() - 1);
  if (!vael::is_valid_utf8(text)) return std::unexpected(StorageError::corrupted("Type name is not valid UTF-8"));
  return TypeName{static_cast<Class>(b[0]), std::string(text)};
}

// GCC 12 misjudges the bounds of a standard-library copy or compare it inlines here (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
std::vector<uint8_t> StoredTableDefinition::to_bytes() const {
  auto key = key_type.to_bytes(), value = value_type.to_bytes();
  // Zero filling leaves the flag and the slot of an absent optional at 0, so the offsets after it
  // never move.
  std::vector<uint8_t> out(64, 0);
  out[0] = static_cast<uint8_t>(kind);
  store_le64(out.data() + 1, table_length);
  if (root) {
    out[9] = 1;
    root->write(out.data() + 10);
  }
  if (fixed_key_width) {
    out[42] = 1;
    store_le32(out.data() + 43, *fixed_key_width);
  }
  if (fixed_value_width) {
    out[47] = 1;
    store_le32(out.data() + 48, *fixed_value_width);
  }
  store_le32(out.data() + 52, key_alignment);
  store_le32(out.data() + 56, value_alignment);
  // Only the key name's length is stored, as the value name runs to the end. A key type "&str"
  // takes 1 + 4 = 5 bytes, so the value name starts at 64 + 5 = 69.
  store_le32(out.data() + 60, static_cast<uint32_t>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
#pragma GCC diagnostic pop

std::expected<StoredTableDefinition, StorageError> StoredTableDefinition::from_bytes(Bytes b) {
  // The default argument is evaluated where bad() is called, so each error carries the place of
  // the check that failed.
  auto bad = [](const char* what, std::source_location where = std::source_location::current()) {
    return std::unexpected(StorageError::corrupted(std::string("Table definition damaged: ") + what, where));
  };
  // The whole head must be there before the fixed offsets below are read.
  if (b.size() < 64) return bad("too short");
  StoredTableDefinition d;
  if (b[0] == 1 || b[0] == 2) return bad("older layout");
  if (b[0] != 3 && b[0] != 4) return bad("unknown kind");
  d.kind = static_cast<TableKind>(b[0]);
  d.table_length = load_le64(b.data() + 1);
  // Any nonzero flag counts as present; the encoder writes 1.
  if (b[9] != 0) d.root = TreeRoot::read(b.data() + 10);
  if (b[42] != 0) d.fixed_key_width = load_le32(b.data() + 43);
  if (b[47] != 0) d.fixed_value_width = load_le32(b.data() + 48);
  d.key_alignment = load_le32(b.data() + 52);
  d.value_alignment = load_le32(b.data() + 56);
  // Held in 64 bits so that 64 + l cannot wrap, even for the largest stored length.
  uint64_t l = load_le32(b.data() + 60);
  // Equality is refused too, because the value name needs at least its class byte. With 70 bytes
  // in all, a length of 5 passes (69 < 70) and 6 does not.
  if (l == 0 || 64 + l >= b.size()) return bad("type names out of range");
  auto key = TypeName::from_bytes(b.subspan(64, l));
  if (!key) return std::unexpected(key.error());
  auto value = TypeName::from_bytes(b.subspan(64 + l));
  if (!value) return std::unexpected(value.error());
  d.key_type = std::move(*key);
  d.value_type = std::move(*value);
  return d;
}

// The kind is compared first, and its error is chosen by the stored kind, not the requested one.
// Then both alignments must be 1, the key's being reported before the value's.
std::expected<void, TableError> StoredTableDefinition::check_kind(TableKind requested, const std::string& table) const {
  if (kind != requested)
    return std::unexpected(kind == TableKind::Multimap ? TableError::is_multimap(table) : TableError::is_not_multimap(table));
  if (key_alignment != 1)
    return std::unexpected(TableError::type_definition_changed(key_type.name, key_alignment, fixed_key_width));
  if (value_alignment != 1)
    return std::unexpected(TableError::type_definition_changed(value_type.name, value_alignment, fixed_value_width));
  return {};
}

}  // namespace vael::db
