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
#include <source_location>
#include <string>

#include "db/tree_store/btree.hpp"
#include "db/tree_store/types.hpp"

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
// A storage error unchanged; any other table error as Corrupted, noticed at `where`.
StorageError unexpected_table_error(const TableError& e, std::source_location where = std::source_location::current());
// Normal table, 5-byte keys, variable "&[u8]" values, no root.
StoredTableDefinition allocator_state_definition();

// Reserves zero-filled values for every key of a saved state in `tree`
// (empty on entry) and stores `id`; returns the region count reserved for.
[[nodiscard]] std::expected<uint32_t, StorageError> prepare_allocator_state(PageManager& pm, MutableBtree& tree,
                                                                            TransactionId id);
// Writes the page manager's current allocator bytes over the reserved values
// in place (nothing is allocated or freed); false when the region count is no
// longer `regions` or a value outgrew its reservation.
[[nodiscard]] std::expected<bool, StorageError> capture_allocator_state(PageManager& pm, MutableBtree& tree,
                                                                        uint32_t regions);
// The table was saved by the commit `committed`.
[[nodiscard]] std::expected<bool, StorageError> is_valid_allocator_state(const Btree& tree, TransactionId committed);
// Hands the saved bytes to the page manager, which ends the recovery with
// them. Requires a valid table (fatal otherwise); damaged contents are
// Corrupted and change nothing.
[[nodiscard]] std::expected<void, StorageError> load_allocator_state(PageManager& pm, const Btree& tree);

}  // namespace vael::db
