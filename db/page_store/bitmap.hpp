#pragma once

// Bitmaps of the allocator state. Bit i is bit (i mod 64) of word (i div 64).
//
// WordBitmap bytes:   u32 len (bits) | u64 words...
// LevelBitmap bytes:  u32 h | u32 end offset per level (root first, counted
//                     from the start of these bytes) | the levels' WordBitmap
//                     bytes, root first
//
// In a LevelBitmap a set bit means unavailable; a bit of an upper level is set
// exactly when the word it stands for below is full, and spare bits are set.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "db/common/error.hpp"
#include "db/page_store/base.hpp"

namespace vael::db {

class WordBitmap {
 public:
  WordBitmap() = default;
  explicit WordBitmap(uint32_t bits, bool set = false);

  uint32_t len() const { return len_; }
  bool get(uint32_t i) const;
  void set(uint32_t i);
  void clear(uint32_t i);
  const std::vector<uint64_t>& words() const { return words_; }
  std::vector<uint64_t>& words_mut() { return words_; }

  static uint64_t serialized_length(uint32_t bits) { return 4 + 8 * ((uint64_t(bits) + 63) / 64); }
  void write(std::vector<uint8_t>& out) const;
  // Refuses a byte length that does not match the bit count.
  [[nodiscard]] static std::expected<WordBitmap, StorageError> from_bytes(Bytes bytes);

 private:
  std::vector<uint64_t> words_;
  uint32_t len_ = 0;
};

class LevelBitmap {
 public:
  LevelBitmap() = default;
  static LevelBitmap new_full(uint32_t bits);

  uint32_t len() const { return levels_.back().len(); }
  uint32_t get_height() const { return static_cast<uint32_t>(levels_.size()); }
  uint32_t capacity() const { return static_cast<uint32_t>(levels_.back().words().size() * 64); }
  bool get(uint32_t i) const { return levels_.back().get(i); }
  void set(uint32_t i);
  void clear(uint32_t i);
  std::optional<uint32_t> find_first_clear() const;
  // True when any leaf word is not all ones.
  bool any_clear() const;
  // True when every bit from `first` to len() is set (true for first >= len()).
  bool all_set_from(uint32_t first) const;

  static uint64_t serialized_length(uint32_t bits);
  void write(std::vector<uint8_t>& out) const;
  // Checks every level's size and the upper-level invariant.
  [[nodiscard]] static std::expected<LevelBitmap, StorageError> from_bytes(Bytes bytes);

 private:
  std::vector<WordBitmap> levels_;  // root first, leaf last
};

}  // namespace vael::db
