/*
 * Splits, inserts into and joins text held either as a view of shared bytes or as an owned string.
 * Positions arrive as scalar values and go through offset_or_die, which turns them into byte
 * offsets before the text is changed. Views are cut with slice and rejoined with merge, while
 * owned text is edited within a recorded capacity. append turns a view into an owned string when
 * the two pieces cannot merge.
 */
#include "crdt/utils/string_slice.hpp"

#include <algorithm>

#include "crdt/common/debug_fmt.hpp"
#include "crdt/utils/utf16.hpp"
#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"

namespace vael::crdt {
namespace {

bool on_boundary(std::string_view s, std::size_t d) {
  return d == 0 || d >= s.size() || (std::uint8_t(s[d]) & 0xC0) != 0x80;
}

// `off_boundary` is the stop text for a position inside a character.
std::size_t offset_or_die(std::string_view s, std::uint64_t pos, const char* off_boundary) {
  // A position equal to the character count is accepted and gives the end: in "h\xC3\xA9llo" 2
  // gives byte 3, 5 gives byte 6, and 6 is fatal.
  auto d = unicode_to_utf8_offset(s, pos);
  if (!d) vael::fatal("string slice position " + std::to_string(pos) + " beyond its " + std::to_string(count_unicode(s)) + " characters");
  if (!on_boundary(s, *d)) vael::fatal(off_boundary);
  return *d;
}

}  // namespace

StringSlice StringSlice::owned(std::string text, std::size_t capacity) {
  Owned o{std::move(text), 0};
  // Later inserts are measured against this recorded capacity, not against what std::string
  // allocated, which may be more.
  o.capacity = std::max(capacity, o.bytes.size());
  o.bytes.reserve(o.capacity);
  return StringSlice(std::move(o));
}

StringSlice StringSlice::from_bytes_slice(BytesSlice bytes) {
  if (!is_valid_utf8(bytes.as_str())) vael::fatal("text slice is not valid UTF-8");
  return StringSlice(std::move(bytes));
}

std::string_view StringSlice::as_str() const {
  if (auto* b = std::get_if<BytesSlice>(&v_)) return b->as_str();
  return std::get<Owned>(v_).bytes;
}

std::size_t StringSlice::spare_capacity() const {
  if (auto* o = std::get_if<Owned>(&v_)) return o->capacity - o->bytes.size();
  return 0;
}

std::uint32_t StringSlice::unicode_len() const { return count_unicode(as_str()); }

StringSlice StringSlice::split(std::uint64_t pos) {
  std::size_t d = offset_or_die(as_str(), pos, "assertion failed: self.is_char_boundary(at)");
  if (auto* b = std::get_if<BytesSlice>(&v_)) {
    // The right part is cut before *b is overwritten, because both parts come from the same full
    // view.
    BytesSlice right = b->slice(std::uint32_t(d), b->len());
    *b = b->slice(0, std::uint32_t(d));
    return StringSlice(std::move(right));
  }
  auto& o = std::get<Owned>(v_);
  std::string tail = o.bytes.substr(d);
  // The recorded capacity stays, so the left part gains the cut bytes as spare room; the tail
  // starts with none.
  o.bytes.resize(d);
  return owned(std::move(tail));
}

bool StringSlice::try_insert_at(std::uint64_t pos, StringSlice& other) {
  auto* o = std::get_if<Owned>(&v_);
  if (!o) return false;
  std::string_view add = other.as_str();
  // The room is tested before pos, so text that does not fit returns false even when pos is out of
  // range.
  if (o->capacity - o->bytes.size() < add.size()) return false;
  std::size_t d = offset_or_die(o->bytes, pos, "assertion failed: self.is_char_boundary(idx)");
  o->bytes.insert(d, add);  // within the reserved room: no reallocation
  other = StringSlice();
  return true;
}

void StringSlice::append(const StringSlice& other) {
  if (auto* b = std::get_if<BytesSlice>(&v_)) {
    if (const auto* ob = std::get_if<BytesSlice>(&other.v_); ob && b->can_merge(*ob)) {
      b->merge(*ob);
      return;
    }
    // The capacity of 0 lasts only until the end of this call, where it is raised to the joined
    // size.
    v_ = Owned{std::string(b->as_str()), 0};
  }
  auto& o = std::get<Owned>(v_);
  o.bytes.append(other.as_str());
  o.capacity = std::max(o.capacity, o.bytes.size());
}

bool StringSlice::can_append_in_place(const StringSlice& right) const {
  if (auto* b = std::get_if<BytesSlice>(&v_)) {
    const auto* rb = std::get_if<BytesSlice>(&right.v_);
    return rb && b->can_merge(*rb);
  }
  const auto* ro = std::get_if<Owned>(&right.v_);
  const auto& o = std::get<Owned>(v_);
  // A shared view on the right gives false even if its bytes would fit the room.
  return ro && o.bytes.size() + ro->bytes.size() <= o.capacity;
}

std::string StringSlice::to_string() const {
  std::string_view s = as_str();
  if (!vael::is_valid_utf8(s)) vael::fatal("a string slice over bytes that are not UTF-8");
  return std::string(s);
}

bool debug_fmt(Formatter& f, const StringSlice& v) {
  return DebugStruct(f, "StringSlice").field("bytes", v.as_str()).finish();
}

}  // namespace vael::crdt
