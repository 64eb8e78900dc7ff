/*
 * Turns codec errors into text in two forms: a readable message and a debug form that names the
 * variant and its payload. Both switch on the error's kind, which decides whether the text, the
 * record failure or the strategy code is printed. The debug form is also what goes to standard
 * error when a column cannot be decoded.
 */
#include "crdt/columnar/columnar_error.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace vael::crdt {

std::string_view serde_error_message(SerdeErrorKind kind) {
  switch (kind) {
    case SerdeErrorKind::EndOfInput: return "unexpected end of input";
    case SerdeErrorKind::InvalidVarint: return "invalid varint";
    case SerdeErrorKind::InvalidBool: return "invalid bool";
    case SerdeErrorKind::InvalidUtf8: return "invalid UTF-8";
    case SerdeErrorKind::InvalidOption: return "invalid option marker";
    case SerdeErrorKind::CustomEncode: return "custom encoding error";
    case SerdeErrorKind::CustomDecode: return "custom decoding error";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown record error";
}

// These names end up inside ColumnarError::debug(), as in SerializeError(EndOfInput).
std::string_view serde_error_debug(SerdeErrorKind kind) {
  switch (kind) {
    case SerdeErrorKind::EndOfInput: return "EndOfInput";
    case SerdeErrorKind::InvalidVarint: return "InvalidVarint";
    case SerdeErrorKind::InvalidBool: return "InvalidBool";
    case SerdeErrorKind::InvalidUtf8: return "InvalidUtf8";
    case SerdeErrorKind::InvalidOption: return "InvalidOption";
    case SerdeErrorKind::CustomEncode: return "CustomEncode";
    case SerdeErrorKind::CustomDecode: return "CustomDecode";
  }
  return "Unknown";
}

// Only the payload belonging to the kind is used; the other members hold defaults. The code is
// formatted as a number, so invalid_strategy(7) reads "invalid strategy code `7`".
std::string ColumnarError::message() const {
  switch (kind_) {
    case Kind::SerializeError: return fmt::format("Record error: {}", serde_error_message(serde_));
    case Kind::ColumnarEncodeError: return fmt::format("`{}` during columnar encoding", text_);
    case Kind::ColumnarDecodeError: return fmt::format("`{}` during columnar decoding", text_);
    case Kind::RleEncodeError: return fmt::format("`{}` during rle encoding", text_);
    case Kind::RleDecodeError: return fmt::format("`{}` during rle decoding", text_);
    case Kind::InvalidStrategy: return fmt::format("invalid strategy code `{}`", code_);
    case Kind::IOError: return fmt::format("io error: {}", text_);
    case Kind::OverflowError: return "overflow error";
    case Kind::Unknown: return "unknown data store error";
  }
  return "unknown data store error";
}

namespace {

// Wraps the text in double quotes for the debug form.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // A backslash goes before quotes and backslashes, so a"b is printed as "a\"b" and the closing
    // quote stays unambiguous. Other characters, line breaks included, pass unchanged.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Text payloads are quoted here, unlike in message(), while kinds without a payload print as the
// bare name.
std::string ColumnarError::debug() const {
  switch (kind_) {
    case Kind::SerializeError: return fmt::format("SerializeError({})", serde_error_debug(serde_));
    case Kind::ColumnarEncodeError: return fmt::format("ColumnarEncodeError({})", quoted(text_));
    case Kind::ColumnarDecodeError: return fmt::format("ColumnarDecodeError({})", quoted(text_));
    case Kind::RleEncodeError: return fmt::format("RleEncodeError({})", quoted(text_));
    case Kind::RleDecodeError: return fmt::format("RleDecodeError({})", quoted(text_));
    case Kind::InvalidStrategy: return fmt::format("InvalidStrategy({})", code_);
    case Kind::IOError: return fmt::format("IOError({})", quoted(text_));
    case Kind::OverflowError: return "OverflowError";
    case Kind::Unknown: return "Unknown";
  }
  return "Unknown";
}

void report_column_error(const ColumnarError& error) {
  std::string line = "Column Deserialize Error: " + error.debug() + "\n";
  // The line is built first and written in one call, with an explicit length so that a zero byte
  // in the payload does not cut it short. The result is ignored: a failed write does not change
  // the error the caller returns.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vael::crdt
