#pragma once

// The compact record encoding as the engine uses it:
//
//   unsigned   LEB128, 7 bits per byte, low group first, high bit = more
//   signed     zigzag ((v << 1) ^ (v >> 63)) then LEB128
//   bytes/text LEB128 length, then the bytes (text must be UTF-8)
//   bool       one byte, 0 or 1
//   variant    LEB128 index
//
// The reader borrows its input and never reserves for a declared length
// before the bytes are there.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vael::crdt {

enum class LebStatus { ok, end_of_input, malformed };

// Unsigned LEB128 at in[pos]: at most `max_bytes` bytes, the last of which may
// hold no more than `last_max` (the bits the width has left). `pos` moves past
// every byte read, also on failure. Shared by the record and column readers.
template <class U>
LebStatus read_leb128(std::span<const std::uint8_t> in, std::size_t& pos, int max_bytes, std::uint8_t last_max,
                      U& out) {
  U result = 0;
  unsigned shift = 0;
  for (int i = 1;; ++i) {
    if (pos >= in.size()) return LebStatus::end_of_input;
    const std::uint8_t b = in[pos++];
    if (i == max_bytes && b > last_max) return LebStatus::malformed;
    result |= U(b & 0x7F) << shift;
    shift += 7;
    if (!(b & 0x80)) {
      out = result;
      return LebStatus::ok;
    }
  }
}

enum class RecordError : std::uint8_t {
  EndOfInput,
  BadVarint,
  BadBool,
  BadUtf8,
  UnknownVariant,
  TooDeep,  // nesting past the reader's depth limit
};

std::string_view record_error_message(RecordError e);

class RecordWriter {
 public:
  explicit RecordWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void u64(std::uint64_t v);
  void i64(std::int64_t v) { u64((std::uint64_t(v) << 1) ^ std::uint64_t(v >> 63)); }
  void i32(std::int32_t v) { u64(std::uint32_t((std::uint32_t(v) << 1) ^ std::uint32_t(v >> 31))); }
  void byte(std::uint8_t b) { out_.push_back(b); }
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void bytes(std::span<const std::uint8_t> b) {
    u64(b.size());
    raw(b);
  }
  void str(std::string_view s) { bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }

 private:
  std::vector<std::uint8_t>& out_;
};

class RecordReader {
 public:
  // Borrows `input`; it must outlive the reader and every view it returns.
  explicit RecordReader(std::span<const std::uint8_t> input) : in_(input) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  std::span<const std::uint8_t> rest() const { return in_.subspan(pos_); }
  std::size_t position() const { return pos_; }

  // An unsigned LEB128 of at most max_bytes bytes (10 for 64 bits, 5 for 32).
  [[nodiscard]] std::expected<std::uint64_t, RecordError> varint(int max_bytes = 10);
  std::expected<std::uint32_t, RecordError> varint_u32();
  [[nodiscard]] std::expected<std::int64_t, RecordError> zigzag_i64();
  std::expected<std::int32_t, RecordError> zigzag_i32();
  [[nodiscard]] std::expected<std::uint8_t, RecordError> byte();
  std::expected<bool, RecordError> boolean();
  // `n` raw bytes, borrowed from the input.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, RecordError> raw(std::size_t n);
  // A length-prefixed byte string, borrowed.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, RecordError> bytes();
  // A length-prefixed UTF-8 text, borrowed.
  [[nodiscard]] std::expected<std::string_view, RecordError> str();

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace vael::crdt
