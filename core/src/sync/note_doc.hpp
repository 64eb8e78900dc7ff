#pragma once

// What a sync step needs of a note's CRDT document. The note document
// implements it over the engine's document; the sync code never builds or
// merges documents itself.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/src/note/note_id.hpp"
#include "core/src/protocol/note_exchange.hpp"
#include "core/src/store/mod/note_store.hpp"

namespace vael::core {

// One entry of a note's "attachments" map, well formed.
struct AttachmentRef {
  std::string id;    // the map key
  std::string hash;  // blob hash text, 64 hex characters when well formed
};

// A note's document for one sync step. Used by one task at a time.
class SyncNoteDoc : public StoredNote, public UpdateExchangeDoc {
 public:
  ~SyncNoteDoc() override = default;
  // Later local operations carry `peer`; a refused id is logged, not reported.
  virtual void set_device_peer(std::uint64_t peer) = 0;
  // The well-formed entries of "attachments"; malformed ones are skipped.
  virtual std::vector<AttachmentRef> attachments() const = 0;
};

// Opens note documents; shared by every task of an engine.
class SyncNoteDocs {
 public:
  virtual ~SyncNoteDocs() = default;
  // A document from a stored snapshot; empty bytes give a new, empty document.
  virtual Result<std::unique_ptr<SyncNoteDoc>> from_snapshot(const NoteId& id, ByteView snapshot) const = 0;
};

// The "gen" of a stored snapshot, for the store's deletion records.
inline SnapshotGeneration generation_reader(std::shared_ptr<const SyncNoteDocs> docs) {
  return [docs = std::move(docs)](const NoteId& id, ByteView snapshot) -> Result<std::int64_t> {
    auto doc = docs->from_snapshot(id, snapshot);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return (*doc)->generation();
  };
}

// What every session step works on: this device's note store, how to open
// its documents, and the CRDT peer id set on every document it edits.
struct SyncContext {
  NoteStore store;
  std::shared_ptr<const SyncNoteDocs> docs;
  std::uint64_t peer_id = 0;
};

}  // namespace vael::core
