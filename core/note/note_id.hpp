#pragma once

// The two fixed-size names of the note model, each with a raw form (table
// keys, wire) and a text form (commands, documents, logs): every byte as two
// lower-case hex digits, high nibble first, no prefix or separator.
//   NoteId    16 random bytes -> 32 characters (notes, categories, attachments)
//   BlobHash  BLAKE3 of an attachment's bytes, 32 bytes -> 64 characters

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace vael::core {

struct NoteId {
  std::array<std::uint8_t, 16> bytes{};

  // 16 bytes from the OS random source; "getrandom failed: <reason>" otherwise.
  static Result<NoteId> generate();
  // Accepts either case and surrounding Unicode white space. Errors: "note id
  // must be 32 hex chars, got N" (trimmed byte length, tested first), "invalid
  // hex char: C" (the first bad byte, shown as the character of that code point).
  static Result<NoteId> parse_hex(std::string_view text);
  std::string to_hex() const;

  // Ordered as unsigned bytes from the first, as the store lists them.
  friend auto operator<=>(const NoteId&, const NoteId&) = default;
  friend bool operator==(const NoteId&, const NoteId&) = default;
};

struct BlobHash {
  std::array<std::uint8_t, 32> bytes{};

  // The same rules with 64 characters: "blob hash must be 64 hex chars, got N".
  static Result<BlobHash> parse_hex(std::string_view text);
  std::string to_hex() const;

  friend auto operator<=>(const BlobHash&, const BlobHash&) = default;
  friend bool operator==(const BlobHash&, const BlobHash&) = default;
};

}  // namespace vael::core

template <>
struct std::hash<vael::core::NoteId> {
  std::size_t operator()(const vael::core::NoteId& id) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | id.bytes[i];
    return h;  // random bytes: any eight of them hash well
  }
};
