/*
 * Converts sync manifests and lists of changed note ids to and from bytes, with integers in
 * little-endian order. The encoders append fields to one growing vector; the decoders walk the
 * payload once through a Cursor, which checks each read against the bytes present. A decoder
 * returns the first error it meets and no partial result, and it accepts a payload only when its
 * counts use it up exactly.
 */
#include "core/src/protocol/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vael::core {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One bounds-checked pass over a payload.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> payload) : in_(payload) {}

  // A failed read leaves the offset where it was. A successful one returns a view into the
  // payload, not a copy, so the payload must outlive it.
  Result<std::span<const std::uint8_t>> take(std::size_t n) {
    // Tested by subtraction so that offset_ + n below cannot wrap round and slip past the length
    // check.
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
    std::uint32_t v = 0;
    // The first byte is the lowest: 01 02 00 00 gives 1 + (2 << 8) = 513.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t((*b)[i]) << (8 * i);
    return v;
  }
  Result<std::uint64_t> u64() {
    auto b = take(8);
    if (!b) return std::unexpected(b.error());
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t((*b)[i]) << (8 * i);
    return v;
  }
  Result<ManifestNoteId> id() {
    auto b = take(16);
    if (!b) return std::unexpected(b.error());
    ManifestNoteId v;
    std::copy(b->begin(), b->end(), v.begin());
    return v;
  }
  std::size_t left() const { return in_.size() - offset_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t offset_ = 0;
};

}  // namespace

std::vector<std::uint8_t> encode_sync_manifest(const SyncManifest& manifest) {
  std::vector<std::uint8_t> out;
  // Two 4-byte counts, then 24 bytes for a note (id 16, generation 8) and 32 for a tombstone (id
  // 16, ts 8, gen 8). Two notes and one tombstone take 8 + 48 + 32 = 88 bytes.
  out.reserve(8 + 24 * manifest.notes.size() + 32 * manifest.tombstones.size());
  put_u32(out, static_cast<std::uint32_t>(manifest.notes.size()));
  for (const auto& n : manifest.notes) {
    out.insert(out.end(), n.id.begin(), n.id.end());
    put_u64(out, n.generation);
  }
  put_u32(out, static_cast<std::uint32_t>(manifest.tombstones.size()));
  for (const auto& t : manifest.tombstones) {
    out.insert(out.end(), t.id.begin(), t.id.end());
    put_u64(out, t.ts);
    put_u64(out, t.gen);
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
  // The count may claim more than the payload holds, so the reservation is bounded by the bytes
  // left: a count of 5 with 48 bytes left reserves room for 2, and the third id() fails as
  // truncated.
  m.notes.reserve(std::min<std::size_t>(*n, c.left() / 24));
  for (std::uint32_t i = 0; i < *n; ++i) {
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
  for (std::uint32_t i = 0; i < *t; ++i) {
    auto id = c.id();
    if (!id) return std::unexpected(id.error());
    auto ts = c.u64();
    if (!ts) return std::unexpected(ts.error());
    auto gen = c.u64();
    if (!gen) return std::unexpected(gen.error());
    m.tombstones.push_back({*id, *ts, *gen});
  }
  if (c.left() != 0) return std::unexpected(Error(fmt::format("manifest has {} trailing garbage bytes", c.left())));
  return m;
}

std::vector<std::uint8_t> encode_notes_changed(std::span<const ManifestNoteId> ids) {
  std::vector<std::uint8_t> out;
  out.reserve(5 + 16 * ids.size());
  // decode_note_id_list() expects the count first, so this leading byte has to be taken off before
  // decoding. Left in front of a count of 1, it would make the count read as 1 + (1 << 8) = 257.
  out.push_back(1);
  put_u32(out, static_cast<std::uint32_t>(ids.size()));
  for (const auto& id : ids) out.insert(out.end(), id.begin(), id.end());
  return out;
}

Result<std::vector<ManifestNoteId>> decode_note_id_list(std::span<const std::uint8_t> payload) {
  Cursor c(payload);
  auto n = c.u32();
  if (!n) return std::unexpected(n.error());
  if (*n > kManifestItemCap)
    return std::unexpected(Error(fmt::format("notes_changed id count {} exceeds cap {}", *n, kManifestItemCap)));
  std::vector<ManifestNoteId> ids;
  // A count is only trusted as far as the bytes present can back it.
  ids.reserve(std::min<std::size_t>(*n, c.left() / 16));
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto id = c.id();
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  if (c.left() != 0) return std::unexpected(Error(fmt::format("notes_changed has {} trailing garbage bytes", c.left())));
  return ids;
}

}  // namespace vael::core
