#pragma once

// Failures of reading a sorted table: a decode error with a fixed text, or a
// checksum mismatch. Displayed as the engine displays them.

#include <string>

namespace vael::crdt {

struct TableError {
  enum class Kind { Decode, ChecksumMismatch };
  Kind kind = Kind::Decode;
  std::string text;  // for Decode: "Invalid bytes", "Invalid magic number", ...

  static TableError decode(std::string t) { return {Kind::Decode, std::move(t)}; }
  static TableError checksum_mismatch() { return {Kind::ChecksumMismatch, {}}; }

  // "Decode error: (Invalid bytes)" / "Decode error: Checksum mismatch. The data is corrupted."
  std::string message() const {
    if (kind == Kind::ChecksumMismatch) return "Decode error: Checksum mismatch. The data is corrupted.";
    return "Decode error: (" + text + ")";
  }
  friend bool operator==(const TableError&, const TableError&) = default;
};

}  // namespace vael::crdt
