#include "core/sync/sync_manifest.hpp"
#include "core/sync/sync_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"

namespace vael::core {
namespace {
using sync_log::kTarget;
// Generations live in a signed "gen": a peer's larger value means i64::MAX.
using sync_detail::kMaxGen;
}

Result<SyncManifest> build_sync_manifest(const SyncContext& ctx, ListedHeads* listed_out,
                                         std::vector<KeptHead>* made_out) {
  auto listed = ctx.store.list_heads();
  if (!listed) return std::unexpected(std::move(listed.error()).context("list local notes"));
  SyncManifest manifest;
  manifest.notes.reserve(listed->size());
  // Notes without a head are opened once and get one, so later sessions read heads only.
  std::vector<KeptHead> made;
  for (auto& [id, head] : *listed) {
    std::int64_t gen = 0;
    if (head) {
      gen = head->generation;
    } else {
      auto read = ctx.store.read_head(id);
      if (!read) return std::unexpected(std::move(read.error()));
      if (!*read) {
        VAEL_DEBUG(kTarget, "note vanished while building manifest", {"note_id", id.to_hex()});
        continue;
      }
      if ((*read)->head) {
        gen = (*read)->head->generation;
      } else {
        auto doc = ctx.docs->from_snapshot(id, *(*read)->snapshot);
        if (!doc) return std::unexpected(std::move(doc.error()));
        gen = (*doc)->generation();
        if (auto h = (*doc)->head()) made.push_back({id, (*read)->digest, std::move(*h)});
      }
    }
    manifest.notes.push_back({id, gen < 1 ? 0 : static_cast<std::uint64_t>(gen)});
  }
  if (listed_out != nullptr) *listed_out = std::move(*listed);
  listed->clear();
  if (made_out != nullptr)
    *made_out = std::move(made);
  else if (auto kept = ctx.store.put_heads(made); !kept)
    VAEL_WARN(kTarget, "failed to keep note heads", {"error", kept.error().message()});
  auto tombstones = ctx.store.list_tombstones();
  if (!tombstones) return std::unexpected(std::move(tombstones.error()).context("list local tombstones"));
  manifest.tombstones = std::move(*tombstones);
  // A manifest a peer would refuse cuts this device off from it: only the
  // newest tombstones the store keeps go (the store drops the others at its
  // next apply or start), and never more notes than a peer takes.
  static_assert(kMaxTombstones <= kManifestItemCap);
  const auto keep = std::min<std::uint64_t>(ctx.store.tombstone_limit(), kManifestItemCap);
  if (manifest.tombstones.size() > keep) {
    auto& t = manifest.tombstones;
    const auto left_out = t.size() - keep;
    std::nth_element(t.begin(), t.begin() + std::ptrdiff_t(keep), t.end(),
                     [](const Tombstone& a, const Tombstone& b) { return std::tie(a.ts, a.note_id) > std::tie(b.ts, b.note_id); });
    t.resize(keep);
    std::sort(t.begin(), t.end());
    VAEL_WARN(kTarget, "oldest tombstones left out of the manifest, beyond the store's limit", {"left_out", left_out},
              {"limit", keep});
  }
  if (manifest.notes.size() > kManifestItemCap)
    return std::unexpected(Error(fmt::format("{} notes are more than a peer takes in one manifest ({})",
                                             manifest.notes.size(), kManifestItemCap)));
  return manifest;
}

void keep_made_heads(const SyncContext& ctx, std::vector<KeptHead>& made) {
  if (made.empty()) return;
  if (auto kept = ctx.store.put_heads(made, false); !kept)
    VAEL_WARN(kTarget, "failed to keep note heads", {"error", kept.error().message()});
  made.clear();
  made.shrink_to_fit();
}

namespace {
using IdGen = std::pair<NoteId, std::uint64_t>;

// Each id once with its highest generation, ascending by id. Sorted pairs
// take 24 bytes an entry, a tree three times that. `entries` holds the two
// manifests' lists one after the other, each as sent: both sorted (the
// program lists its notes in id order) merge in one pass instead.
void keep_highest(std::vector<IdGen>& entries, std::size_t first_size) {
  const auto middle = entries.begin() + std::ptrdiff_t(first_size);
  if (std::is_sorted(entries.begin(), middle) && std::is_sorted(middle, entries.end()))
    std::inplace_merge(entries.begin(), middle, entries.end());
  else
    std::sort(entries.begin(), entries.end());
  // Within one id the last entry holds the highest generation.
  auto out = entries.begin();
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (std::next(it) == entries.end() || std::next(it)->first != it->first) *out++ = *it;
  entries.erase(out, entries.end());
}
}  // namespace

std::vector<NoteId> union_manifests(const SyncManifest& a, const SyncManifest& b) {
  std::vector<IdGen> notes, tombs;
  notes.reserve(a.notes.size() + b.notes.size());
  tombs.reserve(a.tombstones.size() + b.tombstones.size());
  for (const auto* m : {&a, &b}) {
    for (const auto& n : m->notes) notes.emplace_back(n.id, std::min(n.generation, kMaxGen));
    for (const auto& t : m->tombstones) tombs.emplace_back(t.note_id, std::min(t.gen, kMaxGen));
  }
  keep_highest(notes, a.notes.size());
  keep_highest(tombs, a.tombstones.size());
  std::vector<NoteId> out;
  out.reserve(notes.size());
  auto t = tombs.begin();
  for (const auto& [id, gen] : notes) {
    while (t != tombs.end() && t->first < id) ++t;
    if (t == tombs.end() || t->first != id || gen > t->second) out.push_back(id);
  }
  return out;
}

}  // namespace vael::core
