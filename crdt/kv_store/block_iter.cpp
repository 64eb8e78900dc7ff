/*
 * Walks sorted entries from both ends, inside one decoded block and then across the blocks of a
 * table. A block cursor keeps a front and a back index, with the key and value range loaded for
 * each, and the ends count as crossed once the front index passes the back one. A table scan holds
 * one block cursor while both ends lie in the same block and two while they do not; when the ends
 * meet, one cursor serves both. The step methods move the indexes without checking validity first.
 */
#include "crdt/kv_store/block_iter.hpp"

namespace vael::crdt {

namespace {

std::strong_ordering cmp(const SharedBytes& a, std::span<const std::uint8_t> b) {
  return SharedBytes::compare_bytes(a.span(), b);
}

}  // namespace

// Only the back index is set here. No key is loaded yet, so both validity checks fail until
// seek_to_idx and back_to_idx have run, which the create functions see to.
BlockIter::BlockIter(std::shared_ptr<const Block> block) : block_(std::move(block)) {
  back_idx_ = std::ptrdiff_t(n()) - 1;
}

BlockIter BlockIter::create(std::shared_ptr<const Block> block) {
  BlockIter it(std::move(block));
  it.seek_to_idx(0);
  it.back_to_idx(it.back_idx_);
  return it;
}

BlockIter BlockIter::create_seek(std::shared_ptr<const Block> block, std::span<const std::uint8_t> key) {
  BlockIter it(std::move(block));
  it.seek(key);
  it.back_to_idx(it.back_idx_);
  return it;
}

BlockIter BlockIter::create_back_seek(std::shared_ptr<const Block> block, std::span<const std::uint8_t> key) {
  BlockIter it(std::move(block));
  it.seek_to_idx(0);
  it.back_to_key(key);
  return it;
}

void BlockIter::seek_to_idx(std::size_t i) {
  front_idx_ = i;
  if (i < n()) {
    front_key_ = block_->key_at(i);
    front_value_ = block_->value_range(i);
  } else {
    front_key_ = SharedBytes();
    front_value_ = {0, 0};
  }
}

void BlockIter::back_to_idx(std::ptrdiff_t i) {
  back_idx_ = i;
  if (i >= 0 && std::size_t(i) < n()) {
    // A large block is read at entry 0 whatever index is asked for.
    std::size_t e = block_->is_large() ? 0 : std::size_t(i);
    back_key_ = block_->key_at(e);
    back_value_ = block_->value_range(e);
  } else if (i >= 0 && block_->is_large()) {
    back_key_ = block_->key_at(0);
    back_value_ = block_->value_range(0);
  } else {
    back_key_ = SharedBytes();
    back_value_ = {0, 0};
  }
}

void BlockIter::seek(std::span<const std::uint8_t> target) {
  if (block_->is_large()) {
    // A large block is judged by its first key alone: index 0 keeps it, index 1 steps past it.
    seek_to_idx(cmp(block_->first_key(), target) < 0 ? 1 : 0);
    return;
  }
  // Entries before lo are below the target, those from hi on are above it. Probing moves the front
  // cursor itself, so an exact match can return at once, but otherwise the cursor must be put on
  // lo at the end. With keys b, d, f and target e the probes hit d, then f, and lo ends at 2, on
  // f. A target above the last key ends at n(), which leaves the front key empty.
  std::size_t lo = 0, hi = n();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    seek_to_idx(mid);
    auto c = cmp(front_key_, target);
    if (c == 0) return;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  seek_to_idx(lo);
}

void BlockIter::back_to_key(std::span<const std::uint8_t> target) {
  if (block_->is_large()) {
    back_to_idx(cmp(block_->first_key(), target) > 0 ? -1 : 0);
    return;
  }
  // The search starts at the front cursor, so that must be placed first. With the front on 2 and
  // the entries from there on all above the target, lo stays 2 and the back index becomes 1: the
  // ends are crossed and both validity checks fail.
  std::size_t lo = front_idx_ < n() ? front_idx_ : n(), hi = n();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    back_to_idx(std::ptrdiff_t(mid));
    if (cmp(back_key_, target) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  back_to_idx(std::ptrdiff_t(lo) - 1);
}

std::optional<SharedBytes> BlockIter::peek_next_value() const {
  if (!is_valid()) return std::nullopt;
  return block_->value_slice(front_value_);
}

std::optional<SharedBytes> BlockIter::peek_next_back_value() const {
  if (!back_is_valid()) return std::nullopt;
  return block_->value_slice(back_value_);
}

void BlockIter::clear_front() {
  front_key_ = SharedBytes();
  front_value_ = {0, 0};
}
void BlockIter::clear_back() {
  back_key_ = SharedBytes();
  back_value_ = {0, 0};
}

// Crossing clears just the front key. The back key stays loaded, but back_is_valid() also compares
// the indexes and turns false.
void BlockIter::step_front() {
  ++front_idx_;
  if (std::ptrdiff_t(front_idx_) <= back_idx_)
    seek_to_idx(front_idx_);
  else
    clear_front();
}

// The index is signed so that it can drop from 0 to -1; the front index is cast to keep the
// comparison signed.
void BlockIter::step_back() {
  --back_idx_;
  if (back_idx_ >= 0 && back_idx_ >= std::ptrdiff_t(front_idx_))
    back_to_idx(back_idx_);
  else
    clear_back();
}

std::optional<KvPair> BlockIter::next() {
  if (!is_valid()) return std::nullopt;
  // The pair is built before the step, which overwrites the loaded key and range.
  KvPair out{SharedBytes::copy_of(front_key_.span()), block_->value_slice(front_value_)};
  step_front();
  return out;
}

std::optional<KvPair> BlockIter::next_back() {
  if (!back_is_valid()) return std::nullopt;
  KvPair out{SharedBytes::copy_of(back_key_.span()), block_->value_slice(back_value_)};
  step_back();
  return out;
}

SsTableIter SsTableIter::new_scan(const SsTable& table, const Bound& start, const Bound& end) {
  SsTableIter it(table);
  std::size_t b = 0;
  if (start.has_key()) {
    b = table.start_block_idx(start.key.span());
    it.front_ = BlockIter::create_seek(table.read_block_cached(b), start.key.span());
  } else {
    it.front_ = BlockIter::create(table.read_block_cached(0));
  }
  std::size_t e = end.has_key() ? table.end_block_idx(end.key.span()) : table.block_count() - 1;
  it.front_block_idx_ = std::ptrdiff_t(b);
  it.back_block_idx_ = std::ptrdiff_t(e);
  if (e < b) {
    // A start after the end: nothing to yield.
    it.front_->clear_front();
    it.front_->clear_back();
    // Equal block indexes make no_block_left() true, so the scan reads as exhausted.
    it.back_block_idx_ = it.front_block_idx_;
    return it;
  }
  if (e != b) {
    it.back_ = end.has_key() ? BlockIter::create_back_seek(table.read_block_cached(e), end.key.span())
                             : BlockIter::create(table.read_block_cached(e));
  } else if (end.has_key()) {
    // Both ends share front_ here, and its front cursor, placed above, is the lower limit of this
    // search.
    it.front_->back_to_key(end.key.span());
    if (!it.front_->back_is_valid()) it.front_->step_front();
  }
  while (!it.front_valid() && it.front_block_idx_ < it.back_block_idx_) it.advance();
  while (!it.back_valid() && it.front_block_idx_ < it.back_block_idx_) it.advance_back();
  // The searches above treat bounds as inclusive, so an excluded bound needs one more step, but
  // only if its key is stored. From Excluded(b), keys a, b, d land on b and move on to d, while
  // keys a, d land on d and stay.
  if (start.kind == Bound::Kind::Excluded && it.front_valid() && it.front_key() == start.key) it.advance();
  if (end.kind == Bound::Kind::Excluded && it.back_valid() && it.back_key() == end.key) it.advance_back();
  return it;
}

void SsTableIter::advance() {
  front().step_front();
  while (!front().is_valid()) {
    ++front_block_idx_;
    if (front_block_idx_ > back_block_idx_) return;
    if (back_ && front_block_idx_ == back_block_idx_) {
      // back_ knows how far the back end has read in this block; a fresh cursor would yield those
      // entries again. Moving from an optional leaves it engaged, so the reset is what makes
      // back() fall through to front_.
      front_ = std::move(back_);
      back_.reset();
      return;
    }
    front_ = BlockIter::create(table_->read_block_cached(std::size_t(front_block_idx_)));
    if (front_block_idx_ >= back_block_idx_) return;
  }
}

void SsTableIter::advance_back() {
  back().step_back();
  while (!back().back_is_valid()) {
    --back_block_idx_;
    if (front_block_idx_ > back_block_idx_) return;
    if (back_ && front_block_idx_ == back_block_idx_) {
      // The back end has come down to the front's block. front_ has its own back cursor, set on
      // the last entry when that block was opened, so reading continues from there.
      back_.reset();
      return;
    }
    if (!back_) return;  // one block: nothing further back
    back_ = BlockIter::create(table_->read_block_cached(std::size_t(back_block_idx_)));
    if (front_block_idx_ >= back_block_idx_) return;
  }
}

void SsTableIter::next_block() {
  ++front_block_idx_;
  if (front_block_idx_ > back_block_idx_) {
    front_->clear_front();
    front_->clear_back();
    return;
  }
  if (back_ && front_block_idx_ == back_block_idx_) {
    // As in advance(), the back end's cursor is taken over, so entries it has already given are
    // not met again.
    front_ = std::move(back_);
    back_.reset();
    return;
  }
  front_ = BlockIter::create(table_->read_block_cached(std::size_t(front_block_idx_)));
  while (!front().is_valid() && front_block_idx_ < back_block_idx_) advance();
}

std::optional<KvPair> SsTableIter::next() {
  if (!front_valid()) return std::nullopt;
  // The pair is built before advance(), which may replace the block cursor that front_key() refers
  // into.
  KvPair out{SharedBytes::copy_of(front().front_key().span()), *front().peek_next_value()};
  advance();
  return out;
}

std::optional<KvPair> SsTableIter::next_back() {
  if (!back_valid()) return std::nullopt;
  KvPair out{SharedBytes::copy_of(back().back_key().span()), *back().peek_next_back_value()};
  advance_back();
  return out;
}

}  // namespace vael::crdt
