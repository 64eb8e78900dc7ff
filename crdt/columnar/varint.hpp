#pragma once

// Integer encodings shared by every column codec.
//
//   unsigned LEB128   7 bits per byte, low group first, bit 7 = more follows
//                     u32: <= 5 bytes, 5th <= 0x0F
//                     u64: <= 10 bytes, 10th <= 0x01
//                     u128: <= 19 bytes, 19th <= 0x03
//   zigzag            (n << 1) ^ (n >> (w - 1)), then LEB128 of width w
//   byte string       u64 LEB128 length, then the bytes
//
// Writers emit the shortest form; readers accept redundant groups within the
// width's byte limit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crdt/columnar/columnar_error.hpp"

namespace vael::crdt {

using i128 = __int128;
using u128 = unsigned __int128;

// A read position over borrowed bytes. The bytes must outlive the cursor.
// A failed read keeps the position it reached (it is not rewound).
struct ColumnCursor {
  std::span<const std::uint8_t> data;
  std::size_t position = 0;

  ColumnCursor() = default;
  explicit ColumnCursor(std::span<const std::uint8_t> bytes) : data(bytes) {}

  std::size_t limit() const { return data.size(); }
  std::size_t remaining() const { return data.size() - position; }
  bool at_end() const { return position >= data.size(); }
  // The unread bytes (a view into `data`).
  std::span<const std::uint8_t> rest() const { return data.subspan(position); }

  [[nodiscard]] std::expected<std::uint8_t, SerdeErrorKind> read_byte() {
    if (position >= data.size()) return std::unexpected(SerdeErrorKind::EndOfInput);
    return data[position++];
  }
  // `n` bytes as a view into `data`; end of input when fewer remain (the
  // position is then left unchanged).
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, SerdeErrorKind> read_bytes(std::size_t n) {
    if (n > remaining()) return std::unexpected(SerdeErrorKind::EndOfInput);
    auto out = data.subspan(position, n);
    position += n;
    return out;
  }
};

[[nodiscard]] std::expected<std::uint32_t, SerdeErrorKind> read_varint_u32(ColumnCursor& cursor);
std::expected<std::uint64_t, SerdeErrorKind> read_varint_u64(ColumnCursor& cursor);
[[nodiscard]] std::expected<u128, SerdeErrorKind> read_varint_u128(ColumnCursor& cursor);
std::expected<std::int32_t, SerdeErrorKind> read_zigzag_varint_i32(ColumnCursor& cursor);
[[nodiscard]] std::expected<std::int64_t, SerdeErrorKind> read_zigzag_varint_i64(ColumnCursor& cursor);
std::expected<i128, SerdeErrorKind> read_zigzag_varint_i128(ColumnCursor& cursor);
// A byte string, borrowed from the cursor's bytes.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, SerdeErrorKind> read_byte_string(ColumnCursor& cursor);

void write_varint_u64(std::vector<std::uint8_t>& out, std::uint64_t value);
void write_varint_u128(std::vector<std::uint8_t>& out, u128 value);
void write_zigzag_varint_i64(std::vector<std::uint8_t>& out, std::int64_t value);
void write_zigzag_varint_i128(std::vector<std::uint8_t>& out, i128 value);
void write_byte_string(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);

inline std::uint64_t zigzag_encode_i64(std::int64_t n) {
  return (std::uint64_t(n) << 1) ^ std::uint64_t(n >> 63);
}
inline std::int64_t zigzag_decode_i64(std::uint64_t z) {
  return std::int64_t((z >> 1) ^ (~(z & 1) + 1));
}
inline std::uint32_t zigzag_encode_i32(std::int32_t n) {
  return (std::uint32_t(n) << 1) ^ std::uint32_t(n >> 31);
}
inline std::int32_t zigzag_decode_i32(std::uint32_t z) {
  return std::int32_t((z >> 1) ^ (~(z & 1) + 1));
}
inline u128 zigzag_encode_i128(i128 n) { return (u128(n) << 1) ^ u128(n >> 127); }
inline i128 zigzag_decode_i128(u128 z) { return i128((z >> 1) ^ (~(z & 1) + 1)); }

// Decimal text of a 128-bit number (fmt has no portable form for it).
std::string i128_to_string(i128 value);

}  // namespace vael::crdt
