/*
 * Turns integers and length-prefixed byte strings into column bytes and back. The varint readers
 * funnel through read_leb, which advances the caller's cursor under a byte limit set by the
 * integer width; signed readers read the unsigned form first and then undo the zigzag. Writers
 * mirror this by appending to the caller's vector through write_leb. Read errors are passed up
 * unchanged.
 */
#include "crdt/columnar/varint.hpp"

#include "crdt/common/record_codec.hpp"

#include <string>

namespace vael::crdt {

namespace {

// Reads up to `max_bytes` groups; the last allowed byte must not exceed
// `last_max` (which also rules out a continuation bit there).
template <class U>
[[nodiscard]] std::expected<U, SerdeErrorKind> read_leb(ColumnCursor& cursor, int max_bytes, std::uint8_t last_max) {
  U result = 0;
  switch (read_leb128(cursor.data, cursor.position, max_bytes, last_max, result)) {
    case LebStatus::ok: return result;
    case LebStatus::end_of_input: return std::unexpected(SerdeErrorKind::EndOfInput);
    case LebStatus::malformed: break;
  }
  return std::unexpected(SerdeErrorKind::InvalidVarint);
}

template <class U>
void write_leb(std::vector<std::uint8_t>& out, U value) {
  // Sized for the widest type: 128 bits in groups of 7 need 19 bytes. A wider U would need a
  // larger buffer.
  std::uint8_t buf[19];
  int n = 0;
  // Low groups go first, each marked as continued. 300 gives 0xAC (44 with bit 7 set), then 0x02.
  // Zero skips the loop and still produces one byte.
  while (value >= 0x80) {
    buf[n++] = std::uint8_t(value & 0x7F) | 0x80;
    value >>= 7;
  }
  buf[n++] = std::uint8_t(value);
  out.insert(out.end(), buf, buf + n);
}

}  // namespace

[[nodiscard]] std::expected<std::uint32_t, SerdeErrorKind> read_varint_u32(ColumnCursor& cursor) {
  // The last-byte limit is whatever the full groups leave over. Four groups hold 28 of 32 bits, so
  // the fifth byte may use 4 bits (0x0F); nine hold 63 of 64, leaving 1; eighteen hold 126 of 128,
  // leaving 2.
  return read_leb<std::uint32_t>(cursor, 5, 0x0F);
}
[[nodiscard]] std::expected<std::uint64_t, SerdeErrorKind> read_varint_u64(ColumnCursor& cursor) {
  return read_leb<std::uint64_t>(cursor, 10, 0x01);
}
[[nodiscard]] std::expected<u128, SerdeErrorKind> read_varint_u128(ColumnCursor& cursor) {
  return read_leb<u128>(cursor, 19, 0x03);
}

[[nodiscard]] std::expected<std::int32_t, SerdeErrorKind> read_zigzag_varint_i32(ColumnCursor& cursor) {
  auto z = read_varint_u32(cursor);
  if (!z) return std::unexpected(z.error());
  return zigzag_decode_i32(*z);
}
[[nodiscard]] std::expected<std::int64_t, SerdeErrorKind> read_zigzag_varint_i64(ColumnCursor& cursor) {
  auto z = read_varint_u64(cursor);
  if (!z) return std::unexpected(z.error());
  return zigzag_decode_i64(*z);
}
[[nodiscard]] std::expected<i128, SerdeErrorKind> read_zigzag_varint_i128(ColumnCursor& cursor) {
  auto z = read_varint_u128(cursor);
  if (!z) return std::unexpected(z.error());
  return zigzag_decode_i128(*z);
}

[[nodiscard]] std::expected<std::span<const std::uint8_t>, SerdeErrorKind> read_byte_string(ColumnCursor& cursor) {
  auto len = read_varint_u64(cursor);
  if (!len) return std::unexpected(len.error());
  // A length larger than what remains is an end-of-input error, and by then the cursor already
  // stands past the length prefix.
  return cursor.read_bytes(*len);
}

void write_varint_u64(std::vector<std::uint8_t>& out, std::uint64_t value) { write_leb(out, value); }
void write_varint_u128(std::vector<std::uint8_t>& out, u128 value) { write_leb(out, value); }
void write_zigzag_varint_i64(std::vector<std::uint8_t>& out, std::int64_t value) {
  write_leb(out, zigzag_encode_i64(value));
}
void write_zigzag_varint_i128(std::vector<std::uint8_t>& out, i128 value) {
  write_leb(out, zigzag_encode_i128(value));
}
void write_byte_string(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  write_varint_u64(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::string i128_to_string(i128 value) {
  // Zero would never enter the digit loop and would come out as empty text.
  if (value == 0) return "0";
  bool neg = value < 0;
  // Negating as unsigned keeps the lowest value correct: its magnitude, 2^127, does not fit in
  // i128.
  u128 mag = neg ? u128(0) - u128(value) : u128(value);
  // Digits are collected lowest first and the sign last, then reversed: -42 builds "24-" and
  // returns "-42".
  std::string digits;
  while (mag != 0) {
    digits.push_back(char('0' + int(mag % 10)));
    mag /= 10;
  }
  if (neg) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace vael::crdt
