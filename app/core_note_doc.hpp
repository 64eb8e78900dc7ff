#pragma once

// The program's note model: the commands' NoteDoc over the core's note
// document, one to one, with body edits as the text's own inserts and
// deletions.

#include <memory>

#include "app/note_model.hpp"
#include "core/note/note_doc.hpp"

namespace vael::app {

class CoreNoteDoc final : public NoteDoc {
 public:
  explicit CoreNoteDoc(core::NoteDoc doc) : doc_(std::move(doc)) {}

  // The document itself, for what the commands' interface does not carry.
  core::NoteDoc& doc() { return doc_; }
  const core::NoteDoc& doc() const { return doc_; }

  // ---- StoredNote ----
  core::NoteId note_id() const override { return doc_.note_id(); }
  std::int64_t generation() const override { return doc_.generation(); }
  void assign_generation(std::int64_t gen) override { doc_.assign_generation(gen); }
  Result<crypto::Bytes> export_snapshot() override { return doc_.export_snapshot(); }

  // ---- NoteDoc ----
  void set_device_peer(std::uint64_t peer) override { doc_.set_device_peer(peer); }
  bool is_category() const override { return doc_.is_category(); }
  std::string title() const override { return doc_.title(); }
  std::string body() const override { return doc_.body(); }
  std::int64_t meta_i64(std::string_view key) const override { return doc_.meta_i64(key); }
  std::vector<std::uint64_t> body_authors() const override { return doc_.body_authors(); }
  std::vector<std::string> category_ids() const override { return doc_.category_ids(); }
  std::vector<NoteAttachment> attachments() const override { return doc_.attachments(); }

  Result<void> set_title(std::string_view title) override { return doc_.set_title(title); }
  Result<void> set_body(std::string_view body) override { return doc_.set_body(body); }
  Result<void> merge_body(std::string_view base, std::string_view page) override;
  Result<void> edit_body(std::span<const BodyEdit> edits) override;
  Result<void> add_category(std::string_view key) override { return doc_.add_category(key); }
  Result<bool> remove_category(std::string_view key) override { return doc_.remove_category(key); }
  Result<std::string> add_attachment(std::string_view name, std::string_view mime, std::int64_t size,
                                     std::string_view hash) override {
    return doc_.add_attachment(name, mime, size, hash);
  }
  Result<bool> remove_attachment(std::string_view attachment_id) override {
    return doc_.remove_attachment(attachment_id);
  }

 private:
  core::NoteDoc doc_;
};

// Opens and creates CoreNoteDocs; one instance serves the whole program.
std::shared_ptr<const NoteModel> core_note_model();
// The same with another body diff limit in every document it makes (tests).
std::shared_ptr<const NoteModel> core_note_model(core::BodyDiffLimit limit);

}  // namespace vael::app
