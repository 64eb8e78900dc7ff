/*
 * Stores appended bytes in a shared block and hands out slices that hold the block plus a 32-bit
 * range. A push first makes room, then copies, then advances the written length. Growth swaps in a
 * new block, so slices cut before and after it lie in different blocks and cannot merge.
 */
#include "crdt/common/append_only_bytes.hpp"

#include <cstring>
#include <limits>

#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

std::span<const std::uint8_t> BytesSlice::bytes() const {
  if (start_ > end_) vael::fatal("assertion failed: start <= end");
  // A slice without a block counts as capacity 0, so only the range 0 to 0 passes the checks and
  // yields an empty span.
  std::uint32_t max_len = block_ ? block_->capacity : 0;
  if (end_ > max_len) vael::fatal("assertion failed: end <= max_len");
  if (!block_) return {};
  return {block_->data.get() + start_, std::size_t(end_ - start_)};
}

BytesSlice BytesSlice::slice(std::uint32_t from, std::uint32_t to) const {
  if (from > to || to > len()) vael::fatal("a bytes slice cut outside itself");
  return BytesSlice(block_, start_ + from, start_ + to);
}

void AppendOnlyBytes::reserve(std::size_t additional) {
  std::uint64_t need = std::uint64_t(len_) + additional;
  if (capacity() >= need) return;
  // An empty buffer asked for 100 bytes goes 32, 64, 128. Capacities are thus powers of two, and
  // the largest that passes the 32-bit check is 2^31.
  std::uint64_t cap = std::max<std::uint64_t>(32, 2 * std::uint64_t(capacity()));
  while (cap < need) cap *= 2;
  // Slices address their block with 32-bit offsets.
  if (cap > std::numeric_limits<std::uint32_t>::max()) vael::fatal("out of memory: byte buffer too large");
  auto block = std::make_shared<detail::ByteBlock>();
  block->data.reset(new std::uint8_t[cap]());
  block->capacity = std::uint32_t(cap);
  if (len_) std::memcpy(block->data.get(), block_->data.get(), len_);
  block_ = std::move(block);
}

BytesSlice AppendOnlyBytes::push(std::span<const std::uint8_t> bytes) {
  // Must come first, since it may replace block_; the copy target below is taken from the new
  // block.
  reserve(bytes.size());
  std::uint32_t start = len_;
  if (!bytes.empty()) std::memcpy(block_->data.get() + len_, bytes.data(), bytes.size());
  len_ += std::uint32_t(bytes.size());
  return BytesSlice(block_, start, len_);
}

BytesSlice AppendOnlyBytes::slice(std::uint32_t start, std::uint32_t end) const {
  // Tested against the written length, not the capacity, so the unused tail cannot be sliced.
  if (start > end || end > len_) vael::fatal("a slice of the shared bytes reaches past what was written");
  return BytesSlice(block_, start, end);
}

bool debug_fmt(Formatter& f, const BytesSlice& v) {
  auto data = v.bytes();
  return DebugStruct(f, "BytesSlice")
      .field("data", [&](Formatter& g) { return debug_fmt_byte_list(g, data); })
      .field("start", v.start())
      .field("end", v.end())
      .finish();
}

}  // namespace vael::crdt
