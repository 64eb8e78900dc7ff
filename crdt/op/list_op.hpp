#pragma once

// The operations of sequence containers (text, list, movable list): their
// atom lengths, cutting one into a sub-range and melting adjacent ones into
// a run. Every check here guards an internal invariant and is fatal; decoded
// data reaches these only after the block decoder has validated it.

#include <cstdint>
#include <variant>

#include "crdt/common/append_only_bytes.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/common/value.hpp"

namespace vael::crdt {

// A range of the document's shared value arena. A start of 0x7FFFFFFF marks
// an unknown range: it still has a length but names no arena content.
struct SliceRange {
  static constexpr std::uint32_t kUnknownStart = 0x7FFFFFFF;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  static SliceRange unknown(std::uint32_t len) { return {kUnknownStart, kUnknownStart + len}; }
  bool is_unknown() const { return start == kUnknownStart; }
  std::uint32_t atom_len() const { return end < start ? 0 : end - start; }
  friend bool operator==(const SliceRange&, const SliceRange&) = default;
};

// A run of deletions at list positions. signed_len > 0: forward, every atom
// deletes at pos (the next element slides into it); signed_len < 0:
// backward, atom i deletes at pos - i.
struct DeleteSpan {
  std::int64_t pos = 0;
  std::int64_t signed_len = 0;

  bool is_forward() const { return signed_len > 0; }
  std::uint64_t atom_len() const { return std::uint64_t(signed_len < 0 ? -signed_len : signed_len); }
  // Where the next atom of the run would delete.
  std::int64_t next_pos() const { return pos + (signed_len < 0 ? signed_len : 0); }
  // Where an atom just before the run would have deleted.
  std::int64_t prev_pos() const { return is_forward() ? pos : pos + 1; }
  // Whether `next` continues this run, by positions only.
  bool can_merge(const DeleteSpan& next) const;
  // Appends `next`. REQUIRES: `next` continues this run (fatal otherwise).
  void merge(const DeleteSpan& next);
  friend bool operator==(const DeleteSpan&, const DeleteSpan&) = default;
};

// A list or text deletion. The deleted elements have consecutive ids that
// grow with their positions; id_start is the id at the lowest position.
struct DeleteSpanWithId {
  ID id_start;
  DeleteSpan span;

  // Whether `next` continues this deletion (positions and ids).
  bool is_mergeable(const DeleteSpanWithId& next) const;
  // The atoms at offsets from .. to-1 of the run.
  DeleteSpanWithId slice(std::uint64_t from, std::uint64_t to) const;
  friend bool operator==(const DeleteSpanWithId&, const DeleteSpanWithId&) = default;
};

// GCC 12 reads the inactive member of a moved variant as uninitialised (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
class ListOp {
 public:
  // Values inserted into a list: a range of the document's value arena.
  struct Insert {
    SliceRange slice;
    std::uint64_t pos = 0;
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  // Text inserted: bytes of the document's shared text buffer.
  struct InsertText {
    BytesSlice slice;
    std::uint32_t unicode_start = 0;
    std::uint32_t unicode_len = 0;
    std::uint32_t pos = 0;
  };
  using Delete = DeleteSpanWithId;
  struct Move {
    std::uint32_t from = 0;
    IdLp elem_id;
    std::uint32_t to = 0;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Set {
    IdLp elem_id;
    RuvoValue value;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct StyleStart {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    InternalString key;
    RuvoValue value;
    std::uint8_t info = 0;  // the style's TextStyleInfo bits
    friend bool operator==(const StyleStart&, const StyleStart&) = default;
  };
  struct StyleEnd {
    friend bool operator==(const StyleEnd&, const StyleEnd&) = default;
  };
  using Variant = std::variant<Insert, InsertText, Delete, Move, Set, StyleStart, StyleEnd>;

  ListOp(Insert v) : v_(std::move(v)) {}      // NOLINT: implicit by design
  ListOp(InsertText v) : v_(std::move(v)) {}  // NOLINT
  ListOp(Delete v) : v_(std::move(v)) {}      // NOLINT
  ListOp(Move v) : v_(std::move(v)) {}        // NOLINT
  ListOp(Set v) : v_(std::move(v)) {}         // NOLINT
  ListOp(StyleStart v) : v_(std::move(v)) {}  // NOLINT
  ListOp(StyleEnd v) : v_(v) {}               // NOLINT

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }

  std::uint64_t atom_len() const;
  // The op over atoms from .. to-1. REQUIRES: from < to <= atom_len(), and
  // for the indivisible kinds from == 0, to == 1 (fatal otherwise).
  ListOp slice(std::uint64_t from, std::uint64_t to) const;
  // Whether `next` (directly after this op) melts into it.
  bool is_mergeable(const ListOp& next) const;
  // Appends `next`. REQUIRES: is_mergeable(next) (fatal otherwise).
  void merge(const ListOp& next);

  friend bool operator==(const ListOp& a, const ListOp& b);

 private:
  Variant v_;
};
#pragma GCC diagnostic pop

// Same text bytes and counts (the buffers may differ).
bool operator==(const ListOp::InsertText& a, const ListOp::InsertText& b);

bool debug_fmt(Formatter& f, const SliceRange& v);  // SliceRange(3..8)
bool debug_fmt(Formatter& f, const DeleteSpan& v);
bool debug_fmt(Formatter& f, const DeleteSpanWithId& v);
bool debug_fmt(Formatter& f, const ListOp& v);

}  // namespace vael::crdt
