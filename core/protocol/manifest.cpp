/*
 * Encodes and decodes the sync manifest and the list of changed note ids, both as little-endian
 * counts followed by fixed-size entries. The encoders compute the full size first and fill the
 * buffer through a moving pointer. The decoders share a cursor that checks bounds, refuse a count
 * above the cap before reserving memory for it, and accept a payload only if it is used up to the
 * last byte.
 */
#include "core/protocol/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/base/little_endian.hpp"

namespace vael::core {

namespace {

// Writes `v` at `p`; returns the byte after it.
std::uint8_t* put_le32(std::uint8_t* p, std::uint32_t v) {
  store_le32(p, v);
  return p + 4;
}
// Returns the position after the eight bytes, so calls can be chained through one pointer.
std::uint8_t* put_le64(std::uint8_t* p, std::uint64_t v) {
  store_le64(p, v);
  return p + 8;
}

// One bounds-checked pass over a payload.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> payload) : in_(payload) {}

  // Hands out the next n bytes as a view into the payload, without a copy, and moves on. A failure
  // leaves the offset where it was, so the message names the place where data ran out.
  Result<std::span<const std::uint8_t>> take(std::size_t n) {
    // Rules out a wrapped sum before the next line adds the two numbers.
    if (n > std::numeric_limits<std::uint64_t>::max() - offset_) return std::unexpected(Error("manifest offset overflow"));
    if (offset_ + n > in_.size())
      return std::unexpected(Error(fmt::format("manifest truncated: need {} bytes at offset {}, payload is {} bytes", n,
                                               offset_, in_.size())));
    auto s = in_.subspan(offset_, n);
    offset_ += n;
    return s;
  }
  Result<std::uint32_t> u32() {
    auto b = take(4);
    if (!b) return std::unexpected(b.error());
    return load_le32(b->data());
  }
  Result<std::uint64_t> u64() {
    auto b = take(8);
    if (!b) return std::unexpected(b.error());
    return load_le64(b->data());
  }
  Result<NoteId> id() {
    auto b = take(16);
    if (!b) return std::unexpected(b.error());
    NoteId v;
    std::copy(b->begin(), b->end(), v.bytes.begin());
    return v;
  }
  // Cannot go below zero, because take never moves the offset past the end.
  std::size_t left() const { return in_.size() - offset_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t offset_ = 0;
};

}  // namespace

std::vector<std::uint8_t> encode_sync_manifest(const SyncManifest& manifest) {
  // 8 bytes for the two counts, 24 a note (id and generation), 32 a tombstone (id, ts and gen).
  // Two notes and one tombstone make 88. The loops write through a bare pointer, so a change to an
  // entry's layout must change these numbers too.
  std::vector<std::uint8_t> out(8 + 24 * manifest.notes.size() + 32 * manifest.tombstones.size());
  std::uint8_t* p = put_le32(out.data(), manifest.notes.size());
  for (const auto& n : manifest.notes) {
    std::memcpy(p, n.id.bytes.data(), 16);
    p += 16;
    p = put_le64(p, n.generation);
  }
  p = put_le32(p, manifest.tombstones.size());
  for (const auto& t : manifest.tombstones) {
    std::memcpy(p, t.note_id.bytes.data(), 16);
    p += 16;
    p = put_le64(p, t.ts);
    p = put_le64(p, t.gen);
  }
  return out;
}

Result<SyncManifest> decode_sync_manifest(std::span<const std::uint8_t> payload) {
  Cursor c(payload);
  SyncManifest m;
  auto n = c.u32();
  if (!n) return std::unexpected(n.error());
  if (*n > kManifestItemCap)
    return std::unexpected(Error(fmt::format("manifest item count {} exceeds cap {}", *n, kManifestItemCap)));
  // Reserves no more than the bytes present can fill: a count of 1'000 with 48 bytes left reserves
  // two entries.
  m.notes.reserve(std::min<std::size_t>(*n, c.left() / 24));
  if (c.left() >= 24 * std::size_t(*n)) {
    // All entries are there: one block, no per-field checks.
    const std::uint8_t* p = c.take(24 * std::size_t(*n))->data();
    // The check above covers the whole block, so the pointer stays inside the payload for all n
    // entries.
    for (std::uint32_t i = 0; i < *n; ++i, p += 24) {
      ManifestNote& e = m.notes.emplace_back();
      std::copy(p, p + 16, e.id.bytes.begin());
      e.generation = load_le64(p + 16);
    }
  }
  // Otherwise field by field, so that the error names where the payload ends.
  for (std::uint32_t i = std::uint32_t(m.notes.size()); i < *n; ++i) {
    auto id = c.id();
    if (!id) return std::unexpected(id.error());
    auto gen = c.u64();
    if (!gen) return std::unexpected(gen.error());
    m.notes.push_back({*id, *gen});
  }
  auto t = c.u32();
  if (!t) return std::unexpected(t.error());
  if (*t > kManifestItemCap)
    return std::unexpected(Error(fmt::format("manifest item count {} exceeds cap {}", *t, kManifestItemCap)));
  m.tombstones.reserve(std::min<std::size_t>(*t, c.left() / 32));
  // The same two paths as for notes, with 32 bytes an entry; the field order must match the
  // encoder's.
  if (c.left() >= 32 * std::size_t(*t)) {
    const std::uint8_t* p = c.take(32 * std::size_t(*t))->data();
    for (std::uint32_t i = 0; i < *t; ++i, p += 32) {
      Tombstone& e = m.tombstones.emplace_back();
      std::copy(p, p + 16, e.note_id.bytes.begin());
      e.ts = load_le64(p + 16);
      e.gen = load_le64(p + 24);
    }
  }
  for (std::uint32_t i = std::uint32_t(m.tombstones.size()); i < *t; ++i) {
    auto id = c.id();
    if (!id) return std::unexpected(id.error());
    auto ts = c.u64();
    if (!ts) return std::unexpected(ts.error());
    auto gen = c.u64();
    if (!gen) return std::unexpected(gen.error());
    m.tombstones.push_back({*id, *ts, *gen});
  }
  // Left-over bytes mean that the counts and the payload disagree, so the manifest is refused as a
  // whole.
  if (c.left() != 0) return std::unexpected(Error(fmt::format("manifest has {} trailing garbage bytes", c.left())));
  return m;
}

std::vector<std::uint8_t> encode_notes_changed(std::span<const NoteId> ids) {
  std::vector<std::uint8_t> out;
  // One leading byte, four for the count and 16 an id: three ids make 53 bytes.
  out.resize(5 + 16 * ids.size());
  out[0] = 1;
  std::uint8_t* p = put_le32(out.data() + 1, ids.size());
  for (const auto& id : ids) p = std::copy(id.bytes.begin(), id.bytes.end(), p);
  return out;
}

// Starts at the count, so the leading 1 that encode_notes_changed writes must be taken off before
// the payload comes here.
Result<std::vector<NoteId>> decode_note_id_list(std::span<const std::uint8_t> payload) {
  Cursor c(payload);
  auto n = c.u32();
  if (!n) return std::unexpected(n.error());
  if (*n > kManifestItemCap)
    return std::unexpected(Error(fmt::format("notes_changed id count {} exceeds cap {}", *n, kManifestItemCap)));
  std::vector<NoteId> ids;
  // A count is only trusted as far as the bytes present can back it.
  ids.reserve(std::min<std::size_t>(*n, c.left() / 16));
  // A count larger than the ids present fails at the first missing id, and no partial list is
  // returned.
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto id = c.id();
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  if (c.left() != 0) return std::unexpected(Error(fmt::format("notes_changed has {} trailing garbage bytes", c.left())));
  return ids;
}

}  // namespace vael::core
