#include "core/sync/apply.hpp"
#include "core/sync/sync_common.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <tuple>

#include "core/sync/blobs.hpp"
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

void SyncCopy::close() {
  if (opened_ && head_) head_->attachments = std::move(opened_->attachments);
  doc_.reset();
  opened_.reset();
  imported_bytes_ = 0;
}

std::vector<AttachmentRef> SyncCopy::take_stored_attachments() {
  if (opened_) return std::move(opened_->attachments);
  if (head_ && !doc_) return std::move(head_->attachments);
  return {};
}

Result<SyncCopy> load_note_for_sync(const SyncContext& ctx, const NoteId& id) {
  auto read = ctx.store.read_head(id);
  if (!read) return std::unexpected(std::move(read.error()));
  return load_note_for_sync(ctx, id, std::move(*read));
}

Result<SyncCopy> load_note_for_sync(const SyncContext& ctx, const NoteId& id, std::optional<NoteHeadRead> read) {
  if (!read) {
    // Debug: a peer's first sync brings thousands; the note phase counts them at info.
    VAEL_DEBUG(kTarget, "note not stored locally, starting from an empty doc", {"note_id", id.to_hex()});
    return SyncCopy(ctx, id, std::nullopt);
  }
  auto& r = *read;
  // Without its generation, or not above its deletion, the store step has work to do.
  const bool settled = r.head && r.head->generation >= 1 &&
                       std::uint64_t(r.head->generation) > r.deleted_generation.value_or(0);
  const bool headless = !r.head;
  SyncCopy copy(ctx, id, headless ? std::optional<NoteHead>(NoteHead{}) : std::move(r.head), settled);
  if (headless)
    if (auto opened = copy.open(); !opened) return std::unexpected(std::move(opened.error()));
  return copy;
}

HeadsAhead::HeadsAhead(const NoteStore& store, const std::vector<NoteId>& ids, std::size_t batch,
                       ListedHeads* listed)
    : store_(&store), ids_(&ids), batch_(std::max<std::size_t>(batch, 1)), listed_(listed) {}

Result<std::optional<NoteHeadRead>> HeadsAhead::take(std::size_t i) {
  if (i < first_ || i >= first_ + reads_.size()) {
    const std::size_t n = std::min(batch_, ids_->size() - std::min(i, ids_->size()));
    const std::span<const NoteId> ids(ids_->data() + i, n);
    if (listed_ == nullptr) {
      auto read = store_->read_heads(ids);
      if (!read) return std::unexpected(std::move(read.error()));
      reads_ = std::move(*read);
    } else {
      // Listed heads as they are; the other notes read in full.
      reads_.assign(n, std::nullopt);
      std::vector<NoteId> rest, known;
      std::vector<std::size_t> rest_at, known_at;
      for (std::size_t k = 0; k < n; ++k) {
        auto* head = listed_head(*listed_, ids[k]);
        if (head != nullptr && *head) {
          reads_[k] = NoteHeadRead{};
          reads_[k]->head = std::move(*head);
          head->reset();
          known.push_back(ids[k]);
          known_at.push_back(k);
        } else {
          rest.push_back(ids[k]);
          rest_at.push_back(k);
        }
      }
      if (!rest.empty()) {
        auto read = store_->read_heads(rest);
        if (!read) return std::unexpected(std::move(read.error()));
        for (std::size_t r = 0; r < rest.size(); ++r) reads_[rest_at[r]] = std::move((*read)[r]);
      }
      if (!known.empty()) {
        auto gens = store_->deleted_generations(known);
        if (!gens) return std::unexpected(std::move(gens.error()));
        for (std::size_t r = 0; r < known.size(); ++r) reads_[known_at[r]]->deleted_generation = (*gens)[r];
      }
    }
    first_ = i;
  }
  return std::move(reads_[i - first_]);
}

// Named rather than anonymous: coroutine frames outside it hold these.
namespace apply_detail {

// A copy to store, and whether it may be stored itself (a batch owns it).
struct Pending {
  NoteDoc* doc;
  const OpenedFrom* opened;
  bool own = false;
};

// What storing one copy comes to, decided under its lock from the note as
// stored now (none: not stored) and its deleted generation: `save` is the
// document to write (none for the other outcomes).
struct Decision {
  NoteApplyResult result;
  NoteDoc* save = nullptr;
  std::unique_ptr<NoteDoc> reloaded;  // owns `save` when it is not the copy
  std::uint64_t generation = 0, deleted_generation = 0;
};

Decision nothing_to_store() {
  Decision d;
  d.result = {NoteApplyOutcome::Empty, false};
  return d;
}

Result<Decision> decide(const SyncContext& ctx, const Pending& p, std::optional<NoteHeadRead> now,
                        std::optional<std::uint64_t> deleted) {
  NoteDoc& copy = *p.doc;
  const NoteId id = copy.note_id();
  const bool stored = now.has_value();
  const Bytes* snapshot = stored ? &*now->snapshot : nullptr;
  Decision d;

  // Same bytes as the copy started from: reopening them would give the copy
  // again (without what it gained); with nothing gained, generation included.
  const bool same_bytes = stored && p.opened != nullptr && p.opened->snapshot == *snapshot;
  const bool as_opened = same_bytes && copy.generation() >= 1 && copy.oplog_vv().equals(p.opened->vv);
  // A copy begun empty for a note still not stored here is what a reload
  // would make of it: the batch that owns it stores it as it is.
  const bool copy_is_note = !stored && p.opened == nullptr && p.own;
  NoteDoc* note = &copy;
  bool grew = false;
  if (copy_is_note) {
    if (copy.oplog_vv().empty()) return nothing_to_store();
    copy.set_device_peer(ctx.peer_id);
    grew = true;
  } else if (same_bytes && !as_opened && p.own) {
    // The note is still what the copy was opened from: the copy is the note
    // with what it gained, and a second document of it would only double
    // what a big note costs.
    copy.set_device_peer(ctx.peer_id);
    grew = !copy.oplog_vv().equals(p.opened->vv);
  } else if (!as_opened) {
    auto doc = ctx.docs->from_snapshot(id, stored ? ByteView(*snapshot) : ByteView{});
    if (!doc) return std::unexpected(std::move(doc.error()));
    d.reloaded = std::move(*doc);
    d.reloaded->set_device_peer(ctx.peer_id);
    const auto before = d.reloaded->oplog_vv();
    auto gained = copy.export_updates(before);
    if (!gained) return std::unexpected(error_from(gained.error(), "export synced note updates"));
    if (auto imported = d.reloaded->import(*gained); !imported)
      return std::unexpected(error_from(imported.error(), "import synced note updates"));
    grew = !d.reloaded->oplog_vv().equals(before);
    if (!stored && d.reloaded->oplog_vv().empty()) return nothing_to_store();
    note = d.reloaded.get();
  }

  const bool had_generation = note->generation() >= 1;
  if (!had_generation) {
    // Only a reloaded note or the stored copy gets here: the copy as opened had its generation.
    const std::uint64_t next = deleted ? std::min<std::uint64_t>(*deleted, kMaxGen - 1) + 1 : 1;
    note->assign_generation(static_cast<std::int64_t>(std::min<std::uint64_t>(next, kMaxGen)));
  }
  d.deleted_generation = deleted.value_or(0);
  d.generation = static_cast<std::uint64_t>(std::max<std::int64_t>(note->generation(), 0));
  if (d.deleted_generation != 0 && d.generation <= d.deleted_generation) {
    d.result = {NoteApplyOutcome::ZombieReDeleted, true};
    return d;
  }
  if (stored && !grew && had_generation) {
    d.result = {NoteApplyOutcome::Unchanged, false};
    return d;
  }
  d.result = {NoteApplyOutcome::Saved, grew};
  d.save = note;
  return d;
}

// Stores `pending` (distinct notes) holding all their locks, taken in
// ascending id order: one read transaction for the notes as they are now,
// one write transaction for everything saved. A copy that fails to merge
// ends the batch there: the copies before it are still stored, and its error
// is returned.
asio::awaitable<Result<std::vector<NoteApplyResult>>> apply_pending(const SyncContext& ctx,
                                                                   std::span<const Pending> pending) {
  using R = Result<std::vector<NoteApplyResult>>;
  std::vector<NoteId> ids, order;
  ids.reserve(pending.size());
  for (const auto& p : pending) ids.push_back(p.doc->note_id());
  order = ids;
  std::sort(order.begin(), order.end());
  std::vector<NoteGuard> guards;
  guards.reserve(order.size());
  for (const auto& id : order) guards.push_back(co_await ctx.store.lock_note_async(id));

  // The notes as stored now: a command or another session may have saved or
  // deleted them while this one was on the network.
  auto now = ctx.store.read_heads(ids, NoteStore::Snapshots::Always);
  if (!now) co_return R(std::unexpected(std::move(now.error())));
  // A note not stored may still have been deleted here: its deleted
  // generation decides a zombie and the generation of a new copy.
  std::vector<NoteId> unstored;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!(*now)[i]) unstored.push_back(ids[i]);
  auto unstored_deleted = ctx.store.deleted_generations(unstored);
  if (!unstored_deleted) co_return R(std::unexpected(std::move(unstored_deleted.error())));
  std::vector<Decision> decided;
  decided.reserve(pending.size());
  std::optional<Error> failed;
  for (std::size_t i = 0, u = 0; i < pending.size(); ++i) {
    const auto deleted = (*now)[i] ? (*now)[i]->deleted_generation : (*unstored_deleted)[u++];
    auto d = decide(ctx, pending[i], std::move((*now)[i]), deleted);
    if (!d) {
      failed = std::move(d.error());
      break;
    }
    decided.push_back(std::move(*d));
  }

  std::vector<StoredNote*> saves;
  for (std::size_t i = 0; i < decided.size(); ++i) {
    const auto& d = decided[i];
    if (d.save != nullptr) saves.push_back(d.save);
    if (d.result.outcome != NoteApplyOutcome::ZombieReDeleted) continue;
    const auto& guard = guards[std::size_t(std::lower_bound(order.begin(), order.end(), ids[i]) - order.begin())];
    if (auto r = ctx.store.delete_note(ids[i], guard, generation_reader(ctx.docs)); !r)
      co_return R(std::unexpected(std::move(r.error())));
    VAEL_WARN(kTarget,
              "zombie note arrived after its tombstone was compacted; NOT saved \u2014 re-deleted with a fresh "
              "tombstone (the peer learns on the next sync session)",
              {"note_id", ids[i].to_hex()}, {"generation", d.generation}, {"deleted_generation", d.deleted_generation});
  }
  if (auto saved = ctx.store.save_notes(saves, guards); !saved) co_return R(std::unexpected(std::move(saved.error())));
  std::vector<NoteApplyResult> results;
  results.reserve(decided.size());
  for (std::size_t i = 0; i < decided.size(); ++i) {
    const auto& d = decided[i];
    if (d.save != nullptr)
      VAEL_DEBUG(kTarget, "persisted note after sync", {"note_id", ids[i].to_hex()}, {"generation", d.generation},
                 {"deleted_generation", d.deleted_generation});
    results.push_back(d.result);
  }
  if (failed) co_return R(std::unexpected(std::move(*failed)));
  co_return results;
}

}  // namespace apply_detail

using apply_detail::apply_pending;
using apply_detail::Pending;

asio::awaitable<Result<NoteApplyResult>> apply_synced_note(const SyncContext& ctx, const NoteDoc& copy,
                                                           const OpenedFrom* opened) {
  using R = Result<NoteApplyResult>;
  // Not owned: the copy is only read.
  const Pending one{const_cast<NoteDoc*>(&copy), opened, false};
  auto r = co_await apply_pending(ctx, std::span<const Pending>(&one, 1));
  if (!r) co_return R(std::unexpected(std::move(r.error())));
  co_return r->front();
}

ApplyBatch::ApplyBatch(const SyncContext& ctx, std::size_t max_notes, std::size_t max_bytes,
                       rt::Clock::duration max_age)
    : ctx_(&ctx), max_notes_(std::max<std::size_t>(max_notes, 1)), max_bytes_(max_bytes), max_age_(max_age) {}

bool ApplyBatch::add(SyncCopy copy) {
  const auto now = rt::Clock::now();
  if (copies_.empty()) first_ = now;
  bytes_ += copy.weight();
  copies_.push_back(std::move(copy));
  return copies_.size() >= max_notes_ || bytes_ >= max_bytes_ || now - first_ >= max_age_;
}

asio::awaitable<Result<std::vector<std::pair<NoteId, NoteApplyResult>>>> ApplyBatch::flush() {
  using R = Result<std::vector<std::pair<NoteId, NoteApplyResult>>>;
  auto copies = std::move(copies_);
  copies_.clear();
  bytes_ = 0;
  std::vector<Pending> pending;
  pending.reserve(copies.size());
  for (auto& c : copies) pending.push_back({c.doc(), c.opened(), true});
  auto r = co_await apply_pending(*ctx_, pending);
  if (!r) co_return R(std::unexpected(std::move(r.error())));
  std::vector<std::pair<NoteId, NoteApplyResult>> out;
  out.reserve(r->size());
  for (std::size_t i = 0; i < r->size(); ++i) out.emplace_back(copies[i].doc()->note_id(), (*r)[i]);
  co_return out;
}

namespace apply_detail {
// Lets whatever else waits for a worker run before the next batch: the
// session goes on where the run time puts it, not where it was woken.
asio::awaitable<void> yield_turn() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// The positions of the newest `limit` of `tombstones` as dated here, in
// manifest order: the store would drop the others at once.
std::vector<std::size_t> newest_positions(const std::vector<Tombstone>& tombstones, std::uint64_t limit,
                                          std::uint64_t now) {
  std::vector<std::size_t> at(tombstones.size());
  for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
  if (at.size() <= limit) return at;
  auto newer = [&](std::size_t a, std::size_t b) {
    const auto ta = std::min(tombstones[a].ts, now), tb = std::min(tombstones[b].ts, now);
    return std::tie(ta, tombstones[a].note_id) > std::tie(tb, tombstones[b].note_id);
  };
  std::nth_element(at.begin(), at.begin() + std::ptrdiff_t(limit), at.end(), newer);
  at.resize(limit);
  std::sort(at.begin(), at.end());
  return at;
}

// Applies the tombstones at `pending` in one write transaction holding their
// notes' locks, marks in `stored` which were, and empties `pending`.
asio::awaitable<Result<void>> write_tombstones(const SyncContext& ctx, const SnapshotGeneration& gen_of,
                                               const std::vector<Tombstone>& tombstones,
                                               std::vector<std::size_t>& pending, std::vector<bool>& stored) {
  if (pending.empty()) co_return Result<void>{};
  std::vector<Tombstone> batch;
  batch.reserve(pending.size());
  for (auto i : pending) batch.push_back(tombstones[i]);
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
  if (!r) co_return std::unexpected(std::move(r.error()));
  for (std::size_t k = 0; k < pending.size(); ++k) stored[pending[k]] = (*r)[k];
  pending.clear();
  co_return Result<void>{};
}
}  // namespace apply_detail

using apply_detail::newest_positions;
using apply_detail::write_tombstones;
using apply_detail::yield_turn;

asio::awaitable<Result<std::uint64_t>> keep_tombstone_limit(const NoteStore& store, std::size_t batch_size,
                                                           rt::Progress* progress) {
  using R = Result<std::uint64_t>;
  auto over = store.tombstones_over_limit();
  if (!over) co_return R(std::unexpected(std::move(over.error())));
  if (over->empty()) co_return 0;
  batch_size = std::max<std::size_t>(batch_size, 1);
  std::uint64_t dropped = 0;
  for (std::size_t at = 0; at < over->size(); at += batch_size) {
    co_await yield_turn();
    const auto n = std::min(batch_size, over->size() - at);
    auto r = store.drop_tombstones(std::span<const Tombstone>(over->data() + at, n));
    if (!r) co_return R(std::unexpected(std::move(r.error())));
    dropped += *r;
    mark_progress(progress);
  }
  VAEL_WARN(kTarget, "oldest tombstones dropped to stay within the limit", {"dropped", dropped},
            {"limit", store.tombstone_limit()});
  co_return dropped;
}

asio::awaitable<Result<std::vector<NoteId>>> apply_peer_tombstones(const SyncContext& ctx,
                                                                  const std::vector<Tombstone>& tombstones,
                                                                  std::size_t batch_size, rt::Progress* progress) {
  using R = Result<std::vector<NoteId>>;
  std::vector<NoteId> applied;
  if (tombstones.empty()) co_return applied;
  co_await yield_turn();
  const auto gen_of = generation_reader(ctx.docs);
  batch_size = std::max<std::size_t>(batch_size, 1);
  const auto now = unix_now();
  if (const auto future = std::count_if(tombstones.begin(), tombstones.end(), [&](const Tombstone& t) { return t.ts > now; }))
    VAEL_WARN(kTarget, "peer tombstones dated in the future are kept as dated now", {"count", future});
  const auto limit = ctx.store.tombstone_limit();
  const auto considered = newest_positions(tombstones, limit, now);
  if (considered.size() < tombstones.size())
    VAEL_WARN(kTarget, "peer tombstones beyond the store's limit refused, the oldest first",
              {"refused", tombstones.size() - considered.size()}, {"limit", limit});

  std::vector<bool> stored(tombstones.size(), false);
  std::vector<std::size_t> pending;  // positions that change anything here, not yet written
  // Most tombstones of a manifest are known here already: they are read a
  // batch at a time, and only the others take locks and a write.
  for (std::size_t at = 0; at < considered.size(); at += batch_size) {
    const auto n = std::min(batch_size, considered.size() - at);
    std::vector<Tombstone> chunk;
    chunk.reserve(n);
    for (std::size_t k = 0; k < n; ++k) chunk.push_back(tombstones[considered[at + k]]);
    auto news = ctx.store.tombstones_to_apply(chunk);
    if (!news) co_return R(std::unexpected(std::move(news.error())));
    for (auto k : *news) pending.push_back(considered[at + k]);
    if (pending.size() >= batch_size || at + n == considered.size()) {
      if (auto w = co_await write_tombstones(ctx, gen_of, tombstones, pending, stored); !w)
        co_return R(std::unexpected(std::move(w.error())));
    }
    mark_progress(progress);
    co_await yield_turn();
  }
  for (std::size_t i = 0; i < tombstones.size(); ++i) {
    const auto& t = tombstones[i];
    if (stored[i]) {
      applied.push_back(t.note_id);
      // Debug: a manifest carries up to half a million; the summary below is at info.
      VAEL_DEBUG(kTarget, "applied peer tombstone", {"note_id", t.note_id.to_hex()}, {"ts", t.ts}, {"gen", t.gen});
    } else {
      VAEL_DEBUG(kTarget, "peer tombstone not newer than ours, ignored", {"note_id", t.note_id.to_hex()}, {"ts", t.ts},
                 {"gen", t.gen});
    }
  }
  if (!applied.empty()) {
    VAEL_INFO(kTarget, "applied peer tombstones", {"applied", applied.size()}, {"total", tombstones.size()});
    // Not this session's failure: the limit is kept again after the next apply or start.
    if (auto kept = co_await keep_tombstone_limit(ctx.store, batch_size, progress); !kept)
      VAEL_WARN(kTarget, "failed to keep the tombstone limit", {"error", kept.error().message()});
  }
  co_return applied;
}

}  // namespace vael::core
