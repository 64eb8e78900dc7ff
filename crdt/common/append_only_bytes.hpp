#pragma once

// An append-only byte buffer for text content and the slices cut from it.
// Bytes once written never move inside their block; growing moves the
// buffer to a larger block while slices keep the old one alive.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "crdt/common/debug_fmt_fwd.hpp"

namespace vael::crdt {

namespace detail {
struct ByteBlock {
  std::unique_ptr<std::uint8_t[]> data;
  std::uint32_t capacity = 0;
};
}  // namespace detail

class BytesSlice {
 public:
  BytesSlice() = default;
  // REQUIRES: start <= end <= block capacity (checked on access).
  BytesSlice(std::shared_ptr<const detail::ByteBlock> block, std::uint32_t start, std::uint32_t end)
      : block_(std::move(block)), start_(start), end_(end) {}

  // The viewed bytes; valid while this slice (or a copy) lives.
  std::span<const std::uint8_t> bytes() const;
  std::string_view as_str() const {
    auto b = bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  std::uint32_t start() const { return start_; }
  std::uint32_t end() const { return end_; }
  std::uint32_t len() const { return end_ - start_; }
  // A sub-slice by offsets relative to this slice. REQUIRES: from <= to <= len().
  BytesSlice slice(std::uint32_t from, std::uint32_t to) const;
  // Whether `next` continues this slice in the same block.
  bool can_merge(const BytesSlice& next) const { return block_ == next.block_ && end_ == next.start_; }
  void merge(const BytesSlice& next) { end_ = next.end_; }

 private:
  std::shared_ptr<const detail::ByteBlock> block_;
  std::uint32_t start_ = 0;
  std::uint32_t end_ = 0;
};

class AppendOnlyBytes {
 public:
  AppendOnlyBytes() = default;

  std::uint32_t len() const { return len_; }
  std::uint32_t capacity() const { return block_ ? block_->capacity : 0; }
  // Makes room for `additional` more bytes (growth: max(32, 2 x capacity),
  // doubled until it fits). Fatal when the size cannot be held.
  void reserve(std::size_t additional);
  // Appends bytes; returns the slice that now holds them.
  BytesSlice push(std::span<const std::uint8_t> bytes);
  BytesSlice push_str(std::string_view s) {
    return push({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  // A slice of written bytes [start, end). REQUIRES: start <= end <= len().
  BytesSlice slice(std::uint32_t start, std::uint32_t end) const;

 private:
  std::shared_ptr<detail::ByteBlock> block_;
  std::uint32_t len_ = 0;  // bytes written into block_
};

bool debug_fmt(Formatter& f, const BytesSlice& v);

}  // namespace vael::crdt
