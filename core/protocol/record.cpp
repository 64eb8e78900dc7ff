/*
 * Writes and reads the compact record encoding. The writer appends to its buffer, sending integers
 * wider than a byte and all lengths through one varint routine. The reader moves a single cursor
 * forward over borrowed bytes; its other reads are built on varint, take and u8, which check the
 * bounds. A failed read can leave the cursor part way through a value, for example after a length
 * whose bytes are missing, so a caller should give up on the record at the first error.
 */
#include "core/protocol/record.hpp"

#include "crdt/ruvo.hpp"
#include "platform/base/utf8.hpp"

namespace vael::core {

// The switch has no default, so compilers can warn when a new Kind lacks a message; the last
// return covers values outside the enumeration.
std::string RecordError::message() const {
  switch (kind_) {
    case Kind::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case Kind::BadVarint: return "Found a varint that didn't terminate";
    case Kind::BadBool: return "Found a bool that wasn't 0 or 1";
    case Kind::BadUtf8: return "Tried to parse invalid utf-8";
    case Kind::BadOption: return "Found an Option discriminant that wasn't 0 or 1";
    case Kind::BadVariant: return "Found a value the record format does not allow";
  }
  return "record decoding failed";
}

// Low seven bits first, with the high bit set while more follow: 300 gives AC, then 300 >> 7 = 2
// gives 02. Zero still writes one byte, 00.
void RecordWriter::varint(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

// Zigzag keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3. The left shift is
// done unsigned to avoid signed overflow, while v >> 31 must stay signed to give all ones for a
// negative value.
void RecordWriter::i32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  varint((u << 1) ^ static_cast<std::uint32_t>(v >> 31));
}

// The caller must pass valid UTF-8: nothing is checked here, and RecordReader::text refuses
// anything else.
void RecordWriter::text(std::string_view s) {
  varint(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void RecordWriter::bytes(std::span<const std::uint8_t> b) {
  varint(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

RecordResult<std::uint64_t> RecordReader::varint(unsigned max_bytes, std::uint8_t last_limit) {
  std::uint64_t value = 0;
  switch (crdt::read_leb128(in_, pos_, int(max_bytes), last_limit, value)) {
    case crdt::LebStatus::ok: return value;
    case crdt::LebStatus::end_of_input: return std::unexpected(RecordError(RecordError::Kind::UnexpectedEnd));
    case crdt::LebStatus::malformed: break;
  }
  return std::unexpected(RecordError(RecordError::Kind::BadVarint));
}

RecordResult<std::span<const std::uint8_t>> RecordReader::take(std::uint64_t n) {
  // Compared with what remains, not as pos_ + n, which could wrap for a huge length. Once this
  // passes, n fits std::size_t and the casts lose nothing.
  if (n > remaining()) return std::unexpected(RecordError(RecordError::Kind::UnexpectedEnd));
  auto s = in_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return s;
}

RecordResult<std::uint8_t> RecordReader::u8() {
  if (pos_ >= in_.size()) return std::unexpected(RecordError(RecordError::Kind::UnexpectedEnd));
  return in_[pos_++];
}

RecordResult<bool> RecordReader::boolean() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(RecordError(RecordError::Kind::BadBool));
  return *b == 1;
}

RecordResult<bool> RecordReader::option() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(RecordError(RecordError::Kind::BadOption));
  return *b == 1;
}

RecordResult<std::uint16_t> RecordReader::u16() {
  // Two full groups carry 14 bits and the third byte may add two, so 65535 is FF FF 03 and nothing
  // larger passes. The limits in u32 and u64 follow the same sum: 28 + 4 and 63 + 1 bits.
  auto v = varint(3, 0x03);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}

RecordResult<std::uint32_t> RecordReader::u32() {
  auto v = varint(5, 0x0F);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

RecordResult<std::uint64_t> RecordReader::u64() { return varint(10, 0x01); }

RecordResult<std::int32_t> RecordReader::i32() {
  auto v = u32();
  if (!v) return std::unexpected(v.error());
  const std::uint32_t u = *v;
  // Undoes RecordWriter::i32: an odd value flips all bits of its half, so 3 gives 1 ^ FFFFFFFF =
  // -2.
  return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u)));
}

RecordResult<std::string> RecordReader::text() {
  auto len = u64();
  if (!len) return std::unexpected(len.error());
  // The length is checked against the input before the string is built, so a false length cannot
  // cause a large allocation.
  auto b = take(*len);
  if (!b) return std::unexpected(b.error());
  std::string s(reinterpret_cast<const char*>(b->data()), b->size());
  if (!is_valid_utf8(s)) return std::unexpected(RecordError(RecordError::Kind::BadUtf8));
  return s;
}

RecordResult<std::vector<std::uint8_t>> RecordReader::bytes() {
  auto len = u64();
  if (!len) return std::unexpected(len.error());
  auto b = take(*len);
  if (!b) return std::unexpected(b.error());
  return std::vector<std::uint8_t>(b->begin(), b->end());
}

// On a short input `out` is left untouched, since the copy comes after the check.
RecordResult<void> RecordReader::fixed(std::span<std::uint8_t> out) {
  auto b = take(out.size());
  if (!b) return std::unexpected(b.error());
  std::copy(b->begin(), b->end(), out.begin());
  return {};
}

}  // namespace vael::core
