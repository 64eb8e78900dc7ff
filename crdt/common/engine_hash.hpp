#pragma once

// The engine's in-memory hash: a fast multiplicative mix with a fixed seed.
// Hash values are never stored or sent; each type only fixes which fields
// it feeds, in which order, so that hashing agrees with equality.

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace vael::crdt {

class EngineHasher {
 public:
  void write_u8(std::uint8_t v) { mix(v); }
  void write_u32(std::uint32_t v) { mix(v); }
  void write_u64(std::uint64_t v) { mix(v); }
  void write_usize(std::size_t v) { mix(std::uint64_t(v)); }
  // A block of bytes, without its length.
  void write_bytes(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      mix(w);
    }
    std::uint64_t tail = 0;
    std::size_t k = 0;
    for (; i < bytes.size(); ++i, ++k) tail |= std::uint64_t(bytes[i]) << (8 * k);
    if (k) mix(tail);
  }
  // A string: its bytes and a terminator, so that ("ab","c") and ("a","bc") differ.
  void write_str(std::string_view s) {
    write_bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    mix(0xFF);
  }
  std::uint64_t finish() const {
    std::uint64_t h = state_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }

 private:
  void mix(std::uint64_t w) { state_ = (((state_ << 5) | (state_ >> 59)) ^ w) * 0x517cc1b727220a95ULL; }
  std::uint64_t state_ = 0x243f6a8885a308d3ULL;  // fixed seed
};

}  // namespace vael::crdt
