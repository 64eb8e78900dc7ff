#pragma once

// Turning what a session received into stored state.
//
// A note's exchange runs on a copy of the note loaded for it (or an empty
// document), which makes no local operation during the exchange. The copy
// starts from the note's head and is opened only when the exchange needs its
// document; one that never opened brought nothing and is not stored.
// Otherwise, holding the note's store lock, the stored note is reloaded, the
// copy's gain over it is imported, and the note is saved, re-deleted as a
// zombie, or left alone when nothing changed. The reload is skipped when it
// would give the copy again: the copy opened from the bytes still stored and
// gained nothing, or begun empty for a note still not stored (a batch then
// stores the copy itself). No lock is held across a network wait.

#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/sync/sync_context.hpp"
#include "core/sync/sync_manifest.hpp"
#include "platform/rt/clock.hpp"
#include "platform/rt/progress.hpp"

namespace vael::core {

enum class NoteApplyOutcome {
  Saved,            // stored with what the merge added or a new generation
  ZombieReDeleted,  // not newer than its recorded deletion: deleted again
  Unchanged,        // the merge added nothing and the note has its generation: not written
  Empty,            // not stored here and holds no operation: not stored
};
std::string_view outcome_name(NoteApplyOutcome outcome);

struct NoteApplyResult {
  NoteApplyOutcome outcome;
  bool changed;  // the stored state changed: operations added or the note re-deleted
};

// The stored bytes a copy was opened from and its op log then. While the
// store still holds exactly these bytes and the copy gained nothing, the
// reload under the lock would give the copy itself, so it is skipped.
struct OpenedFrom {
  Bytes snapshot;
  crdt::VersionVector vv;
  std::vector<AttachmentRef> attachments;  // as read from `snapshot`, for the blob plan
};

// A note's copy for its exchange: its head until the exchange needs the document.
class SyncCopy final : public ExchangeSide {
 public:
  // Unopened, over the head of the stored note, or of a note not stored here
  // (`head` none). `settled`: the store step has nothing to do for the note
  // unless the exchange brings something (see load_note_for_sync).
  SyncCopy(const SyncContext& ctx, NoteId id, std::optional<NoteHead> head, bool settled = true)
      : ctx_(&ctx), id_(id), head_(std::move(head)), settled_(settled) {}

  crdt::VersionVector version() const override;
  Result<UpdateExchangeDoc*> document() override;
  void imported(std::size_t bytes) override { imported_bytes_ += bytes; }
  // Opens the document unless it is open: the note as stored now, or an
  // empty document when it is not stored (any more).
  Result<NoteDoc*> open();

  // Lets go of the document; the next open() reads the note again.
  void close();

  bool is_open() const { return doc_ != nullptr; }
  bool settled() const { return settled_; }
  // A settled copy whose exchange added nothing to it: the note stays as it
  // is stored, with no store step, whether or not the copy was opened.
  bool brought_nothing() const {
    return settled_ && (!is_open() || (opened_ && doc_->oplog_vv().equals(opened_->vv)));
  }
  // Whether the note was stored when the copy was loaded.
  bool was_stored() const { return !is_open() ? head_.has_value() : opened_.has_value(); }
  NoteDoc* doc() const { return doc_.get(); }
  // What an open copy was opened from; null for an empty document.
  const OpenedFrom* opened() const { return opened_ ? &*opened_ : nullptr; }
  // The head an unopened copy stands on; null once open or for a note not stored.
  const NoteHead* head() const { return is_open() || !head_ ? nullptr : &*head_; }
  // The references of head(), moved out; head() must not be null.
  std::vector<AttachmentRef> take_head_attachments() { return std::move(head_->attachments); }
  // The references of the stored note the copy stands on, moved out; none
  // for a note not stored. Opened or not, the copy must have brought nothing.
  std::vector<AttachmentRef> take_stored_attachments();
  // About what the copy holds in memory: its share of the note window when
  // it holds one, else the bytes it was opened from and imported.
  std::size_t weight() const {
    return std::max(share_.bytes(), (opened_ ? opened_->snapshot.size() : 0) + imported_bytes_);
  }
  // The window's share that counts this copy; it goes with the copy.
  NoteWindow::Share& share() { return share_; }

 private:
  const SyncContext* ctx_;
  NoteId id_;
  std::optional<NoteHead> head_;     // while unopened: the stored note's, none when not stored
  std::unique_ptr<NoteDoc> doc_;  // null until opened
  std::optional<OpenedFrom> opened_;  // none for an empty document
  std::size_t imported_bytes_ = 0;    // payloads imported into the document
  bool settled_ = true;               // see the constructor
  NoteWindow::Share share_;           // last: given back once the document is gone
};

// The stored note's copy, or an empty one for an id not stored here; it
// stays unopened unless no head is kept for the note (its version is then
// only known from its document). A note without its generation, or not above
// its deleted one, is not settled: the store step has work to do for it.
// `ctx` must outlive the copy.
Result<SyncCopy> load_note_for_sync(const SyncContext& ctx, const NoteId& id);
// The same from the note as `read` earlier (read_head; none: not stored).
Result<SyncCopy> load_note_for_sync(const SyncContext& ctx, const NoteId& id, std::optional<NoteHeadRead> read);

// Notes read in read transactions of `batch` ids each, ahead of their turn,
// so that a note of a session costs no read transaction of its own. A note
// saved after its batch was read is seen as it was: the store step rereads
// it under its lock, and what the copy missed goes in a later session.
inline constexpr std::size_t kHeadBatch = 128;
class HeadsAhead {
 public:
  // `store` and `ids` must outlive this; so must `listed` when given: heads
  // read earlier in this session (ascending by id), taken from there instead
  // of being read again, with only the deleted generation looked up.
  HeadsAhead(const NoteStore& store, const std::vector<NoteId>& ids, std::size_t batch = kHeadBatch,
             ListedHeads* listed = nullptr);
  // The read of ids[i]; each i once. Taken ascending, a batch serves `batch`
  // ids; out of order (streams served as they come) one may be read again.
  Result<std::optional<NoteHeadRead>> take(std::size_t i);

 private:
  const NoteStore* store_;
  const std::vector<NoteId>* ids_;
  std::size_t batch_;
  ListedHeads* listed_;  // its heads are moved out as they are taken
  std::size_t first_ = 0;                          // index of reads_[0] in ids_
  std::vector<std::optional<NoteHeadRead>> reads_;  // the batch at hand
};

// Stores what `copy` gained in the exchange. Waits for the note's lock.
// `opened`, when given, must be what `copy` was opened from.
asio::awaitable<Result<NoteApplyResult>> apply_synced_note(const SyncContext& ctx, const NoteDoc& copy,
                                                           const OpenedFrom* opened = nullptr);

// A session's exchanged copies, stored a batch at a time: at a flush every
// note's lock is taken (ascending by id), each copy is merged into the note
// as stored then, by the rules of apply_synced_note, and everything saved is
// written in one write transaction, so that a note costs no commit of its
// own. A batch is full at `max_notes` copies, `max_bytes` of them, or when a
// copy comes `max_age` after the first it holds; a session also writes it
// once `due()` has come, so a session slowed down does not hold what it got. A crash or a cut session loses at most the
// batch held, which the next session fetches again: the peer keeps no
// record of what was exchanged.
inline constexpr std::size_t kApplyBatch = 64;
inline constexpr std::size_t kApplyBatchBytes = 8 << 20;
inline constexpr rt::Clock::duration kApplyBatchAge = std::chrono::milliseconds(100);
class ApplyBatch {
 public:
  // `ctx` must outlive this.
  explicit ApplyBatch(const SyncContext& ctx, std::size_t max_notes = kApplyBatch,
                      std::size_t max_bytes = kApplyBatchBytes, rt::Clock::duration max_age = kApplyBatchAge);
  // Keeps an opened copy after its exchange (each note once until the next
  // flush); true when the batch is full and should be flushed.
  bool add(SyncCopy copy);
  bool empty() const { return copies_.empty(); }
  // Full by count or bytes (not by age).
  bool full() const { return copies_.size() >= max_notes_ || bytes_ >= max_bytes_; }
  // When a batch that is not empty is due by age.
  rt::Clock::time_point due() const { return first_ + max_age_; }
  // Stores the copies held and lets them go; their ids and results in the
  // order added. On an error the copies before the failing one are stored.
  asio::awaitable<Result<std::vector<std::pair<NoteId, NoteApplyResult>>>> flush();

 private:
  const SyncContext* ctx_;
  std::size_t max_notes_, max_bytes_;
  rt::Clock::duration max_age_;
  std::vector<SyncCopy> copies_;
  std::size_t bytes_ = 0;          // weight of copies_
  rt::Clock::time_point first_{};  // when copies_[0] came
};

// Peer tombstones are read a batch of this many at a time, and those that
// change anything here applied in write transactions of up to this many,
// each holding their notes' locks; the session yields between batches.
inline constexpr std::size_t kTombstoneBatch = 4096;

// Applies the peer's tombstones in manifest order; the ids whose tombstone
// was stored. Only the newest the store's limit allows are looked at (the
// store would drop older ones at once); those dated after now are kept as
// dated now. After them the store is held to its limit (keep_tombstone_limit).
// Both are logged once with their counts. `progress`, when given, is marked
// at every batch. On an error, the batches before the failing one stay applied.
asio::awaitable<Result<std::vector<NoteId>>> apply_peer_tombstones(const SyncContext& ctx,
                                                                  const std::vector<Tombstone>& tombstones,
                                                                  std::size_t batch = kTombstoneBatch,  // smaller only in tests
                                                                  rt::Progress* progress = nullptr);

// Drops the oldest tombstones beyond the store's limit, in write
// transactions of `batch`, yielding between them; the number dropped.
asio::awaitable<Result<std::uint64_t>> keep_tombstone_limit(const NoteStore& store, std::size_t batch = kTombstoneBatch,
                                                           rt::Progress* progress = nullptr);

}  // namespace vael::core
