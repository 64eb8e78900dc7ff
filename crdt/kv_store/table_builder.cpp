/*
 * Packs ordered entries into blocks and the blocks into one table buffer. Entries go to the open
 * block until it refuses one; that block is then encoded onto the buffer, and its meta entry,
 * shape and id are recorded at the same index. Whole blocks of another table can be appended once
 * the open block is closed. finish writes the meta region behind the blocks and seeds the new
 * table's cache. A refused entry or size is remembered and reported there, not by the call that
 * caused it.
 */
#include "crdt/kv_store/table_builder.hpp"

#include <cstring>

#include "platform/base/error.hpp"

namespace vael::crdt {

bool BlockBuilder::add(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  if (key.empty()) return false;
  if (first_key_.empty()) {
    first_key_ = SharedBytes::copy_of(key);
    // The key is not measured here: at block size 4096, a 4096-byte value still opens a normal
    // block, whose estimated size of 4104 leaves no room for a second entry, while 4097 bytes make
    // a large block.
    if (value.size() > kMaxBlockData || value.size() > block_size_) {
      is_large_ = true;
      data_.assign(value.begin(), value.end());
      return true;
    }
    offsets_.push_back(0);
    data_.assign(value.begin(), value.end());
    return true;
  }
  if (is_large_) return false;
  if (offsets_.size() >= 65535) return false;
  const auto fk = first_key_.span();
  std::size_t n = std::min(fk.size(), key.size());
  std::size_t p = 0;
  // Finds how many leading bytes the key shares with the first key, capped at 255 to fit one byte.
  // If either key runs out without a difference, the result is 0 and the key is stored whole:
  // against the first key ab, ax gives p = 1 but abc gives p = 0.
  for (std::size_t i = 0;; ++i) {
    if (i == n) {
      p = 0;
      break;
    }
    if (i == 255) {
      p = 255;
      break;
    }
    if (fk[i] != key[i]) {
      p = i;
      break;
    }
  }
  std::size_t suffix = key.size() - p;
  // An entry is one byte for p, two for the suffix length, then the suffix and the value. Both
  // size checks run before anything is written, so a refusal leaves the block as it was.
  std::size_t entry = 3 + suffix + value.size();
  if (data_.size() + entry > kMaxBlockData) return false;
  if (data_.size() + entry + 2 * offsets_.size() + 6 > block_size_) return false;
  offsets_.push_back(std::uint16_t(data_.size()));
  data_.push_back(std::uint8_t(p));
  append_le16(data_, std::uint16_t(suffix));
  data_.insert(data_.end(), key.begin() + p, key.end());
  data_.insert(data_.end(), value.begin(), value.end());
  return true;
}

Block BlockBuilder::build() && {
  if (is_large_) return Block(Block::Large{SharedBytes(std::move(data_)), first_key_});
  return Block(Block::Normal{std::move(offsets_), SharedBytes(std::move(data_)), first_key_});
}

SsTableBuilder::SsTableBuilder(std::size_t block_size, CompressionType compression, bool should_encode_none)
    : block_builder_(block_size),
      block_size_(block_size),
      compression_(compression),
      should_encode_none_(should_encode_none) {
  data_ = {'R', 'U', 'V', 'O', 0};
}

void SsTableBuilder::add_entry(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                               const SharedBytes* owned) {
  if (key.empty()) return;
  if (value.empty() && !should_encode_none_) return;
  if (key.size() > kMaxKeyLen) {
    fail("key longer than 65535 bytes");
    return;
  }
  if (value.size() > kMaxLargeBody) {
    fail("value longer than 4294967295 bytes");
    return;
  }
  auto first_key = [&] { return owned ? *owned : SharedBytes::copy_of(key); };
  if (block_first_key_.empty()) block_first_key_ = first_key();
  if (block_builder_.add(key, value)) {
    block_last_key_.assign(key.begin(), key.end());
    return;
  }
  // The open block is flushed while block_first_key_ and block_last_key_ still describe it. The
  // retry then meets an empty builder, which takes any non-empty key, so a second refusal means a
  // broken invariant.
  finish_current_block();
  if (!block_builder_.add(key, value)) vael::fatal("assertion failed: self.block_builder.add(&key, &value)");
  block_first_key_ = first_key();
  block_last_key_.assign(key.begin(), key.end());
}

void SsTableBuilder::add_existing_block(const std::shared_ptr<const Block>& block) {
  if (block->entry_count() == 0) return;  // an unreadable block holds nothing
  // With an empty open block (estimate 6), a block of 3000 data bytes and 100 entries counts as
  // 3806, so at block size 4096 it is re-added entry by entry.
  std::size_t size = block_builder_.estimated_size() + block->data_len() + 8 * block->entry_count();
  bool reinsert = size < block_size_;
  if (!reinsert && !should_encode_none_) reinsert = block->has_empty_value();
  if (reinsert) {
    block->for_each_entry([&](auto key, auto value) { add(key, value); });
    return;
  }
  finish_current_block();
  // flush_block takes the meta keys from these members, so they are set after the open block's own
  // flush, which clears them.
  block_first_key_ = block->first_key();
  block_last_key_.assign(block->last_key().span().begin(), block->last_key().span().end());
  flush_block(block);
}

void SsTableBuilder::finish_current_block() {
  if (block_builder_.is_empty()) return;
  // The builder is replaced before the flush because flush_block insists on an empty one.
  BlockBuilder full = std::exchange(block_builder_, BlockBuilder(block_size_));
  flush_block(std::make_shared<const Block>(std::move(full).build()));
}

void SsTableBuilder::flush_block(std::shared_ptr<const Block> shared) {
  if (!block_builder_.is_empty()) vael::fatal("assertion failed: self.block_builder.is_empty()");
  const Block& block = *shared;
  std::size_t offset = data_.size();
  CompressionType used = block.encode(data_, compression_);
  if (data_.size() > max_table_size_) fail("table larger than 4 GiB");
  BlockMeta m;
  m.offset = offset;
  m.is_large = block.is_large();
  m.compression_type = used;
  m.first_key = std::exchange(block_first_key_, SharedBytes());
  if (!m.is_large) m.last_key = SharedBytes::copy_of(block_last_key_);
  block_last_key_.clear();
  meta_.push_back(std::move(m));
  BlockShape shape;
  shape.entries = std::uint32_t(block.entry_count());
  shape.data_len = std::uint32_t(block.data_len());
  shape.has_empty_value = block.has_empty_value();
  shape.meta_matches = shape.entries > 0;
  shapes_.push_back(shape);
  ids_.push_back(next_block_ids(1));
  blocks_.push_back(std::move(shared));
}

void SsTableBuilder::add_stored_blocks(const SsTable& from, std::size_t first, std::size_t last) {
  if (first >= last) return;
  if (!block_builder_.is_empty()) vael::fatal("stored blocks were carried while the open block held entries");
  const auto& meta = from.meta();
  const std::size_t start = meta[first].offset;
  const std::size_t end = last < meta.size() ? meta[last].offset : from.meta_offset();
  const std::size_t offset = data_.size();
  auto bytes = from.data().span().subspan(start, end - start);
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  if (data_.size() > max_table_size_) fail("table larger than 4 GiB");
  const std::size_t at = meta_.size();
  meta_.insert(meta_.end(), meta.begin() + std::ptrdiff_t(first), meta.begin() + std::ptrdiff_t(last));
  // Rebases the offsets: blocks stored at 105 and 305, appended when the buffer holds 2005 bytes,
  // get 2005 and 2205.
  for (std::size_t i = at; i < meta_.size(); ++i) meta_[i].offset = meta_[i].offset - start + offset;
  for (std::size_t i = first; i < last; ++i) {
    shapes_.push_back(from.shape(i));
    ids_.push_back(from.block_id(i));
  }
  // Null slots keep blocks_ aligned with meta_; finish skips them when it seeds the cache.
  blocks_.resize(blocks_.size() + (last - first));
}

std::expected<SsTable, std::string> SsTableBuilder::finish() && {
  finish_current_block();
  if (failed()) return std::unexpected(failure_);
  std::size_t M = data_.size();
  std::size_t meta_size = 4 + 4;  // count and checksum
  // Each entry has 7 fixed bytes, and a normal one 2 more for the last key's length: a single
  // normal block with 3-byte keys gives 8 + 7 + 3 + 2 + 3 = 23.
  for (const auto& m : meta_) meta_size += 7 + m.first_key.size() + (m.is_large ? 0 : 2 + m.last_key->size());
  if (M + meta_size + 4 > max_table_size_) return std::unexpected(std::string("table larger than 4 GiB"));
  // Written in place: a table of many blocks spends its export here.
  data_.resize(M + meta_size - 4);
  // p points into data_, so the buffer must not grow until the last write through it; the checksum
  // and the meta offset are appended after that.
  std::uint8_t* p = data_.data() + M;
  auto u16 = [&p](std::size_t v) {
    store_le16(p, std::uint16_t(v));
    p += 2;
  };
  auto u32 = [&p](std::size_t v) {
    store_le32(p, std::uint32_t(v));
    p += 4;
  };
  auto bytes = [&p](const SharedBytes& b) {
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    p += b.size();
  };
  u32(meta_.size());
  for (const auto& m : meta_) {
    u32(m.offset);
    u16(m.first_key.size());
    bytes(m.first_key);
    *p++ = std::uint8_t((m.is_large ? 0x80 : 0) | std::uint8_t(m.compression_type));
    if (!m.is_large) {
      u16(m.last_key->size());
      bytes(*m.last_key);
    }
  }
  data_.reserve(data_.size() + 8);
  append_le32(data_, table_checksum(std::span(data_).subspan(M + 4)));
  append_le32(data_, std::uint32_t(M));
  SsTable table(SharedBytes(std::move(data_)), std::move(meta_), M, std::move(ids_), std::move(shapes_),
                std::move(cache_));
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (!blocks_[i]) continue;
    if (!blocks_[i]->stored()) {
      table.seed_block(i, std::move(blocks_[i]));
      continue;
    }
    // Cached blocks carry no extent: the old one would keep another table alive.
    Block bare = *blocks_[i];
    bare.drop_stored();
    table.seed_block(i, std::make_shared<const Block>(std::move(bare)));
  }
  return table;
}

}  // namespace vael::crdt
