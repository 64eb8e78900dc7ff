#include "crdt/arena/str_arena.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "crdt/utils/utf16.hpp"
#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"

namespace vael::crdt {

namespace {

// A chunk is cut as soon as it grows past this many bytes.
constexpr std::size_t kChunkBytes = 128;

// The offset in `data` (valid UTF-8) just past its first `chars`
// characters. Eight bytes at a time while a word holds no more character
// starts than are left to pass, then byte by byte.
std::size_t skip_chars(std::span<const std::uint8_t> data, std::uint32_t chars) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t at = 0;
  while (at + 8 <= data.size()) {
    std::uint64_t w;
    std::memcpy(&w, data.data() + at, 8);
    // Continuation bytes are 10xxxxxx: bit 7 set, bit 6 clear.
    // One flag per byte in bit 7; the multiply sums them into the top byte.
    const std::uint64_t flags = (w & ~(w << 1) & kHigh) >> 7;
    const auto starts = std::uint32_t(8 - ((flags * 0x0101010101010101ull) >> 56));
    if (starts > chars) break;
    chars -= starts;
    at += 8;
  }
  for (; at < data.size(); ++at) {
    if ((data[at] & 0xC0) == 0x80) continue;
    if (chars == 0) return at;
    --chars;
  }
  if (chars != 0) vael::fatal("text arena: ran out of text while walking to a Unicode position");
  return at;
}

}  // namespace

StrAllocation StrArena::alloc(std::string_view text) {
  if (!is_valid_utf8(text)) vael::fatal("text arena: appended text is not valid UTF-8");
  const std::uint32_t start_bytes = len_.bytes;
  const std::uint32_t start_unicode = len_.unicode;
  bytes_.reserve(text.size());
  std::size_t chunk_start = 0;
  std::uint32_t utf16 = 0;
  std::uint32_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t n = utf8_seq_len(std::uint8_t(text[i]));
    i += n;
    utf16 += n == 4 ? 2 : 1;
    ++chars;
    if (i - chunk_start > kChunkBytes) {
      push_chunk(text.substr(chunk_start, i - chunk_start), utf16, chars);
      chunk_start = i;
      utf16 = chars = 0;
    }
  }
  if (chunk_start < text.size()) push_chunk(text.substr(chunk_start), utf16, chars);
  return {bytes_.slice(start_bytes, len_.bytes), start_unicode, len_.unicode};
}

void StrArena::push_chunk(std::string_view chunk, std::uint32_t utf16, std::uint32_t chars) {
  len_.bytes += std::uint32_t(chunk.size());
  len_.utf16 += utf16;
  len_.unicode += chars;
  bytes_.push_str(chunk);
  if (index_.empty()) index_.push_back({});
  if (len_.bytes - index_.back().bytes > kChunkBytes) index_.push_back(len_);
}

std::uint32_t StrArena::unicode_to_byte_index(std::uint32_t pos) const {
  if (pos > len_.unicode) vael::fatal("text arena: Unicode position beyond the stored text");
  if (index_.empty()) return 0;
  // The last entry not past pos (the first is 0), by a branch-free binary
  // search: random positions would mispredict every branch of a plain one.
  const StrIndexEntry* base = index_.data();
  for (std::size_t n = index_.size(); n > 1;) {
    const std::size_t half = n / 2;
    base = base[half].unicode <= pos ? base + half : base;
    n -= half;
  }
  const StrIndexEntry& entry = *base;
  if (entry.unicode == pos) return entry.bytes;
  const BytesSlice rest = bytes_.slice(entry.bytes, len_.bytes);
  return entry.bytes + std::uint32_t(skip_chars(rest.bytes(), pos - entry.unicode));
}

BytesSlice StrArena::slice_by_unicode(std::uint32_t start, std::uint32_t end) const {
  if (start > end) vael::fatal("assertion failed: start <= end");
  if (is_empty()) {
    if (end > 0) vael::fatal("text arena: Unicode position beyond the stored text");
    return bytes_.slice(0, 0);
  }
  const std::uint32_t from = unicode_to_byte_index(start);
  const std::uint32_t to = unicode_to_byte_index(end);
  return bytes_.slice(from, to);
}

StrCheckpoint StrArena::checkpoint() const { return {len_.bytes, std::uint32_t(index_.size()), len_}; }

void StrArena::rollback_to(const StrCheckpoint& cp) {
  if (cp.bytes_len > len_.bytes || cp.index_len > index_.size() || cp.len.bytes != cp.bytes_len)
    vael::fatal("text arena: rollback to a checkpoint ahead of the store");
  if (cp.bytes_len == 0) {
    bytes_ = AppendOnlyBytes();
    index_.clear();
  } else if (cp.bytes_len < len_.bytes) {
    // A fresh buffer: later appends must not overwrite bytes that slices
    // taken before the rollback still show.
    AppendOnlyBytes fresh;
    fresh.push(bytes_.slice(0, cp.bytes_len).bytes());
    bytes_ = std::move(fresh);
  }
  index_.resize(std::min<std::size_t>(index_.size(), cp.index_len));
  len_ = cp.len;
}

}  // namespace vael::crdt
