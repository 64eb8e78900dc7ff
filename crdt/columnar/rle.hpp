#pragma once

// Run-length columns.
//
//   column := group*
//   group  := header:zigzag-i64  payload
//             header n > 0   run: one value standing for n equal values
//             header n < 0   literal: -n values one after another
//             header 0       invalid
//
// Values are in their compact record form: u8 one raw byte, u32/u64 LEB128,
// i128 zigzag LEB128. The column carries no count; it ends at a group
// boundary where its bytes end. Groups longer than 1,000,000,000 values are
// refused when read, so the encoder splits longer stretches.
//
// Boolean runs:
//   column := run-length:u64-LEB128*   alternating false, true, false, ...
// A first value of true starts with a run of 0; a 0 run only switches the value.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crdt/columnar/columnar_error.hpp"
#include "crdt/columnar/varint.hpp"

namespace vael::crdt {

inline constexpr std::uint64_t kMaxRleGroup = 1'000'000'000;

// How one value of a run-length column is written and read.
template <class T>
struct RleValue;

template <>
struct RleValue<std::uint8_t> {
  static void write(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
  [[nodiscard]] static std::expected<std::uint8_t, SerdeErrorKind> read(ColumnCursor& c) { return c.read_byte(); }
};
template <>
struct RleValue<std::uint32_t> {
  static void write(std::vector<std::uint8_t>& out, std::uint32_t v) { write_varint_u64(out, v); }
  [[nodiscard]] static std::expected<std::uint32_t, SerdeErrorKind> read(ColumnCursor& c) { return read_varint_u32(c); }
};
template <>
struct RleValue<std::uint64_t> {
  static void write(std::vector<std::uint8_t>& out, std::uint64_t v) { write_varint_u64(out, v); }
  [[nodiscard]] static std::expected<std::uint64_t, SerdeErrorKind> read(ColumnCursor& c) { return read_varint_u64(c); }
};
template <>
struct RleValue<i128> {
  static void write(std::vector<std::uint8_t>& out, i128 v) { write_zigzag_varint_i128(out, v); }
  [[nodiscard]] static std::expected<i128, SerdeErrorKind> read(ColumnCursor& c) { return read_zigzag_varint_i128(c); }
};

// Encoder of one column. Push values, then finish once.
template <class T>
class RleEncoder {
 public:
  // `max_group` bounds every run and literal group written (tests lower it
  // to reach the split without a billion pushes). REQUIRES: max_group >= 2.
  explicit RleEncoder(std::uint64_t max_group = kMaxRleGroup) : max_group_(max_group) {}

  void push(const T& x) {
    switch (state_) {
      case State::Empty:
        value_ = x;
        state_ = State::Single;
        break;
      case State::Single:
        if (x == value_) {
          run_ = 2;
          state_ = State::Run;
        } else {
          literal_.clear();
          literal_.push_back(value_);
          value_ = x;
          state_ = State::Literal;
        }
        break;
      case State::Run:
        if (x == value_ && run_ < max_group_) {
          ++run_;
        } else {
          write_run();
          value_ = x;
          state_ = State::Single;
        }
        break;
      case State::Literal:
        if (x == value_) {
          write_literal(false);
          run_ = 2;
          state_ = State::Run;
        } else if (literal_.size() + 1 >= max_group_) {
          // The group is full with the pending value: write it whole.
          write_literal(true);
          value_ = x;
          state_ = State::Single;
        } else {
          literal_.push_back(value_);
          value_ = x;
        }
        break;
    }
  }

  // Flushes the state and hands out the column bytes.
  std::vector<std::uint8_t> finish() {
    switch (state_) {
      case State::Empty: break;
      case State::Single:
        write_zigzag_varint_i64(out_, -1);
        RleValue<T>::write(out_, value_);
        break;
      case State::Run: write_run(); break;
      case State::Literal: write_literal(true); break;
    }
    state_ = State::Empty;
    return std::move(out_);
  }

 private:
  enum class State { Empty, Single, Run, Literal };

  void write_run() {
    write_zigzag_varint_i64(out_, std::int64_t(run_));
    RleValue<T>::write(out_, value_);
  }
  void write_literal(bool with_pending) {
    std::int64_t n = std::int64_t(literal_.size() + (with_pending ? 1 : 0));
    write_zigzag_varint_i64(out_, -n);
    for (const T& v : literal_) RleValue<T>::write(out_, v);
    if (with_pending) RleValue<T>::write(out_, value_);
    literal_.clear();
  }

  State state_ = State::Empty;
  T value_{};                  // Single's value, Run's value, Literal's pending value
  std::uint64_t run_ = 0;      // length of the current run
  std::vector<T> literal_;     // values of the literal group before the pending one
  std::uint64_t max_group_;
  std::vector<std::uint8_t> out_;
};

template <class T>
std::vector<std::uint8_t> encode_rle(std::span<const T> values) {
  RleEncoder<T> enc;
  for (const T& v : values) enc.push(v);
  return enc.finish();
}

// Values decoded by count, with the unread rest of the input (a view into it).
template <class T>
struct DecodedN {
  std::vector<T> values;
  std::span<const std::uint8_t> rest;
};

// Decoder of one column; borrows its bytes. Not used again after an error.
template <class T>
class RleDecoder {
 public:
  explicit RleDecoder(std::span<const std::uint8_t> bytes) : cursor_(bytes) {}

  // The next value; std::nullopt at the end of the column.
  [[nodiscard]] std::expected<std::optional<T>, ColumnarError> next() {
    while (left_ == 0) {
      auto header = read_varint_u64(cursor_);
      if (!header) {
        if (header.error() == SerdeErrorKind::EndOfInput) return std::optional<T>{};
        return std::unexpected(ColumnarError::serialize(header.error()));
      }
      if (auto r = start_group(zigzag_decode_i64(*header)); !r) return std::unexpected(r.error());
    }
    --left_;
    if (!literal_) return std::optional<T>(value_);
    auto v = RleValue<T>::read(cursor_);
    if (!v) return std::unexpected(ColumnarError::serialize(v.error()));
    return std::optional<T>(*v);
  }

  // Exactly `n` values and the rest of the input behind the last byte read.
  [[nodiscard]] std::expected<DecodedN<T>, ColumnarError> decode_n(std::size_t n) {
    DecodedN<T> out;
    out.values.reserve(std::min<std::size_t>(n, (1u << 20) / sizeof(T)));
    while (out.values.size() < n) {
      if (left_ == 0) {
        auto header = read_varint_u64(cursor_);
        if (!header)
          return std::unexpected(
              ColumnarError::rle_decode("The elements of decoder is less than n(" + std::to_string(n) + ")"));
        if (auto r = start_group(zigzag_decode_i64(*header)); !r) return std::unexpected(r.error());
        continue;
      }
      --left_;
      if (literal_) {
        auto v = RleValue<T>::read(cursor_);
        if (!v) return std::unexpected(ColumnarError::serialize(v.error()));
        out.values.push_back(*v);
      } else {
        out.values.push_back(value_);
      }
    }
    out.rest = cursor_.rest();
    return out;
  }

  std::size_t position() const { return cursor_.position; }

 private:
  [[nodiscard]] std::expected<void, ColumnarError> start_group(std::int64_t n) {
    if (n < 0) {
      // Negated in unsigned arithmetic: -(-2^63) does not fit an i64.
      std::uint64_t m = 0 - std::uint64_t(n);
      if (m > kMaxRleGroup)
        return std::unexpected(ColumnarError::rle_decode("decode Rle count is too large : " + std::to_string(m)));
      literal_ = true;
      left_ = m;
      return {};
    }
    if (n == 0) return std::unexpected(ColumnarError::rle_decode("Invalid count"));
    if (std::uint64_t(n) > kMaxRleGroup)
      return std::unexpected(ColumnarError::rle_decode("decode Rle count is too large : " + std::to_string(n)));
    auto v = RleValue<T>::read(cursor_);
    if (!v) return std::unexpected(ColumnarError::serialize(v.error()));
    value_ = *v;
    literal_ = false;
    left_ = std::uint64_t(n);
    return {};
  }

  ColumnCursor cursor_;
  std::uint64_t left_ = 0;  // values left in the current group
  bool literal_ = false;    // the current group is a literal group
  T value_{};               // the current run's value
};

class BoolRleEncoder {
 public:
  explicit BoolRleEncoder(std::uint64_t max_run = kMaxRleGroup) : max_run_(max_run) {}

  void push(bool b) {
    if (b == last_) {
      if (run_ == max_run_) {
        // A zero run keeps the value while splitting an over-long run.
        write_varint_u64(out_, run_);
        write_varint_u64(out_, 0);
        run_ = 0;
      }
      ++run_;
    } else {
      write_varint_u64(out_, run_);
      last_ = b;
      run_ = 1;
    }
  }

  std::vector<std::uint8_t> finish() {
    if (run_ != 0) write_varint_u64(out_, run_);
    run_ = 0;
    return std::move(out_);
  }

 private:
  std::vector<std::uint8_t> out_;
  std::uint64_t run_ = 0;  // length of the current run
  bool last_ = false;      // value of the current run
  std::uint64_t max_run_;
};

std::vector<std::uint8_t> encode_bool_rle(std::span<const bool> values);

class BoolRleDecoder {
 public:
  explicit BoolRleDecoder(std::span<const std::uint8_t> bytes) : cursor_(bytes) {}

  [[nodiscard]] std::expected<std::optional<bool>, ColumnarError> next();
  std::expected<DecodedN<bool>, ColumnarError> decode_n(std::size_t n);
  // Appends every value left, a run at a time; more than `max_values` in
  // `out` is an error.
  [[nodiscard]] std::expected<void, ColumnarError> drain(std::vector<bool>& out, std::size_t max_values);

 private:
  ColumnCursor cursor_;
  std::uint64_t left_ = 0;  // values left in the current run
  bool value_ = true;       // flips to false on the first run read
};

}  // namespace vael::crdt
