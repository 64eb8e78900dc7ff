#include "crdt/columnar/rle.hpp"

namespace vael::crdt {

std::vector<std::uint8_t> encode_bool_rle(std::span<const bool> values) {
  BoolRleEncoder enc;
  for (bool b : values) enc.push(b);
  return enc.finish();
}

std::expected<std::optional<bool>, ColumnarError> BoolRleDecoder::next() {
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
    --left_;
    out.values.push_back(value_);
  }
  out.rest = cursor_.rest();
  return out;
}

}  // namespace vael::crdt
