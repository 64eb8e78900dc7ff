/*
 * Converts the 320-byte header to and from its in-memory form and decides which commit slot a
 * repair starts from. Damage found while decoding is returned as HeaderRepairInfo next to the
 * header, and pick_primary_for_repair takes that report and may swap the primary slot. The swap
 * changes only the object in memory until to_bytes output is written. Two further methods
 * translate between the stored geometry fields and FileLayout.
 */
#include "db/page_store/header.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/error.hpp"

namespace vael::db {

std::array<uint8_t, CommitSlot::kSize> CommitSlot::to_bytes() const {
  if (version != 2) vael::fatal("commit slot version is not 2");
  std::array<uint8_t, kSize> out{};
  out[0] = 2;
  const std::optional<TreeRoot>* roots[3] = {&data_root, &system_root, &freed_root};
  for (int i = 0; i < 3; ++i) {
    // An absent root leaves its flag and its 32 bytes zero, so the checksum below always covers
    // defined bytes.
    if (*roots[i]) {
      out[1 + i] = 1;
      (*roots[i])->write(out.data() + 8 + 32 * i);
    }
  }
  store_le64(out.data() + 104, transaction_id.value);
  // This has to come last: the hash covers bytes 0-111, and a change to them afterwards would read
  // back as a mismatch.
  put_checksum(out.data() + 112, xxh3_128(Bytes(out.data(), 112)));
  return out;
}

// The version is judged before the checksum, so a slot of another version is an error here and
// makes FileHeader::from_bytes fail as a whole.
std::expected<std::pair<CommitSlot, bool>, DatabaseOpenError> CommitSlot::from_bytes(const uint8_t* bytes) {
  uint8_t version = bytes[0];
  if (version == 1) return std::unexpected(DatabaseOpenError::upgrade_required(1));
  if (version != 2) {
    return std::unexpected(DatabaseOpenError::storage(StorageError::corrupted(
        fmt::format("Expected file format version <= {}, found {}", 2, version))));
  }
  // A mismatch is handed back with the decoded slot instead of as an error, because the other slot
  // may still be usable.
  bool mismatch = xxh3_128(Bytes(bytes, 112)) != get_checksum(bytes + 112);
  CommitSlot slot;
  std::optional<TreeRoot>* roots[3] = {&slot.data_root, &slot.system_root, &slot.freed_root};
  for (int i = 0; i < 3; ++i) {
    if (bytes[1 + i] != 0) *roots[i] = TreeRoot::read(bytes + 8 + 32 * i);
  }
  slot.transaction_id = TransactionId{load_le64(bytes + 104)};
  return std::pair{slot, mismatch};
}

std::array<uint8_t, kDbHeaderSize> FileHeader::to_bytes(bool include_magic) const {
  std::array<uint8_t, kDbHeaderSize> out{};
  if (include_magic) std::copy(kMagicNumber.begin(), kMagicNumber.end(), out.begin());
  // For example, primary slot 1 with recovery required and no two-phase commit gives 1 | 2 = 3.
  out[9] = static_cast<uint8_t>((primary_slot & 1) | (recovery_required ? 2 : 0) | (two_phase_commit ? 4 : 0));
  store_le32(out.data() + 12, page_size);
  store_le32(out.data() + 16, region_header_pages);
  store_le32(out.data() + 20, region_max_data_pages);
  store_le32(out.data() + 24, num_full_regions);
  store_le32(out.data() + 28, trailing_region_data_pages);
  store_le64(out.data() + 32, region_tracker.to_u64());
  auto s0 = slots[0].to_bytes();
  auto s1 = slots[1].to_bytes();
  std::copy(s0.begin(), s0.end(), out.begin() + 64);
  std::copy(s1.begin(), s1.end(), out.begin() + 192);
  return out;
}

std::expected<std::pair<FileHeader, HeaderRepairInfo>, DatabaseOpenError> FileHeader::from_bytes(Bytes bytes) {
  if (bytes.size() < kDbHeaderSize) vael::fatal("file header buffer shorter than 320 bytes");
  auto s0 = CommitSlot::from_bytes(bytes.data() + 64);
  if (!s0) return std::unexpected(s0.error());
  auto s1 = CommitSlot::from_bytes(bytes.data() + 192);
  if (!s1) return std::unexpected(s1.error());
  FileHeader h;
  uint8_t flags = bytes[9];
  h.primary_slot = flags & 1;
  h.recovery_required = (flags & 2) != 0;
  h.two_phase_commit = (flags & 4) != 0;
  h.page_size = load_le32(bytes.data() + 12);
  h.region_header_pages = load_le32(bytes.data() + 16);
  h.region_max_data_pages = load_le32(bytes.data() + 20);
  h.num_full_regions = load_le32(bytes.data() + 24);
  h.trailing_region_data_pages = load_le32(bytes.data() + 28);
  h.region_tracker = PageAddress::from_u64(load_le64(bytes.data() + 32));
  h.slots = {s0->first, s1->first};
  HeaderRepairInfo info;
  info.invalid_magic_number = !std::equal(kMagicNumber.begin(), kMagicNumber.end(), bytes.begin());
  bool mismatch[2] = {s0->second, s1->second};
  // The checks ran by slot position, the report is by role: with primary_slot 1, damage in slot 0
  // sets secondary_corrupted.
  info.primary_corrupted = mismatch[h.primary_slot];
  info.secondary_corrupted = mismatch[1 - h.primary_slot];
  return std::pair{h, info};
}

FileLayout FileHeader::layout() const {
  FileLayout l;
  l.num_full_regions = num_full_regions;
  l.full_region_layout = RegionLayout{region_max_data_pages, region_header_pages, page_size};
  if (trailing_region_data_pages != 0)
    l.trailing_region = RegionLayout{trailing_region_data_pages, region_header_pages, page_size};
  return l;
}

void FileHeader::set_layout(const FileLayout& layout) {
  RegionLayout own{region_max_data_pages, region_header_pages, page_size};
  // Only the number of regions and the trailing size may change. Another page size, header size or
  // capacity would move the regions already in the file. The zero test stops a header whose
  // geometry was never filled in, which would otherwise equal an empty layout.
  if (region_max_data_pages == 0 || !(own == layout.full_region_layout))
    vael::fatal("set_layout: full region geometry differs: " + own.debug() + " != " +
                layout.full_region_layout.debug());
  if (layout.trailing_region &&
      (layout.trailing_region->header_pages != region_header_pages || layout.trailing_region->page_size != page_size))
    vael::fatal("set_layout: trailing region geometry differs: " + layout.trailing_region->debug());
  num_full_regions = layout.num_full_regions;
  trailing_region_data_pages = layout.trailing_region ? layout.trailing_region->num_pages : 0;
}

std::expected<bool, StorageError> FileHeader::pick_primary_for_repair(const HeaderRepairInfo& info) {
  // With two-phase commit the flagged primary is final: damage to it is an error, and a newer
  // secondary is ignored.
  if (two_phase_commit) {
    if (info.primary_corrupted) return std::unexpected(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    return true;
  }
  if (info.primary_corrupted) {
    if (info.secondary_corrupted) return std::unexpected(StorageError::corrupted("Both commit slots are corrupted"));
    swap_primary_slot();
    return false;
  }
  // Without two-phase commit the newer intact slot wins: primary at transaction 7 and secondary at
  // 8 swaps, while equal ids keep the primary. After a swap, the roles in `info` still describe
  // the old order.
  if (!info.secondary_corrupted && secondary().transaction_id > primary().transaction_id) {
    swap_primary_slot();
    return false;
  }
  return true;
}

}  // namespace vael::db
