#pragma once

// The compact binary record encoding of peer records, version vectors,
// pairing messages and ticket addresses. No field names, tags or version:
//
//   u8                 1 byte as is
//   bool               00 | 01
//   u16 / u32 / u64    LEB128, low group first, bit 7 = more; at most
//                      3 / 5 / 10 bytes, the last allowed byte <= 03 / 0F / 01
//   i32                zigzag, then as u32
//   text, bytes        u64 length, then the bytes (text must be UTF-8)
//   [u8; N]            the N bytes, no length
//   option             00 | 01 value
//   sequence, map      u64 count, then the elements
//   enumeration        u32 variant index, then the variant's fields
//
// Writers emit the shortest varints; readers accept longer forms within the
// limits and stop after the record's last field, ignoring what follows.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace vael::core {

class RecordError {
 public:
  enum class Kind { UnexpectedEnd, BadVarint, BadBool, BadUtf8, BadOption, BadVariant };
  explicit RecordError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // "Hit the end of buffer, expected more data", "Found a bool that wasn't 0 or 1", ...
  std::string message() const;
  friend bool operator==(const RecordError&, const RecordError&) = default;

 private:
  Kind kind_;
};

// Bytes that do not read as a record are Damaged.
inline ErrorKind error_kind(const RecordError&) { return ErrorKind::Damaged; }

template <class T>
using RecordResult = std::expected<T, RecordError>;

// Appends values to a growable buffer; writing cannot fail.
class RecordWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v) { varint(v); }
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  void i32(std::int32_t v);
  void count(std::size_t n) { varint(n); }
  void variant(std::uint32_t index) { varint(index); }
  void option(bool present) { boolean(present); }
  void text(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);
  void fixed(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  const std::vector<std::uint8_t>& buffer() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void varint(std::uint64_t v);
  std::vector<std::uint8_t> out_;
};

// Consumes a borrowed buffer from the front; `input` must outlive the reader.
class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> input) : in_(input) {}

  RecordResult<std::uint8_t> u8();
  RecordResult<bool> boolean();
  RecordResult<std::uint16_t> u16();
  RecordResult<std::uint32_t> u32();
  RecordResult<std::uint64_t> u64();
  RecordResult<std::int32_t> i32();
  RecordResult<std::uint64_t> count() { return u64(); }
  RecordResult<std::uint32_t> variant() { return u32(); }
  // True when a value follows.
  RecordResult<bool> option();
  RecordResult<std::string> text();
  RecordResult<std::vector<std::uint8_t>> bytes();
  // Exactly out.size() bytes.
  RecordResult<void> fixed(std::span<std::uint8_t> out);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  // `max_bytes` and the limit of the byte in the last allowed place.
  RecordResult<std::uint64_t> varint(unsigned max_bytes, std::uint8_t last_limit);
  RecordResult<std::span<const std::uint8_t>> take(std::uint64_t n);
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace vael::core
