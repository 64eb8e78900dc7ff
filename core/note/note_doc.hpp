#pragma once

// A note or category document: one CRDT document with four root containers,
// paired with the note's id. It lives for one command or one sync step:
// created or opened from its snapshot, changed, saved by the note store,
// dropped (the note the page keeps saving stays open between its saves
// while the store holds what it saved, app/load_note.hpp). Auto-commit stays on for its whole life, and every editing call
// but touch() commits before it returns.
//
//   "meta"         map   "title"       text
//                        "created_at"  integer, Unix seconds
//                        "updated_at"  integer, Unix seconds
//                        "kind"        text "category" (categories only)
//                        "gen"         integer, given at the first save
//   "categories"   map   category id text -> mergeable child {"added_at": integer}
//   "attachments"  map   attachment id text -> mergeable child
//                        {"name": text, "mime": text, "size": integer, "hash": text}
//   "body"         text  the Markdown body
//
// Memberships and attachment references are mergeable child maps, so two
// devices creating one key apart write into the same child map.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/note/body_merge.hpp"
#include "core/note/doc_seams.hpp"
#include "crdt/ruvo.hpp"

namespace vael::core {

// Whole Unix seconds; 0 for a clock before 1970. Tests pass their own.
using NoteClock = std::function<std::int64_t()>;
std::int64_t system_unix_secs();

// How long replacing a body may spend diffing before the text not yet
// diffed goes in whole: the body still ends exactly as given, only the edit
// is coarser. A large rewrite would otherwise hold the note (and a sync of
// it) for seconds. Edits people make diff in a few milliseconds at most once
// the common ends are trimmed; a rewrite never finishes, so the limit is
// what its save costs beyond storing the text whole. Tests pass their own clock.
struct BodyDiffLimit {
  double ms = 25;
  crdt::MillisClock clock = crdt::realtime_clock_ms;
};

// Used by one task at a time.
class NoteDoc final : public StoredNote, public UpdateExchangeDoc {
 public:
  // A new note: "title", and "created_at" = "updated_at" = now, committed
  // under the document's random peer id. Errors "insert meta title",
  // "insert meta created_at", "insert meta updated_at".
  static Result<NoteDoc> new_note(const NoteId& id, std::string_view title, NoteClock clock = system_unix_secs);
  // new_note under a fresh id; the random source's error unchanged.
  static Result<NoteDoc> create(std::string_view title, NoteClock clock = system_unix_secs);
  // A new category document: a note whose meta "kind" is "category".
  // Error "insert meta kind" besides those of create.
  static Result<NoteDoc> new_category(std::string_view name, NoteClock clock = system_unix_secs);
  // A stored document; empty bytes give an empty document with this id.
  // Error "import snapshot for note <id>" over the engine's.
  static Result<NoteDoc> from_snapshot(const NoteId& id, ByteView bytes, NoteClock clock = system_unix_secs);

  NoteDoc(NoteDoc&&) = default;
  NoteDoc& operator=(NoteDoc&&) = default;
  NoteDoc(const NoteDoc&) = delete;
  NoteDoc& operator=(const NoteDoc&) = delete;
  ~NoteDoc() override = default;  // the last handle's drop commits what is pending

  const NoteId& id() const { return id_; }
  const crdt::RuvoDoc& doc() const { return doc_; }

  // ---- reads (never fail) ----
  // "title" when it is text, else "untitled".
  std::string title() const;
  std::string body() const;
  // The integer under key in "meta"; 0 when absent or of another type.
  std::int64_t meta_i64(std::string_view key) const;
  bool is_category() const;
  // The peers whose insertions are still in the body, ascending, each once.
  std::vector<std::uint64_t> body_authors() const;
  // Keys of "categories" holding a map, in map order.
  std::vector<std::string> category_ids() const;
  // Well-formed entries of "attachments", in map order; others are skipped
  // with a DEBUG event.
  std::vector<AttachmentRef> attachments() const;

  // ---- edits ----
  // Every text an edit stores must be UTF-8 (a snapshot holding other bytes
  // can never be read again): such a text is refused before anything is
  // written, with "<what> is not valid UTF-8" under the step's context.

  // Sets "updated_at" to now without committing. Error "bump updated_at".
  Result<void> touch();
  // Error "set title on note <id>".
  Result<void> set_title(std::string_view title);
  // Replaces the body by diff, so only changed stretches become operations;
  // past the diff limit the rest is replaced whole. Error "set body on note <id>".
  Result<void> set_body(std::string_view text);
  // Carries the page's changes since `base` (the text it was handed) onto
  // the body as it now stands, so that what was merged in meanwhile
  // survives (body_merge.hpp). Diffs within the same limit as set_body.
  // Errors as set_body's for a `page` that is not UTF-8, else edit_body's.
  Result<void> merge_body(std::string_view base, std::string_view page);
  // Applies the steps in order as inserts and deletions of the body text,
  // then bumps "updated_at" and commits. REQUIRES positions within the text
  // (fatal otherwise). Error "edit body on note <id>".
  Result<void> edit_body(std::span<const BodyEdit> edits);
  // The refusal set_body gives `text`, if any; nothing is written.
  Result<void> check_body(std::string_view text) const;
  // The diff settings set_body uses, for edits the caller diffs itself.
  crdt::UpdateOptions body_update_options() const;
  const BodyDiffLimit& body_diff_limit() const { return diff_limit_; }
  void set_body_diff_limit(BodyDiffLimit limit) { diff_limit_ = std::move(limit); }
  // Sets "added_at" of the membership (made on first use) to now. Errors
  // "create category membership map on note <id>", "insert membership added_at".
  Result<void> add_category(std::string_view category_id);
  // Whether a membership was there; nothing is written when not.
  // Error "delete category membership on note <id>".
  Result<bool> remove_category(std::string_view category_id);
  // The new reference's id (32 hex characters). Nothing is checked of the
  // blob or the hash. Errors "create attachment ref map on note <id>",
  // "insert attachment name|mime|size|hash".
  Result<std::string> add_attachment(std::string_view name, std::string_view mime, std::int64_t size,
                                     std::string_view hash);
  // The refusal add_attachment gives these texts, if any, so that a caller
  // can refuse before it stores the blob.
  static Result<void> check_attachment_texts(std::string_view name, std::string_view mime, std::string_view hash);
  // Whether a well-formed reference was there; the blob is kept.
  // Error "delete attachment ref on note <id>".
  Result<bool> remove_attachment(std::string_view attachment_id);

  // ---- store and sync ----
  NoteId note_id() const override { return id_; }
  std::int64_t generation() const override { return meta_i64("gen"); }
  // Writes gen only when the note has none; a refusal is logged.
  void assign_generation(std::int64_t gen) override;
  // Later local operations carry peer; 2^64-1 is refused with a WARN and
  // the peer id stays.
  void set_device_peer(std::uint64_t peer);
  // The mode-3 snapshot. Error "export snapshot for note <id>".
  Result<Bytes> export_snapshot() override;
  std::optional<NoteHead> head() const override { return NoteHead{generation(), oplog_vv(), attachments()}; }
  std::optional<NoteShown> shown() const override;
  crdt::VersionVector oplog_vv() const override { return doc_.oplog_vv(); }
  std::expected<std::vector<std::uint8_t>, crdt::CrdtError> export_updates(
      const crdt::VersionVector& from) const override;
  std::expected<void, crdt::CrdtError> import(std::span<const std::uint8_t> blob) override;

 private:
  NoteDoc(NoteId id, NoteClock clock);
  crdt::MapHandler meta() const { return doc_.get_map("meta"); }
  crdt::MapHandler categories() const { return doc_.get_map("categories"); }
  crdt::MapHandler attachment_map() const { return doc_.get_map("attachments"); }
  crdt::TextHandler body_text() const { return doc_.get_text("body"); }
  std::string context(std::string_view step) const { return std::string(step) + " on note " + id_.to_hex(); }
  std::int64_t now() const { return clock_(); }

  crdt::RuvoDoc doc_;  // auto-commit on from creation
  NoteId id_;
  NoteClock clock_;  // Unix seconds for "created_at", "updated_at", "added_at"
  BodyDiffLimit diff_limit_;  // for set_body
};

// Opens note documents; shared by every task of an engine. Tests of the
// sync engine put their own behind it to count or slow the openings.
class SyncNoteDocs {
 public:
  virtual ~SyncNoteDocs() = default;
  // A document from a stored snapshot; empty bytes give a new, empty document.
  virtual Result<std::unique_ptr<NoteDoc>> from_snapshot(const NoteId& id, ByteView snapshot) const = 0;
};

// Opens and creates real note documents, each with one body diff limit;
// one instance serves the commands and the sync engine.
class NoteDocs final : public SyncNoteDocs {
 public:
  explicit NoteDocs(BodyDiffLimit limit = {}) : limit_(std::move(limit)) {}
  // NoteDoc::create, NoteDoc::new_category and NoteDoc::from_snapshot, with
  // this limit set.
  Result<std::unique_ptr<NoteDoc>> create(std::string_view title) const;
  Result<std::unique_ptr<NoteDoc>> new_category(std::string_view name) const;
  Result<std::unique_ptr<NoteDoc>> from_snapshot(const NoteId& id, ByteView snapshot) const override;

 private:
  Result<std::unique_ptr<NoteDoc>> made(Result<NoteDoc> doc) const;
  BodyDiffLimit limit_;  // set on every document made
};
// The program's documents, with the default diff limit.
std::shared_ptr<const NoteDocs> note_docs();

}  // namespace vael::core
