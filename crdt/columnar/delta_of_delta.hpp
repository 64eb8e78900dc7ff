#pragma once

// Delta-of-delta columns (timestamps and counters of change headers).
//
//   offset 0   1 byte    head marker: 00 no values, 01 a first value follows
//   offset 1   1..10     (marker 01 only) first value, zigzag i64 LEB128
//   next       1 byte    valid bits in the last stream byte (1..8; 0 = empty)
//   rest                 bit stream, most significant bit first
//
// One code per value after the first; d = (v - prev) - prev_delta:
//   d == 0                   0
//   -63 ..= 64               10     + 7 bits  (d + 63)
//   -255 ..= 256             110    + 9 bits  (d + 255)
//   -2047 ..= 2048           1110   + 12 bits (d + 2047)
//   -1048575 ..= 1048576     11110  + 21 bits (d + 1048575)
//   otherwise                11111  + 64 bits (two's complement)
//
//   10, 11, 12, 14  ->  01 14 03 A0 28 00

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "crdt/columnar/delta_rle.hpp"

namespace vael::crdt {

class DeltaOfDeltaEncoder {
 public:
  // Fails with RleEncodeError when a difference overflows 64 bits; the
  // encoder is then abandoned.
  [[nodiscard]] std::expected<void, ColumnarError> push(std::int64_t v);
  std::vector<std::uint8_t> finish();

 private:
  void push_bits(std::uint64_t value, unsigned n);

  std::optional<std::int64_t> head_;          // the first value
  std::vector<std::uint64_t> words_{0};       // the bit stream, MSB first
  unsigned used_ = 0;                          // bits used in the last word
  bool has_data_ = false;                      // a value after the first was pushed
  std::int64_t prev_value_ = 0;
  std::int64_t prev_delta_ = 0;
};

class DeltaOfDeltaDecoder {
 public:
  // Reads the head and the valid-bit count; the decoder borrows `input`.
  [[nodiscard]] static std::expected<DeltaOfDeltaDecoder, ColumnarError> create(std::span<const std::uint8_t> input);

  // The next `n` bits (1..64); nothing when fewer remain (nothing moves then).
  std::optional<std::uint64_t> read_bits(unsigned n);

  // The next value as i64, std::nullopt when the column holds no more.
  // A stream ending inside a code is an RleDecodeError.
  [[nodiscard]] std::expected<std::optional<std::int64_t>, ColumnarError> next();

  // The unread rest of the input: the stream from the byte position on,
  // skipping a partly read byte.
  std::span<const std::uint8_t> rest() const;

 private:
  DeltaOfDeltaDecoder() = default;
  std::size_t bits_left() const;

  bool head_pending_ = false;
  std::int64_t head_ = 0;
  std::span<const std::uint8_t> stream_;
  std::size_t byte_pos_ = 0;
  unsigned bit_pos_ = 0;       // 0..7 inside stream_[byte_pos_]
  unsigned last_valid_ = 0;    // valid bits of the stream's last byte
  std::int64_t prev_value_ = 0;
  std::int64_t prev_delta_ = 0;
};

[[nodiscard]] std::expected<std::vector<std::uint8_t>, ColumnarError> encode_delta_of_delta(std::span<const std::int64_t> values);

// Exactly `n` values of column type T, and the unread rest of the input.
template <class T>
[[nodiscard]] std::expected<DecodedN<T>, ColumnarError> decode_delta_of_delta_column(std::span<const std::uint8_t> input,
                                                                      std::size_t n) {
  auto dec = DeltaOfDeltaDecoder::create(input);
  if (!dec) return std::unexpected(dec.error());
  DecodedN<T> out;
  out.values.reserve(std::min<std::size_t>(n, (1u << 20) / sizeof(T)));
  for (std::size_t i = 0; i < n; ++i) {
    auto v = dec->next();
    if (!v) return std::unexpected(v.error());
    if (!*v)
      return std::unexpected(
          ColumnarError::rle_decode("The elements of decoder is less than n (" + std::to_string(n) + ")"));
    auto t = narrow_i128<T>(i128(**v));
    if (!t) return std::unexpected(t.error());
    out.values.push_back(*t);
  }
  out.rest = dec->rest();
  return out;
}

}  // namespace vael::crdt
