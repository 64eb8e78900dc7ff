#include "core/sync/apply.hpp"
#include "core/sync/sync_common.hpp"

#include <algorithm>
#include <limits>

#include "platform/log/log.hpp"

namespace vael::core {
namespace {
using sync_log::kTarget;
using sync_detail::kMaxGen;
}  // namespace

std::string_view outcome_name(NoteApplyOutcome outcome) {
  switch (outcome) {
    case NoteApplyOutcome::Saved: return "Saved";
    case NoteApplyOutcome::ZombieReDeleted: return "ZombieReDeleted";
    case NoteApplyOutcome::Unchanged: return "Unchanged";
    case NoteApplyOutcome::Empty: return "Empty";
  }
  return "?";
}

crdt::VersionVector SyncCopy::version() const {
  if (doc_) return doc_->oplog_vv();
  return head_ ? head_->version : crdt::VersionVector{};
}

Result<UpdateExchangeDoc*> SyncCopy::document() {
  auto doc = open();
  if (!doc) return std::unexpected(std::move(doc.error()));
  return static_cast<UpdateExchangeDoc*>(*doc);
}

Result<NoteDoc*> SyncCopy::open() {
  if (doc_) return doc_.get();
  std::optional<Bytes> snapshot;
  if (head_) {
    auto loaded = ctx_->store.load_snapshot(id_);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    snapshot = std::move(*loaded);
  }
  auto doc = snapshot ? ctx_->docs->from_snapshot(id_, *snapshot)
                      : with_context(ctx_->docs->from_snapshot(id_, {}), "create empty doc for new note");
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (snapshot) opened_ = OpenedFrom{std::move(*snapshot), (*doc)->oplog_vv(), (*doc)->attachments()};
  doc_ = std::move(*doc);
  return doc_.get();
}

Result<SyncCopy> load_note_for_sync(const SyncContext& ctx, const NoteId& id) {
  auto read = ctx.store.read_head(id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) {
    VAEL_DEBUG(kTarget, "note not stored locally, starting from an empty doc", {"note_id", id.to_hex()});
    return SyncCopy(ctx, id, std::nullopt);
  }
  auto& r = **read;
  // Without its generation, or not above its deletion, the store step has work to do.
  const bool settled = r.head && r.head->generation >= 1 &&
                       std::uint64_t(r.head->generation) > r.deleted_generation.value_or(0);
  SyncCopy copy(ctx, id, r.head ? std::move(r.head) : std::optional<NoteHead>(NoteHead{}));
  if (!settled)
    if (auto opened = copy.open(); !opened) return std::unexpected(std::move(opened.error()));
  return copy;
}

asio::awaitable<Result<NoteApplyResult>> apply_synced_note(const SyncContext& ctx, const NoteDoc& copy,
                                                           const OpenedFrom* opened) {
  using R = Result<NoteApplyResult>;
  const NoteId id = copy.note_id();
  auto guard = co_await ctx.store.lock_note_async(id);

  // The stored note as it is now: a command or another session may have
  // saved or deleted it while this one was on the network.
  auto snapshot = ctx.store.load_snapshot(id);
  if (!snapshot) co_return R(std::unexpected(std::move(snapshot.error())));
  const bool stored = snapshot->has_value();

  // Same bytes as the copy started from and nothing gained: reopening them
  // would give the copy again, generation included.
  const bool as_opened = stored && opened != nullptr && opened->snapshot == **snapshot &&
                         copy.generation() >= 1 && copy.oplog_vv().equals(opened->vv);
  std::unique_ptr<NoteDoc> reloaded;
  bool grew = false;
  if (!as_opened) {
    auto doc = ctx.docs->from_snapshot(id, stored ? ByteView(**snapshot) : ByteView{});
    if (!doc) co_return R(std::unexpected(std::move(doc.error())));
    reloaded = std::move(*doc);
    reloaded->set_device_peer(ctx.peer_id);

    const auto before = reloaded->oplog_vv();
    auto gained = copy.export_updates(before);
    if (!gained) co_return R(std::unexpected(error_from(gained.error(), "export synced note updates")));
    if (auto imported = reloaded->import(*gained); !imported)
      co_return R(std::unexpected(error_from(imported.error(), "import synced note updates")));
    grew = !reloaded->oplog_vv().equals(before);

    if (!stored && reloaded->oplog_vv().empty()) co_return NoteApplyResult{NoteApplyOutcome::Empty, false};
  }
  const StoredNote& note = as_opened ? static_cast<const StoredNote&>(copy) : *reloaded;

  auto deleted = ctx.store.deleted_generation(id);
  if (!deleted) co_return R(std::unexpected(std::move(deleted.error())));
  const bool had_generation = note.generation() >= 1;
  if (!had_generation) {
    const std::uint64_t next = deleted->has_value() ? std::min<std::uint64_t>(**deleted, kMaxGen - 1) + 1 : 1;
    reloaded->assign_generation(static_cast<std::int64_t>(std::min<std::uint64_t>(next, kMaxGen)));
  }
  const std::uint64_t deleted_gen = deleted->value_or(0);
  const auto gen = static_cast<std::uint64_t>(std::max<std::int64_t>(note.generation(), 0));

  if (deleted_gen != 0 && gen <= deleted_gen) {
    auto r = ctx.store.delete_note(id, guard, generation_reader(ctx.docs));
    if (!r) co_return R(std::unexpected(std::move(r.error())));
    VAEL_WARN(kTarget,
              "zombie note arrived after its tombstone was compacted; NOT saved \u2014 re-deleted with a fresh "
              "tombstone (the peer learns on the next sync session)",
              {"note_id", id.to_hex()}, {"generation", gen}, {"deleted_generation", deleted_gen});
    co_return NoteApplyResult{NoteApplyOutcome::ZombieReDeleted, true};
  }
  if (stored && !grew && had_generation) co_return NoteApplyResult{NoteApplyOutcome::Unchanged, false};

  // Only a reloaded note gets here: the copy as opened had its generation.
  if (auto saved = ctx.store.save_note(*reloaded, guard); !saved)
    co_return R(std::unexpected(std::move(saved.error())));
  VAEL_DEBUG(kTarget, "persisted note after sync", {"note_id", id.to_hex()}, {"generation", gen},
             {"deleted_generation", deleted_gen});
  co_return NoteApplyResult{NoteApplyOutcome::Saved, grew};
}

asio::awaitable<Result<std::vector<NoteId>>> apply_peer_tombstones(const SyncContext& ctx,
                                                                  const std::vector<Tombstone>& tombstones,
                                                                  std::size_t batch_size) {
  using R = Result<std::vector<NoteId>>;
  const auto gen_of = generation_reader(ctx.docs);
  // Most tombstones of a manifest are known here already: only the others
  // take locks and a write.
  auto pending = ctx.store.tombstones_to_apply(tombstones);
  if (!pending) co_return R(std::unexpected(std::move(pending.error())));
  std::vector<bool> stored(tombstones.size(), false);
  batch_size = std::max<std::size_t>(batch_size, 1);
  for (std::size_t at = 0; at < pending->size(); at += batch_size) {
    const std::size_t end = std::min(pending->size(), at + batch_size);
    std::vector<Tombstone> batch;
    batch.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) batch.push_back(tombstones[(*pending)[i]]);
    std::vector<NoteId> ids;
    ids.reserve(batch.size());
    for (const auto& t : batch) ids.push_back(t.note_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // In ascending id order, so that two batches never wait on each other.
    std::vector<NoteGuard> guards;
    guards.reserve(ids.size());
    for (const auto& id : ids) guards.push_back(co_await ctx.store.lock_note_async(id));
    auto r = ctx.store.apply_tombstones(batch, guards, gen_of);
    if (!r) co_return R(std::unexpected(std::move(r.error())));
    for (std::size_t i = at; i < end; ++i) stored[(*pending)[i]] = (*r)[i - at];
  }
  std::vector<NoteId> applied;
  for (std::size_t i = 0; i < tombstones.size(); ++i) {
    const auto& t = tombstones[i];
    if (stored[i]) {
      applied.push_back(t.note_id);
      VAEL_DEBUG(kTarget, "applied peer tombstone", {"note_id", t.note_id.to_hex()}, {"ts", t.ts}, {"gen", t.gen});
    } else {
      VAEL_DEBUG(kTarget, "peer tombstone not newer than ours, ignored", {"note_id", t.note_id.to_hex()}, {"ts", t.ts},
                 {"gen", t.gen});
    }
  }
  if (!applied.empty())
    VAEL_INFO(kTarget, "applied peer tombstones", {"applied", applied.size()}, {"total", tombstones.size()});
  co_return applied;
}

}  // namespace vael::core
