#pragma once

// Errors of the column codecs.
//
// `SerdeErrorKind` is the failure of the compact record encoding that frames
// column sets (its kinds, not its texts, are what the codecs rely on).
// `ColumnarError` is the error of the codecs themselves: nine variants, each
// with a fixed display text and a debug form "Variant(payload)".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vael::crdt {

enum class SerdeErrorKind : std::uint8_t {
  EndOfInput,
  InvalidVarint,
  InvalidBool,
  InvalidUtf8,
  InvalidOption,
  CustomEncode,
  CustomDecode,
};

// Display text of a record failure ("unexpected end of input", ...).
std::string_view serde_error_message(SerdeErrorKind kind);
// Debug form: the kind's name ("EndOfInput", ...).
std::string_view serde_error_debug(SerdeErrorKind kind);

class ColumnarError {
 public:
  enum class Kind : std::uint8_t {
    SerializeError,
    ColumnarEncodeError,
    ColumnarDecodeError,
    RleEncodeError,
    RleDecodeError,
    InvalidStrategy,
    IOError,
    OverflowError,
    Unknown,
  };

  static ColumnarError serialize(SerdeErrorKind kind) { return ColumnarError(Kind::SerializeError, {}, kind, 0); }
  static ColumnarError columnar_encode(std::string text) { return ColumnarError(Kind::ColumnarEncodeError, std::move(text)); }
  static ColumnarError columnar_decode(std::string text) { return ColumnarError(Kind::ColumnarDecodeError, std::move(text)); }
  static ColumnarError rle_encode(std::string text) { return ColumnarError(Kind::RleEncodeError, std::move(text)); }
  static ColumnarError rle_decode(std::string text) { return ColumnarError(Kind::RleDecodeError, std::move(text)); }
  static ColumnarError invalid_strategy(std::uint8_t code) {
    return ColumnarError(Kind::InvalidStrategy, {}, SerdeErrorKind::EndOfInput, code);
  }
  static ColumnarError io_error(std::string text) { return ColumnarError(Kind::IOError, std::move(text)); }
  static ColumnarError overflow() { return ColumnarError(Kind::OverflowError, {}); }
  static ColumnarError unknown() { return ColumnarError(Kind::Unknown, {}); }

  Kind kind() const { return kind_; }
  // The text payload (empty for variants without one).
  const std::string& text() const { return text_; }
  // The record failure of a SerializeError.
  SerdeErrorKind serde_kind() const { return serde_; }
  std::uint8_t strategy_code() const { return code_; }

  std::string message() const;
  std::string debug() const;

  friend bool operator==(const ColumnarError&, const ColumnarError&) = default;

 private:
  ColumnarError(Kind kind, std::string text, SerdeErrorKind serde = SerdeErrorKind::EndOfInput,
                std::uint8_t code = 0)
      : kind_(kind), text_(std::move(text)), serde_(serde), code_(code) {}

  Kind kind_;
  std::string text_;       // payload of the text variants
  SerdeErrorKind serde_;   // payload of SerializeError
  std::uint8_t code_;      // payload of InvalidStrategy
};

// The standard-error line of a column that could not be decoded:
// "Column Deserialize Error: " + the error's debug form + "\n".
void report_column_error(const ColumnarError& error);

// A decoded column as the readers of a record give it: a column error is
// reported on standard error and becomes the custom decoding error.
template <class T>
std::expected<T, SerdeErrorKind> reported_column(std::expected<T, ColumnarError> values) {
  if (!values) {
    report_column_error(values.error());
    return std::unexpected(SerdeErrorKind::CustomDecode);
  }
  return std::move(*values);
}

}  // namespace vael::crdt
