/*
 * Reads boolean columns stored as alternating run lengths, either one value at a time, by exact
 * count, or until the input ends, and offers a one-call encoder. The three readers share the
 * cursor, the current value and the values left in the run, so a later call resumes inside a
 * half-used run.
 */
#include "crdt/columnar/rle.hpp"

namespace vael::crdt {

std::vector<std::uint8_t> encode_bool_rle(std::span<const bool> values) {
  BoolRleEncoder enc;
  for (bool b : values) enc.push(b);
  return enc.finish();
}

std::expected<std::optional<bool>, ColumnarError> BoolRleDecoder::next() {
  // Loops because a 0 run flips the value without yielding one. Since value_ starts as true, the
  // bytes 00 03 flip to false, then to true, and give three trues.
  while (left_ == 0) {
    auto r = read_varint_u64(cursor_);
    if (!r) {
      if (r.error() == SerdeErrorKind::EndOfInput) return std::optional<bool>{};
      return std::unexpected(ColumnarError::serialize(r.error()));
    }
    if (*r > kMaxRleGroup)
      return std::unexpected(ColumnarError::rle_decode("decode Rle count is too large : " + std::to_string(*r)));
    value_ = !value_;
    left_ = *r;
  }
  --left_;
  return std::optional<bool>(value_);
}

std::expected<DecodedN<bool>, ColumnarError> BoolRleDecoder::decode_n(std::size_t n) {
  DecodedN<bool> out;
  out.values.reserve(std::min<std::size_t>(n, 1u << 20));
  while (out.values.size() < n) {
    // Reads a header only while values are still wanted, so n = 0 consumes nothing and bytes after
    // the last needed run stay in rest.
    if (left_ == 0) {
      auto r = read_varint_u64(cursor_);
      if (!r)
        return std::unexpected(
            ColumnarError::rle_decode("The elements of decoder is less than n(" + std::to_string(n) + ")"));
      if (*r > kMaxRleGroup)
        return std::unexpected(ColumnarError::rle_decode("decode Rle count is too large : " + std::to_string(*r)));
      value_ = !value_;
      left_ = *r;
      continue;
    }
    // A whole run (or what is wanted of it) at once: vector<bool> fills words.
    std::size_t take = std::size_t(std::min<std::uint64_t>(left_, n - out.values.size()));
    out.values.insert(out.values.end(), take, value_);
    left_ -= take;
  }
  out.rest = cursor_.rest();
  return out;
}

std::expected<void, ColumnarError> BoolRleDecoder::drain(std::vector<bool>& out, std::size_t max_values) {
  auto too_many = [&] {
    return std::unexpected(ColumnarError::rle_decode("column holds more than " + std::to_string(max_values) + " values"));
  };
  for (;;) {
    if (left_ > 0) {
      // Values already in out count against the limit, and the inner min keeps the subtraction
      // from wrapping when out is already longer. With a limit of 10 and 8 present, a run of 3 is
      // refused before anything is inserted.
      if (left_ > max_values - std::min(max_values, out.size())) return too_many();
      out.insert(out.end(), std::size_t(left_), value_);
      left_ = 0;
    }
    auto r = read_varint_u64(cursor_);
    if (!r) {
      if (r.error() == SerdeErrorKind::EndOfInput) return {};
      return std::unexpected(ColumnarError::serialize(r.error()));
    }
    if (*r > kMaxRleGroup)
      return std::unexpected(ColumnarError::rle_decode("decode Rle count is too large : " + std::to_string(*r)));
    value_ = !value_;
    left_ = *r;
  }
}

}  // namespace vael::crdt
