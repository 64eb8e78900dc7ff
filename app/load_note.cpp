/*
 * Opens stored notes and holds on to one open document between saves. load_note reads the bytes
 * and then has the document layer open them, marking which of the two steps failed. KeptNote gives
 * its document away on take, so a caller that wants it kept again must hand it back with keep.
 */
#include "app/load_note.hpp"

#include <array>
#include <algorithm>

namespace vael::app {

namespace {

// The outermost contexts of a failed read in the note store; anything else
// went wrong after the bytes were read (decryption).
bool is_read_failure(const Error& e) {
  static constexpr std::array<std::string_view, 3> kReadSteps{"begin read txn", "open notes table",
                                                              "get note snapshot"};
  return std::find(kReadSteps.begin(), kReadSteps.end(), e.chain().front()) != kReadSteps.end();
}

}  // namespace

std::expected<std::optional<std::unique_ptr<core::NoteDoc>>, LoadError> load_note(const core::NoteStore& store,
                                                                                   const core::NoteDocs& docs,
                                                                                   const core::NoteId& id) {
  auto snapshot = store.load_snapshot(id);
  if (!snapshot) {
    // Worked out before the error is moved from on the next line.
    const bool read = is_read_failure(snapshot.error());
    return std::unexpected(LoadError{std::move(snapshot.error()), read});
  }
  // A note that is not stored is a success with an empty optional, not an error.
  if (!*snapshot) return std::optional<std::unique_ptr<core::NoteDoc>>{};
  auto doc = docs.from_snapshot(id, **snapshot);
  if (!doc) return std::unexpected(LoadError{std::move(doc.error()), false});
  return std::optional<std::unique_ptr<core::NoteDoc>>(std::move(*doc));
}

std::unique_ptr<core::NoteDoc> KeptNote::take(const core::NoteId& id, const core::StoredDigest& stored) {
  std::unique_ptr<core::NoteDoc> doc;
  {
    std::lock_guard g(lock_);
    doc = std::move(doc_);
  }
  if (doc && doc->note_id() == id && stored_ == stored) return doc;
  return nullptr;  // a stale one goes here, outside the lock
}

void KeptNote::keep(std::unique_ptr<core::NoteDoc> doc, const core::StoredDigest& stored) {
  // Declared before the guard, so the old document is destroyed after the lock is released.
  std::unique_ptr<core::NoteDoc> old;
  std::lock_guard g(lock_);
  old = std::move(doc_);
  doc_ = std::move(doc);
  stored_ = stored;
}

void KeptNote::forget() {
  std::unique_ptr<core::NoteDoc> old;
  std::lock_guard g(lock_);
  old = std::move(doc_);
}

}  // namespace vael::app
