#pragma once

// The "allocator_state" system table: a copy of the allocator state taken by
// a commit with quick repair on, so that the next open after an unclean
// shutdown can load it instead of walking every reachable page.
//
// Key (5 bytes):  u8 variant | u32 region (little-endian, 0 unless Region)
//   variant 0 Region(r)       value: BuddyAllocator bytes of region r
//   variant 1 RegionTracker   value: RegionSpaceMap bytes
//   variant 2 TransactionId   value: u64 id of the commit that saved it
// Order: by variant, then Region keys by r (unsigned).

#include <array>
#include <cstdint>
#include <string>

#include "db/tree_store/btree_base.hpp"
#include "db/types.hpp"

namespace vael::db {

inline const std::string kAllocatorStateTable = "allocator_state";
inline const std::string kAllocatorStateKeyType = "nesk::AllocatorStateKey";

struct AllocatorStateKey {
  enum class Kind : uint8_t { Region = 0, RegionTracker = 1, TransactionId = 2 };
  static std::array<uint8_t, 5> region(uint32_t r);
  static std::array<uint8_t, 5> region_tracker();
  static std::array<uint8_t, 5> transaction_id();
  // Never reads past either key; short keys order before longer ones of the
  // same variant.
  static int compare(Bytes a, Bytes b);
};

TreeTypes allocator_state_types();
// A storage error unchanged; any other table error as Corrupted.
StorageError unexpected_table_error(const TableError& e);
// Normal table, 5-byte keys, variable "&[u8]" values, no root.
StoredTableDefinition allocator_state_definition();

}  // namespace vael::db
