/*
 * Checks stored table bytes and answers key lookups from them. import_all follows the trailing
 * offset to the meta entries, checks these and the block extents, and builds the table without
 * decoding a block. A lookup tests the key against the table's first and last key, picks a block
 * by binary search over the meta keys and seeks inside the decoded block. Decoded blocks sit in a
 * cache keyed by block id; tables can share that cache, so ids come from one process-wide counter.
 */
#include "crdt/kv_store/sstable.hpp"

#include <algorithm>
#include <atomic>

#include "crdt/kv_store/block_iter.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {

namespace {

constexpr const char* kTarget = "vael_crdt::kv_store";

TableError invalid() { return TableError::decode("Invalid bytes"); }

std::vector<std::uint64_t> fresh_ids(std::size_t n) {
  std::vector<std::uint64_t> ids(n);
  std::uint64_t first = next_block_ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = first + i;
  return ids;
}

}  // namespace

// With the counter at 1, a call with n = 3 returns 1 and the next call returns 4. Relaxed order is
// enough because the atomic addition alone keeps the ranges apart.
std::uint64_t next_block_ids(std::size_t n) {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(n, std::memory_order_relaxed);
}

SsTable::SsTable(SharedBytes data, std::vector<BlockMeta> meta, std::size_t meta_offset)
    : SsTable(std::move(data), std::move(meta), meta_offset, {}, {}, nullptr) {}

// An id list whose length differs from the block count is replaced by fresh ids, which is how the
// short constructor gets them. meta_ must stay declared before ids_, since ids_ is initialised
// from its size.
SsTable::SsTable(SharedBytes data, std::vector<BlockMeta> meta, std::size_t meta_offset, std::vector<std::uint64_t> ids,
                 std::vector<BlockShape> shapes, std::shared_ptr<BlockCache> cache)
    : data_(std::move(data)),
      meta_(std::move(meta)),
      meta_offset_(meta_offset),
      ids_(ids.size() == meta_.size() ? std::move(ids) : fresh_ids(meta_.size())),
      shapes_(std::move(shapes)),
      cache_(cache ? std::move(cache) : std::make_shared<BlockCache>()),
      decodes_(std::make_unique<std::atomic<std::size_t>>(0)) {
  if (!shapes_.empty() && shapes_.size() != meta_.size()) vael::fatal("a table got shapes for other blocks");
  if (!meta_.empty()) {
    first_key_ = meta_.front().first_key;
    last_key_ = meta_.back().last_key_or_first();
  }
}

std::expected<SsTable, TableError> SsTable::import_all(SharedBytes bytes, bool check_checksum) {
  const std::size_t len = bytes.size();
  const std::uint8_t* d = bytes.data();
  if (len <= 8) return std::unexpected(TableError::decode("Invalid sstable bytes"));
  if (!std::equal(d, d + 4, "RUVO")) return std::unexpected(TableError::decode("Invalid magic number"));
  if (d[4] != 0) return std::unexpected(TableError::decode("Invalid schema version " + std::to_string(d[4])));
  std::size_t meta_offset = load_le32(d + len - 4);
  if (meta_offset >= len - 4) return std::unexpected(invalid());
  std::size_t meta_len = len - 4 - meta_offset;
  if (meta_len < 4) return std::unexpected(invalid());
  std::size_t count = load_le32(d + meta_offset);
  // The smallest entry takes 7 bytes (offset 4, key length 2, flags 1), so a 30-byte meta region
  // leaves 22 for entries and a count of 4, needing 28, is refused. Testing this before the
  // reserve keeps the allocation in proportion to the input.
  if (count > 10'000'000 || meta_len < 8 || meta_len - 8 < 7 * count) return std::unexpected(invalid());

  std::vector<BlockMeta> meta;
  meta.reserve(count);
  std::uint32_t computed = table_checksum({d + meta_offset + 4, meta_len - 8});
  std::size_t pos = meta_offset + 4;
  const std::size_t meta_end = len - 4;
  for (std::size_t i = 0; i < count; ++i) {
    // The checksum is compared after the entries are parsed, so each read has to be bounded first.
    // pos stays at or below meta_end, which keeps the subtraction from wrapping.
    if (meta_end - pos < 6) return std::unexpected(invalid());
    BlockMeta m;
    m.offset = load_le32(d + pos);
    std::size_t k1 = load_le16(d + pos + 4);
    pos += 6;
    if (meta_end - pos < k1) return std::unexpected(invalid());
    m.first_key = SharedBytes::copy_of({d + pos, k1});
    pos += k1;
    if (meta_end - pos < 1) return std::unexpected(invalid());
    std::uint8_t flags = d[pos++];
    m.is_large = flags & 0x80;
    std::uint8_t code = flags & 0x7F;
    if (!m.is_large) {
      if (meta_end - pos < 2) return std::unexpected(invalid());
      std::size_t k2 = load_le16(d + pos);
      pos += 2;
      if (meta_end - pos < k2) return std::unexpected(invalid());
      m.last_key = SharedBytes::copy_of({d + pos, k2});
      pos += k2;
    }
    if (code >= 2) return std::unexpected(TableError::decode("Invalid compression type: " + std::to_string(code)));
    m.compression_type = CompressionType(code);
    meta.push_back(std::move(m));
  }
  if (meta_end - pos < 4) return std::unexpected(invalid());
  if (load_le32(d + pos) != computed) return std::unexpected(TableError::checksum_mismatch());

  // Block extents.
  if (meta.empty()) return std::unexpected(invalid());
  for (std::size_t i = 0; i < meta.size(); ++i) {
    std::size_t start = meta[i].offset;
    std::size_t end = i + 1 < meta.size() ? meta[i + 1].offset : meta_offset;
    // An extent needs 4 bytes for its checksum and must begin after the 5-byte header. As each end
    // is the next start, this also forces the offsets to rise, and it lets the loop below subtract
    // 4 without wrapping.
    if (!(start < end && end - start >= 4 && start >= 5 && end <= meta_offset)) return std::unexpected(invalid());
  }
  if (check_checksum) {
    for (std::size_t i = 0; i < meta.size(); ++i) {
      std::size_t start = meta[i].offset;
      std::size_t end = i + 1 < meta.size() ? meta[i + 1].offset : meta_offset;
      if (end > len) return std::unexpected(invalid());
      if (table_checksum({d + start, end - start - 4}) != load_le32(d + end - 4))
        return std::unexpected(TableError::checksum_mismatch());
    }
  }
  return SsTable(std::move(bytes), std::move(meta), meta_offset);
}

SharedBytes SsTable::extent(std::size_t index) const {
  std::size_t start = meta_[index].offset;
  std::size_t end = index + 1 < meta_.size() ? meta_[index + 1].offset : meta_offset_;
  return data_.slice(start, end);
}

std::shared_ptr<const Block> SsTable::read_block_cached(std::size_t index) const {
  return cache_->get_or_insert_with(ids_[index], [&]() -> std::shared_ptr<const Block> {
    decodes_->fetch_add(1, std::memory_order_relaxed);
    const BlockMeta& m = meta_[index];
    // A block's first entry is stored without its key, so decoding needs the first key from the
    // meta entry.
    auto block = decode_block(extent(index), m.is_large, m.compression_type, m.first_key);
    if (!block) {
      // Only an unverified table can get here; its damaged block reads as empty.
      VAEL_ERROR(kTarget, "sorted-table block does not decode", {"block", index}, {"error", block.error().message()});
      return std::make_shared<const Block>(Block::Normal{});
    }
    // The cache may outlive these bytes (an export hands it on): no extent.
    block->drop_stored();
    return std::make_shared<const Block>(std::move(*block));
  });
}

BlockShape SsTable::shape(std::size_t index) const {
  if (!shapes_.empty()) return shapes_[index];
  auto b = read_block_cached(index);
  const BlockMeta& m = meta_[index];
  BlockShape s;
  s.entries = std::uint32_t(b->entry_count());
  s.data_len = std::uint32_t(b->data_len());
  s.has_empty_value = b->has_empty_value();
  // The order of the tests matters: a block without entries stops before its keys are asked for,
  // and last_key is dereferenced only when the meta entry is not large, where import_all has set
  // it.
  s.meta_matches = s.entries > 0 && m.is_large == b->is_large() && m.first_key == b->first_key() &&
                   (m.is_large || *m.last_key == b->last_key());
  return s;
}

SharedBytes SsTable::block_last_key(std::size_t index) const {
  if (!shapes_.empty()) return meta_[index].last_key_or_first();
  return read_block_cached(index)->last_key();
}

// With first keys b, f and m, the key g gives p = 2 and so block 1; the key a gives p = 0, which
// stays at block 0 instead of wrapping.
std::size_t SsTable::start_block_idx(std::span<const std::uint8_t> key) const {
  auto it = std::partition_point(meta_.begin(), meta_.end(), [&](const BlockMeta& m) {
    return SharedBytes::compare_bytes(m.first_key.span(), key) <= 0;
  });
  std::size_t p = std::size_t(it - meta_.begin());
  return p == 0 ? 0 : p - 1;
}

// With last keys e, k and z, the key k gives block 2, because a last key equal to the key counts
// as passed; a key above z gives p = 3 and is clamped to block 2.
std::size_t SsTable::end_block_idx(std::span<const std::uint8_t> key) const {
  auto it = std::partition_point(meta_.begin(), meta_.end(), [&](const BlockMeta& m) {
    return SharedBytes::compare_bytes(m.last_key_or_first().span(), key) <= 0;
  });
  std::size_t p = std::size_t(it - meta_.begin());
  return std::min(p, meta_.size() - 1);
}

// Keys outside the table's range return before a block is decoded. A key in the gap between two
// blocks still selects the block before the gap, so the entry found by the seek counts only if its
// key is equal.
std::optional<SharedBytes> SsTable::get(std::span<const std::uint8_t> key) const {
  if (SharedBytes::compare_bytes(first_key_.span(), key) > 0 || SharedBytes::compare_bytes(last_key_.span(), key) < 0)
    return std::nullopt;
  auto it = BlockIter::create_seek(read_block_cached(start_block_idx(key)), key);
  if (it.is_valid() && SharedBytes::compare_bytes(it.front_key().span(), key) == 0) return it.peek_next_value();
  return std::nullopt;
}

bool SsTable::contains_key(std::span<const std::uint8_t> key) const {
  if (SharedBytes::compare_bytes(first_key_.span(), key) > 0 || SharedBytes::compare_bytes(last_key_.span(), key) < 0)
    return false;
  auto it = BlockIter::create_seek(read_block_cached(start_block_idx(key)), key);
  return it.is_valid() && SharedBytes::compare_bytes(it.front_key().span(), key) == 0;
}

}  // namespace vael::crdt
