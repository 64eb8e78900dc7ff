#pragma once

// What the commands use of a note's document. The core's note document plugs
// in behind NoteDoc (core_note_doc.hpp); the commands never touch the CRDT
// engine directly.
// A document lives for one command: opened or created, changed, saved through
// the note store, dropped.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/note/doc_seams.hpp"
#include "core/note/note_id.hpp"
#include "core/store/notes/note_store.hpp"
#include "platform/log/error.hpp"

namespace vael::app {

// One well-formed entry of a note's "attachments" map.
using NoteAttachment = core::AttachmentRef;

// One step of a body edit, at Unicode scalar positions of the text as it
// stands when the step runs: `remove` scalars from `pos` on go, then `insert`
// goes in at `pos`.
struct BodyEdit {
  std::uint64_t pos = 0;
  std::uint64_t remove = 0;
  std::string insert;  // valid UTF-8
};

// A note or category document. Every editing call commits before it returns
// and, unless said otherwise, sets meta "updated_at" to now.
class NoteDoc : public core::StoredNote {
 public:
  // Later edits carry `peer`; a refused id is logged by the model, not reported.
  virtual void set_device_peer(std::uint64_t peer) = 0;

  virtual bool is_category() const = 0;                            // meta "kind" is "category"
  virtual std::string title() const = 0;                           // "untitled" when absent or not text
  virtual std::string body() const = 0;
  virtual std::int64_t meta_i64(std::string_view key) const = 0;   // 0 when absent or not an integer
  virtual std::vector<std::uint64_t> body_authors() const = 0;     // distinct, ascending
  virtual std::vector<std::string> category_ids() const = 0;       // map order
  virtual std::vector<NoteAttachment> attachments() const = 0;     // map order

  // Texts that are not UTF-8 are refused before anything changes.
  virtual Result<void> set_title(std::string_view title) = 0;
  // Replaces the body through the text diff.
  virtual Result<void> set_body(std::string_view body) = 0;
  // Carries the page's changes since `base` (the text it was handed) onto
  // the body as it now stands, so that what was merged in meanwhile
  // survives. Diffs within the same limit as set_body.
  virtual Result<void> merge_body(std::string_view base, std::string_view page) = 0;
  // Applies the steps in order as inserts and deletions of the body text.
  // REQUIRES positions within the text (fatal otherwise).
  virtual Result<void> edit_body(std::span<const BodyEdit> edits) = 0;
  virtual Result<void> add_category(std::string_view key) = 0;
  virtual Result<bool> remove_category(std::string_view key) = 0;  // whether it was there
  // The new attachment id (32 hex characters).
  virtual Result<std::string> add_attachment(std::string_view name, std::string_view mime, std::int64_t size,
                                             std::string_view hash) = 0;
  virtual Result<bool> remove_attachment(std::string_view attachment_id) = 0;
};

// Creates and opens documents; shared by every command.
class NoteModel {
 public:
  virtual ~NoteModel() = default;
  // A new note with a fresh id, meta "title", "created_at" and "updated_at".
  virtual Result<std::unique_ptr<NoteDoc>> create(std::string_view title) const = 0;
  // A new category document: as create, and meta "kind" "category".
  virtual Result<std::unique_ptr<NoteDoc>> new_category(std::string_view name) const = 0;
  // A stored snapshot opened; errors under "import snapshot for note <id>".
  virtual Result<std::unique_ptr<NoteDoc>> from_snapshot(const core::NoteId& id, crypto::ByteView snapshot) const = 0;
};

// A stored note, opened. Decryption and import failures are `document`
// errors (one bad document); `store` errors are failed reads.
struct LoadError {
  Error error;
  bool store = false;
};
std::expected<std::optional<std::unique_ptr<NoteDoc>>, LoadError> load_note(const core::NoteStore& store,
                                                                             const NoteModel& model,
                                                                             const core::NoteId& id);

}  // namespace vael::app
