/*
 * Holds the note operations that need more than forwarding to the core document, and the factory
 * that makes such notes. Merging turns the page's changes since its base into edits against the
 * current body and hands them to the same routine that applies edits directly. The factory gives
 * each document its diff limit, whose clock the merge later uses.
 */
#include "app/core_note_doc.hpp"

#include "app/body_merge.hpp"

namespace vael::app {

Result<void> CoreNoteDoc::merge_body(std::string_view base, std::string_view page) {
  // A refused body returns here, before any edit is computed or applied.
  if (auto ok = doc_.check_body(page); !ok) return ok;
  const core::BodyDiffLimit& limit = doc_.body_diff_limit();
  return edit_body(merge_edits(base, page, doc_.body(), doc_.body_update_options(), limit.clock));
}

Result<void> CoreNoteDoc::edit_body(std::span<const BodyEdit> edits) {
  const crdt::TextHandler text = doc_.doc().get_text("body");
  const auto failed = [&](const crdt::CrdtError& e) {
    return std::unexpected(error_from(e, "edit body on note " + doc_.id().to_hex()));
  };
  // Edits apply in turn, so each position refers to the text as the earlier edits left it, and the
  // length is read again every time.
  for (const BodyEdit& e : edits) {
    const std::uint64_t len = text.len_unicode();
    // Subtracting after the first test avoids an overflowing sum. With length 10 and position 8,
    // at most 2 may be removed.
    if (e.pos > len || e.remove > len - e.pos) fatal("body edit outside the text");
    if (auto r = text.remove(e.pos, e.remove, crdt::PosType::Unicode); !r) return failed(r.error());
    if (auto r = text.insert(e.pos, e.insert, crdt::PosType::Unicode); !r) return failed(r.error());
  }
  // Also reached with an empty list, so a call without edits still touches the note.
  if (auto t = doc_.touch(); !t) return t;
  doc_.doc().commit();
  return {};
}

namespace {

class CoreNoteModel final : public NoteModel {
 public:
  explicit CoreNoteModel(core::BodyDiffLimit limit) : limit_(std::move(limit)) {}
  Result<std::unique_ptr<NoteDoc>> create(std::string_view title) const override {
    return wrap(core::NoteDoc::create(title));
  }
  Result<std::unique_ptr<NoteDoc>> new_category(std::string_view name) const override {
    return wrap(core::NoteDoc::new_category(name));
  }
  Result<std::unique_ptr<NoteDoc>> from_snapshot(const core::NoteId& id, crypto::ByteView snapshot) const override {
    return wrap(core::NoteDoc::from_snapshot(id, snapshot));
  }

 private:
  // Shared end of the three makers: an error passes through unchanged, and the limit is set before
  // the document is handed out.
  Result<std::unique_ptr<NoteDoc>> wrap(Result<core::NoteDoc> doc) const {
    if (!doc) return std::unexpected(std::move(doc.error()));
    doc->set_body_diff_limit(limit_);
    return std::make_unique<CoreNoteDoc>(std::move(*doc));
  }
  core::BodyDiffLimit limit_;
};

}  // namespace

std::shared_ptr<const NoteModel> core_note_model() {
  static const auto model = std::make_shared<const CoreNoteModel>(core::BodyDiffLimit{});
  return model;
}

// Makes a new model at each call, unlike the shared one above.
std::shared_ptr<const NoteModel> core_note_model(core::BodyDiffLimit limit) {
  return std::make_shared<const CoreNoteModel>(std::move(limit));
}

}  // namespace vael::app
