#pragma once

// Turning what a session received into stored state.
//
// A note's exchange runs on a copy of the note loaded for it (or an empty
// document), which makes no local operation and is never stored. The copy
// starts from the note's head and is opened only when the exchange needs its
// document; one that never opened brought nothing and is not stored.
// Otherwise, holding the note's store lock, the stored note is reloaded, the
// copy's gain over it is imported, and the note is saved, re-deleted as a
// zombie, or left alone when nothing changed. The reload is skipped only when
// it would give the copy again. No lock is held across a network wait.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/sync/sync_context.hpp"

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
  // Unopened, over the head of the stored note, or of a note not stored here (`head` none).
  SyncCopy(const SyncContext& ctx, NoteId id, std::optional<NoteHead> head)
      : ctx_(&ctx), id_(id), head_(std::move(head)) {}

  crdt::VersionVector version() const override;
  Result<UpdateExchangeDoc*> document() override;
  // Opens the document unless it is open: the note as stored now, or an
  // empty document when it is not stored (any more).
  Result<NoteDoc*> open();

  bool is_open() const { return doc_ != nullptr; }
  // Whether the note was stored when the copy was loaded.
  bool was_stored() const { return !is_open() ? head_.has_value() : opened_.has_value(); }
  NoteDoc* doc() const { return doc_.get(); }
  // What an open copy was opened from; null for an empty document.
  const OpenedFrom* opened() const { return opened_ ? &*opened_ : nullptr; }
  // The head an unopened copy stands on; null once open or for a note not stored.
  const NoteHead* head() const { return is_open() || !head_ ? nullptr : &*head_; }

 private:
  const SyncContext* ctx_;
  NoteId id_;
  std::optional<NoteHead> head_;     // while unopened: the stored note's, none when not stored
  std::unique_ptr<NoteDoc> doc_;  // null until opened
  std::optional<OpenedFrom> opened_;  // none for an empty document
};

// The stored note's copy, or an empty one for an id not stored here. A note
// whose head is kept, with its generation and above its deleted one, stays
// unopened; any other opens at once. `ctx` must outlive the copy.
Result<SyncCopy> load_note_for_sync(const SyncContext& ctx, const NoteId& id);

// Stores what `copy` gained in the exchange. Waits for the note's lock.
// `opened`, when given, must be what `copy` was opened from.
asio::awaitable<Result<NoteApplyResult>> apply_synced_note(const SyncContext& ctx, const NoteDoc& copy,
                                                           const OpenedFrom* opened = nullptr);

// Peer tombstones that change anything here are applied in write
// transactions of up to this many, each holding their notes' locks.
inline constexpr std::size_t kTombstoneBatch = 4096;

// Applies the peer's tombstones in manifest order; the ids whose tombstone
// was stored. On an error, the batches before the failing one stay applied.
asio::awaitable<Result<std::vector<NoteId>>> apply_peer_tombstones(const SyncContext& ctx,
                                                                  const std::vector<Tombstone>& tombstones,
                                                                  std::size_t batch = kTombstoneBatch);  // smaller only in tests

}  // namespace vael::core
