#pragma once

// Writers of the sorted-table format (layout: sstable.hpp, block.hpp).
//
// A normal block takes entries while its uncompressed size (data, offsets,
// count) stays within the block size and its data section within 65,535
// bytes; keys are prefix-compressed against the block's first key so any
// entry decodes alone. A value longer than 65,535 bytes or than the block
// size sits alone in a large block.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "crdt/kv_store/block.hpp"
#include "crdt/kv_store/sstable.hpp"

namespace vael::crdt {

inline constexpr std::size_t kMaxKeyLen = 65535;

class BlockBuilder {
 public:
  explicit BlockBuilder(std::size_t block_size) : block_size_(block_size) {}

  // False when the entry does not fit (the builder is then unchanged).
  // REQUIRES: keys in strictly increasing order, each at most 65,535 bytes.
  bool add(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  bool is_empty() const { return !is_large_ && offsets_.empty(); }
  std::size_t estimated_size() const {
    return is_large_ ? data_.size() : data_.size() + 2 * offsets_.size() + 6;
  }
  Block build() &&;

 private:
  std::vector<std::uint8_t> data_;      // the data section; a large block's value
  std::vector<std::uint16_t> offsets_;  // one per entry
  SharedBytes first_key_;               // own copy of the first key
  std::size_t block_size_;
  bool is_large_ = false;
};

class SsTableBuilder {
 public:
  SsTableBuilder(std::size_t block_size, CompressionType compression, bool should_encode_none);

  // Drops pairs with an empty key, and with an empty value unless
  // should_encode_none. Keys must come in strictly increasing order. A key
  // longer than 65,535 bytes, or a table growing past u32 offsets, is
  // refused: the builder then fails its finish().
  void add(const SharedBytes& key, const SharedBytes& value) { add_entry(key.span(), value.span(), &key); }
  // The same for views, valid only for the call (the key is copied when it
  // starts a block).
  void add(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) { add_entry(key, value, nullptr); }
  // Takes a block of an existing table: re-adds its entries when it is small
  // or holds values to drop, else copies it (stored bytes unchanged when its
  // code matches).
  void add_existing_block(const std::shared_ptr<const Block>& block);
  // Appends blocks [first, last) of `from` as they are stored: their bytes
  // and meta entries unchanged but for the offsets, their ids and shapes
  // kept. REQUIRES: the open block is empty; each block's shape has
  // meta_matches and its code is this builder's compression.
  void add_stored_blocks(const SsTable& from, std::size_t first, std::size_t last);
  void finish_current_block();
  // The open block's estimated size (BlockBuilder::estimated_size).
  std::size_t open_block_size() const { return block_builder_.estimated_size(); }
  // The finished table shares `cache` (that of the table blocks are carried
  // from), so carried blocks stay decoded.
  void share_cache(std::shared_ptr<BlockCache> cache) { cache_ = std::move(cache); }

  // True when nothing was written (no finished block, current block empty).
  bool is_empty() const { return meta_.empty() && block_builder_.is_empty(); }
  bool failed() const { return !failure_.empty(); }
  // The finished table, or the reason the content cannot be stored.
  [[nodiscard]] std::expected<SsTable, std::string> finish() &&;

  // Grows the output once for a table of about `bytes` bytes and `blocks` blocks.
  void reserve(std::size_t bytes, std::size_t blocks = 0) {
    data_.reserve(bytes);
    meta_.reserve(blocks);
    blocks_.reserve(blocks);
    ids_.reserve(blocks);
    shapes_.reserve(blocks);
  }
  // Tests lower the table-size limit to reach it without 4 GiB.
  void set_max_table_size(std::size_t n) { max_table_size_ = n; }

 private:
  // `owned`, when given, holds the key's bytes and is shared instead of copied.
  void add_entry(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value, const SharedBytes* owned);
  void flush_block(std::shared_ptr<const Block> block);
  void fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
  }

  BlockBuilder block_builder_;
  std::vector<std::uint8_t> data_;  // the table so far, from the header on
  std::vector<BlockMeta> meta_;     // one per written block
  // Per written block: the block if built or re-encoded here (for the new
  // table's cache; null when carried), its id and its shape.
  std::vector<std::shared_ptr<const Block>> blocks_;
  std::vector<std::uint64_t> ids_;
  std::vector<BlockShape> shapes_;
  std::shared_ptr<BlockCache> cache_;  // null: the table gets a fresh one
  SharedBytes block_first_key_;     // of the open block; empty when none
  std::vector<std::uint8_t> block_last_key_;  // last key added to the open block
  std::size_t block_size_;
  CompressionType compression_;
  bool should_encode_none_;
  std::string failure_;             // first refusal; empty while all is well
  std::size_t max_table_size_ = 0xFFFFFFFFu;
};

}  // namespace vael::crdt
