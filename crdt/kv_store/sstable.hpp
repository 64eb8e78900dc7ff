#pragma once

// A sorted table: the immutable, self-checking form of an ordered map.
//
//   0      4  "RUVO"
//   4      1  schema version 0
//   5      .. stored blocks, back to back, in key order
//   M      4  u32 block count N
//   M+4    E  N meta entries:
//               u32 offset | u16 K1 | first_key | u8 flags (bit 7 large,
//               bits 0-6 compression) | [normal only: u16 K2 | last_key]
//   M+4+E  4  u32 XXH32 of the E meta-entry bytes
//   L-4    4  u32 M
//
// The table keeps its bytes as one shared buffer; blocks are decoded on
// demand through a cache and trusted once the table was accepted. Cached
// blocks are keyed by a block id that a block keeps when an export carries
// its bytes into the next table, so that table inherits the decoded form.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "crdt/kv_store/block.hpp"
#include "crdt/kv_store/block_cache.hpp"
#include "crdt/kv_store/shared_bytes.hpp"
#include "crdt/kv_store/table_error.hpp"

namespace vael::crdt {

struct BlockMeta {
  std::size_t offset = 0;  // of the stored block in the table
  bool is_large = false;
  CompressionType compression_type = CompressionType::None;
  SharedBytes first_key;
  std::optional<SharedBytes> last_key;  // absent for a large block

  const SharedBytes& last_key_or_first() const { return last_key ? *last_key : first_key; }
};

// What an export needs of a block to decide whether it is carried whole.
struct BlockShape {
  std::uint32_t entries = 0;     // 0 for a block that did not decode
  std::uint32_t data_len = 0;    // Block::data_len()
  bool has_empty_value = false;
  // The meta entry equals what a builder would write for the decoded block,
  // so its stored bytes and meta bytes can be carried unchanged.
  bool meta_matches = false;
};

// Reserves `n` consecutive block ids, unique in the process; returns the first.
std::uint64_t next_block_ids(std::size_t n);

class SsTable {
 public:
  // Parses and checks table bytes (never empty here). With `check_checksum`
  // every block's XXH32 is verified as well as the meta checksum.
  [[nodiscard]] static std::expected<SsTable, TableError> import_all(SharedBytes bytes, bool check_checksum);

  // A table whose block shapes are not known yet (they come from decoding);
  // it gets fresh block ids and a fresh cache.
  SsTable(SharedBytes data, std::vector<BlockMeta> meta, std::size_t meta_offset);
  // Used by the builder, which knows every block's id and shape. `cache` is
  // the one of the table it carried blocks from, or null for a fresh one.
  SsTable(SharedBytes data, std::vector<BlockMeta> meta, std::size_t meta_offset, std::vector<std::uint64_t> ids,
          std::vector<BlockShape> shapes, std::shared_ptr<BlockCache> cache);

  SsTable(SsTable&&) = default;
  SsTable& operator=(SsTable&&) = default;
  // The same bytes and metas with a new, empty block cache.
  SsTable clone() const { return SsTable(data_, meta_, meta_offset_, ids_, shapes_, nullptr); }

  // The decoded block `index`. REQUIRES: index < block_count(). A block that
  // does not decode (possible only in a table whose block checksums were not
  // verified) is logged and read as a block without entries.
  // The cached block holds no stored form, so it never keeps these bytes alive.
  std::shared_ptr<const Block> read_block_cached(std::size_t index) const;
  // Block `index` as it stands: from the builder that wrote this table, or
  // else from decoding it. REQUIRES: index < block_count().
  BlockShape shape(std::size_t index) const;
  // True when the builder that wrote this table gave every block's shape
  // (its meta keys are then the blocks' own and no block is empty).
  bool shapes_known() const { return !shapes_.empty(); }
  // The last key block `index` holds, as the shape's source gives it.
  SharedBytes block_last_key(std::size_t index) const;
  // The last block whose first key <= key (block 0 if none).
  std::size_t start_block_idx(std::span<const std::uint8_t> key) const;
  // The first block whose last key > key (the last block if none).
  std::size_t end_block_idx(std::span<const std::uint8_t> key) const;

  // The stored value of `key` (a slice of a decoded block; an empty value is
  // returned as such), or none.
  std::optional<SharedBytes> get(std::span<const std::uint8_t> key) const;
  bool contains_key(std::span<const std::uint8_t> key) const;

  const SharedBytes& data() const { return data_; }
  const SharedBytes& first_key() const { return first_key_; }
  const SharedBytes& last_key() const { return last_key_; }
  const std::vector<BlockMeta>& meta() const { return meta_; }
  std::size_t block_count() const { return meta_.size(); }
  // Places a block the builder already holds in the cache, so that the next
  // export does not decode what the last one wrote.
  void seed_block(std::size_t index, std::shared_ptr<const Block> block) const {
    cache_->insert(ids_[index], std::move(block));
  }
  // Forgets the decoded form of block `index` (a successor that shares the
  // cache no longer has it). REQUIRES: index < block_count().
  void forget_block(std::size_t index) const { cache_->erase(ids_[index]); }
  std::uint64_t block_id(std::size_t index) const { return ids_[index]; }
  const std::shared_ptr<BlockCache>& cache() const { return cache_; }
  // The stored extent of block `index` (payload and checksum).
  SharedBytes block_extent(std::size_t index) const { return extent(index); }
  std::size_t meta_offset() const { return meta_offset_; }
  std::size_t cached_blocks() const { return cache_->size(); }
  // Decodes performed by this table (for tests of the cache).
  std::size_t decode_count() const { return *decodes_; }

 private:
  SharedBytes extent(std::size_t index) const;

  SharedBytes data_;                 // the complete table
  SharedBytes first_key_;            // first key of block 0
  SharedBytes last_key_;             // last key of the last block
  std::vector<BlockMeta> meta_;      // one per block
  std::size_t meta_offset_ = 0;      // end of the last block
  std::vector<std::uint64_t> ids_;   // cache key of each block
  std::vector<BlockShape> shapes_;   // one per block when the builder made the table; else empty
  std::shared_ptr<BlockCache> cache_;
  std::unique_ptr<std::atomic<std::size_t>> decodes_;
};

}  // namespace vael::crdt
