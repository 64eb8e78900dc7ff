/*
 * Describes this device's notes and tombstones with their generations, and merges two such
 * descriptions into the list of notes that are still alive. The first step reads the store and
 * opens each note's document; the second works on the two manifests alone.
 */
#include "core/src/sync/sync_manifest.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "platform/log/log.hpp"

namespace vael::core {
namespace {
constexpr const char* kTarget = "vael_core::sync";
// Generations live in a signed "gen": a peer's larger value means i64::MAX.
constexpr auto kMaxGen = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

Result<SyncManifest> build_sync_manifest(const SyncContext& ctx) {
  auto ids = ctx.store.list_note_ids();
  if (!ids) return std::unexpected(std::move(ids.error()).context("list local notes"));
  SyncManifest manifest;
  manifest.notes.reserve(ids->size());
  for (const auto& id : *ids) {
    auto snapshot = ctx.store.load_snapshot(id);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // A note may be deleted between listing the ids and loading it, so a missing snapshot is
    // skipped instead of failing the manifest.
    if (!*snapshot) {
      VAEL_DEBUG(kTarget, "note vanished while building manifest", {"note_id", id.to_hex()});
      continue;
    }
    auto doc = ctx.docs->from_snapshot(id, **snapshot);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const auto gen = (*doc)->generation();
    // Negative generations become 0, since the cast would otherwise turn -1 into a huge value.
    manifest.notes.push_back({id, gen < 1 ? 0 : static_cast<std::uint64_t>(gen)});
  }
  auto tombstones = ctx.store.list_tombstones();
  if (!tombstones) return std::unexpected(std::move(tombstones.error()).context("list local tombstones"));
  manifest.tombstones = std::move(*tombstones);
  return manifest;
}

// For each id the highest generation from either side counts, for notes and tombstones alike. The
// result follows the map's id order, without duplicates.
std::vector<NoteId> union_manifests(const SyncManifest& a, const SyncManifest& b) {
  std::map<NoteId, std::uint64_t> notes;
  std::map<NoteId, std::uint64_t> tombs;
  for (const auto* m : {&a, &b}) {
    for (const auto& n : m->notes) {
      const auto gen = std::min(n.generation, kMaxGen);
      auto [it, fresh] = notes.try_emplace(n.id, gen);
      if (!fresh) it->second = std::max(it->second, gen);
    }
    for (const auto& t : m->tombstones) {
      const auto gen = std::min(t.gen, kMaxGen);
      auto [it, fresh] = tombs.try_emplace(t.note_id, gen);
      if (!fresh) it->second = std::max(it->second, gen);
    }
  }
  std::vector<NoteId> out;
  out.reserve(notes.size());
  for (const auto& [id, gen] : notes) {
    auto t = tombs.find(id);
    // A tie goes to the tombstone: note 4 against tombstone 4 is left out, note 5 is listed.
    if (t == tombs.end() || gen > t->second) out.push_back(id);
  }
  return out;
}

}  // namespace vael::core
