#pragma once

// What a sync step works with. The note document (core/note) does the work
// over the engine's document; the sync code never builds or merges documents
// itself.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/note/note_doc.hpp"
#include "core/note/note_id.hpp"
#include "core/protocol/note_exchange.hpp"
#include "core/store/notes/note_store.hpp"
#include "core/sync/blob_backoff.hpp"
#include "core/sync/note_window.hpp"
#include "core/sync/pair_sessions.hpp"

namespace vael::core {

// The "gen" of a stored snapshot, for the store's deletion records.
inline SnapshotGeneration generation_reader(std::shared_ptr<const SyncNoteDocs> docs) {
  return [docs = std::move(docs)](const NoteId& id, ByteView snapshot) -> Result<std::int64_t> {
    auto doc = docs->from_snapshot(id, snapshot);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return (*doc)->generation();
  };
}

// What every session step works on: this device's note store, how to open
// its documents, the CRDT peer id set on every document it edits, and the
// turns that keep one session per peer at a time and the blobs peers could
// not give (both shared by every copy).
struct SyncContext {
  NoteStore store;
  std::shared_ptr<const SyncNoteDocs> docs;
  std::uint64_t peer_id = 0;
  std::shared_ptr<PairSessions> pairs = std::make_shared<PairSessions>();
  std::shared_ptr<BlobBackoff> blob_backoff = std::make_shared<BlobBackoff>();
  // Note streams a session keeps in flight at most, as dialer and as
  // listener; 1 runs one note after another.
  std::size_t note_window = kNoteWindowStreams;
  // The memory bound of every session's note phase, shared by every copy.
  std::shared_ptr<NoteMemory> note_memory = std::make_shared<NoteMemory>();
};

}  // namespace vael::core
