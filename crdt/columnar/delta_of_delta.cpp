/*
 * Packs a sequence of 64-bit integers into a bit stream that stores how much the step between
 * neighbours changes, and unpacks it again. The encoder keeps the last value and the last step,
 * appends one variable-length code per later value to 64-bit words, and lays everything out as
 * bytes in finish(). On the other side create() parses the front part, and each next() reads one
 * code and rebuilds the value from the same two running numbers. Both sides start from a step of 0
 * and must update in the same order.
 */
#include "crdt/columnar/delta_of_delta.hpp"

namespace vael::crdt {

std::expected<void, ColumnarError> DeltaOfDeltaEncoder::push(std::int64_t v) {
  if (!head_) {
    head_ = v;
    prev_value_ = v;
    return {};
  }
  has_data_ = true;
  std::int64_t delta, d;
  if (__builtin_sub_overflow(v, prev_value_, &delta))
    return std::unexpected(ColumnarError::rle_encode("delta overflow 64 bits"));
  // The second value meets prev_delta_ at 0, so its d is the plain difference: 10, 11, 12, 14 has
  // steps 1, 1, 2 and gives d = 1, 0, 1.
  if (__builtin_sub_overflow(delta, prev_delta_, &d))
    return std::unexpected(ColumnarError::rle_encode("delta of delta overflow 64 bits"));
  prev_value_ = v;
  prev_delta_ = delta;
  if (d == 0) {
    push_bits(0, 1);
  } else if (d >= -63 && d <= 64) {
    push_bits(0b10, 2);
    // The bias maps -63..64 onto 0..127, which fills 7 bits exactly; d = 1 is stored as 64. The
    // wider classes work the same way, and the offsets in next() must mirror these biases.
    push_bits(std::uint64_t(d + 63), 7);
  } else if (d >= -255 && d <= 256) {
    push_bits(0b110, 3);
    push_bits(std::uint64_t(d + 255), 9);
  } else if (d >= -2047 && d <= 2048) {
    push_bits(0b1110, 4);
    push_bits(std::uint64_t(d + 2047), 12);
  } else if (d >= -1048575 && d <= 1048576) {
    push_bits(0b11110, 5);
    push_bits(std::uint64_t(d + 1048575), 21);
  } else {
    push_bits(0b11111, 5);
    push_bits(std::uint64_t(d), 64);
  }
  return {};
}

// Appends the low n bits of value, highest first. Bits of value above n must be zero, or they
// would be ORed over bits already written.
void DeltaOfDeltaEncoder::push_bits(std::uint64_t value, unsigned n) {
  // A full word needs its own branch: in the split below, n = 64 would give a shift by 64, which
  // is undefined.
  if (used_ == 64) {
    words_.push_back(n == 64 ? value : value << (64 - n));
    used_ = n;
  } else if (n <= 64 - used_) {
    words_.back() |= value << (64 - used_ - n);
    used_ += n;
  } else {
    // The bits straddle two words: the low k open the next one. With used_ = 60 and n = 7, k is 3,
    // so four bits go here and three there.
    unsigned k = n - (64 - used_);
    words_.back() |= value >> k;
    words_.push_back(value << (64 - k));
    used_ = k;
  }
}

std::vector<std::uint8_t> DeltaOfDeltaEncoder::finish() {
  std::vector<std::uint8_t> out;
  if (head_) {
    out.push_back(1);
    write_zigzag_varint_i64(out, *head_);
  } else {
    out.push_back(0);
  }
  unsigned valid = used_ % 8;
  // A remainder of 0 means a full last byte or no stream at all, and has_data_ tells them apart:
  // 16 bits give 8, 19 bits give 3.
  if (valid == 0) valid = has_data_ ? 8 : 0;
  out.push_back(std::uint8_t(valid));
  for (std::size_t i = 0; i + 1 < words_.size(); ++i)
    for (int b = 7; b >= 0; --b) out.push_back(std::uint8_t(words_[i] >> (8 * b)));
  unsigned last_bytes = (used_ + 7) / 8;
  for (unsigned i = 0; i < last_bytes; ++i) out.push_back(std::uint8_t(words_.back() >> (56 - 8 * i)));
  return out;
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, ColumnarError> encode_delta_of_delta(std::span<const std::int64_t> values) {
  DeltaOfDeltaEncoder enc;
  for (auto v : values)
    if (auto r = enc.push(v); !r) return std::unexpected(r.error());
  return enc.finish();
}

std::expected<DeltaOfDeltaDecoder, ColumnarError> DeltaOfDeltaDecoder::create(std::span<const std::uint8_t> input) {
  ColumnCursor c(input);
  auto marker = c.read_byte();
  if (!marker) return std::unexpected(ColumnarError::serialize(marker.error()));
  DeltaOfDeltaDecoder dec;
  if (*marker == 1) {
    auto head = read_zigzag_varint_i64(c);
    if (!head) return std::unexpected(ColumnarError::serialize(head.error()));
    dec.head_pending_ = true;
    dec.head_ = *head;
  } else if (*marker != 0) {
    return std::unexpected(ColumnarError::serialize(SerdeErrorKind::InvalidOption));
  }
  auto valid = c.read_byte();
  if (!valid) return std::unexpected(ColumnarError::rle_decode("Invalid DeltaOfDelta input"));
  // A count above 8 in damaged input is read as 8: no read passes the last byte.
  dec.last_valid_ = *valid > 8 ? 8 : *valid;
  dec.stream_ = c.rest();
  return dec;
}

std::size_t DeltaOfDeltaDecoder::bits_left() const {
  if (byte_pos_ >= stream_.size()) return 0;
  // Padding after last_valid_ is not counted; its zero bits would otherwise decode as further d ==
  // 0 codes. Three bytes with 3 valid bits hold 19.
  std::size_t full = (stream_.size() - byte_pos_ - 1) * 8 + last_valid_;
  return full > bit_pos_ ? full - bit_pos_ : 0;
}

std::optional<std::uint64_t> DeltaOfDeltaDecoder::read_bits(unsigned n) {
  if (bits_left() < n) return std::nullopt;
  std::uint64_t out = 0;
  while (n > 0) {
    unsigned avail = 8 - bit_pos_;
    unsigned take = n < avail ? n : avail;
    std::uint8_t byte = stream_[byte_pos_];
    // Takes at most the rest of one byte per round. Reading 7 bits of A0 28 from bit 2 takes
    // 100000, then 0, giving 64.
    std::uint64_t bits = (byte >> (avail - take)) & ((1u << take) - 1);
    out = (take == 64 ? 0 : out << take) | bits;
    bit_pos_ += take;
    n -= take;
    if (bit_pos_ == 8) {
      bit_pos_ = 0;
      ++byte_pos_;
    }
  }
  return out;
}

std::expected<std::optional<std::int64_t>, ColumnarError> DeltaOfDeltaDecoder::next() {
  if (head_pending_) {
    head_pending_ = false;
    prev_value_ = head_;
    return std::optional<std::int64_t>(head_);
  }
  auto first = read_bits(1);
  // Running out before a code's first bit is the normal end of the column; running out later is an
  // error.
  if (!first) return std::optional<std::int64_t>{};
  std::int64_t d = 0;
  if (*first == 1) {
    static constexpr struct {
      unsigned bits;
      std::int64_t offset;
    } kClasses[] = {{7, -63}, {9, -255}, {12, -2047}, {21, -1048575}, {64, 0}};
    std::size_t cls = 0;
    // Counts the ones after the first, up to four. The longest prefix, 11111, has no closing 0, so
    // the loop must stop by count.
    while (cls < 4) {
      auto b = read_bits(1);
      if (!b) return std::unexpected(ColumnarError::rle_decode("Invalid DeltaOfDelta input: stream ends inside a code"));
      if (*b == 0) break;
      ++cls;
    }
    auto payload = read_bits(kClasses[cls].bits);
    if (!payload)
      return std::unexpected(ColumnarError::rle_decode("Invalid DeltaOfDelta input: stream ends inside a code"));
    d = std::int64_t(*payload + std::uint64_t(kClasses[cls].offset));
  }
  // Only damaged input overflows here; it wraps.
  prev_delta_ = std::int64_t(std::uint64_t(prev_delta_) + std::uint64_t(d));
  prev_value_ = std::int64_t(std::uint64_t(prev_value_) + std::uint64_t(prev_delta_));
  return std::optional<std::int64_t>(prev_value_);
}

std::span<const std::uint8_t> DeltaOfDeltaDecoder::rest() const {
  std::size_t pos = byte_pos_ + (bit_pos_ > 0 ? 1 : 0);
  if (pos > stream_.size()) pos = stream_.size();
  return stream_.subspan(pos);
}

}  // namespace vael::crdt
