/*
 * Turns integers into LEB128 bytes and reads records back from a borrowed span. The larger reads
 * build on the smaller ones: str checks what bytes returns, and bytes takes a length from varint
 * and passes it to raw. Errors come back as std::unexpected and the cursor is not rewound, so a
 * failed read can leave it inside a value.
 */
#include "crdt/common/record_codec.hpp"

#include "platform/base/utf8.hpp"

namespace vael::crdt {

std::string_view record_error_message(RecordError e) {
  switch (e) {
    case RecordError::EndOfInput: return "unexpected end of input";
    case RecordError::BadVarint: return "malformed varint";
    case RecordError::BadBool: return "invalid boolean";
    case RecordError::BadUtf8: return "invalid UTF-8";
    case RecordError::UnknownVariant: return "unknown variant";
    case RecordError::TooDeep: return "nesting too deep";
  }
  return "unknown record error";
}

// 300 goes out as AC 02: the low seven bits 0x2C with the more bit set, then 2. Zero still writes
// one byte.
void RecordWriter::u64(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(std::uint8_t(v | 0x80));
    v >>= 7;
  }
  out_.push_back(std::uint8_t(v));
}

std::expected<std::uint64_t, RecordError> RecordReader::varint(int max_bytes) {
  std::uint64_t v = 0;
  // Nine full bytes carry 63 bits, so a tenth may add one; four carry 28, so a fifth may add four.
  const std::uint8_t last_max = max_bytes == 10 ? 0x01 : 0x0F;
  switch (read_leb128(in_, pos_, max_bytes, last_max, v)) {
    case LebStatus::ok: return v;
    case LebStatus::end_of_input: return std::unexpected(RecordError::EndOfInput);
    case LebStatus::malformed: break;
  }
  return std::unexpected(RecordError::BadVarint);
}

std::expected<std::uint32_t, RecordError> RecordReader::varint_u32() {
  auto v = varint(5);
  if (!v) return std::unexpected(v.error());
  return std::uint32_t(*v);
}

std::expected<std::int64_t, RecordError> RecordReader::zigzag_i64() {
  auto u = varint(10);
  if (!u) return std::unexpected(u.error());
  // The low bit becomes a mask of all zeros or all ones: 3 gives 1 ^ ~0, which is -2.
  return std::int64_t((*u >> 1) ^ (~(*u & 1) + 1));
}

std::expected<std::int32_t, RecordError> RecordReader::zigzag_i32() {
  auto u = varint_u32();
  if (!u) return std::unexpected(u.error());
  return std::int32_t((*u >> 1) ^ (~(*u & 1) + 1));
}

std::expected<std::uint8_t, RecordError> RecordReader::byte() {
  if (pos_ >= in_.size()) return std::unexpected(RecordError::EndOfInput);
  return in_[pos_++];
}

std::expected<bool, RecordError> RecordReader::boolean() {
  auto b = byte();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(RecordError::BadBool);
  return *b == 1;
}

std::expected<std::span<const std::uint8_t>, RecordError> RecordReader::raw(std::size_t n) {
  // Comparing with what remains avoids the overflow that pos_ + n could hit on a huge declared
  // length.
  if (n > remaining()) return std::unexpected(RecordError::EndOfInput);
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::expected<std::span<const std::uint8_t>, RecordError> RecordReader::bytes() {
  auto n = varint(10);
  if (!n) return std::unexpected(n.error());
  return raw(*n);
}

std::expected<std::string_view, RecordError> RecordReader::str() {
  auto b = bytes();
  if (!b) return std::unexpected(b.error());
  std::string_view s(reinterpret_cast<const char*>(b->data()), b->size());
  if (!vael::is_valid_utf8(s)) return std::unexpected(RecordError::BadUtf8);
  return s;
}

}  // namespace vael::crdt
