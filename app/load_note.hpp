#pragma once

// A stored note opened for a command. The commands work on the core's note
// document (core/note/note_doc.hpp) and never touch the CRDT engine directly.
// A document lives for one command: opened or created, changed, saved through
// the note store, dropped.

#include <expected>
#include <memory>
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

}  // namespace vael::app
