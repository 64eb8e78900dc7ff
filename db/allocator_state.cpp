/*
 * Builds the five-byte keys of the allocator state table, orders them for the tree, and describes
 * the table's types.
 */
#include "db/allocator_state.hpp"

namespace vael::db {

namespace {
std::array<uint8_t, 5> make_key(AllocatorStateKey::Kind kind, uint32_t r) {
  std::array<uint8_t, 5> k{};
  k[0] = static_cast<uint8_t>(kind);
  put_u32(k.data() + 1, r);
  return k;
}
}  // namespace

std::array<uint8_t, 5> AllocatorStateKey::region(uint32_t r) { return make_key(Kind::Region, r); }
std::array<uint8_t, 5> AllocatorStateKey::region_tracker() { return make_key(Kind::RegionTracker, 0); }
std::array<uint8_t, 5> AllocatorStateKey::transaction_id() { return make_key(Kind::TransactionId, 0); }

int AllocatorStateKey::compare(Bytes a, Bytes b) {
  // An empty key has no variant byte to read, so it sorts before all others and equals another
  // empty one.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
  // Only Region keys carry a meaningful number; the rest of any other variant is ignored.
  if (a[0] != 0) return 0;
  if (a.size() < 5 || b.size() < 5) return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  // The numbers are compared, not their bytes: in little-endian, 256 starts with 00 and would sort
  // before 1.
  uint32_t ra = get_u32(a.data() + 1), rb = get_u32(b.data() + 1);
  return ra < rb ? -1 : ra > rb ? 1 : 0;
}

StorageError unexpected_table_error(const TableError& e) {
  if (e.kind() == TableError::Kind::Storage) return e.into_storage_error();
  return StorageError::corrupted("Unexpected TableError: " + e.message());
}

TreeTypes allocator_state_types() { return TreeTypes{5, std::nullopt, AllocatorStateKey::compare, false}; }

StoredTableDefinition allocator_state_definition() {
  StoredTableDefinition d;
  d.kind = TableKind::Normal;
  d.fixed_key_width = 5;
  d.key_type = TypeName::internal(kAllocatorStateKeyType);
  d.value_type = TypeName::byte_slice();
  return d;
}

}  // namespace vael::db
