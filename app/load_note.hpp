#pragma once

// A stored note opened for a command. The commands work on the core's note
// document (core/note/note_doc.hpp) and never touch the CRDT engine directly.
// A document lives for one command: opened or created, changed, saved through
// the note store, dropped; only the one "save_note" saved last is kept open
// for the next save (KeptNote).

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "core/note/note_doc.hpp"
#include "core/note/note_id.hpp"
#include "core/store/notes/note_store.hpp"
#include "platform/base/error.hpp"

namespace vael::app {

// A stored note, opened. Decryption and import failures are `document`
// errors (one bad document); `store` errors are failed reads.
struct LoadError {
  Error error;
  bool store = false;
};
std::expected<std::optional<std::unique_ptr<core::NoteDoc>>, LoadError> load_note(const core::NoteStore& store,
                                                                                   const core::NoteDocs& docs,
                                                                                   const core::NoteId& id);

// The note the page keeps saving, kept open between its saves beside the
// digest of the value its last save stored, so that a save of one character
// in a long note does not open the whole document again. A save takes it
// only while the store still holds exactly that value: anything stored since
// (a sync, a delete, another command, a resealing) makes the save open the
// note anew. One note at a time; thread-safe.
class KeptNote {
 public:
  // The kept document of `id` when it was kept for `stored`, handed over
  // (nothing stays kept); else null, and anything kept is dropped.
  std::unique_ptr<core::NoteDoc> take(const core::NoteId& id, const core::StoredDigest& stored);
  // Keeps `doc` as the stored value of digest `stored`. REQUIRES it holds
  // exactly what that value holds (it was just saved as it).
  void keep(std::unique_ptr<core::NoteDoc> doc, const core::StoredDigest& stored);
  void forget();

 private:
  mutable std::mutex lock_;  // "kept-note"
  std::unique_ptr<core::NoteDoc> doc_;
  core::StoredDigest stored_{};  // of the value doc_ was saved as
};

}  // namespace vael::app
