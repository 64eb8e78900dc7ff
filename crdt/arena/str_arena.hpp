#pragma once

// The document's text store: every inserted text, UTF-8, appended to one
// shared buffer, with an index of chunk boundaries for turning Unicode
// positions into byte offsets.
//
//   index   {bytes, utf16, unicode} at chunk boundaries: {0,0,0} first once
//           any text is stored, strictly increasing, >= 129 bytes apart,
//           each on a character boundary
//   len     the running totals of the whole store (bytes == buffer length)
//
// Text is appended in chunks cut just past 128 bytes, so a lookup costs a
// binary search plus a walk of at most about 260 bytes. Not thread-safe on
// its own: the shared arena guards it with its text mutex.

#include <cstdint>
#include <string_view>
#include <vector>

#include "crdt/common/append_only_bytes.hpp"

namespace vael::crdt {

struct StrIndexEntry {
  std::uint32_t bytes = 0;    // byte offset
  std::uint32_t utf16 = 0;    // UTF-16 code units before it
  std::uint32_t unicode = 0;  // Unicode scalar values before it
  friend bool operator==(const StrIndexEntry&, const StrIndexEntry&) = default;
};

// Text appended to the store: its bytes and its Unicode range [start, end).
struct StrAllocation {
  BytesSlice slice;
  std::uint32_t unicode_start = 0;
  std::uint32_t unicode_end = 0;
  std::uint32_t unicode_len() const { return unicode_end - unicode_start; }
};

// The lengths a rollback returns the store to.
struct StrCheckpoint {
  std::uint32_t bytes_len = 0;
  std::uint32_t index_len = 0;
  StrIndexEntry len;
};

class StrArena {
 public:
  StrArena() = default;

  // Appends `text`. REQUIRES: valid UTF-8 (fatal otherwise). An empty text
  // gives an empty slice at the end and changes nothing.
  StrAllocation alloc(std::string_view text);
  // The byte offset of Unicode position `pos`. REQUIRES: pos <= len().unicode
  // (fatal otherwise).
  std::uint32_t unicode_to_byte_index(std::uint32_t pos) const;
  // The bytes of Unicode range [start, end); [0, 0) on an empty store.
  // REQUIRES: start <= end <= len().unicode (fatal otherwise).
  BytesSlice slice_by_unicode(std::uint32_t start, std::uint32_t end) const;

  StrCheckpoint checkpoint() const;
  // Back to `cp`. Slices taken before keep the old buffer and stay valid.
  // REQUIRES: cp is not ahead of the store (fatal otherwise).
  void rollback_to(const StrCheckpoint& cp);

  const std::vector<StrIndexEntry>& index() const { return index_; }
  const StrIndexEntry& len() const { return len_; }
  bool is_empty() const { return len_.bytes == 0; }

 private:
  // Appends one chunk; `utf16` and `chars` are its counts.
  void push_chunk(std::string_view chunk, std::uint32_t utf16, std::uint32_t chars);

  std::vector<StrIndexEntry> index_;  // chunk boundaries
  AppendOnlyBytes bytes_;             // all text, concatenated
  StrIndexEntry len_;                 // totals of the whole store
};

}  // namespace vael::crdt
