/*
 * Implements a flat bit set and a tree of such sets in which each upper bit sums up one 64-bit
 * word of the level below. Changing a leaf bit carries the change up to the root, so the search
 * for a clear bit can walk down from the root and read one word per level. Decoding refuses bytes
 * whose sizes, spare bits or summaries disagree, because that walk trusts them without checks of
 * its own.
 */
#include "db/page_store/bitmap.hpp"

#include <algorithm>
#include <bit>

#include "platform/base/error.hpp"

namespace vael::db {

namespace {
// The default argument is evaluated at the call, so the error carries the place that refused the
// bytes.
StorageError bad(const char* what, std::source_location where = std::source_location::current()) {
  return StorageError::corrupted(std::string("Damaged allocator state: ") + what, where);
}
void push_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  store_le32(b, v);
  out.insert(out.end(), b, b + 4);
}
}  // namespace

// With `set`, the spare bits past the length become ones too, which LevelBitmap relies on.
WordBitmap::WordBitmap(uint32_t bits, bool set) : words_((uint64_t(bits) + 63) / 64, set ? ~0ull : 0), len_(bits) {}

bool WordBitmap::get(uint32_t i) const {
  if (i >= len_) vael::fatal("bitmap index out of range");
  return (words_[i / 64] >> (i % 64)) & 1;
}
void WordBitmap::set(uint32_t i) {
  if (i >= len_) vael::fatal("bitmap index out of range");
  words_[i / 64] |= 1ull << (i % 64);
}
void WordBitmap::clear(uint32_t i) {
  if (i >= len_) vael::fatal("bitmap index out of range");
  words_[i / 64] &= ~(1ull << (i % 64));
}

void WordBitmap::write(std::vector<uint8_t>& out) const {
  push_u32(out, len_);
  // Sized once: a region's allocator holds some 2^15 words per order, and a
  // close or repair writes every one of them.
  const size_t at = out.size();
  out.resize(at + 8 * words_.size());
  for (size_t i = 0; i < words_.size(); ++i) store_le64(out.data() + at + 8 * i, words_[i]);
}

std::expected<WordBitmap, StorageError> WordBitmap::from_bytes(Bytes bytes) {
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) return std::unexpected(bad("word bitmap length"));
  WordBitmap b;
  b.len_ = load_le32(bytes.data());
  uint64_t words = (bytes.size() - 4) / 8;
  if (words != (uint64_t(b.len_) + 63) / 64) return std::unexpected(bad("word bitmap size"));
  b.words_.resize(words);
  for (uint64_t i = 0; i < words; ++i) b.words_[i] = load_le64(bytes.data() + 4 + 8 * i);
  return b;
}

LevelBitmap LevelBitmap::new_full(uint32_t bits) {
  LevelBitmap b;
  std::vector<WordBitmap> rev;
  // Levels are built leaf first and reversed at the end. For 5000 bits the leaf takes 79 words,
  // the next level has 79 bits in 2 words, and the root has 2 bits.
  rev.emplace_back(bits, true);
  while (rev.back().len() > 64) rev.emplace_back(static_cast<uint32_t>(rev.back().words().size()), true);
  b.levels_.assign(rev.rbegin(), rev.rend());
  return b;
}

void LevelBitmap::set(uint32_t i) {
  size_t leaf = levels_.size() - 1;
  levels_[leaf].set(i);
  bool full = levels_[leaf].words()[i / 64] == ~0ull;
  for (size_t l = leaf; l-- > 0;) {
    i /= 64;
    // Once a word still has a gap, `full` stays false and the levels above are marked not full as
    // well.
    if (full) {
      levels_[l].set(i);
      full = levels_[l].words()[i / 64] == ~0ull;
    } else {
      levels_[l].clear(i);
    }
  }
}

void LevelBitmap::clear(uint32_t i) {
  size_t leaf = levels_.size() - 1;
  levels_[leaf].clear(i);
  for (size_t l = leaf; l-- > 0;) {
    i /= 64;
    // The word below has just gained a clear bit, so its summary bit is cleared without a test.
    levels_[l].clear(i);
  }
}

// Counting trailing ones gives the lowest clear bit of a word, which is also the index of the word
// to read one level down. With 5000 bits and only bit 4100 clear, the root yields 1, the middle
// level 1 * 64 + 0 = 64, and the leaf 64 * 64 + 4 = 4100. Spare bits are set, so the result stays
// below len().
std::optional<uint32_t> LevelBitmap::find_first_clear() const {
  uint64_t w = levels_[0].words()[0];
  if (w == ~0ull) return std::nullopt;
  uint64_t b = std::countr_one(w);
  for (size_t l = 1; l < levels_.size(); ++l) {
    uint64_t word = levels_[l].words()[b];
    b = b * 64 + std::countr_one(word);
  }
  return static_cast<uint32_t>(b);
}

bool LevelBitmap::any_clear() const {
  for (uint64_t w : levels_.back().words())
    if (w != ~0ull) return true;
  return false;
}

bool LevelBitmap::all_set_from(uint32_t first) const {
  const WordBitmap& leaf = levels_.back();
  if (first >= leaf.len()) return true;
  const std::vector<uint64_t>& words = leaf.words();
  const uint32_t last = leaf.len() - 1;
  for (uint32_t w = first / 64; w <= last / 64; ++w) {
    uint64_t mask = ~0ull;
    // For first = 70 and 130 bits, word 1 is tested from bit 6 on and word 2 only in bits 0 and 1.
    if (w == first / 64) mask &= ~0ull << (first % 64);
    // A last bit at position 63 needs no mask, and building one would shift by 64, which is
    // undefined.
    if (w == last / 64 && last % 64 != 63) mask &= (1ull << (last % 64 + 1)) - 1;
    if ((words[w] & mask) != mask) return false;
  }
  return true;
}

uint64_t LevelBitmap::serialized_length(uint32_t bits) {
  uint64_t total = 4;
  uint64_t n = bits;
  while (true) {
    // The extra 4 bytes are the level's entry in the offset table.
    total += 4 + WordBitmap::serialized_length(static_cast<uint32_t>(n));
    if (n <= 64) break;
    n = (n + 63) / 64;
  }
  return total;
}

void LevelBitmap::write(std::vector<uint8_t>& out) const {
  size_t start = out.size();
  uint32_t h = get_height();
  push_u32(out, h);
  uint64_t end = 4 + 4ull * h;
  for (const auto& level : levels_) {
    end += WordBitmap::serialized_length(level.len());
    push_u32(out, static_cast<uint32_t>(end));
  }
  for (const auto& level : levels_) level.write(out);
  if (out.size() - start != end) vael::fatal("level bitmap length mismatch");
}

std::expected<LevelBitmap, StorageError> LevelBitmap::from_bytes(Bytes bytes) {
  if (bytes.size() < 4) return std::unexpected(bad("level bitmap length"));
  uint32_t h = load_le32(bytes.data());
  // The height is checked before the offset table is read, since it sets the table's size.
  if (h == 0 || h > 8 || bytes.size() < 4 + 4ull * h) return std::unexpected(bad("level bitmap height"));
  LevelBitmap b;
  uint64_t start = 4 + 4ull * h;
  for (uint32_t l = 0; l < h; ++l) {
    uint64_t end = load_le32(bytes.data() + 4 + 4 * l);
    // Each level starts where the previous one ended, so offsets may not go backwards.
    if (end < start || end > bytes.size()) return std::unexpected(bad("level bitmap offsets"));
    auto level = WordBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!level) return std::unexpected(level.error());
    b.levels_.push_back(std::move(*level));
    start = end;
  }
  // Shape: the root holds at most 64 bits, each level one bit per word below.
  if (b.levels_[0].len() > 64 || b.levels_[0].len() == 0) return std::unexpected(bad("level bitmap root"));
  for (uint32_t l = 0; l + 1 < h; ++l) {
    if (b.levels_[l].len() != b.levels_[l + 1].words().size()) return std::unexpected(bad("level bitmap shape"));
  }
  for (uint32_t l = 0; l < h; ++l) {
    const WordBitmap& lv = b.levels_[l];
    uint32_t spare = lv.len() % 64;
    // Filling in the real bits leaves the spare ones to decide the comparison.
    if (spare != 0 && (lv.words().back() | ((1ull << spare) - 1)) != ~0ull)
      return std::unexpected(bad("level bitmap spare bits"));
    if (l + 1 < h) {
      // A word at a time: an open reads bitmaps of a million bits per order.
      const auto& below = b.levels_[l + 1].words();
      for (uint32_t w = 0; w * 64 < lv.len(); ++w) {
        uint32_t bits = std::min<uint32_t>(64, lv.len() - w * 64);
        uint64_t want = 0;
        // The shape check above guarantees that a word exists below for each bit read here.
        for (uint32_t j = 0; j < bits; ++j) want |= uint64_t(below[w * 64 + j] == ~0ull) << j;
        uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
        if ((lv.words()[w] & mask) != want) return std::unexpected(bad("level bitmap summary"));
      }
    }
  }
  return b;
}

}  // namespace vael::db
