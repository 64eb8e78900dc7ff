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
    const bool read = is_read_failure(snapshot.error());
    return std::unexpected(LoadError{std::move(snapshot.error()), read});
  }
  if (!*snapshot) return std::optional<std::unique_ptr<core::NoteDoc>>{};
  auto doc = docs.from_snapshot(id, **snapshot);
  if (!doc) return std::unexpected(LoadError{std::move(doc.error()), false});
  return std::optional<std::unique_ptr<core::NoteDoc>>(std::move(*doc));
}

}  // namespace vael::app
