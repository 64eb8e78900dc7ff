#pragma once

// The file header: the first 320 bytes of the header page.
//
//   0   9    magic "nesk" 1A 0A A9 0D 0A (zero while a new file is set up)
//   9   1    flags: bit0 primary_slot, bit1 recovery_required, bit2 two_phase_commit
//   10  2    zero
//   12  4    page_size
//   16  4    region_header_pages
//   20  4    region_max_data_pages
//   24  4    num_full_regions
//   28  4    trailing_region_data_pages (0 = none)
//   32  8    region_tracker, packed PageAddress
//   40  24   zero
//   64  128  commit slot 0
//   192 128  commit slot 1
//
// Commit slot (128 bytes):
//   0   1    version = 2
//   1   1    data_root present    2  1  system_root present    3  1  freed_root present
//   4   4    zero
//   8   32   data_root   40  32  system_root   72  32  freed_root (zero when absent)
//   104 8    transaction_id
//   112 16   XXH3-128 of bytes 0-111

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "db/common/error.hpp"
#include "db/page_store/base.hpp"
#include "db/page_store/layout.hpp"

namespace vael::db {

inline constexpr size_t kDbHeaderSize = 320;
inline constexpr std::array<uint8_t, 9> kMagicNumber = {'n', 'e', 's', 'k', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};

struct CommitSlot {
  uint8_t version = 2;
  std::optional<TreeRoot> data_root;
  std::optional<TreeRoot> system_root;
  std::optional<TreeRoot> freed_root;
  TransactionId transaction_id;

  static constexpr size_t kSize = 128;
  std::array<uint8_t, kSize> to_bytes() const;
  // (slot, checksum mismatched); `bytes` holds kSize bytes.
  [[nodiscard]] static std::expected<std::pair<CommitSlot, bool>, DatabaseOpenError> from_bytes(const uint8_t* bytes);
  friend bool operator==(const CommitSlot&, const CommitSlot&) = default;
};

struct HeaderRepairInfo {
  bool invalid_magic_number = false;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;
};

struct FileHeader {
  uint8_t primary_slot = 0;
  bool recovery_required = false;
  bool two_phase_commit = false;
  uint32_t page_size = 0;
  uint32_t region_header_pages = 0;
  uint32_t region_max_data_pages = 0;
  uint32_t num_full_regions = 0;
  uint32_t trailing_region_data_pages = 0;
  PageAddress region_tracker;
  std::array<CommitSlot, 2> slots;

  std::array<uint8_t, kDbHeaderSize> to_bytes(bool include_magic) const;
  // `bytes` must hold at least kDbHeaderSize bytes (fatal otherwise).
  [[nodiscard]] static std::expected<std::pair<FileHeader, HeaderRepairInfo>, DatabaseOpenError> from_bytes(Bytes bytes);

  FileLayout layout() const;
  void set_layout(const FileLayout& layout);

  const CommitSlot& primary() const { return slots[primary_slot]; }
  const CommitSlot& secondary() const { return slots[1 - primary_slot]; }
  CommitSlot& primary_mut() { return slots[primary_slot]; }
  CommitSlot& secondary_mut() { return slots[1 - primary_slot]; }
  void swap_primary_slot() { primary_slot = static_cast<uint8_t>(1 - primary_slot); }

  // true: the primary was kept; false: the other slot became primary.
  [[nodiscard]] std::expected<bool, StorageError> pick_primary_for_repair(const HeaderRepairInfo& info);
  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

}  // namespace vael::db
