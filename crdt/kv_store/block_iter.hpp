#pragma once

// Double-ended cursors over one decoded block and over a key range of a
// sorted table. Keys handed out are fresh copies; values are slices of the
// block's shared buffers. A table iterator must not outlive its table.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "crdt/kv_store/block.hpp"
#include "crdt/kv_store/sstable.hpp"

namespace vael::crdt {

using KvPair = std::pair<SharedBytes, SharedBytes>;

// A range bound: Included(key), Excluded(key) or Unbounded.
struct Bound {
  enum class Kind { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  SharedBytes key;

  static Bound included(SharedBytes k) { return {Kind::Included, std::move(k)}; }
  static Bound excluded(SharedBytes k) { return {Kind::Excluded, std::move(k)}; }
  static Bound unbounded() { return {}; }
  bool has_key() const { return kind != Kind::Unbounded; }
};

class BlockIter {
 public:
  // Front on entry 0, back on the last entry.
  static BlockIter create(std::shared_ptr<const Block> block);
  // Front on the first entry >= key, back on the last entry.
  static BlockIter create_seek(std::shared_ptr<const Block> block, std::span<const std::uint8_t> key);
  // Front on entry 0, back on the last entry <= key.
  static BlockIter create_back_seek(std::shared_ptr<const Block> block, std::span<const std::uint8_t> key);

  void seek_to_idx(std::size_t i);
  void back_to_idx(std::ptrdiff_t i);
  void seek(std::span<const std::uint8_t> target);
  void back_to_key(std::span<const std::uint8_t> target);

  bool is_valid() const { return !front_key_.empty() && std::ptrdiff_t(front_idx_) <= back_idx_; }
  bool back_is_valid() const { return !back_key_.empty() && std::ptrdiff_t(front_idx_) <= back_idx_; }
  const SharedBytes& front_key() const { return front_key_; }
  const SharedBytes& back_key() const { return back_key_; }
  std::optional<SharedBytes> peek_next_value() const;
  std::optional<SharedBytes> peek_next_back_value() const;
  std::optional<KvPair> next();
  std::optional<KvPair> next_back();

  // One step of the front (back) cursor, clearing it when the cursors cross.
  void step_front();
  void step_back();
  void clear_front();
  void clear_back();
  const std::shared_ptr<const Block>& block() const { return block_; }

 private:
  explicit BlockIter(std::shared_ptr<const Block> block);
  std::size_t n() const { return block_->entry_count(); }

  std::shared_ptr<const Block> block_;  // kept alive after cache eviction
  SharedBytes front_key_;               // empty: the front cursor is on no entry
  SharedBytes back_key_;                // empty: the back cursor is on no entry
  std::pair<std::size_t, std::size_t> front_value_{0, 0};
  std::pair<std::size_t, std::size_t> back_value_{0, 0};
  std::size_t front_idx_ = 0;
  std::ptrdiff_t back_idx_ = -1;  // -1: before the first entry
};

class SsTableIter {
 public:
  // REQUIRES: `table` outlives the iterator; start does not lie after end
  // (if it does, the iterator yields nothing).
  static SsTableIter new_scan(const SsTable& table, const Bound& start, const Bound& end);

  std::optional<KvPair> next();
  std::optional<KvPair> next_back();
  void advance();
  void advance_back();
  // Front end to the first entry of the next block, skipping what is left.
  void next_block();

  bool front_valid() const { return front_ && front().is_valid(); }
  bool back_valid() const { return front_ && back().back_is_valid(); }
  const SharedBytes& front_key() const { return front().front_key(); }
  const SharedBytes& back_key() const { return back().back_key(); }
  // Neither end can move into another block.
  bool no_block_left() const { return front_block_idx_ >= back_block_idx_; }
  bool exhausted() const { return !front_valid() && no_block_left(); }
  // The block under the front end. REQUIRES: not exhausted.
  const std::shared_ptr<const Block>& front_block() const { return front().block(); }

 private:
  explicit SsTableIter(const SsTable& table) : table_(&table) {}
  BlockIter& front() { return *front_; }
  const BlockIter& front() const { return *front_; }
  BlockIter& back() { return back_ ? *back_ : *front_; }
  const BlockIter& back() const { return back_ ? *back_ : *front_; }

  const SsTable* table_;
  std::optional<BlockIter> front_;  // the single iterator in the one-block state
  std::optional<BlockIter> back_;   // set only while the ends lie in two blocks
  std::ptrdiff_t front_block_idx_ = 0;
  std::ptrdiff_t back_block_idx_ = -1;
};

}  // namespace vael::crdt
