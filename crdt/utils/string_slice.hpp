#pragma once

// The text value of text deltas and events: either a view of the shared
// append-only text bytes, or an owned UTF-8 string with a fixed room for
// growth, into which later inserts can go in place.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "crdt/common/append_only_bytes.hpp"

namespace vael::crdt {

class StringSlice {
 public:
  struct Owned {
    std::string bytes;
    std::size_t capacity = 0;  // bytes.size() <= capacity <= bytes.capacity()
  };

  StringSlice() : v_(Owned{}) {}
  // A view of shared bytes. REQUIRES: valid UTF-8 (they come from a chunk).
  static StringSlice shared(BytesSlice bytes) { return StringSlice(std::move(bytes)); }
  // A view of an op's text bytes, checked: inside its buffer and valid
  // UTF-8 (fatal otherwise).
  static StringSlice from_bytes_slice(BytesSlice bytes);
  // An owned copy. REQUIRES: valid UTF-8.
  static StringSlice owned(std::string text, std::size_t capacity = 0);
  // The empty value of a split delta item: owned, with room for 32 bytes.
  static StringSlice empty_with_room() { return owned({}, 32); }

  bool is_shared() const { return std::holds_alternative<BytesSlice>(v_); }
  std::string_view as_str() const;
  std::size_t byte_len() const { return as_str().size(); }
  // Spare room of an owned string; 0 for a shared view.
  std::size_t spare_capacity() const;
  std::uint32_t unicode_len() const;

  // Keeps the first pos scalar values and returns the rest. pos beyond the
  // value is fatal.
  StringSlice split(std::uint64_t pos);
  // Inserts other's bytes at scalar value pos when this is owned and has the
  // room without growing; then other is emptied and true returned. Otherwise
  // false, and other is untouched.
  bool try_insert_at(std::uint64_t pos, StringSlice& other);
  // Appends other: in place when both are views of one buffer that touch,
  // else as an owned copy of both.
  void append(const StringSlice& other);
  // Whether append(right) joins without copying or growing: two views of
  // one buffer that touch, or an owned string whose room holds both.
  bool can_append_in_place(const StringSlice& right) const;

  // An owned copy of the text, checked to be UTF-8 (fatal otherwise).
  std::string to_string() const;

  friend bool operator==(const StringSlice& a, const StringSlice& b) { return a.as_str() == b.as_str(); }

 private:
  explicit StringSlice(BytesSlice b) : v_(std::move(b)) {}
  explicit StringSlice(Owned o) : v_(std::move(o)) {}
  std::variant<BytesSlice, Owned> v_;
};

bool debug_fmt(Formatter& f, const StringSlice& v);

}  // namespace vael::crdt
