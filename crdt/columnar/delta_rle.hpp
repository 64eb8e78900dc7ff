#pragma once

// Delta run-length columns: the run-length format of rle.hpp over signed
// 128-bit values, each the difference to the previous column value (the value
// before the first is 0). No count: the column ends where its bytes end.
//
//   10, 11, 12, 13  ->  differences 10, 1, 1, 1  ->  01 14 06 02

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crdt/columnar/rle.hpp"

namespace vael::crdt {

inline i128 saturating_add_i128(i128 a, i128 b) {
  i128 r;
  if (__builtin_add_overflow(a, b, &r)) {
    const i128 max = i128(~u128(0) >> 1);
    return b > 0 ? max : -max - 1;
  }
  return r;
}
inline i128 saturating_sub_i128(i128 a, i128 b) {
  i128 r;
  if (__builtin_sub_overflow(a, b, &r)) {
    const i128 max = i128(~u128(0) >> 1);
    return b < 0 ? max : -max - 1;
  }
  return r;
}

// Narrows a decoded 128-bit number to the column type T (u32, u64, i32, i64).
template <class T>
[[nodiscard]] std::expected<T, ColumnarError> narrow_i128(i128 v) {
  if (v < i128(std::numeric_limits<T>::min()) || v > i128(std::numeric_limits<T>::max()))
    return std::unexpected(ColumnarError::rle_decode(i128_to_string(v) + " cannot be safely converted from i128"));
  return T(v);
}

template <class T>
class DeltaRleEncoder {
 public:
  explicit DeltaRleEncoder(std::uint64_t max_group = kMaxRleGroup) : rle_(max_group) {}
  void push(T x) {
    i128 wide = i128(x);
    rle_.push(saturating_sub_i128(wide, previous_));
    previous_ = wide;
  }
  std::vector<std::uint8_t> finish() { return rle_.finish(); }

 private:
  RleEncoder<i128> rle_;
  i128 previous_ = 0;  // the last column value pushed
};

template <class T>
std::vector<std::uint8_t> encode_delta_rle(std::span<const T> values) {
  DeltaRleEncoder<T> enc;
  for (T v : values) enc.push(v);
  return enc.finish();
}

template <class T>
class DeltaRleDecoder {
 public:
  explicit DeltaRleDecoder(std::span<const std::uint8_t> bytes) : rle_(bytes) {}

  // The next value; std::nullopt at the end of the column.
  [[nodiscard]] std::expected<std::optional<T>, ColumnarError> next() {
    auto d = rle_.next();
    if (!d) return std::unexpected(d.error());
    if (!*d) return std::optional<T>{};
    sum_ = saturating_add_i128(sum_, **d);
    auto v = narrow_i128<T>(sum_);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(*v);
  }

 private:
  RleDecoder<i128> rle_;
  i128 sum_ = 0;  // running sum of the differences
};

}  // namespace vael::crdt
