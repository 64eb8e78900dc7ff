#pragma once

// An immutable byte string whose copies and sub-slices share one
// reference-counted buffer. Ordered as unsigned bytes, lexicographically, a
// proper prefix first (the key order of the block store).

#include <compare>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vael::crdt {

class SharedBytes {
 public:
  // The empty string (no buffer).
  SharedBytes() = default;
  // Takes over `bytes` as a new buffer.
  explicit SharedBytes(std::vector<std::uint8_t> bytes)
      : buf_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))), off_(0), len_(buf_->size()) {}
  // A new buffer holding a copy of `bytes`.
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  static SharedBytes from_text(std::string_view text) {
    return copy_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  const std::uint8_t* data() const { return len_ ? buf_->data() + off_ : nullptr; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return buf_->data()[off_ + i]; }
  // A view of the bytes, valid while this value (or a copy) lives.
  std::span<const std::uint8_t> span() const { return {data(), len_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), len_}; }
  // A sub-range sharing the buffer. REQUIRES: start <= end <= size().
  SharedBytes slice(std::size_t start, std::size_t end) const {
    SharedBytes s;
    if (end > start) {
      s.buf_ = buf_;
      s.off_ = off_ + start;
      s.len_ = end - start;
    }
    return s;
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.data(), b.data(), a.len_) == 0);
  }
  friend std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) {
    return compare_bytes(a.span(), b.span());
  }

  static std::strong_ordering compare_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.size() <=> b.size();
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> buf_;  // null for the empty string
  std::size_t off_ = 0;                                   // start of the view in buf_
  std::size_t len_ = 0;
};

}  // namespace vael::crdt
