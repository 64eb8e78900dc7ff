#pragma once

// Two fixed-layout payloads of "vael/1", each one frame, all integers little-endian.
//
// Sync manifest (exactly 8 + 24 N + 32 T bytes):
//   N:u32 | N x (note id:16 | generation:u64) | T:u32 | T x (note id:16 | ts:u64 | gen:u64)
//
// notes_changed payload of a live channel (5 + 16 N bytes):
//   tag 01 | N:u32 | N x note id:16
// The decoder takes the list without the tag, which the live reader consumed.
//
// Decoders account for every byte and refuse counts above 1,000,000 before
// reserving anything; entries keep their order, duplicates included.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/note/note_id.hpp"
#include "core/note/tombstone.hpp"
#include "platform/base/error.hpp"

namespace vael::core {

inline constexpr std::uint32_t kManifestItemCap = 1'000'000;

struct ManifestNote {
  NoteId id;
  std::uint64_t generation = 0;  // 0 when the note has none
  friend bool operator==(const ManifestNote&, const ManifestNote&) = default;
};

struct SyncManifest {
  std::vector<ManifestNote> notes;
  std::vector<Tombstone> tombstones;  // in the order the note store lists them
  friend bool operator==(const SyncManifest&, const SyncManifest&) = default;
};

// Counts are the lists' lengths cut to 32 bits; no cap is applied here.
std::vector<std::uint8_t> encode_sync_manifest(const SyncManifest& manifest);
Result<SyncManifest> decode_sync_manifest(std::span<const std::uint8_t> payload);

// The whole notes_changed payload, tag byte included.
std::vector<std::uint8_t> encode_notes_changed(std::span<const NoteId> ids);
// `payload` without the tag byte.
Result<std::vector<NoteId>> decode_note_id_list(std::span<const std::uint8_t> payload);

}  // namespace vael::core
